#include "addressing/mapper_reply.h"

namespace zw {

bool judgeMapperReply(const std::uint8_t* reply, int received, std::uint32_t* port) {
  if (!reply || received < kMapperReplySize || reply[0] != kMapperReplyKnown) return false;
  const std::uint32_t named = static_cast<std::uint32_t>(reply[1]) << 24 |
                              static_cast<std::uint32_t>(reply[2]) << 16 |
                              static_cast<std::uint32_t>(reply[3]) << 8 | reply[4];
  // A port no socket can have: taken modulo 65536 it would send the sign-on
  // to whatever listens there.
  if (named < 1 || named > kMapperLastPort) return false;
  if (port) *port = named;
  return true;
}

}  // namespace zw
