// Address resolution: runs the lookup of the description's network type,
// leaves the address in hostAddress and addressText, writes it back to the
// per-system cache and reports the outcome.
#include <cstdio>
#include <cstring>

#include "addressing/internal.h"
#include "diag/report.h"
#include "diag/trace.h"
#include "outside/commcore.h"

namespace zw {
namespace {

// Reads the four bytes in memory order, which for a network-order value is most significant first,
// and writes each in decimal without leading zeros; the longest result is 15 characters plus the
// terminator, so 16 is enough.
void formatDotted(std::uint32_t networkOrder, char out[16]) {
  std::uint8_t b[4];
  std::memcpy(b, &networkOrder, 4);
  char* p = out;
  for (int i = 0; i < 4; ++i) {
    if (i) *p++ = '.';
    // A hundreds digit comes only from 100 up and a tens digit from 10 up: 105 gives 1, then
    // 105/10%10 = 0, then 5, while 7 gives just 7.
    if (b[i] >= 100) *p++ = static_cast<char>('0' + b[i] / 100);
    if (b[i] >= 10) *p++ = static_cast<char>('0' + b[i] / 10 % 10);
    *p++ = static_cast<char>('0' + b[i] % 10);
  }
  *p = '\0';
}

// Eight upper-case hex digits, zero-padded: 0x1A2B gives "00001A2B".
void formatNetworkNumber(std::uint32_t number, char out[16]) {
  std::snprintf(out, 16, "%08X", static_cast<unsigned>(number));
}

// The number in network byte order: most significant byte first in memory.
std::uint32_t toNetworkOrder(std::uint32_t number) {
  // Shifts the bytes out most significant first and copies them into place, so the result does not
  // depend on the host's byte order: 0x01020304 lies in memory as 01 02 03 04.
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(number >> 24),
                             static_cast<std::uint8_t>(number >> 16),
                             static_cast<std::uint8_t>(number >> 8),
                             static_cast<std::uint8_t>(number)};
  std::uint32_t out;
  std::memcpy(&out, b, 4);
  return out;
}

}  // namespace

std::int32_t resolveHostAddress(ZoCoConnDesc* desc, const void* knownNetwork,
                                const char* addressTextIn, std::uint32_t statusValue) {
  if (!desc) return ZOCO_RC_INVALID;
  const ReportAction action = reportAction(desc->callReportStatus);
  const char* system = textOrEmpty(desc->systemName);
  std::int32_t rc = ZOCO_RC_INVALID;

  if (desc->networkType == ZOCO_NET_TCPIP) {
    rc = getHostIPAddr(desc, addressTextIn);
    if (rc == ZOCO_RC_OK) {
      formatDotted(desc->hostAddress, desc->addressText);
      reportMsg(
          desc, action, 0,
          buildMsg(QVXCO_ADDRESS_FOUND, MsgFile::comm, ZOCO_MSG_INFO, desc->addressText, system));
      storeIPAddress(desc);
    }
  } else if (desc->networkType == ZOCO_NET_IPX) {
    rc = getHostIPXAddr(desc, knownNetwork, addressTextIn);
    if (rc == ZOCO_RC_OK) {
      formatNetworkNumber(desc->hostAddress, desc->addressText);
      // The text and the cached number are both taken before the conversion below, so the
      // per-system cache holds the number as the lookup gave it.
      storeIPXAddress(desc);
      desc->hostAddress = toNetworkOrder(desc->hostAddress);
    }
  } else {
    // An unknown network type has no address; with rc still invalid, the branch below then adds
    // the no-IPX-address message and answers ZOCO_RC_NO_ADDRESS.
    desc->hostAddress = 0;
    reportMsg(desc, action, statusValue,
              buildMsg(QVXCO_INTERNAL_ERROR, MsgFile::comm, ZOCO_MSG_ERROR));
  }

  // This branch is also taken when rc is a failure but the lookup left a nonzero address; rc then
  // stays as the lookup set it.
  if (rc == ZOCO_RC_CANCELLED || desc->hostAddress != 0) {
    // A bare status report: the caller may still cancel a successful lookup.
    if (reportMsgId(desc, action, statusValue, 0, ZOCO_MSG_INFO) == 1) rc = ZOCO_RC_CANCELLED;
  } else {
    const std::uint32_t number =
        desc->networkType == ZOCO_NET_TCPIP ? QVXCO_NO_IP_ADDRESS : QVXCO_NO_IPX_ADDRESS;
    reportMsg(desc, action, statusValue, buildMsg(number, MsgFile::comm, ZOCO_MSG_ERROR, system));
    rc = ZOCO_RC_NO_ADDRESS;
  }
  return rc;
}

// Writes the address text under the system and scope names, bounded by the field's size even
// without a terminator; a failed write is only traced, and the void return passes no outcome back.
void storeIPAddress(ZoCoConnDesc* desc) {
  if (!desc) return;
  ZoCoSystemConfig config;
  const ZoNlString address(desc->addressText, strnlen(desc->addressText, sizeof desc->addressText));
  if (config.setIPAddr(makeString(desc->systemName), address, makeString(desc->scopeName)) != 1)
    libTrace(desc).text(" - Attempt to set IP address in reg failed, might be OK.").endLine();
}

void storeIPXAddress(ZoCoConnDesc* desc) {
  if (!desc) return;
  ZoCoSystemConfig config;
  if (config.setIPXAddr(makeString(desc->systemName), desc->hostAddress,
                        makeString(desc->scopeName)) != 1)
    libTrace(desc).text(" - Attempt to set IPX address in reg failed, might be OK.").endLine();
}

}  // namespace zw
