// IPX network number lookup: the system name as a prefixed number, the
// caller's text or number, the cached number, then a SAP general service
// query broadcast on the local network.  Also the hexadecimal text forms of
// IPX addresses.
#include <cctype>
#include <cstring>

#include "addressing/internal.h"
#include "addressing/sap_response.h"
#include "diag/report.h"
#include "diag/trace.h"
#include "outside/commcore.h"

namespace zw {
namespace {

// The SAP socket, written big-endian into bytes 12-13 of the broadcast address.
constexpr std::uint16_t kSapSocket = 0x0452;
// Server type the query asks for, sent big-endian in its last two bytes.
constexpr std::uint16_t kHostServerType = 0x0899;
constexpr std::uint8_t kGeneralServiceQuery = 1;

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Callers pass only hex digits; any other character would fall through to the upper-case branch.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The standard unsigned conversion in base 16 into 32 bits: leading white
// space, an optional sign, an optional 0x, then digits up to the first other
// character.  An overflow answers all bits set; a negative text the negated
// value, as the conversion does in its own width.
std::uint32_t convertHex32(const char* text, bool* overflow) {
  *overflow = false;
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // The 0x is skipped only when a hex digit follows, so "0x" alone reads the 0, stops at the x and
  // gives 0.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && isHexDigit(p[2])) p += 2;
  std::uint64_t value = 0;
  for (; isHexDigit(*p); ++p) {
    value = value * 16 + static_cast<std::uint64_t>(hexValue(*p));
    // Checked after each digit in 64 bits, so the ninth significant digit of "123456789" overflows
    // before anything wraps.
    if (value > 0xFFFFFFFFull) {
      *overflow = true;
      return 0xFFFFFFFFu;
    }
  }
  const auto magnitude = static_cast<std::uint32_t>(value);
  // Example: "-1" gives 0u - 1 = 0xFFFFFFFF; "1A" gives 26.
  return negative ? 0u - magnitude : magnitude;
}

// Closes the query socket and answers the lookup's result.
std::int32_t closeQuery(ZoCoConnDesc* desc, plat::Socket s, std::int32_t rc) {
  closeSocket(desc, s, 0);
  return rc;
}

// Looks for systemName among the entries of one SAP response.  True (with
// the number in *network) when an entry matches.
bool findInResponse(ZoCoConnDesc* desc, const std::uint8_t* response, std::int32_t length,
                    const char* system, std::uint32_t* network) {
  // Entries are searched in order and the first whose name matches wins; each name is traced
  // before it is compared.
  const int entries = sapEntryCount(length);
  for (int i = 0; i < entries; ++i) {
    const SapEntry entry = sapEntry(response, i);
    libTrace(desc)
        .text(" - IPX system query returned system: ")
        .text(escapedText(entry.name).c_str())
        .endLine();
    if (sapNameMatches(system, entry)) {
      *network = entry.network;
      return true;
    }
  }
  return false;
}

}  // namespace

std::int32_t parseIPXAddress(const char* text, bool prefixed, std::uint32_t* result) {
  if (!text || !result) return ZOCO_RC_FAILED;
  const char* digits = text;
  if (prefixed) {
    // Prefixed text must be 0x or 0X followed by exactly eight hex digits, e.g. "0x0000ABCD"; a
    // longer or shorter text, or one with any other character, fails.
    if (text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return ZOCO_RC_FAILED;
    digits = text + 2;
    if (std::strlen(digits) != 8) return ZOCO_RC_FAILED;
    for (int i = 0; i < 8; ++i)
      if (!isHexDigit(digits[i])) return ZOCO_RC_FAILED;
  }
  // Unprefixed text goes straight to the conversion, which stops at the first non-hex character,
  // so "ABCDzz" reads 0xABCD.
  bool overflow = false;
  *result = convertHex32(digits, &overflow);
  // Zero is rejected as well as overflow, so "0x00000000" fails though it is well formed.
  return (*result == 0 || overflow) ? ZOCO_RC_FAILED : ZOCO_RC_OK;
}

// out must hold 2 * count + 1 characters; {0x0A, 0xFF} becomes "0AFF". A null bytes pointer writes
// only the terminator.
void bytesToHex(const std::uint8_t* bytes, std::size_t count, char* out) {
  static const char kDigits[] = "0123456789ABCDEF";
  if (!out) return;
  for (std::size_t i = 0; bytes && i < count; ++i) {
    *out++ = kDigits[bytes[i] >> 4];
    *out++ = kDigits[bytes[i] & 15];
  }
  *out = '\0';
}

ZoNlString formatIPXAddress(const std::uint8_t* sockAddrIpx) {
  if (!sockAddrIpx) return ZoNlString();
  char network[9];
  char node[13];
  // Bytes 2-5 of the IPX socket address are the network and 6-11 the node, so the text is 8 hex
  // digits, a dot, then 12 more; each buffer has one extra place for the terminator.
  bytesToHex(sockAddrIpx + 2, 4, network);
  bytesToHex(sockAddrIpx + 6, 6, node);
  return ZoNlString(network) + "." + node;
}

plat::Socket openQuerySocket(ZoCoConnDesc* desc) {
  plat::Socket s = plat::socket(plat::kAfIpx, plat::kSockDgram, plat::kNsProtoIpx);
  if (s == plat::kInvalidSocket) {
    reportSocketError("socket", plat::WSAGetLastError(), 8, desc);
    return plat::kInvalidSocket;
  }
  std::uint32_t nonBlocking = 1;
  if (plat::ioctlsocket(s, plat::kFionbio, &nonBlocking) != 0) {
    reportSocketError("ioctlsocket", plat::WSAGetLastError(), 0, desc);
    // The socket is closed here on failure, so callers close only a socket that comes back valid.
    closeSocket(desc, s, 0);
    return plat::kInvalidSocket;
  }
  reportStatusValue(desc, 8);
  return s;
}

std::int32_t connectQuerySocket(plat::Socket s, ZoCoConnDesc* desc) {
  // Network 0 (this network), the broadcast node, the SAP socket.
  std::uint8_t address[plat::kSockAddrIpxLen] = {};
  const auto family = static_cast<std::uint16_t>(plat::kAfIpx);
  std::memcpy(address, &family, 2);
  std::memset(address + 6, 0xFF, 6);
  address[12] = static_cast<std::uint8_t>(kSapSocket >> 8);
  address[13] = static_cast<std::uint8_t>(kSapSocket & 0xFF);
  // Connecting the datagram socket fixes the destination that send and recv use below.
  if (plat::connect(s, address, sizeof address) != 0) {
    reportSocketError("connect", plat::WSAGetLastError(), 0, desc);
    return -1;
  }
  reportStatusValue(desc, 10);
  return 0;
}

std::int32_t sendGenlSvcQry(plat::Socket s, ZoCoConnDesc* desc) {
  // Four bytes: query type 1 as a big-endian 16-bit value, then the server type.
  const std::uint8_t query[4] = {0, kGeneralServiceQuery, kHostServerType >> 8,
                                 kHostServerType & 0xFF};
  const int sent = plat::send(s, query, sizeof query, 0);
  if (sent == plat::kSocketError) {
    reportSocketError("send", plat::WSAGetLastError(), 0, desc);
    return -1;
  }
  reportStatusValue(desc, 12);
  return sent;
}

std::int32_t rcvGenlSvcQry(plat::Socket s, ZoCoConnDesc* desc, std::uint8_t* buffer) {
  std::int32_t n = 0;
  const std::uint32_t start = plat::getTickCount();
  // Each iteration tries one non-blocking recv and would-block simply goes on, so the loop ends on
  // the first datagram, on an error, or when the phase is over.
  for (int poll = 0;; ++poll) {
    // The polls past the 10000th wait a millisecond each, until the phase
    // has lasted its minimum.
    if (poll >= kSapPollsPerPhase) {
      // A phase lasts at least 10000 polls and at least 500 ms: the clock is read only from the
      // 10000th poll on.
      if (plat::getTickCount() - start >= kSapMinPhaseMs) break;
      plat::sleep(1);
    }
    // Cleared before every receive, so a short datagram never leaves bytes of an earlier one
    // behind it.
    std::memset(buffer, 0, kSapResponseSize);
    const int got = plat::recv(s, buffer, kSapResponseSize, 0);
    if (got == plat::kSocketError) {
      const int error = plat::WSAGetLastError();
      if (error == plat::kWsaEwouldblock) continue;
      reportSocketError("recv", error, 0, desc);
      n = -1;
      break;
    }
    if (got == 0) {
      libTrace(desc).text(" - rcvGenlSvcQry, socket closed unexpectedly").endLine();
      n = -1;
      break;
    }
    // A datagram ends the phase at once; if none came, n stays 0.
    n = got;
    break;
  }
  reportStatusValue(desc, 14);
  return n;
}

std::int32_t getHostIPXAddr(ZoCoConnDesc* desc, const void* knownNetwork,
                            const char* addressTextIn) {
  if (!desc) return ZOCO_RC_FAILED;
  std::uint32_t number = 0;
  if (parseIPXAddress(desc->systemName, true, &number) == ZOCO_RC_OK) {
    desc->hostAddress = number;
    return ZOCO_RC_OK;
  }

  // The caller's text is final: a malformed text answers invalid without trying the cache or a
  // query.
  if (hasText(addressTextIn)) {
    const std::int32_t rc = parseIPXAddress(addressTextIn, false, &number);
    desc->hostAddress = number;
    if (rc == ZOCO_RC_OK) return ZOCO_RC_OK;
    libTrace(desc)
        .text(" - Non-prefixed IPX address passed is incorrect fmt: ")
        .text(escapedText(addressTextIn).c_str())
        .endLine();
    return ZOCO_RC_INVALID;
  }

  reportStatusValue(desc, 6);
  if (knownNetwork) {
    // The caller's four raw bytes are copied as they lie in memory.
    std::memcpy(&number, knownNetwork, 4);
    desc->hostAddress = number;
    return ZOCO_RC_OK;
  }

  const char* system = textOrEmpty(desc->systemName);
  {
    ZoCoSystemConfig config;
    desc->hostAddress = config.getIPXAddr(makeString(system), makeString(desc->scopeName));
  }
  if (desc->hostAddress != 0) {
    libTrace(desc)
        .text(" - IPX address retrieved from reg cache: ")
        .number(desc->hostAddress)
        .endLine();
    return ZOCO_RC_OK;
  }
  // No advertised entry can carry an empty name, so there is nothing to ask.
  if (!hasText(system)) return ZOCO_RC_FAILED;

  const plat::Socket s = openQuerySocket(desc);
  if (s == plat::kInvalidSocket) return ZOCO_RC_FAILED;
  // From here on each failure or cancel goes through closeQuery, so the socket is closed on every
  // exit.
  if (connectQuerySocket(s, desc) == -1) return closeQuery(desc, s, ZOCO_RC_FAILED);
  if (cancelQuery(desc)) return closeQuery(desc, s, ZOCO_RC_CANCELLED);
  if (sendGenlSvcQry(s, desc) == -1) return closeQuery(desc, s, ZOCO_RC_FAILED);
  if (cancelQuery(desc)) return closeQuery(desc, s, ZOCO_RC_CANCELLED);

  std::uint8_t response[kSapResponseSize];
  std::int32_t n;
  const std::uint32_t sent = plat::getTickCount();
  do {
    // Each pass waits one receive phase; cancel is checked before the result is looked at, so a
    // cancel wins even over an entry that would match.
    n = rcvGenlSvcQry(s, desc, response);
    if (cancelQuery(desc)) return closeQuery(desc, s, ZOCO_RC_CANCELLED);
    if (n == -1) break;
    std::uint32_t network = 0;
    if (findInResponse(desc, response, n, system, &network)) {
      desc->hostAddress = network;
      char display[9];
      // Shown most significant byte first: network 0x0000ABCD displays as "0000ABCD".
      const std::uint8_t bytes[4] = {
          static_cast<std::uint8_t>(network >> 24), static_cast<std::uint8_t>(network >> 16),
          static_cast<std::uint8_t>(network >> 8), static_cast<std::uint8_t>(network)};
      bytesToHex(bytes, 4, display);
      reportMsg(desc, reportAction(desc->callReportStatus), 0,
                buildMsg(QVXCO_ADDRESS_FOUND, MsgFile::comm, ZOCO_MSG_INFO, display, system));
      closeSocket(desc, s, 0);
      reportStatusValue(desc, 14);
      return ZOCO_RC_OK;
    }
    // The five-second limit is checked only after a datagram that matched nothing; a datagram
    // shorter than one entry, or a phase with none, ends the loop through the while condition
    // instead.
    if (n >= kSapEntrySize && plat::getTickCount() - sent >= kSapQueryDeadlineMs) {
      libTrace(desc)
          .text(" - IPX system query: no matching answer within ")
          .number(kSapQueryDeadlineMs)
          .text(" ms")
          .endLine();
      break;
    }
  } while (n >= kSapEntrySize);
  return closeQuery(desc, s, ZOCO_RC_FAILED);
}

}  // namespace zw
