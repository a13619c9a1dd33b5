// Send buffering and flush.  With buffering set up by connect, small sends
// are gathered in the send buffer and leave in one socket send once the
// byte threshold, the buffer size or the send count is reached; otherwise
// data goes straight to the socket in chunks no larger than the network's
// largest single send.
#include <cstring>

#include "conversation/zoco_sock.h"
#include "diag/report.h"

namespace zw {

std::int32_t ZoCoSock::send(const void* data, std::int32_t length) {
  trace("WINSOCK send: Entry");
  std::int32_t rc;
  if (length < 0 || (!data && length > 0)) {
    // Outside the interface: refused before any socket call.
    traceValue("Send Data, invalid length or buffer: ", length);
    rc = ZOCO_RC_FAILED;
  } else if (sendBufferingOn_ == 1) {
    rc = sendBuffered(data, length);
  } else {
    rc = sendToSocket(data, length);
  }
  trace("WINSOCK send: Exit\n");
  return rc;
}

// Gathers a datastream in the send buffer, or flushes and lets it go
// straight out, by the threshold, the buffer size and the send count.
std::int32_t ZoCoSock::sendBuffered(const void* data, std::int32_t length) {
  auto buffered = static_cast<std::uint32_t>(bufferNext_ - bufferStart_);
  auto len = static_cast<std::uint32_t>(length);
  if (buffered + len < nBytesThold_) {
    appendToBuffer(data, length);
    if (numSendsSinceFlush_ < numSendsBeforeFlush_) return ZOCO_RC_OK;
    trace("numSendsBeforeFlush reached, flush() being called...");
    return flush();
  }
  if (buffered + len < bufferBufLen_) {
    if (!bufferHasData()) return sendUnbuffered(data, length);
    appendToBuffer(data, length);
    return flush();
  }
  std::int32_t rc = flush();
  if (rc != ZOCO_RC_OK) return rc;
  if (len >= nBytesThold_ || flushSendsAll_ != 0) return sendUnbuffered(data, length);
  appendToBuffer(data, length);
  return ZOCO_RC_OK;
}

// A send of its own, as the trace shows one, that bypasses the buffer.
std::int32_t ZoCoSock::sendUnbuffered(const void* data, std::int32_t length) {
  trace("WINSOCK send: Entry");
  std::int32_t rc = sendToSocket(data, length);
  trace("WINSOCK send: Exit\n");
  return rc;
}

// The socket sends of one datastream, in chunks no larger than the
// network's largest single send.
std::int32_t ZoCoSock::sendToSocket(const void* data, std::int32_t length) {
  bool ipx = onIPX_ != 0;
  std::int32_t limit = ipx ? IPXMaxSendAmt_ : TCPMaxSendAmt_;
  traceValue(ipx ? "Send Data, IPX, length: " : "Send Data, IP, length: ", length);
  logData(ipx ? "Send Data, IPX:" : "Send Data, IP:", data, static_cast<std::uint32_t>(length));
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::int32_t left = length;
  while (left > 0) {
    std::int32_t chunk = (limit > 0 && limit <= left) ? limit : left;
    int sent = sendSome(p, chunk);
    int error = 0;
    if (sent == plat::kSocketError) {
      error = plat::WSAGetLastError();
    } else if (sent == 0) {
      // A stream socket that takes nothing of a non-empty chunk would
      // loop here for ever; treat it as the broken connection it is.
      error = plat::kWsaEconnreset;
    }
    if (error != 0) {
      traceRc("send() rc = ", error);
      reportSocketError("send", error, 0, &connDesc_);
      return ZOCO_RC_FAILED;
    }
    traceValue("  send returned, #bytes sent: ", sent);
    p += sent;
    left -= sent;
  }
  return ZOCO_RC_OK;
}

int ZoCoSock::sendSome(const void* data, int length) {
  return tls_ ? plat::tlsSend(tls_, data, length) : plat::send(sock_, data, length, 0);
}

std::int32_t ZoCoSock::flush() {
  trace("WINSOCK flush: Entry");
  std::int32_t rc = ZOCO_RC_OK;
  if (bufferHasData()) {
    rc = sendUnbuffered(bufferStart_, static_cast<std::int32_t>(bufferNext_ - bufferStart_));
    if (rc == ZOCO_RC_OK) {
      bufferNext_ = bufferStart_;
      numSendsSinceFlush_ = 0;
    }
  }
  trace("WINSOCK flush: Exit");
  return rc;
}

void ZoCoSock::appendToBuffer(const void* data, std::int32_t length) {
  if (length > 0) std::memcpy(bufferNext_, data, static_cast<std::size_t>(length));
  bufferNext_ += length;
  ++numSendsSinceFlush_;
  traceValue("Send data buffered, #bytes = ", length);
}

}  // namespace zw
