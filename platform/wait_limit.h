// The end of a wait of the backends' own (a TLS handshake or read):
// forever, or a point in time, with what is left of it for poll or select.
#pragma once

#include <chrono>
#include <cstdint>

namespace zw::plat {

// What a backend's wait for a socket came to.
enum class Wait { ready, timedOut, cancelled, failed };

struct Limit {
  using Clock = std::chrono::steady_clock;
  bool forever = true;
  Clock::time_point end;
  // ms below 0: forever.
  static Limit of(std::int64_t ms) {
    Limit limit;
    if (ms >= 0) {
      limit.forever = false;
      limit.end = Clock::now() + std::chrono::milliseconds(ms);
    }
    return limit;
  }
  // Milliseconds left (0 once passed), or -1 for forever.
  int leftMs() const {
    if (forever) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left > 0x7FFFFFFF ? 0x7FFFFFFF : left);
  }
};

}  // namespace zw::plat
