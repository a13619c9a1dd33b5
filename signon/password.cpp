/*
 * Computes DES-based password substitutes for sign-on and for password change from a user ID, one
 * or two passwords, a sequence number and two seeds. Texts first become blank-padded 10-byte code
 * page 37 fields. tokenInto then encrypts the user ID's first 8 bytes under one or two
 * password-derived keys to make the token, and substituteInto chains five encryptions under that
 * token to give the substitute and the verify value. All intermediate values live in a
 * SubstituteWork, which each entry that uses one wipes before returning. Overloads without that
 * parameter supply a local one, and the block entries read NUL-terminated fields from a structure.
 */
#include "signon/password.h"

#include <algorithm>
#include <cstring>

#include "outside/nlslib.h"
#include "platform/platform.h"
#include "signon/des.h"

namespace zw {
namespace {

// A key holds at most 8 password bytes; a longer password takes two keys.
constexpr std::size_t kOneKeyLength = 8;

// Clears the whole struct, keys, fields, token and the DES schedule alike.
void wipe(SubstituteWork& work) { plat::secureZero(&work, sizeof work); }

// The last two bytes of a 10-byte field as a block: bytes 8 and 9, then
// blanks.
void tailBlockInto(Block8& block, const TextField& field) {
  block.fill(kHostBlank);
  block[0] = field[8];
  block[1] = field[9];
}

void headBlockInto(Block8& block, const TextField& field) {
  std::memcpy(block.data(), field.data(), block.size());
}

void xorInto(Block8& target, const std::uint8_t other[8]) {
  for (std::size_t i = 0; i < target.size(); ++i) target[i] ^= other[i];
}

// Sum of two 8-byte big-endian numbers, modulo 2^64.
void addBigEndian(Block8& sum, const std::uint8_t a[8], const std::uint8_t b[8]) {
  // Example: last bytes 0x01 and 0xFF give 0x00 with a carry of 1 into the next byte; a carry out
  // of byte 0 is dropped.
  unsigned carry = 0;
  for (int i = 7; i >= 0; --i) {
    const unsigned total = a[i] + b[i] + carry;
    sum[i] = static_cast<std::uint8_t>(total);
    carry = total >> 8;
  }
}

void increment(Block8& number) {
  for (int i = 7; i >= 0; --i) {
    // Stops at the first byte that did not wrap to 0. All 0xFF bytes wrap to all zero.
    if (++number[i] != 0) break;
  }
}

// Converts straight into the field: no other copy of the text is made.
void textInto(TextField& field, std::string_view text) {
  // Texts shorter than 10 bytes keep blanks after them, which is how blankLength finds their end
  // later; bytes past the tenth are dropped.
  field.fill(kHostBlank);
  const std::size_t count = std::min(text.size(), kTextFieldLength);
  for (std::size_t i = 0; i < count; ++i)
    field[i] = nlslib::cp437ToCp37(static_cast<std::uint8_t>(text[i]));
}

// A DES key from up to 8 password bytes: blank-padded, each byte XOR 0x55,
// then shifted left by one bit as one big-endian 64-bit number.
void passwordKey(Block8& key, const std::uint8_t* bytes, std::size_t count) {
  key.fill(kHostBlank);
  // count is at most 8 at every call. The blanks are padded in before the XOR, so they are masked
  // too.
  std::memcpy(key.data(), bytes, count);
  for (auto& byte : key) byte ^= 0x55;
  for (std::size_t i = 0; i < key.size(); ++i) {
    // The top bit of each next byte moves into this byte's low bit. Byte 0's top bit is lost, and
    // byte 7's low bit becomes 0.
    const std::uint8_t carried = i + 1 < key.size() ? key[i + 1] >> 7 : 0;
    key[i] = static_cast<std::uint8_t>((key[i] << 1) | carried);
  }
}

void tokenInto(SubstituteWork& w, const TextField& userId, const TextField& password,
               Block8& token) {
  // A user ID of 9 or 10 bytes has its last two bytes folded into the first eight, so they still
  // count in the 8-byte block.
  if (blankLength(userId) > kOneKeyLength) {
    headBlockInto(w.userBlock, foldUserId(userId));
  } else {
    headBlockInto(w.userBlock, userId);
  }
  const std::size_t passwordLength = blankLength(password);
  passwordKey(w.key, password.data(), std::min(passwordLength, kOneKeyLength));
  desEncryptBlock(w.key.data(), w.userBlock.data(), token.data(), w.des);
  // For a password of 9 or 10 bytes, the rest makes a second key. Its encryption of the same user
  // block is XORed into the token.
  if (passwordLength > kOneKeyLength) {
    passwordKey(w.secondKey, password.data() + kOneKeyLength, passwordLength - kOneKeyLength);
    desEncryptBlock(w.secondKey.data(), w.userBlock.data(), w.partial.data(), w.des);
    xorInto(token, w.partial.data());
  }
}

void substituteInto(SubstituteWork& w, const TextField& userId, const std::uint8_t token[8],
                    const std::uint8_t sequenceNumber[8], const std::uint8_t clientSeed[8],
                    const std::uint8_t hostSeed[8], std::uint8_t substitute[8],
                    std::uint8_t verifyValue[8]) {
  // added, the sequence number plus the host seed, goes into the first encryption and is mixed
  // into both user ID blocks.
  addBigEndian(w.added, sequenceNumber, hostSeed);
  desEncryptBlock(token, w.added.data(), w.chain.data(), w.des);
  xorInto(w.chain, clientSeed);
  desEncryptBlock(token, w.chain.data(), w.chain.data(), w.des);
  // The verify value is the chain after the two encryptions that involve both seeds, before the
  // user ID is mixed in.
  w.verify = w.chain;

  headBlockInto(w.block, userId);
  xorInto(w.block, w.added.data());
  xorInto(w.block, w.chain.data());
  desEncryptBlock(token, w.block.data(), w.chain.data(), w.des);

  tailBlockInto(w.block, userId);
  xorInto(w.block, w.added.data());
  xorInto(w.block, w.chain.data());
  desEncryptBlock(token, w.block.data(), w.chain.data(), w.des);

  w.block = w.chain;
  // The sequence number is XORed in again before the last encryption, whose output is the
  // substitute.
  xorInto(w.block, sequenceNumber);
  desEncryptBlock(token, w.block.data(), w.chain.data(), w.des);

  // Written last: the outputs may share storage with the inputs.
  std::memcpy(substitute, w.chain.data(), w.chain.size());
  std::memcpy(verifyValue, w.verify.data(), w.verify.size());
}

// Writes the password encrypted under `token`, block by block with the
// sequence number advancing first, and the closing 0 byte.  Leaves the
// verify value of the last block in w.lastVerify.
void encryptPassword(SubstituteWork& w, const Block8& token, const TextField& password,
                     Block8& sequence, const std::uint8_t clientSeed[8],
                     const std::uint8_t hostSeed[8], std::uint8_t out[17]) {
  // Each password block takes the next sequence number, so its mask differs from the substitute
  // and from the other block's mask.
  increment(sequence);
  substituteInto(w, w.user, token.data(), sequence.data(), clientSeed, hostSeed, w.mask.data(),
                 w.lastVerify.data());
  headBlockInto(w.block, password);
  xorInto(w.block, w.mask.data());
  std::memcpy(out, w.block.data(), w.block.size());
  // A password of up to 8 bytes gives 8 encrypted bytes and a 0 at out[8]; out[9] to out[16] are
  // left as they were.
  if (blankLength(password) <= kOneKeyLength) {
    out[8] = 0;
    return;
  }
  increment(sequence);
  substituteInto(w, w.user, token.data(), sequence.data(), clientSeed, hostSeed, w.mask.data(),
                 w.lastVerify.data());
  tailBlockInto(w.block, password);
  xorInto(w.block, w.mask.data());
  std::memcpy(out + 8, w.block.data(), w.block.size());
  out[16] = 0;
}

}  // namespace

// The field returned holds the converted text; nothing else keeps a copy.
TextField prepareText(std::string_view text) {
  TextField field;
  textInto(field, text);
  return field;
}

std::size_t blankLength(const TextField& field) {
  std::size_t length = 0;
  while (length < field.size() && field[length] != kHostBlank) ++length;
  return length;
}

TextField foldUserId(const TextField& userId) {
  TextField folded = userId;
  const std::uint8_t b8 = userId[8];
  const std::uint8_t b9 = userId[9];
  // The two-bit pairs of bytes 8 and 9, from the top down, are XORed into the top two bits of
  // bytes 0 to 3 and 4 to 7. Example: byte 8 = 0xB4 XORs 0x80, 0xC0, 0x40 and 0x00 into bytes 0 to
  // 3.
  for (int i = 0; i < 4; ++i) {
    const int shift = 2 * i;
    folded[i] ^= static_cast<std::uint8_t>((b8 << shift) & 0xC0);
    folded[4 + i] ^= static_cast<std::uint8_t>((b9 << shift) & 0xC0);
  }
  return folded;
}

Block8 makeToken(const TextField& userId, const TextField& password) {
  SubstituteWork work;
  Block8 token;
  tokenInto(work, userId, password, token);
  // The token is returned to the caller; only the working storage is cleared.
  wipe(work);
  return token;
}

void makeSubstitute(const TextField& userId, const std::uint8_t token[8],
                    const std::uint8_t sequenceNumber[8], const std::uint8_t clientSeed[8],
                    const std::uint8_t hostSeed[8], std::uint8_t substitute[8],
                    std::uint8_t verifyValue[8]) {
  SubstituteWork work;
  substituteInto(work, userId, token, sequenceNumber, clientSeed, hostSeed, substitute,
                 verifyValue);
  wipe(work);
}

void pwdSubstitute(std::string_view userId, std::string_view password,
                   const std::uint8_t sequenceNumber[8], const std::uint8_t clientSeed[8],
                   const std::uint8_t hostSeed[8], std::uint8_t substitute[8],
                   std::uint8_t verifyValue[8]) {
  SubstituteWork work;
  pwdSubstitute(userId, password, sequenceNumber, clientSeed, hostSeed, substitute, verifyValue,
                work);
}

void pwdSubstitute(std::string_view userId, std::string_view password,
                   const std::uint8_t sequenceNumber[8], const std::uint8_t clientSeed[8],
                   const std::uint8_t hostSeed[8], std::uint8_t substitute[8],
                   std::uint8_t verifyValue[8], SubstituteWork& work) {
  // Both texts are converted into the work itself, so wipe at the end also clears the converted
  // password.
  textInto(work.user, userId);
  textInto(work.password, password);
  tokenInto(work, work.user, work.password, work.token);
  substituteInto(work, work.user, work.token.data(), sequenceNumber, clientSeed, hostSeed,
                 substitute, verifyValue);
  wipe(work);
}

void newPwdSubstitute(std::string_view userId, std::string_view oldPassword,
                      std::string_view newPassword, const std::uint8_t sequenceNumber[8],
                      const std::uint8_t clientSeed[8], const std::uint8_t hostSeed[8],
                      std::uint8_t substitute[8], std::uint8_t encryptedOldPassword[17],
                      std::uint8_t encryptedNewPassword[17], std::uint8_t verifyValue[8]) {
  SubstituteWork work;
  newPwdSubstitute(userId, oldPassword, newPassword, sequenceNumber, clientSeed, hostSeed,
                   substitute, encryptedOldPassword, encryptedNewPassword, verifyValue, work);
}

void newPwdSubstitute(std::string_view userId, std::string_view oldPassword,
                      std::string_view newPassword, const std::uint8_t sequenceNumber[8],
                      const std::uint8_t clientSeed[8], const std::uint8_t hostSeed[8],
                      std::uint8_t substitute[8], std::uint8_t encryptedOldPassword[17],
                      std::uint8_t encryptedNewPassword[17], std::uint8_t verifyValue[8],
                      SubstituteWork& work) {
  SubstituteWork& w = work;
  textInto(w.user, userId);
  textInto(w.password, oldPassword);
  textInto(w.newPassword, newPassword);
  // Copies: the outputs are written while these are still read.
  Block8 sequence;
  Block8 client;
  Block8 host;
  std::memcpy(sequence.data(), sequenceNumber, sequence.size());
  std::memcpy(client.data(), clientSeed, client.size());
  std::memcpy(host.data(), hostSeed, host.size());

  // The substitute uses the given sequence number with the old password's token. It is copied out
  // at once because w.mask is reused by encryptPassword.
  tokenInto(w, w.user, w.password, w.token);
  substituteInto(w, w.user, w.token.data(), sequence.data(), client.data(), host.data(),
                 w.mask.data(), w.lastVerify.data());
  std::memcpy(substitute, w.mask.data(), w.mask.size());

  // The new password is encrypted under the old token and the old password under the new token,
  // both continuing the same sequence. Example: sequence 1, a 10-byte new password and a 6-byte
  // old one give blocks at 2 and 3, then 4.
  encryptPassword(w, w.token, w.newPassword, sequence, client.data(), host.data(),
                  encryptedNewPassword);
  tokenInto(w, w.user, w.newPassword, w.newToken);
  encryptPassword(w, w.newToken, w.password, sequence, client.data(), host.data(),
                  encryptedOldPassword);
  // The verify value comes from the last substituteInto call, the one for the old password's last
  // block.
  std::memcpy(verifyValue, w.lastVerify.data(), w.lastVerify.size());
  wipe(w);
}

std::string_view fieldText(const char (&field)[11]) {
  // A field with no NUL within its 11 bytes counts as 11 bytes long.
  const void* end = std::memchr(field, '\0', sizeof field);
  const std::size_t length =
      end ? static_cast<std::size_t>(static_cast<const char*>(end) - field) : sizeof field;
  return std::string_view(field, length);
}

bool encryptPwdBlock(ZoCoPwdBlock* block) {
  // A null block is accepted and nothing is done.
  if (!block) return true;
  // An overlong field answers false before anything is computed, so no output field of the block
  // is written.
  if (fieldText(block->userId).size() > kLongestSignOnText ||
      fieldText(block->password).size() > kLongestSignOnText)
    return false;
  pwdSubstitute(fieldText(block->userId), fieldText(block->password), block->sequenceNumber,
                block->clientSeed, block->hostSeed, block->substitute, block->verifyValue);
  return true;
}

bool encryptNewPwdBlock(ZoCoNewPwdBlock* block) {
  // Any of the three fields being too long answers false, leaving every output unwritten.
  if (!block) return true;
  if (fieldText(block->userId).size() > kLongestSignOnText ||
      fieldText(block->oldPassword).size() > kLongestSignOnText ||
      fieldText(block->newPassword).size() > kLongestSignOnText)
    return false;
  newPwdSubstitute(fieldText(block->userId), fieldText(block->oldPassword),
                   fieldText(block->newPassword), block->sequenceNumber, block->clientSeed,
                   block->hostSeed, block->substitute, block->encryptedOldPassword,
                   block->encryptedNewPassword, block->verifyValue);
  return true;
}

}  // namespace zw
