/*
 * Builds the seed-exchange and start-server requests into the caller's buffers and checks their
 * replies, writing every field big-endian through put16 and put32. buildStartRequest needs the
 * host seed that parseSeedReply yields, so the seed exchange has to come first. The start request
 * carries the user ID and a password substitute made by pwdSubstitute from both seeds. Both reply
 * parsers go through checkReply: the received length first, then the header, then the two reply
 * codes at offsets 20 and 22.
 */
#include "signon/datastreams.h"

#include <algorithm>
#include <cstring>

#include "outside/nlslib.h"
#include "platform/platform.h"
#include "signon/password.h"

namespace zw {
namespace {

// Each fixed length is the datastream's length minus the 20-byte header: 28 - 20 = 8 for the
// client seed, and 32 - 20 = 12 for the two reply codes plus the host seed.
constexpr std::uint16_t kSeedFixedLength = 8;
constexpr std::uint16_t kSeedReplyFixedLength = 12;
// The start reply's fixed part is 24 - 20 = 4 bytes, just the two 2-byte reply codes.
constexpr std::uint16_t kStartFixedLength = 2;
constexpr std::uint16_t kStartReplyFixedLength = 4;
constexpr std::size_t kItemHeaderLength = 6;  // 4-byte length, 2-byte code point
// Sequence number 1 as an 8-byte big-endian number, passed to pwdSubstitute for the sign-on
// substitute.
constexpr std::uint8_t kSignonSequenceNumber[8] = {0, 0, 0, 0, 0, 0, 0, 1};

void put16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}

void put32(std::uint8_t* at, std::uint32_t value) {
  put16(at, static_cast<std::uint16_t>(value >> 16));
  put16(at + 2, static_cast<std::uint16_t>(value));
}

std::uint16_t get16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}

// Length and code point of one item; its data follows.
void putItemHeader(std::uint8_t* at, std::size_t dataLength, std::uint16_t codePoint) {
  // The item's length counts its own 6-byte header, so a 6-byte user ID gives a length of 12.
  put32(at, static_cast<std::uint32_t>(kItemHeaderLength + dataLength));
  put16(at + 4, codePoint);
}

int checkReply(const std::uint8_t* reply, std::int64_t received, std::size_t length,
               std::uint16_t fixedLength, std::uint16_t replyId, ReplyCodes& codes) {
  // The length check comes before any byte is read, so a short reply is never touched. received is
  // signed, so a negative count also answers kReplyTooShort.
  if (!reply || received < static_cast<std::int64_t>(length)) return kReplyTooShort;
  const int result = checkReplyHeader(reply, fixedLength, replyId);
  if (result != kReplyAccepted) return result;
  // The codes sit right after the header; at 24 bytes the start reply holds exactly these two.
  codes.returnCode = get16(reply + 20);
  codes.secondCode = get16(reply + 22);
  return kReplyAccepted;
}

}  // namespace

void writeHeader(std::uint8_t* buffer, std::uint32_t totalLength, std::uint16_t serverId,
                 std::uint16_t fixedLength, std::uint16_t requestId) {
  std::memset(buffer, 0, kHeaderLength);
  put32(buffer, totalLength);
  put16(buffer + 6, serverId);
  put16(buffer + 16, fixedLength);
  put16(buffer + 18, requestId);
}

int checkReplyHeader(const std::uint8_t* reply, std::uint16_t expectedFixedLength,
                     std::uint16_t expectedReplyId) {
  // A match on either field is enough; the reply ID is only compared when the fixed-part length
  // differs.
  if (get16(reply + 16) == expectedFixedLength) return kReplyAccepted;
  if (get16(reply + 18) == expectedReplyId) return kReplyAccepted;
  return kReplyUnexpected;
}

