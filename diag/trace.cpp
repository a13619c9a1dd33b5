/*
 * Reads the trace settings as DWORD values from the communication key under the current user,
 * giving the fallback on any failure, and starts library trace lines with the description's owner.
 */
#include "diag/trace.h"

#include "platform/platform.h"

namespace zw {
namespace {

std::uint32_t readDword(const char* name, std::uint32_t fallback) {
  plat::RegKey key = nullptr;
  if (plat::regOpenKey(plat::RegRoot::CurrentUser, kCommunicationKey, &key) != plat::kErrorSuccess)
    return fallback;
  std::uint32_t type = 0, value = 0, length = sizeof value;
  long rc = plat::regQueryValue(key, name, &type, &value, &length);
  plat::regCloseKey(key);
  // A value of another type or size, such as a string, gives the fallback rather than partial
  // bytes.
  if (rc != plat::kErrorSuccess || type != plat::kRegDword || length != sizeof value)
    return fallback;
  return value;
}

}  // namespace

std::uint32_t readTraceSwitch() { return readDword("trace", 0); }
std::uint32_t readDataLogLimit() { return readDword("DataLogLimit", 128); }

svc::ServiceLine libTrace(const ZoCoConnDesc* desc) {
  svc::ServiceLine line;
  line.text("ZOCO - ").identifier(desc ? desc->owner : nullptr);
  return line;
}

}  // namespace zw
