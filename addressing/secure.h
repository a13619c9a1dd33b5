// Secure connections to host servers: a system's TLS settings, the name of a
// program's secure variant, and the handshake on a connected socket with its
// failure reported as a numbered message.  Conversations and the connection
// check both use it.
#pragma once

#include <cstdint>
#include <string>

#include "diag/report.h"
#include "outside/commcore.h"
#include "platform/platform.h"
#include "zelwire/zelwire.h"

namespace zw {

// A system's secure-conversation settings, read once per connect or check.
struct SecureSettings {
  bool on = false;
  std::string caFile;    // "": the platform's trust store
  std::string hostName;  // the name the host's certificate must carry
  int minVersion = plat::kTlsVersion12;
};
SecureSettings readSecureSettings(ZoCoSystemConfig& config, const ZoNlString& system);

// The name the server mapper knows a program's secure variant by.
std::string secureVariantName(const char* program);

// The TLS handshake with the host server on the connected socket s, waiting
// at most limitMs (0: no limit) and asking the description's checkCancel.
// Answers the session, or null with *outcome saying why and *error the
// socket error it left.  The socket stays the caller's.
// The certificate's subject and expiry are in *outcome only when `describe`.
plat::TlsSession secureHandshake(ZoCoConnDesc* desc, plat::Socket s,
                                 const SecureSettings& settings, std::uint32_t limitMs,
                                 bool describe, plat::TlsOutcome* outcome, int* error);

// Reports a failed handshake through `action` with statusValue: the socket
// error when one ended it, then the numbered message of what failed.
// Answers 22 when it was cancelled (nothing reported), else 23.
std::int32_t reportHandshakeFailure(ZoCoConnDesc* desc, const SecureSettings& settings,
                                    const plat::TlsOutcome& outcome, int error,
                                    ReportAction action, std::uint32_t statusValue);

// Whether a failed handshake was the host's silence or loss rather than a
// refusal of its certificate or protocol.
bool hostWentAway(const plat::TlsOutcome& outcome);

}  // namespace zw
