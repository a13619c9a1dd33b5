// Reading from the host server and testing the connection.
#include <algorithm>

#include "addressing/deadline.h"
#include "conversation/zoco_sock.h"
#include "diag/report.h"

namespace zw {
namespace {
bool badArguments(const void* buffer, std::int32_t length, const std::int32_t* count) {
  return length < 0 || (!buffer && length > 0) || !count;
}
}  // namespace

std::int32_t ZoCoSock::receive(void* buffer, std::int32_t length, std::int32_t* count) {
  return receiveBefore(buffer, length, count, Deadline());
}

std::int32_t ZoCoSock::receiveBefore(void* buffer, std::int32_t length, std::int32_t* count,
                                     const Deadline& deadline) {
  trace("WINSOCK receive: Entry");
  traceValue("WINSOCK recv request length", length);
  if (badArguments(buffer, length, count)) {
    if (count) *count = 0;
    trace("WINSOCK receive: Exit\n");
    return ZOCO_RC_FAILED;
  }
  if (bufferHasData()) {
    std::int32_t rc = flush();
    if (rc != ZOCO_RC_OK) {
      *count = 0;  // nothing was read
      trace("WINSOCK receive aborted, flush failed!");
      trace("WINSOCK receive: Exit\n");
      return rc;
    }
  }
  std::int32_t rc;
  int n = receiveSome(buffer, length, deadline);
  if (n == plat::kSocketError || n == 0) {
    int error = n == 0 ? 0 : plat::WSAGetLastError();
    traceRc("recv() rc = ", error);
    reportSocketError("recv", error, 0, &connDesc_);
    *count = 0;
    rc = ZOCO_RC_FAILED;
  } else {
    logData("Received Data:", buffer, static_cast<std::uint32_t>(n));
    *count = n;
    rc = ZOCO_RC_OK;
  }
  trace("WINSOCK receive: Exit\n");
  return rc;
}

std::int32_t ZoCoSock::tookWithoutWaiting(int n, const void* buffer, std::int32_t* count) {
  if (n > 0) {
    logData("Received Data:", buffer, static_cast<std::uint32_t>(n));
    *count = n;
    return ZOCO_RC_OK;
  }
  // n 0: the host closed the connection, which is no socket error, whatever
  // an earlier call left behind (a would-block of the last peek, say).
  const int error = n == 0 ? 0 : plat::WSAGetLastError();
  if (error == plat::kWsaEwouldblock) return ZOCO_RC_NO_DATA;
  traceRc("nonblocking recv() rc = ", error);
  reportSocketError("recv", error, 0, &connDesc_);
  return ZOCO_RC_FAILED;
}

std::int32_t ZoCoSock::peek(void* buffer, std::int32_t length, std::int32_t* count) {
  std::int32_t rc = ZOCO_RC_OK;
  trace("WINSOCK peek: Entry");
  traceValue("WINSOCK peek request length", length);
  if (badArguments(buffer, length, count)) {
    if (count) *count = 0;
    trace("WINSOCK peek: Exit");
    return ZOCO_RC_FAILED;
  }
  if (bufferHasData()) {
    rc = flush();
    if (rc != ZOCO_RC_OK) {
      *count = 0;  // nothing was read
      trace("WINSOCK peek aborted, flush failed!");
      trace("WINSOCK peek: Exit\n");
      return rc;
    }
  }
  *count = 0;
  if (tls_) {
    // Decrypted data already here, or whatever has arrived, without waiting.
    rc = tookWithoutWaiting(plat::tlsRecv(tls_, buffer, length, 0, 0), buffer, count);
    trace("WINSOCK peek: Exit");
    return rc;
  }
  std::uint32_t on = 1;
  bool switched = false;
  if (plat::ioctlsocket(sock_, plat::kFionbio, &on) != 0) {
    int error = plat::WSAGetLastError();
    traceRc("ioctlsocket(nonBlocking) rc = ", error);
    reportSocketError("ioctlsocket", error, 0, &connDesc_);
    rc = ZOCO_RC_FAILED;
  } else {
    switched = true;
    rc = tookWithoutWaiting(plat::recv(sock_, buffer, length, 0), buffer, count);
  }
  if (switched) {
    std::uint32_t off = 0;
    if (plat::ioctlsocket(sock_, plat::kFionbio, &off) != 0) {
      int error = plat::WSAGetLastError();
      traceRc("blocking ioctlsocket() rc = ", error);
      reportSocketError("ioctlsocket", error, 0, &connDesc_);
      rc = ZOCO_RC_FAILED;
    }
  }
  trace("WINSOCK peek: Exit");
  return rc;
}

std::int32_t ZoCoSock::conversationAlive() {
  trace("WINSOCK conversationActive: Entry\n");
  std::int32_t result = 1;
  if (tls_) {
    if (hostEndedStream()) {
      trace("WINSOCK the host has ended the stream");
      result = 0;
    }
  } else if (onIPX_ == 0) {
    if (plat::send(sock_, "", 0, 0) == plat::kSocketError) {
      traceRc("socket error rc = ", plat::WSAGetLastError());
      result = 0;
    } else if (hostEndedStream()) {
      // A zero-length send still succeeds once the host has closed its side.
      trace("WINSOCK the host has ended the stream");
      result = 0;
    }
  }
  traceValue("WINSOCK conversationAlive: Exit,  returning: ", result);
  return result;
}

// A wait bounded by the deadline: until data can be read, or at once
// without a limit.
int ZoCoSock::receiveSome(void* buffer, int length, const Deadline& deadline) {
  if (!tls_)
    return waitToRead(sock_, deadline) == 1 ? plat::recv(sock_, buffer, length, 0)
                                            : plat::kSocketError;
  std::int32_t waitMs = plat::kTlsWaitForever;
  if (deadline.bounded())
    waitMs = static_cast<std::int32_t>(std::min<std::uint32_t>(deadline.remainingMs(), 0x7FFFFFFF));
  int n = plat::tlsRecv(tls_, buffer, length, 0, waitMs);
  // Nothing by the deadline is a receive that timed out.
  if (n == plat::kSocketError && deadline.bounded() &&
      plat::WSAGetLastError() == plat::kWsaEwouldblock)
    plat::WSASetLastError(plat::kWsaEtimedout);
  return n;
}

bool ZoCoSock::hostEndedStream() {
  if (tls_) {
    // Decrypted data waiting means alive; the host's close notification,
    // its close or a reset mean the end.
    char first;
    int n = plat::tlsRecv(tls_, &first, 1, plat::kMsgPeek, 0);
    if (n > 0) return false;
    if (n == plat::kSocketError) {
      const int error = plat::WSAGetLastError();
      if (error == plat::kWsaEwouldblock) return false;
      traceRc("peek recv() rc = ", error);
    }
    return true;
  }
  plat::FdSet readable;
  readable.count = 1;
  readable.sockets[0] = sock_;
  const plat::TimeVal now{};
  if (plat::select(&readable, nullptr, nullptr, &now) != 1) return false;
  // Readable: data waits (alive), or the end of stream or a reset does.
  char first;
  int n = plat::recv(sock_, &first, 1, plat::kMsgPeek);
  if (n > 0) return false;
  if (n == plat::kSocketError) traceRc("peek recv() rc = ", plat::WSAGetLastError());
  return true;
}

}  // namespace zw
