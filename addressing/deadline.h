// Bounded waits on a host.  A host that stops answering must not hold a
// caller for ever, so each wait for a connect or a reply has a limit, taken
// per system from the configuration service; 0 is no limit of our own.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace zw {

class Deadline {
 public:
  // No limit.
  Deadline() = default;
  // Ends `limitMs` milliseconds from now; 0 is no limit.
  explicit Deadline(std::uint32_t limitMs)
      : limitMs_(limitMs), start_(limitMs ? plat::getTickCount() : 0) {}

  bool bounded() const { return limitMs_ != 0; }
  // Milliseconds left; 0 once it has passed.  Meaningful only when bounded.
  std::uint32_t remainingMs() const {
    const std::uint32_t elapsed = plat::getTickCount() - start_;  // wraps safely
    return elapsed >= limitMs_ ? 0 : limitMs_ - elapsed;
  }

 private:
  std::uint32_t limitMs_ = 0;
  std::uint32_t start_ = 0;
};

// The limits of the system a description names.
Deadline connectDeadline(const char* systemName);
Deadline replyDeadline(const char* systemName);
std::uint32_t replyTimeoutMs(const char* systemName);

// Waits until s can be read (data, or the end of the connection) or the
// deadline passes; an unbounded deadline does not wait at all.  Answers 1
// when s can be read, 0 when the time ran out (the socket error is then
// WSAETIMEDOUT), or kSocketError with the socket error of the wait.
int waitToRead(plat::Socket s, const Deadline& deadline);

}  // namespace zw
