// The TLS handshake with a host server and the message that says why one
// failed.
#include "addressing/secure.h"

#include <string>

#include "diag/escape.h"

namespace zw {
namespace {

// Turns the TLS layer's untyped context back into the description; it is installed only when
// checkCancel is set.
bool askCancel(void* context) { return cancelRequested(static_cast<ZoCoConnDesc*>(context)); }

const char* versionText(int version) {
  // Any version at or above 1.3 is named TLS 1.3, and every other one TLS 1.2.
  return version >= plat::kTlsVersion13 ? "TLS 1.3" : "TLS 1.2";
}

// The numbered message of a failed handshake, with what failed.
svc::Message failureMessage(const ZoCoConnDesc& desc, const SecureSettings& settings,
                            const plat::TlsOutcome& outcome) {
  // Null names become empty text so that every message gets a valid string; detail points into
  // outcome and lives only as long as it does.
  const char* program = desc.serviceName ? desc.serviceName : "";
  const char* system = desc.systemName ? desc.systemName : "";
  const char* detail = outcome.detail.c_str();
  switch (outcome.failure) {
    case plat::TlsFailure::untrustedIssuer:
      return buildMsg(QVXCO_TLS_UNTRUSTED_ISSUER, MsgFile::comm, ZOCO_MSG_ERROR, program, system,
                      detail);
    case plat::TlsFailure::nameMismatch:
      // A name mismatch reports the host name the settings expected rather than the outcome's
      // detail.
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
      // Closed, timed-out and socket-error outcomes also land here; an empty detail is replaced by
      // fixed text.
      return buildMsg(QVXCO_TLS_FAILED, MsgFile::comm, ZOCO_MSG_ERROR, program, system,
                      outcome.detail.empty() ? "the handshake failed" : detail);
  }
}

}  // namespace

SecureSettings readSecureSettings(ZoCoSystemConfig& config, const ZoNlString& system) {
  SecureSettings secure;
  secure.on = config.getSecure(system) != 0;
  // A secure system's CA file, host name and minimum version are read only when it is secure;
  // otherwise they keep their defaults.
  if (secure.on) {
    secure.caFile = config.getCAFile(system);
    secure.hostName = config.getTLSHostName(system);
    secure.minVersion = config.getMinTLSVersion(system);
  }
  return secure;
}

std::string secureVariantName(const char* program) {
  // "signon" gives "signon-s", and a null program gives "-s".
  return std::string(program ? program : "") + "-s";
}

bool hostWentAway(const plat::TlsOutcome& outcome) {
  return outcome.failure == plat::TlsFailure::closed ||
         outcome.failure == plat::TlsFailure::timedOut ||
         outcome.failure == plat::TlsFailure::socketError;
}

plat::TlsSession secureHandshake(ZoCoConnDesc* desc, plat::Socket s,
                                 const SecureSettings& settings, std::uint32_t limitMs,
                                 bool describe, plat::TlsOutcome* outcome, int* error) {
  plat::TlsSettings tls;
  tls.hostName = settings.hostName.c_str();
  tls.caFile = settings.caFile.c_str();
  tls.minVersion = settings.minVersion;
  tls.limitMs = limitMs;
  tls.describe = describe;
  // Without checkCancel the TLS layer gets no cancel callback.
  if (desc->checkCancel) {
    tls.cancelled = askCancel;
    tls.context = desc;
  }
  // tls holds pointers into the strings of settings, valid only for this call; the error is read
  // straight after a failure, before any other call can replace it.
  plat::TlsSession session = plat::tlsHandshake(s, tls, outcome);
  *error = session ? 0 : plat::WSAGetLastError();
  return session;
}

std::int32_t reportHandshakeFailure(ZoCoConnDesc* desc, const SecureSettings& settings,
                                    const plat::TlsOutcome& outcome, int error,
                                    ReportAction action, std::uint32_t statusValue) {
  // A cancelled handshake is reported by no message at all.
  if (outcome.failure == plat::TlsFailure::cancelled) return ZOCO_RC_CANCELLED;
  // Only socket errors and time-outs put the socket-error report before the message; a closed
  // connection gets the message alone.
  if (outcome.failure == plat::TlsFailure::socketError ||
      outcome.failure == plat::TlsFailure::timedOut)
    reportSocketError("TLS handshake", error, statusValue, desc);
  reportMsg(desc, action, statusValue, failureMessage(*desc, settings, outcome));
  return ZOCO_RC_FAILED;
}

}  // namespace zw
