/*
 * Checks the sign-on password routines against values that the tests rebuild on their own from
 * desEncryptBlock. The routines covered are preparing 10-byte host text fields, measuring a field
 * up to its first blank, folding the user ID, building the token, running the substitute chain,
 * and encrypting whole sign-on and password-change blocks. The helpers des, xor8, head and tail
 * spell out each step, so a mismatch points at one stage. The block tests fill the structs with
 * 0xAA first and require every byte before the substitute field to stay unchanged. Further tests
 * cover null blocks, unterminated fields and clearing the caller's working storage.
 */
#include "signon/password.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "signon/des.h"
#include "tests/signon/bytes.h"

namespace zw {
namespace {

using test::hex8;
using test::hexArray;
using test::toHex;

TextField field(const char* hex) { return hexArray<10>(hex); }

// Host (code page 37) fields of the texts used below, written out by hand.
const char* const kUser1 = "E4E2C5D9F1 4040404040";          // USER1
const char* const kUserName = "E4E2C5D9D5C1D4C5 4040";       // USERNAME
const char* const kUserName9 = "E4E2C5D9D5C1D4C5 F940";      // USERNAME9
const char* const kUserName10 = "E4E2C5D9D5C1D4C5 F1F0";     // USERNAME10
const char* const kPass = "D7C1E2E2 404040404040";           // PASS
const char* const kPassLower = "9781A2A2 404040404040";      // pass
const char* const kPassword = "D7C1E2E2E6D6D9C4 4040";       // PASSWORD
const char* const kPassword1 = "D7C1E2E2E6D6D9C4 F140";      // PASSWORD1
const char* const kPassword12 = "D7C1E2E2E6D6D9C4 F1F2";     // PASSWORD12
const char* const kPaSs = "D7C140E2E2 4040404040";           // PA SS
const char* const kBlanks = "4040404040 4040404040";         // (empty)

// Key first, then input; the encrypted block comes back by value so the chains below read as
// nested calls.
Block8 des(const Block8& key, const Block8& in) {
  Block8 out;
  desEncryptBlock(key.data(), in.data(), out.data());
  return out;
}

// a is taken by value, so the caller's block is untouched and the XOR lands in the copy that is
// returned.
Block8 xor8(Block8 a, const Block8& b) {
  for (int i = 0; i < 8; ++i) a[i] ^= b[i];
  return a;
}

// head is bytes 0-7 of a field. tail puts bytes 8 and 9 in front of six 0x40 blanks, the same pad
// byte kBlanks uses, to make a second full block.
Block8 head(const TextField& f) { return {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]}; }
Block8 tail(const TextField& f) { return {f[8], f[9], 0x40, 0x40, 0x40, 0x40, 0x40, 0x40}; }

struct Substitute {
  Block8 substitute;
  Block8 verify;
};

// Gathers makeSubstitute's two raw output buffers into one value so a test can compare both.
Substitute computeSubstitute(const TextField& user, const Block8& token, const Block8& sequence,
                             const Block8& clientSeed, const Block8& hostSeed) {
  Substitute out;
  makeSubstitute(user, token.data(), sequence.data(), clientSeed.data(), hostSeed.data(),
                 out.substitute.data(), out.verify.data());
  return out;
}

// Zeroes all 11 bytes, then copies at most 11. A text of 11 characters therefore leaves no NUL,
// which the unterminated-field tests rely on, while a shorter text is always terminated.
void setText(char (&f)[11], const char* text) {
  std::memset(f, 0, sizeof f);
  std::memcpy(f, text, std::min(std::strlen(text), sizeof f));
}

TEST(PasswordTest, PrepareTextConvertsAndPads) {
  struct Case {
    const char* text;
    const char* field;
  };
  // prepareText keeps only the first 10 bytes. "PASSWORD123" and "PASSWORD12XYZ" both end as the
  // PASSWORD12 field, and "" becomes ten blanks.
  const Case cases[] = {
      {"USER1", kUser1},
      {"", kBlanks},
      {"pass", kPassLower},  // no case folding
      {"PA SS", kPaSs},
      {"PASSWORD12", kPassword12},
      {"PASSWORD123", kPassword12},  // cut to 10
      {"PASSWORD12XYZ", kPassword12},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toHex(prepareText(c.text)), toHex(field(c.field))) << c.text;
  }
}

