// Signing on: the seed exchange and the start-server request, sent and
// received through the conversation's own send, flush and receive.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "addressing/deadline.h"
#include "conversation/zoco_sock.h"
#include "diag/escape.h"
#include "diag/report.h"
#include "signon/datastreams.h"
#include "signon/password.h"

namespace zw {
namespace {

constexpr std::size_t kDatastreamBuffer = 100;

}  // namespace

// A host that answers a sign-on exchange with a return code other than 0 has
// said why it refuses: the caller hears which exchange and the code, so a
// wrong password and an unknown user are told apart from a lost connection.
// Nothing of the password or the substitute goes with it.
void ZoCoSock::reportSignOnRefused(const char* exchange, const ReplyCodes& codes) {
  char code[12], second[8];
  std::snprintf(code, sizeof code, "%u", static_cast<unsigned>(codes.returnCode));
  std::snprintf(second, sizeof second, "%04X", static_cast<unsigned>(codes.secondCode));
  traceValue("  the host refused the sign-on, return code", codes.returnCode);
  reportMsg(&connDesc_, reportAction(connDesc_.callReportStatus), 0,
            buildMsg(QVXCO_SIGNON_REFUSED, MsgFile::comm, ZOCO_MSG_ERROR, exchange, code, second));
}

void ZoCoSock::stampClientSeed() {
  auto now = static_cast<std::uint32_t>(plat::timeNow());
  for (int i = 0; i < 4; ++i) clientSeed_[4 + i] = static_cast<std::uint8_t>(now >> (8 * i));
}

// Receives until `expected` bytes have arrived: a reply may come in pieces.
// A host that closes or fails first ends the exchange with receive's code,
// and so does one whose whole reply is not in by the system's reply time-out.
std::int32_t ZoCoSock::receiveReply(std::uint8_t* buffer, std::int32_t expected,
                                    std::int32_t* received) {
  const Deadline deadline(replyTimeoutMs_);
  *received = 0;
  while (*received < expected) {
    std::int32_t count = 0;
    std::int32_t rc = receiveBefore(buffer + *received, expected - *received, &count, deadline);
    if (rc != ZOCO_RC_OK) return rc;
    *received += count;
  }
  return ZOCO_RC_OK;
}

std::int32_t ZoCoSock::XchangeHostSeed(std::uint16_t serverId) {
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(kDatastreamBuffer));
  trace("WINSOCK XchangeHostSeed: Entry");
  std::int32_t rc;
  if (!buffer) {
    trace("  Cannot allocate memory");
    rc = ZOCO_RC_FAILED;
  } else {
    stampClientSeed();
    std::size_t len = buildSeedRequest(buffer, kDatastreamBuffer, serverId, clientSeed_);
    rc = send(buffer, static_cast<std::int32_t>(len));
    if (rc == ZOCO_RC_OK) rc = flush();
    std::int32_t received = 0;
    if (rc == ZOCO_RC_OK) rc = receiveReply(buffer, kSeedReplyLength, &received);
    if (rc == ZOCO_RC_OK) {
      ReplyCodes codes;
      int r = parseSeedReply(buffer, received, codes, hostSeed_);
      if (r != kReplyAccepted || codes.returnCode != 0) rc = ZOCO_RC_FAILED;
      if (r == kReplyAccepted && codes.returnCode != 0)
        reportSignOnRefused("seed exchange", codes);
    }
    std::free(buffer);
    if (rc != ZOCO_RC_OK) disconnect();
  }
  trace("WINSOCK XchangeHostSeed: Exit");
  return rc;
}

std::int32_t ZoCoSock::startServer(std::uint16_t serverId, const char* userId,
                                   const char* password) {
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(kDatastreamBuffer));
  trace("WINSOCK startServer: Entry");
  std::int32_t rc;
  if (!buffer) {
    trace("  Cannot allocate memory");
    rc = ZOCO_RC_FAILED;
  } else {
    // The caller's user ID, escaped: a line break in it cannot start a line.
    if (hasTraceFile() || svc::traceActive()) trace(escapedText(userId).c_str());
    std::size_t len = buildStartRequest(buffer, kDatastreamBuffer, serverId, userId ? userId : "",
                                        password ? password : "", clientSeed_, hostSeed_);
    // The substitute is the last 8 bytes of the request; the data log shows
    // filler in its place.
    setLogMask(buffer + len - 8, 8);
    rc = send(buffer, static_cast<std::int32_t>(len));
    if (rc == ZOCO_RC_OK) rc = flush();
    setLogMask(nullptr, 0);
    // The substitute does not stay behind in freed memory.
    plat::secureZero(buffer, len);
    std::int32_t received = 0;
    if (rc == ZOCO_RC_OK) rc = receiveReply(buffer, kStartReplyLength, &received);
    if (rc == ZOCO_RC_OK) {
      ReplyCodes codes;
      int r = parseStartReply(buffer, received, codes);
      if (r != kReplyAccepted || codes.returnCode != 0) rc = ZOCO_RC_FAILED;
      if (r == kReplyAccepted && codes.returnCode != 0)
        reportSignOnRefused("start-server request", codes);
    }
    std::free(buffer);
    if (rc != ZOCO_RC_OK) disconnect();
  }
  trace("WINSOCK startServer: Exit");
  return rc;
}

std::int32_t ZoCoSock::encryptPwd(ZoCoPwdBlock* block) {
  trace("WINSOCK encryptPwd: Entry");
  std::int32_t rc = ZOCO_RC_OK;
  if (!encryptPwdBlock(block)) {
    trace("WINSOCK encryptPwd: a user ID or password is longer than 10 characters");
    rc = ZOCO_RC_INVALID;
  }
  trace("WINSOCK encryptPwd: Exit\n");
  return rc;
}

std::int32_t ZoCoSock::encryptNewPwd(ZoCoNewPwdBlock* block) {
  trace("WINSOCK encryptNewPwd: Entry");
  std::int32_t rc = ZOCO_RC_OK;
  if (!encryptNewPwdBlock(block)) {
    trace("WINSOCK encryptNewPwd: a user ID or password is longer than 10 characters");
    rc = ZOCO_RC_INVALID;
  }
  trace("WINSOCK encryptNewPwd: Exit\n");
  return rc;
}

}  // namespace zw
