// The server mapper exchange: the host's mapper names the port of a server
// program; then the connect to that port.
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "addressing/deadline.h"
#include "addressing/internal.h"
#include "addressing/mapper_reply.h"
#include "diag/report.h"
#include "diag/trace.h"

namespace zw {
namespace {

// The mapper's fixed ports, chosen in connectToMapper: 449 on TCP/IP and 8856 on any other network
// type.
constexpr std::uint32_t kMapperPortTcp = 449;
constexpr std::uint32_t kMapperPortSpx = 8856;

// Returned by value, so portText(...).text stays valid to the end of the full expression that
// hands it to buildMsg; 12 characters hold any signed 32-bit number with its sign and terminator.
struct PortText {
  char text[12];
};

PortText portText(std::uint32_t port) {
  PortText out;
  std::snprintf(out.text, sizeof out.text, "%d", static_cast<std::int32_t>(port));
  return out;
}

void reportLookupFailed(ZoCoConnDesc* desc, std::uint32_t statusValue) {
  reportMsg(desc, reportAction(desc->callReportStatus), statusValue,
            buildMsg(QVXCO_MAPPER_LOOKUP_FAILED, MsgFile::comm, ZOCO_MSG_ERROR,
                     textOrEmpty(desc->serviceName), textOrEmpty(desc->systemName)));
}

// Reads the mapper's reply.  It may reach us in pieces, so receiving goes on
// until the whole reply is there, the mapper closes, or the receive fails.
// A whole reply that is not in by the system's reply time-out is a failed
// receive.  Answers the count received, or -1 after a failed receive.
int receiveReply(plat::Socket s, std::uint8_t* reply, ZoCoConnDesc* desc,
                 std::uint32_t statusValue) {
  // One deadline spans every piece, so a reply that trickles in still has only the reply time-out
  // in total.
  const Deadline deadline = replyDeadline(desc->systemName);
  int received = 0;
  while (received < kMapperReplySize) {
    // A wait that does not answer 1, a time-out included, counts as a failed receive.
    const int n = waitToRead(s, deadline) == 1
                      ? plat::recv(s, reply + received, kMapperReplySize - received, 0)
                      : plat::kSocketError;
    if (n == plat::kSocketError) {
      reportSocketError("recv", plat::WSAGetLastError(), statusValue, desc);
      return -1;
    }
    // The mapper closed early: the short count is returned and judged later, so 3 bytes followed
    // by a close fail judgeMapperReply, which needs 5.
    if (n == 0) break;
    received += n;
  }
  return received;
}

}  // namespace

// Connects, sends, receives, closes and judges in that order, checking for a cancel after the
// connect, after the send and after the close; the mapper socket is closed on every path past the
// connect.
std::int32_t lookupServerPort(ZoCoConnDesc* desc, std::uint32_t statusValue,
                              bool* mapperTimedOut) {
  if (mapperTimedOut) *mapperTimedOut = false;
  if (!desc) return ZOCO_RC_MAPPER_FAILED;
  // No server program has an empty name: nothing to ask the mapper.
  const std::size_t nameLength = desc->serviceName ? std::strlen(desc->serviceName) : 0;
  // The send length is an int, and it must hold the name plus its terminator.
  if (nameLength == 0 || nameLength >= static_cast<std::size_t>(INT_MAX)) {
    reportLookupFailed(desc, statusValue);
    return ZOCO_RC_MAPPER_FAILED;
  }

  plat::Socket s = plat::kInvalidSocket;
  std::int32_t rc = connectToMapper(desc, &s, statusValue, mapperTimedOut);
  if (rc != ZOCO_RC_OK) return rc;
  if (cancelQuery(desc)) {
    closeSocket(desc, s, 0);
    return ZOCO_RC_CANCELLED;
  }

  // The program's name and its terminating zero, in one send.
  if (plat::send(s, desc->serviceName, static_cast<int>(nameLength + 1), 0) ==
      plat::kSocketError) {
    // A failed send does not return here: the cancel check still runs, and the receive is then
    // skipped.
    reportSocketError("send", plat::WSAGetLastError(), statusValue, desc);
    rc = ZOCO_RC_MAPPER_FAILED;
  }
  if (cancelQuery(desc)) {
    closeSocket(desc, s, 0);
    return ZOCO_RC_CANCELLED;
  }

  std::uint8_t reply[kMapperReplySize] = {};
  int received = 0;
  if (rc == ZOCO_RC_OK) {
    received = receiveReply(s, reply, desc, statusValue);
    if (received < 0) rc = ZOCO_RC_MAPPER_FAILED;
  }
  closeSocket(desc, s, 0);

  if (rc == ZOCO_RC_OK) {
    if (cancelQuery(desc)) return ZOCO_RC_CANCELLED;
    std::uint32_t port = 0;
    // connectToMapper set desc->port to the mapper's own port; replacing it with the port the
    // mapper named is what lets connectToServer reach the program.
    if (judgeMapperReply(reply, received, &port)) {
      desc->port = port;
    } else {
      // For a refused reply, traces the system, the program and each byte received, from 0 to 5 of
      // them.
      svc::ServiceLine line = libTrace(desc);
      line.text(" - pinged server, sys=")
          .text(escapedText(desc->systemName).c_str())
          .text(", TP=")
          .text(escapedText(desc->serviceName).c_str())
          .text("; rsplen=")
          .number(received)
          .text("; rsp[]=");
      for (int i = 0; i < received; ++i) line.byte(reply[i]);
      line.endLine();
      rc = ZOCO_RC_MAPPER_FAILED;
    }
  }
  // Every failure after the mapper connect, other than a cancel, ends with the lookup-failed
  // message, so a failed send or receive produces two reports.
  if (rc != ZOCO_RC_OK) reportLookupFailed(desc, statusValue);
  return rc;
}

std::int32_t connectToMapper(ZoCoConnDesc* desc, plat::Socket* sockOut,
                             std::uint32_t statusValue, bool* timedOut) {
  if (timedOut) *timedOut = false;
  if (!desc || !sockOut) return ZOCO_RC_INVALID;
  // As a side effect, desc->port is overwritten with the mapper's port.
  desc->port = desc->networkType == ZOCO_NET_TCPIP ? kMapperPortTcp : kMapperPortSpx;
  const std::int32_t rc = connectToPort(desc, sockOut, statusValue, timedOut);
  const ReportAction action = reportAction(desc->callReportStatus);
  if (rc == ZOCO_RC_CANCELLED) return rc;
  if (rc != ZOCO_RC_OK) {
    reportMsg(desc, action, statusValue,
              buildMsg(QVXCO_MAPPER_CONNECT_FAILED, MsgFile::comm, ZOCO_MSG_ERROR,
                       portText(desc->port).text, textOrEmpty(desc->systemName)));
    return rc;
  }
  // The connected message goes out once per description, on the first connect; later lookups stay
  // silent.
  if (desc->mapperReported == 0) {
    desc->mapperReported = 1;
    reportMsgId(desc, action, statusValue, QVXCO_MAPPER_CONNECTED, ZOCO_MSG_INFO);
  }
  return ZOCO_RC_OK;
}

// Connects to desc->port as lookupServerPort left it; a cancel or a success is not reported here,
// and any other failure reports the program, port and system.
std::int32_t connectToServer(ZoCoConnDesc* desc, plat::Socket* sockOut,
                             std::uint32_t statusValue) {
  if (!desc || !sockOut) return ZOCO_RC_INVALID;
  const std::int32_t rc = connectToPort(desc, sockOut, statusValue);
  if (rc == ZOCO_RC_CANCELLED || rc == ZOCO_RC_OK) return rc;
  reportMsg(desc, reportAction(desc->callReportStatus), statusValue,
            buildMsg(QVXCO_SERVER_CONNECT_FAILED, MsgFile::comm, ZOCO_MSG_ERROR,
                     textOrEmpty(desc->serviceName), portText(desc->port).text,
                     textOrEmpty(desc->systemName)));
  return rc;
}

}  // namespace zw