TEST(PasswordTest, BlankLengthEndsAtTheFirstBlank) {
  struct Case {
    const char* field;
    std::size_t length;
  };
  // The count stops at the first 0x40, not at the last text byte. "PA SS" gives 2, and a field
  // that opens with a blank gives 0 whatever follows. A field with no blank gives 10.
  const Case cases[] = {
      {kBlanks, 0}, {kPass, 4}, {kPassword, 8}, {kPassword1, 9},
      {kPassword12, 10}, {kPaSs, 2}, {"40C1C1C1C1C1C1C1C1C1", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(blankLength(field(c.field)), c.length) << c.field;
}

TEST(PasswordTest, FoldUserIdMixesBytes8And9IntoTheTopBits) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Worked: with b8 = FF, each pair is 11, and C1 XOR C0 gives 01 in bytes 0-3. With b9 = 00,
  // bytes 4-7 stay C1. Bytes 8 and 9 are never changed.
  const Case cases[] = {
      // b8 = 10 01 11 00, b9 = 00 11 01 10, pair by pair into bytes 0-3 and 4-7.
      {"0000000000000000 9C36", "8040C00000C04080 9C36"},
      {"C1C1C1C1C1C1C1C1 FF00", "01010101C1C1C1C1 FF00"},
      {kUserName10, "2422C5991501D4C5 F1F0"},
      {kUserName9, "2422459995C1D4C5 F940"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toHex(foldUserId(field(c.in))), toHex(field(c.out))) << c.in;
  }
}

// The token against DES computed directly: the key is the password, padded
// with blanks to 8 bytes, XOR 0x55, shifted left one bit as a 64-bit number.
TEST(PasswordTest, TokenUsesTheDocumentedKeys) {
  // Worked for PASS: D7C1E2E2 plus four blanks XOR 55 is 8294B7B715151515, and shifted left one
  // bit that is key1 05296F6E2A2A2A2A. For "PA SS" only the two bytes before the blank count,
  // giving 05282A2A....
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    const char* userBlock;  // bytes 0-7 of the user ID, folded when 9 or 10 long
    const char* key1;
    // A second key appears only for passwords of 9 or 10 bytes. It is built the same way from
    // bytes 8-9 plus blanks, e.g. F1 40 gives 482A2A2A2A2A2A2A.
    const char* key2;       // null on the one-key path
  };
  // The 8-byte user ID block is its field as written. The 9- and 10-byte ones are the folded bytes
  // that FoldUserIdMixesBytes8And9IntoTheTopBits expects.
  const Case cases[] = {
      {"4-byte password", kUser1, kPass, "E4BA91EABC341AF5", "0579EEE148C7EED9", nullptr},
      {"8-byte password", kUser1, kPassword, "E4BA91EABC341AF5", "050BC966CE75FABF", nullptr},
      {"9-byte password", kUser1, kPassword1, "E4BA91EABC341AF5", "050BC966CE75FABF",
       "482A2A2A2A2A2A2A"},
      {"10-byte password", kUser1, kPassword12, "E4BA91EABC341AF5", "050BC966CE75FABF",
       "494E2A2A2A2A2A2A"},
      {"empty password", kUser1, kBlanks, "E4BA91EABC341AF5", "2A2A2A2A2A2A2A2A", nullptr},
      {"blank inside", kUser1, kPaSs, "E4BA91EABC341AF5", "05282A2A2A2A2A2A", nullptr},
      {"8-byte user ID", kUserName, kPass, "E4E2C5D9D5C1D4C5", "0579EEE148C7EED9", nullptr},
      {"9-byte user ID", kUserName9, kPassword1, "2422459995C1D4C5", "050BC966CE75FABF",
       "482A2A2A2A2A2A2A"},
      {"10-byte user ID", kUserName10, kPass, "2422C5991501D4C5", "0579EEE148C7EED9", nullptr},
  };
  for (const Case& c : cases) {
    const Block8 userBlock = hex8(c.userBlock);
    Block8 expected = des(hex8(c.key1), userBlock);
    // On the two-key path the token is the XOR of the two encryptions of the same user block.
    if (c.key2) expected = xor8(expected, des(hex8(c.key2), userBlock));
    EXPECT_EQ(toHex(makeToken(field(c.user), field(c.password))), toHex(expected)) << c.name;
  }
}

