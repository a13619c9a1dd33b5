// Secure conversations: the TLS handshake with the host server once its
// socket is connected, and the end of the session at disconnect.
#include <string>

#include "addressing/addressing.h"
#include "conversation/zoco_sock.h"
#include "diag/escape.h"
#include "diag/report.h"

namespace zw {
namespace {

bool askCancel(void* context) { return cancelRequested(static_cast<ZoCoConnDesc*>(context)); }

const char* versionText(int version) {
  return version >= plat::kTlsVersion13 ? "TLS 1.3" : "TLS 1.2";
}

// The numbered message of a failed handshake, with what failed.
svc::Message failureMessage(const ZoCoConnDesc& desc, const SecureSettings& settings,
                            const plat::TlsOutcome& outcome) {
  const char* program = desc.serviceName ? desc.serviceName : "";
  const char* system = desc.systemName ? desc.systemName : "";
  const char* detail = outcome.detail.c_str();
  switch (outcome.failure) {
    case plat::TlsFailure::untrustedIssuer:
      return buildMsg(QVXCO_TLS_UNTRUSTED_ISSUER, MsgFile::comm, ZOCO_MSG_ERROR, program, system,
                      detail);
    case plat::TlsFailure::nameMismatch:
      return buildMsg(QVXCO_TLS_NAME_MISMATCH, MsgFile::comm, ZOCO_MSG_ERROR, program, system,
                      settings.hostName.c_str());
    case plat::TlsFailure::expired:
      return buildMsg(QVXCO_TLS_EXPIRED, MsgFile::comm, ZOCO_MSG_ERROR, program, system, detail);
    case plat::TlsFailure::protocolRefused:
      return buildMsg(QVXCO_TLS_PROTOCOL_REFUSED, MsgFile::comm, ZOCO_MSG_ERROR, program, system,
                      versionText(settings.minVersion), detail);
    case plat::TlsFailure::notTls:
      return buildMsg(QVXCO_TLS_NOT_TLS, MsgFile::comm, ZOCO_MSG_ERROR, program, system);
    default:
      return buildMsg(QVXCO_TLS_FAILED, MsgFile::comm, ZOCO_MSG_ERROR, program, system,
                      outcome.detail.empty() ? "the handshake failed" : detail);
  }
}

}  // namespace

std::int32_t ZoCoSock::startSecure(ZoCoConnDesc* desc) {
  trace("WINSOCK TLS handshake: Entry");
  plat::TlsSettings settings;
  settings.hostName = secure_.hostName.c_str();
  settings.caFile = secure_.caFile.c_str();
  settings.minVersion = secure_.minVersion;
  // The handshake is a reply of the host's: it has the reply's limit.
  settings.limitMs = replyTimeoutMs_;
  if (desc->checkCancel) {
    settings.cancelled = askCancel;
    settings.context = desc;
  }
  plat::TlsOutcome outcome;
  tls_ = plat::tlsHandshake(sock_, settings, &outcome);
  std::int32_t rc = ZOCO_RC_OK;
  if (tls_) {
    if (hasTraceFile() || svc::traceActive()) {
      trace(("TLS: " + outcome.version + ", cipher " + outcome.cipher).c_str());
      trace(("TLS host certificate: " + escapedText(outcome.subject.c_str()) + ", expires " +
             outcome.notAfter)
                .c_str());
    }
  } else {
    const int error = plat::WSAGetLastError();
    if (hasTraceFile() || svc::traceActive())
      trace(("TLS handshake failed: " + escapedText(outcome.detail.c_str())).c_str());
    if (outcome.failure == plat::TlsFailure::cancelled) {
      rc = ZOCO_RC_CANCELLED;
    } else {
      if (outcome.failure == plat::TlsFailure::socketError ||
          outcome.failure == plat::TlsFailure::timedOut)
        reportSocketError("TLS handshake", error, 0, desc);
      reportMsg(desc, reportAction(desc->callReportStatus), 0,
                failureMessage(*desc, secure_, outcome));
      rc = ZOCO_RC_FAILED;
    }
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
