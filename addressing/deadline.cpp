/*
 * Reads each system's connect and reply limits from a fresh ZoCoSystemConfig on every call, and
 * waits with select until a socket can be read within a deadline.
 */
#include "addressing/deadline.h"

#include "outside/commcore.h"

namespace zw {
Deadline connectDeadline(const char* systemName) {
  ZoCoSystemConfig config;
  return Deadline(config.getConnectTimeout(makeString(systemName)));
}

std::uint32_t replyTimeoutMs(const char* systemName) {
  ZoCoSystemConfig config;
  return config.getReplyTimeout(makeString(systemName));
}

Deadline replyDeadline(const char* systemName) { return Deadline(replyTimeoutMs(systemName)); }

int waitToRead(plat::Socket s, const Deadline& deadline) {
  if (!deadline.bounded()) return 1;
  const std::uint32_t ms = deadline.remainingMs();
  plat::FdSet readable;
  plat::fdSet(s, &readable);
  // A remaining 2500 ms becomes 2 seconds and 500000 microseconds; 0 ms left makes select poll
  // once and return at once.
  const plat::TimeVal timeout{static_cast<long>(ms / 1000),
                              static_cast<long>(ms % 1000) * 1000};
  const int ready = plat::select(&readable, nullptr, nullptr, &timeout);
  if (ready == plat::kSocketError) return plat::kSocketError;
  if (ready == 0) {
    plat::WSASetLastError(plat::kWsaEtimedout);
    return 0;
  }
  return 1;
}

}  // namespace zw