// makeToken takes the field by const reference; the folding needed for a 10-byte ID must work on
// its own copy.
TEST(PasswordTest, CallerFieldIsNotFoldedInPlace) {
  const TextField user = field(kUserName10);
  makeToken(user, field(kPass));
  EXPECT_EQ(toHex(user), toHex(field(kUserName10)));
}

// The substitute against its chain computed directly, with the sum of
// sequence number and host seed written out (carries included).
TEST(PasswordTest, SubstituteFollowsTheChain) {
  struct Case {
    const char* name;
    const char* user;
    const char* sequence;
    const char* hostSeed;
    const char* sum;
  };
  // The sum is a big-endian 64-bit addition: 00...FF + 00...FF gives 00...01FE, and all-FF + 1
  // wraps to zero.
  const Case cases[] = {
      {"plain sum", kUser1, "0000000000000001", "1122334455667788", "1122334455667789"},
      {"carry across bytes", kUser1, "0000000000FFFFFF", "0000000000000001", "0000000001000000"},
      {"carry out of byte 7", kUser1, "00000000000000FF", "00000000000000FF", "00000000000001FE"},
      {"wraps modulo 2^64", kUser1, "FFFFFFFFFFFFFFFF", "0000000000000001", "0000000000000000"},
      {"10-byte user ID unfolded", kUserName10, "0000000000000001", "0102030405060708",
       "0102030405060709"},
  };
  const Block8 token = hex8("0123456789ABCDEF");
  const Block8 clientSeed = hex8("000000005F5E1000");
  for (const Case& c : cases) {
    const TextField user = field(c.user);
    const Block8 sequence = hex8(c.sequence);
    const Block8 a = hex8(c.sum);
    // The chain: encrypt the sum, then mix in the client seed; that second result is the verify
    // value.
    Block8 b = des(token, a);
    b = des(token, xor8(b, clientSeed));
    const Block8 verify = b;
    // The user's head and tail are mixed in unfolded, even for the 10-byte ID; only the token uses
    // the folded block.
    b = des(token, xor8(xor8(head(user), a), b));
    b = des(token, xor8(xor8(tail(user), a), b));
    // The last step folds in the raw sequence number, not the sum.
    const Block8 substitute = des(token, xor8(sequence, b));

    const Substitute got = computeSubstitute(user, token, sequence, clientSeed, hex8(c.hostSeed));
    EXPECT_EQ(toHex(got.substitute), toHex(substitute)) << c.name;
    EXPECT_EQ(toHex(got.verify), toHex(verify)) << c.name;
  }
}

struct BlockCase {
  const char* name;
  const char* userText;      // up to 11 bytes; 11 leaves the field unterminated
  const char* passwordText;
  const char* userField;
  const char* passwordField;
};

const BlockCase kBlockCases[] = {
    {"short texts", "USER1", "PASS", kUser1, kPass},
    {"lower case stays", "USER1", "pass", kUser1, kPassLower},
    {"8-byte password", "USER1", "PASSWORD", kUser1, kPassword},
    {"9-byte password", "USERNAME9", "PASSWORD1", kUserName9, kPassword1},
    {"10-byte texts", "USERNAME10", "PASSWORD12", kUserName10, kPassword12},
    {"empty password", "USER1", "", kUser1, kBlanks},
    {"blank inside", "USER1", "PA SS", kUser1, kPaSs},
};