std::size_t buildSeedRequest(std::uint8_t* buffer, std::size_t capacity, std::uint16_t serverId,
                             const std::uint8_t clientSeed[8]) {
  if (!buffer || capacity < kSeedRequestLength) return 0;
  // The seed goes into the fixed part at offset 20. writeHeader clears and writes only bytes 0 to
  // 19, so it leaves the seed intact.
  std::memcpy(buffer + kHeaderLength, clientSeed, 8);
  writeHeader(buffer, kSeedRequestLength, serverId, kSeedFixedLength, kSeedRequestId);
  return kSeedRequestLength;
}

int parseSeedReply(const std::uint8_t* reply, std::int64_t received, ReplyCodes& codes,
                   std::uint8_t hostSeed[8]) {
  const int result = checkReply(reply, received, kSeedReplyLength, kSeedReplyFixedLength,
                                kSeedReplyId, codes);
  if (result == kReplyAccepted) std::memcpy(hostSeed, reply + 24, 8);
  return result;
}

void normaliseSignonText(char* text, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - 'a' + 'A');
  }
}

void normaliseSignonText(std::string& text) { normaliseSignonText(text.data(), text.size()); }

std::size_t buildStartRequest(std::uint8_t* buffer, std::size_t capacity, std::uint16_t serverId,
                              std::string_view userId, std::string_view password,
                              const std::uint8_t clientSeed[8], const std::uint8_t hostSeed[8]) {
  // Code page 37 has one byte for each byte of code page 437.
  const std::size_t n = std::min(userId.size(), kTextFieldLength);
  // Layout: header 20, fixed part 2, user item header 6 plus n bytes of data, substitute item
  // header 6 plus 8 bytes. For a 6-byte user ID the total is 20 + 2 + 12 + 14 = 48.
  const std::size_t total = kStartRequestBaseLength + n;
  if (!buffer || capacity < total) return 0;

  // The cut, upper-cased code page 437 text goes to pwdSubstitute, which converts it itself;
  // hostUser is only the copy placed in the request.
  std::string user(userId.substr(0, n));
  normaliseSignonText(user);
  const std::string hostUser = nlslib::convert437to37(user);

  // The password's copy is a fixed buffer, cleared with everything made
  // from it before this returns.
  struct {
    // Not NUL-terminated: it is always used with passwordLength.
    char password[kTextFieldLength];
    std::uint8_t substitute[8];
    std::uint8_t verifyValue[8];
    SubstituteWork work;
  } secret;
  const std::size_t passwordLength = std::min(password.size(), kTextFieldLength);
  std::memcpy(secret.password, password.data(), passwordLength);
  normaliseSignonText(secret.password, passwordLength);
  // The overload that takes the caller's working storage keeps every intermediate value inside
  // secret, so the single clear at the end covers them.
  pwdSubstitute(user, std::string_view(secret.password, passwordLength), kSignonSequenceNumber,
                clientSeed, hostSeed, secret.substitute, secret.verifyValue, secret.work);

  // The 2-byte fixed part; kStartFixedLength gives its length as 2.
  buffer[20] = 0x01;
  buffer[21] = 0x01;
  putItemHeader(buffer + 22, n, kUserIdCodePoint);
  std::memcpy(buffer + 28, hostUser.data(), n);
  // The substitute item starts right after the user ID's data, so its offset moves with n.
  putItemHeader(buffer + 28 + n, sizeof secret.substitute, kSubstituteCodePoint);
  std::memcpy(buffer + 34 + n, secret.substitute, sizeof secret.substitute);
  // This must stay after the substitute is copied into the buffer; from here on secret holds only
  // zeros.
  plat::secureZero(&secret, sizeof secret);
  // The header goes last, over bytes 0 to 19 only. total is at most 42 plus the 10-byte limit, so
  // it fits the 32-bit field.
  writeHeader(buffer, static_cast<std::uint32_t>(total), serverId, kStartFixedLength,
              kStartRequestId);
  return total;
}

int parseStartReply(const std::uint8_t* reply, std::int64_t received, ReplyCodes& codes) {
  return checkReply(reply, received, kStartReplyLength, kStartReplyFixedLength, kStartReplyId,
                    codes);
}

}  // namespace zw
