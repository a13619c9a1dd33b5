// Secure conversations: the TLS handshake with the host server once its
// socket is connected, and the end of the session at disconnect.
#include <string>

#include "addressing/addressing.h"
#include "addressing/secure.h"
#include "conversation/zoco_sock.h"
#include "diag/escape.h"
#include "diag/report.h"

namespace zw {

std::int32_t ZoCoSock::startSecure(ZoCoConnDesc* desc) {
  trace("WINSOCK TLS handshake: Entry");
  plat::TlsOutcome outcome;
  int error = 0;
  std::int32_t rc = ZOCO_RC_OK;
  // The handshake is a reply of the host's: it has the reply's limit.
  const bool traced = hasTraceFile() || svc::traceActive();
  tls_ = secureHandshake(desc, sock_, secure_, replyTimeoutMs_, traced, &outcome, &error);
  if (tls_) {
    if (traced) {
      trace(("TLS: " + outcome.version + ", cipher " + outcome.cipher).c_str());
      trace(("TLS host certificate: " + escapedText(outcome.subject.c_str()) + ", expires " +
             outcome.notAfter)
                .c_str());
    }
  } else {
    if (traced)
      trace(("TLS handshake failed: " + escapedText(outcome.detail.c_str())).c_str());
    rc = reportHandshakeFailure(desc, secure_, outcome, error,
                                reportAction(desc->callReportStatus), 0);
    closeSocket(desc, sock_, 0);
    sock_ = plat::kInvalidSocket;
  }
  trace("WINSOCK TLS handshake: Exit");
  return rc;
}

void ZoCoSock::endSecure() {
  if (!tls_) return;
  if (plat::tlsShutdown(tls_) != 0)
    traceRc("TLS close notification rc = ", plat::WSAGetLastError());
  plat::tlsClose(tls_);
  tls_ = nullptr;
}

}  // namespace zw