TEST(PasswordTest, EncryptPwdBlockConvertsTheCallersTexts) {
  for (const BlockCase& c : kBlockCases) {
    ZoCoPwdBlock block;
    // Any byte the call does not write keeps 0xAA, so stray or missing writes show in the
    // comparisons.
    std::memset(&block, 0xAA, sizeof block);
    setText(block.userId, c.userText);
    setText(block.password, c.passwordText);
    const Block8 sequence = hex8("00000000000000FF");
    const Block8 clientSeed = hex8("000000005F5E1000");
    const Block8 hostSeed = hex8("8877665544332211");
    std::memcpy(block.sequenceNumber, sequence.data(), 8);
    std::memcpy(block.clientSeed, clientSeed.data(), 8);
    std::memcpy(block.hostSeed, hostSeed.data(), 8);
    const ZoCoPwdBlock before = block;

    encryptPwdBlock(&block);

    const TextField user = field(c.userField);
    // The expected values start from the hand-written fields, so this also checks the text
    // conversion inside encryptPwdBlock.
    const Substitute expected = computeSubstitute(
        user, makeToken(user, field(c.passwordField)), sequence, clientSeed, hostSeed);
    EXPECT_EQ(toHex(block.substitute, 8), toHex(expected.substitute)) << c.name;
    EXPECT_EQ(toHex(block.verifyValue, 8), toHex(expected.verify)) << c.name;
    // The inputs are only read.
    EXPECT_EQ(std::memcmp(&block, &before, offsetof(ZoCoPwdBlock, substitute)), 0) << c.name;
  }
}

TEST(PasswordTest, CaseMattersToTheSubstitute) {
  const std::uint8_t zero[8] = {};
  std::uint8_t upper[8], lower[8], verify[8];
  // Zero sequence and seeds; only the case of the password differs, and with no case folding the
  // substitutes must differ.
  pwdSubstitute("USER1", "PASS", zero, zero, zero, upper, verify);
  pwdSubstitute("USER1", "pass", zero, zero, zero, lower, verify);
  EXPECT_NE(toHex(upper, 8), toHex(lower, 8));
}

TEST(PasswordTest, FieldTextStaysInsideTheField) {
  // An unterminated field at the very end of an allocation: reading past it
  // would leave the allocation.
  auto storage = std::make_unique<char[]>(11);
  std::memcpy(storage.get(), "ABCDEFGHIJK", 11);
  // Viewed as a char[11] reference so that fieldText's bound is the array size and not a
  // terminator.
  const auto& full = *reinterpret_cast<const char(*)[11]>(storage.get());
  EXPECT_EQ(fieldText(full), "ABCDEFGHIJK");

  char terminated[11] = "ABC";
  // "XYZ" sits after the NUL and must not appear in the text.
  std::memcpy(terminated + 4, "XYZ", 3);
  EXPECT_EQ(fieldText(terminated), "ABC");
  char empty[11] = {};
  EXPECT_EQ(fieldText(empty), "");
}

// Each call must return without touching memory; the return values are not checked here.
TEST(PasswordTest, NullBlocksAreLeftAlone) {
  encryptPwdBlock(nullptr);
  encryptNewPwdBlock(nullptr);
}

// A password change against its parts: the old password's substitute, then
// one masking block per 8 bytes of each password, the sequence number
// advancing by one per block.
struct ChangeCase {
  const char* name;
  const char* userText;
  const char* oldText;
  const char* newText;
  const char* userField;
  const char* oldField;
  const char* newField;
  // True when that password is longer than 8 bytes and so needs a second masking block.
  bool oldLong;
  bool newLong;
  // Only the first value is written into the block; the rest are what the library must step to,
  // one per substitute it computes.
  std::vector<const char*> sequences;  // s, s+1, ... as the change uses them
};

