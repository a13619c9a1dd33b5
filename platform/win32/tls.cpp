// TLS on Windows: not in this build yet.  Every call fails at once with
// WSAEOPNOTSUPP, and a handshake says so in its outcome, so a secure
// conversation fails its connect plainly and nothing is sent in the clear.
#include "platform/platform.h"
#include "platform/raw.h"

namespace zw::plat {
namespace {
int unavailable() {
  WSASetLastError(kWsaEopnotsupp);
  return kSocketError;
}
}  // namespace

TlsSession raw::tlsHandshake(Socket, const TlsSettings&, TlsOutcome* outcome) {
  outcome->failure = TlsFailure::unavailable;
  outcome->detail = "TLS is not available in this build";
  WSASetLastError(kWsaEopnotsupp);
  return nullptr;
}

int raw::tlsSend(TlsSession, const void*, int) { return unavailable(); }
int raw::tlsRecv(TlsSession, void*, int, int, std::int32_t) { return unavailable(); }
int raw::tlsShutdown(TlsSession) { return unavailable(); }
void raw::tlsClose(TlsSession) {}

}  // namespace zw::plat
