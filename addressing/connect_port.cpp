// Socket creation and options, and the connect to the host's port: plainly
// on the calling thread, or, when the caller may cancel, non-blocking on the
// calling thread while ReportStatus is asked every 100 milliseconds.  Either
// way the connect ends by the system's connect time-out.
//
// A cancelled connect leaves nothing behind: its sockets are closed before
// it answers and no thread is started for it, so nothing of the library
// runs on after it, at the process's exit or after an unload.
#include <cstring>

#include "addressing/deadline.h"
#include "addressing/internal.h"
#include "diag/report.h"
#include "diag/trace.h"

namespace zw {
namespace {

constexpr int kMaxSocketsTried = 10;
constexpr std::uint32_t kWaitSliceMs = 100;
constexpr int kMaxAddressLength = plat::kSockAddrInLen;

// How the connects of one connectSockets run.  Without a ConnectWait each
// platform connect blocks until it ends.  With one, each runs non-blocking
// and is waited for until the deadline, which holds for all the sockets of
// the attempt together; a connect still pending then fails with
// WSAETIMEDOUT.  With a caller that may cancel, the wait goes in slices
// after each of which the caller's description is asked whether to cancel;
// a cancel, or a wait that failed, stops the whole attempt.
struct ConnectWait {
  ZoCoConnDesc* caller = nullptr;  // whose ReportStatus may cancel; null: none
  Deadline deadline;
  bool cancelled = false;  // ReportStatus asked to cancel
  bool waitFailed = false;
  std::uint32_t lastError = 0;  // of the failed wait
};

enum class Outcome {
  connected,
  failed,   // the connect failed: the socket error code is set
  broken,   // the socket could not be switched between modes (reported)
  stopped,  // cancelled, or the wait failed
};

bool setNonBlocking(plat::Socket s, bool on) {
  std::uint32_t arg = on ? 1 : 0;
  return plat::ioctlsocket(s, plat::kFionbio, &arg) == 0;
}

// One platform connect of s.  With a ConnectWait the socket is back in
// blocking mode on every way out (as far as the platform lets it), since
// the conversation works on it blocking and a lingering socket must be
// closed blocking.
Outcome connectOne(plat::Socket s, const void* address, int addressLength,
                   ZoCoConnDesc* desc, ConnectWait* wait) {
  if (!wait) return plat::connect(s, address, addressLength) == 0 ? Outcome::connected
                                                                  : Outcome::failed;
  if (!setNonBlocking(s, true)) {
    reportSocketError("ioctlsocket", plat::WSAGetLastError(), 0, desc);
    return Outcome::broken;
  }
  int error = 0;
  Outcome outcome = Outcome::connected;
  if (plat::connect(s, address, addressLength) != 0) {
    error = plat::WSAGetLastError();
    outcome = Outcome::failed;
    while (error == plat::kWsaEwouldblock) {
      plat::FdSet writable, failed;
      plat::fdSet(s, &writable);
      plat::fdSet(s, &failed);
      std::uint32_t sliceMs = kWaitSliceMs;
      if (wait->deadline.bounded()) {
        const std::uint32_t leftMs = wait->deadline.remainingMs();
        if (!wait->caller || leftMs < sliceMs) sliceMs = leftMs;
      }
      const plat::TimeVal slice{static_cast<long>(sliceMs / 1000),
                                static_cast<long>(sliceMs % 1000) * 1000};
      const int ready = plat::select(nullptr, &writable, &failed, &slice);
      if (ready == plat::kSocketError) {
        // Without a caller to tell, a failed wait is a failed connect.
        if (!wait->caller) {
          error = plat::WSAGetLastError();
          break;
        }
        wait->waitFailed = true;
        wait->lastError = static_cast<std::uint32_t>(plat::WSAGetLastError());
        outcome = Outcome::stopped;
        break;
      }
      if (ready == 0) {
        if (wait->caller && cancelRequested(wait->caller)) {
          wait->cancelled = true;
          outcome = Outcome::stopped;
          break;
        }
        if (wait->deadline.bounded() && wait->deadline.remainingMs() == 0) {
          error = plat::kWsaEtimedout;
          break;
        }
        continue;
      }
      // Ended: ready to write when it connected, an exception when it
      // failed, and then the socket's pending error says why.
      if (plat::fdIsSet(s, &writable)) {
        outcome = Outcome::connected;
        break;
      }
      std::int32_t pending = 0;
      int length = sizeof pending;
      if (plat::getsockopt(s, plat::kSolSocket, plat::kSoError, &pending, &length) != 0)
        pending = plat::WSAGetLastError();
      error = pending != 0 ? pending : plat::kWsaEnotconn;
      break;
    }
  }
  if (!setNonBlocking(s, false) && outcome == Outcome::connected) {
    reportSocketError("ioctlsocket", plat::WSAGetLastError(), 0, desc);
    return Outcome::broken;
  }
  if (outcome == Outcome::failed) plat::WSASetLastError(error);
  return outcome;
}

// The connect proper: bind when the program wants it, connect, and on
// "address in use" go on with replacement sockets, ten sockets in all.
// *timedOut tells whether it failed for want of an answer in time.
std::int32_t connectSockets(plat::Socket* s, const void* address, int addressLength,
                            ZoCoConnDesc* desc, ConnectWait* wait, bool* timedOut) {
  *timedOut = false;
  const bool tcp = desc->networkType == ZOCO_NET_TCPIP;
  plat::Socket tried[kMaxSocketsTried];
  int count = 0;
  tried[count++] = *s;

  std::int32_t rc = ZOCO_RC_OK;
  if (tcp) {
    rc = bindRandom(*desc, *s);
    if (rc != ZOCO_RC_OK) {
      closeSocket(desc, *s, 0);
      return rc;
    }
  }

  int connectedIndex = -1;
  int error = 0;
  Outcome outcome = connectOne(*s, address, addressLength, desc, wait);
  if (outcome == Outcome::connected) {
    connectedIndex = 0;
  } else if (outcome == Outcome::failed) {
    error = plat::WSAGetLastError();
    while (error == plat::kWsaEaddrinuse && count < kMaxSocketsTried) {
      const plat::Socket next = getSocket(desc, 0);
      if (next == plat::kInvalidSocket) {
        rc = ZOCO_RC_FAILED;
        break;
      }
      tried[count++] = next;
      if (tcp) {
        rc = bindRandom(*desc, next);
        if (rc != ZOCO_RC_OK) break;
      }
      outcome = connectOne(next, address, addressLength, desc, wait);
      if (outcome == Outcome::connected) {
        connectedIndex = count - 1;
        error = 0;
        break;
      }
      if (outcome != Outcome::failed) break;
      error = plat::WSAGetLastError();
    }
  }
  if (outcome == Outcome::stopped) {
    rc = ZOCO_RC_CANCELLED;
  } else if (outcome == Outcome::broken) {
    rc = ZOCO_RC_FAILED;
  } else if (error != 0) {
    reportSocketError("connect", error, 0, desc);
    rc = ZOCO_RC_FAILED;
    *timedOut = error == plat::kWsaEtimedout;
  }

  for (int i = 0; i < count; ++i)
    if (i != connectedIndex) closeSocket(desc, tried[i], 0);
  if (connectedIndex >= 0) {
    *s = tried[connectedIndex];
    return ZOCO_RC_OK;
  }
  return rc == ZOCO_RC_OK ? ZOCO_RC_FAILED : rc;
}

}  // namespace

plat::Socket getSocket(ZoCoConnDesc* desc, std::uint32_t statusValue) {
  if (!desc) return plat::kInvalidSocket;
  plat::Socket s = plat::kInvalidSocket;
  if (desc->networkType == ZOCO_NET_TCPIP) {
    s = plat::socket(plat::kAfInet, plat::kSockStream, 0);
  } else if (desc->networkType == ZOCO_NET_IPX) {
    s = plat::socket(plat::kAfIpx, plat::kSockStream, plat::kNsProtoSpx);
  } else {
    libTrace(desc)
        .text(" - getSocket given invalid network type: ")
        .number(desc->networkType)
        .endLine();
    reportMsg(desc, reportAction(desc->callReportStatus), statusValue,
              buildMsg(QVXCO_INTERNAL_ERROR, MsgFile::comm, ZOCO_MSG_ERROR));
  }
  if (s == plat::kInvalidSocket) {
    reportSocketError("socket", plat::WSAGetLastError(), statusValue, desc);
  } else if (desc->networkType == ZOCO_NET_TCPIP) {
    setSocketOptions(s, desc, statusValue);
  }
  return s;
}

std::int32_t setSocketOptions(plat::Socket s, ZoCoConnDesc* desc, std::uint32_t statusValue) {
  if (!desc) return ZOCO_RC_FAILED;
  // Winsock's linger: l_onoff then l_linger, 16 bits each.
  const std::uint16_t linger[2] = {1, 60};
  if (plat::setsockopt(s, plat::kSolSocket, plat::kSoLinger, linger, sizeof linger) != 0) {
    reportSocketError("setsockopt-linger", plat::WSAGetLastError(), statusValue, desc);
    return ZOCO_RC_FAILED;
  }
  if (desc->naglingOn == 0) {
    const std::int32_t on = 1;
    if (plat::setsockopt(s, plat::kIpProtoTcp, plat::kTcpNoDelay, &on, sizeof on) != 0) {
      reportSocketError("setsockopt-nodelay", plat::WSAGetLastError(), statusValue, desc);
      return ZOCO_RC_FAILED;
    }
    return ZOCO_RC_OK;
  }
  const auto size = static_cast<std::int32_t>(desc->bufferBufLen);
  if (size > 0 &&
      plat::setsockopt(s, plat::kSolSocket, plat::kSoSndBuf, &size, sizeof size) != 0)
    reportSocketError("setsockopt-sndbuf", plat::WSAGetLastError(), statusValue, desc);
  return ZOCO_RC_OK;
}

std::int32_t connectToPort(ZoCoConnDesc* desc, plat::Socket* sockOut, std::uint32_t statusValue,
                           bool* timedOut) {
  bool ignored = false;
  if (!timedOut) timedOut = &ignored;
  *timedOut = false;
  if (!desc || !sockOut) return ZOCO_RC_INVALID;
  // A port the address cannot hold is never cut down to one it can.
  if (desc->port > 0xFFFF) {
    *sockOut = plat::kInvalidSocket;
    return ZOCO_RC_INVALID;
  }
  plat::Socket s = getSocket(desc, statusValue);
  *sockOut = s;
  if (s == plat::kInvalidSocket) return ZOCO_RC_FAILED;

  std::uint8_t address[kMaxAddressLength] = {};
  int length;
  const std::uint8_t port[2] = {static_cast<std::uint8_t>((desc->port >> 8) & 0xFF),
                                static_cast<std::uint8_t>(desc->port & 0xFF)};
  const std::uint32_t host = desc->hostAddress;
  if (desc->networkType == ZOCO_NET_IPX) {
    const auto family = static_cast<std::uint16_t>(plat::kAfIpx);
    std::memcpy(address, &family, 2);
    std::memcpy(address + 2, &host, 4);
    address[11] = 1;  // node 00 00 00 00 00 01
    std::memcpy(address + 12, port, 2);
    length = plat::kSockAddrIpxLen;
  } else {
    const auto family = static_cast<std::uint16_t>(plat::kAfInet);
    std::memcpy(address, &family, 2);
    std::memcpy(address + 2, port, 2);
    std::memcpy(address + 4, &host, 4);
    length = plat::kSockAddrInLen;
  }

  const Deadline deadline = connectDeadline(desc->systemName);
  const std::int32_t rc =
      desc->checkCancel ? connectCancellable(&s, address, length, desc, deadline, timedOut)
                        : connectWorker(&s, address, length, desc, deadline, timedOut);
  // After a failure every socket of the attempt is closed: hand back none.
  *sockOut = rc == ZOCO_RC_OK ? s : plat::kInvalidSocket;
  return rc;
}

std::int32_t connectWorker(plat::Socket* s, const void* address, int addressLength,
                           ZoCoConnDesc* desc, const Deadline& deadline, bool* timedOut) {
  bool ignored = false;
  if (!timedOut) timedOut = &ignored;
  *timedOut = false;
  if (!s || !desc) return ZOCO_RC_INVALID;
  if (!deadline.bounded())
    return connectSockets(s, address, addressLength, desc, nullptr, timedOut);
  ConnectWait wait;
  wait.deadline = deadline;
  return connectSockets(s, address, addressLength, desc, &wait, timedOut);
}

std::int32_t connectCancellable(plat::Socket* s, const void* address, int addressLength,
                                ZoCoConnDesc* desc, const Deadline& deadline, bool* timedOut) {
  bool ignored = false;
  if (!timedOut) timedOut = &ignored;
  *timedOut = false;
  if (!s || !desc) return ZOCO_RC_INVALID;
  if (!address || addressLength < 0 || addressLength > kMaxAddressLength) {
    closeSocket(desc, *s, 0);
    *s = plat::kInvalidSocket;
    return ZOCO_RC_INVALID;
  }
  // The connect works on a copy of the description, so its reports leave
  // the caller's last status value alone; the caller's is asked to cancel.
  ZoCoConnDesc copy;
  std::memcpy(&copy, desc, sizeof copy);
  ConnectWait wait;
  wait.caller = desc;
  wait.deadline = deadline;
  plat::Socket connected = *s;
  bool expired = false;
  std::int32_t rc = connectSockets(&connected, address, addressLength, &copy, &wait, &expired);
  *s = plat::kInvalidSocket;

  // Asked once more, whatever ended the wait.
  if (cancelRequested(desc)) {
    if (rc == ZOCO_RC_OK) closeSocket(desc, connected, 0);
    return ZOCO_RC_CANCELLED;
  }
  if (wait.waitFailed) {
    libTrace(desc)
        .text(" - Wait for connection error, WaitForSingleObject() GLE=")
        .number(wait.lastError)
        .endLine();
    return ZOCO_RC_INVALID;
  }
  if (rc != ZOCO_RC_OK) {
    *timedOut = expired;
    return ZOCO_RC_FAILED;
  }
  *s = connected;
  return ZOCO_RC_OK;
}

}  // namespace zw