// Rebuilds a password change from its parts. It takes one substitute for the old token, masks the
// new password with further old-token substitutes, then masks the old password with new-token
// substitutes. With two long passwords that is 1 + 2 + 2 = 5 sequence numbers.
void expectChange(const ChangeCase& c) {
  SCOPED_TRACE(c.name);
  ZoCoNewPwdBlock block;
  std::memset(&block, 0xAA, sizeof block);
  setText(block.userId, c.userText);
  setText(block.oldPassword, c.oldText);
  setText(block.newPassword, c.newText);
  const Block8 clientSeed = hex8("00000000655E1A02");
  const Block8 hostSeed = hex8("F0E1D2C3B4A59687");
  std::memcpy(block.sequenceNumber, hex8(c.sequences[0]).data(), 8);
  std::memcpy(block.clientSeed, clientSeed.data(), 8);
  std::memcpy(block.hostSeed, hostSeed.data(), 8);
  const ZoCoNewPwdBlock before = block;

  encryptNewPwdBlock(&block);

  const TextField user = field(c.userField);
  const TextField oldPass = field(c.oldField);
  const TextField newPass = field(c.newField);
  const Block8 oldToken = makeToken(user, oldPass);
  const Block8 newToken = makeToken(user, newPass);
  std::size_t next = 0;
  // at() makes a case that lists too few sequences throw instead of reading past the vector; next
  // counts how many were used.
  auto mask = [&](const Block8& token) {
    return computeSubstitute(user, token, hex8(c.sequences.at(next++)), clientSeed, hostSeed);
  };

  EXPECT_EQ(toHex(block.substitute, 8), toHex(mask(oldToken).substitute));

  // Short: bytes 0-7 masked, byte 8 zero, bytes 9-16 left at 0xAA. Long: bytes 0-15 masked and
  // byte 16 zero.
  std::vector<std::uint8_t> expectedNew(17, 0xAA);
  // The masks are crossed: the new password is hidden under the old token's substitutes, and the
  // old password under the new token's.
  Block8 part = xor8(mask(oldToken).substitute, head(newPass));
  std::copy(part.begin(), part.end(), expectedNew.begin());
  if (c.newLong) {
    part = xor8(mask(oldToken).substitute, tail(newPass));
    std::copy(part.begin(), part.end(), expectedNew.begin() + 8);
  }
  expectedNew[c.newLong ? 16 : 8] = 0;

  std::vector<std::uint8_t> expectedOld(17, 0xAA);
  // The verify value is the one from the last new-token substitute, so last is kept across the
  // optional second block.
  Substitute last = mask(newToken);
  part = xor8(last.substitute, head(oldPass));
  std::copy(part.begin(), part.end(), expectedOld.begin());
  if (c.oldLong) {
    last = mask(newToken);
    part = xor8(last.substitute, tail(oldPass));
    std::copy(part.begin(), part.end(), expectedOld.begin() + 8);
  }
  expectedOld[c.oldLong ? 16 : 8] = 0;
  // Every listed sequence number must be used, so a library stepping too few or too many times
  // fails here.
  EXPECT_EQ(next, c.sequences.size());

  EXPECT_EQ(toHex(block.encryptedNewPassword, 17), toHex(expectedNew));
  EXPECT_EQ(toHex(block.encryptedOldPassword, 17), toHex(expectedOld));
  EXPECT_EQ(toHex(block.verifyValue, 8), toHex(last.verify));
  EXPECT_EQ(std::memcmp(&block, &before, offsetof(ZoCoNewPwdBlock, substitute)), 0)
      << "inputs changed";
}

// Nothing made from a password stays in the working storage: the texts in
// code page 37, the keys, the tokens and the DES key schedule.
TEST(PasswordTest, WorkingStorageIsClearedBeforeReturning) {
  const Block8 sequence = hex8("0000000000000001");
  const Block8 clientSeed = hex8("00000000655E1A02");
  const Block8 hostSeed = hex8("F0E1D2C3B4A59687");
  struct Case {
    const char* name;
    const char* password;
    bool change;
  };
  const Case cases[] = {
      {"one key", "PASS", false},
      {"two keys", "PASSWORD12", false},
      {"password change", "PASSWORD12", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubstituteWork work;
    // 0xA5 marks the storage, so any byte left unwritten or uncleared shows in the hex dump.
    std::memset(&work, 0xA5, sizeof work);
    Block8 substitute{};
    Block8 verify{};
    std::uint8_t encryptedOld[17] = {};
    std::uint8_t encryptedNew[17] = {};
    if (c.change) {
      newPwdSubstitute("USERNAME10", c.password, "NEWPASSWD9", sequence.data(), clientSeed.data(),
                       hostSeed.data(), substitute.data(), encryptedOld, encryptedNew,
                       verify.data(), work);
    } else {
      pwdSubstitute("USERNAME10", c.password, sequence.data(), clientSeed.data(), hostSeed.data(),
                    substitute.data(), verify.data(), work);
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&work);
    EXPECT_TRUE(std::all_of(bytes, bytes + sizeof work, [](std::uint8_t b) { return b == 0; }))
        << toHex(bytes, sizeof work);
    // The result is the one computed without the caller's storage.
    Block8 expected{};
    // The overload without caller storage gives the reference substitute. verify is overwritten
    // here and not compared.
    pwdSubstitute("USERNAME10", c.password, sequence.data(), clientSeed.data(), hostSeed.data(),
                  expected.data(), verify.data());
    EXPECT_EQ(toHex(substitute), toHex(expected));
  }
}

TEST(PasswordTest, PasswordChange) {
  // Sequence lists show carries as the library steps, e.g. FE to FF to 100, 000000FFFFFFFFFF to
  // 0000010000000000, and all-FF wrapping to zero.
  const ChangeCase cases[] = {
      {"two short passwords", "USER1", "PASS", "NEWPASS", kUser1, kPass,
       "D5C5E6D7C1E2E2 404040", false, false,
       {"0000000000000001", "0000000000000002", "0000000000000003"}},
      {"two long passwords, carries", "USERNAME10", "PASSWORD12", "NEWPASSWD9", kUserName10,
       kPassword12, "D5C5E6D7C1E2E2E6 C4F9", true, true,
       {"00000000000000FE", "00000000000000FF", "0000000000000100", "0000000000000101",
        "0000000000000102"}},
      {"long old, short new", "USERNAME9", "PASSWORD1", "NEW", kUserName9, kPassword1,
       "D5C5E6 40404040404040", true, false,
       {"000000FFFFFFFFFF", "0000010000000000", "0000010000000001", "0000010000000002"}},
      {"8-byte old, 9-byte new", "USER1", "PASSWORD", "PASSWORD9", kUser1, kPassword,
       "D7C1E2E2E6D6D9C4 F940", false, true,
       {"0000000000000007", "0000000000000008", "0000000000000009", "000000000000000A"}},
      {"sequence wraps", "USER1", "PASS", "pass", kUser1, kPass, kPassLower, false, false,
       {"FFFFFFFFFFFFFFFF", "0000000000000000", "0000000000000001"}},
      // The masks take the field's bytes as they stand, those after the blank
      // included; the new token uses "AB" alone.
      {"blank inside new password", "USER1", "PASS", "AB CD", kUser1, kPass,
       "C1C240C3C4 4040404040", false, false,
       {"0000000000000001", "0000000000000002", "0000000000000003"}},
      {"empty new password", "USER1", "PASSWORD12", "", kUser1, kPassword12, kBlanks, true,
       false,
       {"0000000000000001", "0000000000000002", "0000000000000003", "0000000000000004"}},
  };
  for (const ChangeCase& c : cases) expectChange(c);
}

// A field without its NUL holds 11 characters: cut to 10 it could be another
// user's password, so the block is refused and left as it was.
TEST(PasswordTest, UnterminatedFieldsAreRefused) {
  // Each pass makes exactly one field eleven bytes long. The call must return false and leave the
  // whole block byte for byte as it was, outputs included.
  const char* const kEleven = "ABCDEFGHIJK";
  for (int which = 0; which < 2; ++which) {
    ZoCoPwdBlock block;
    std::memset(&block, 0xAA, sizeof block);
    setText(block.userId, which == 0 ? kEleven : "USER1");
    setText(block.password, which == 1 ? kEleven : "PASS");
    const ZoCoPwdBlock before = block;
    EXPECT_FALSE(encryptPwdBlock(&block)) << which;
    EXPECT_EQ(std::memcmp(&block, &before, sizeof block), 0) << which;
  }
  for (int which = 0; which < 3; ++which) {
    ZoCoNewPwdBlock block;
    std::memset(&block, 0xAA, sizeof block);
    setText(block.userId, which == 0 ? kEleven : "USER1");
    setText(block.oldPassword, which == 1 ? kEleven : "OLD");
    setText(block.newPassword, which == 2 ? kEleven : "NEW");
    const ZoCoNewPwdBlock before = block;
    EXPECT_FALSE(encryptNewPwdBlock(&block)) << which;
    EXPECT_EQ(std::memcmp(&block, &before, sizeof block), 0) << which;
  }
}

}  // namespace
}  // namespace zw
