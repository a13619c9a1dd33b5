// The connect sequence: resolve the host, find and connect to the server
// program, sign on when a user ID and password are given, set up the send
// buffer and report the socket options.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "addressing/addressing.h"
#include "conversation/zoco_sock.h"
#include "diag/escape.h"
#include "diag/report.h"
#include "outside/commcore.h"
#include "outside/svclib.h"
#include "signon/password.h"

namespace zw {
namespace {

bool nonEmpty(const char* text) { return text && *text; }

// Which text of a sign-on is longer than its field, or null.  Without both
// a user ID and a password there is no sign-on, and nothing is cut.
const char* overlongSignOnText(const ZoCoConnDesc& desc) {
  if (!nonEmpty(desc.userId) || !nonEmpty(desc.password)) return nullptr;
  if (std::strlen(desc.userId) > kLongestSignOnText) return "user ID";
  if (std::strlen(desc.password) > kLongestSignOnText) return "password";
  return nullptr;
}

constexpr std::uint32_t kMaxSendBuffer = 65536;

}  // namespace

std::int32_t ZoCoSock::connect(ZoCoConnDesc* desc) {
  // The configuration and the address cache are read from one look at the
  // registry; the connect's messages go to the service log together, at its
  // end.
  ZoCoSystemConfig::Hold configuration;
  svc::ServiceLogHold serviceLog;
  trace("WINSOCK connect: Entry");
  if (!desc) {
    trace("WINSOCK connect: Exit\n");
    return ZOCO_RC_INVALID;
  }
  // A conversation that is already connected lets go of its socket and send
  // buffer first, so a second connect leaks neither.
  if (sock_ != plat::kInvalidSocket || bufferStart_) disconnectOwn();

  ZoCoSystemConfig config;
  std::memcpy(&connDesc_, desc, sizeof connDesc_);
  connDesc_.owner = this;
  if (const char* what = overlongSignOnText(connDesc_)) {
    // Cut to its field it could sign on as someone else: refused before
    // anything is looked up or sent.
    reportMsg(&connDesc_, reportAction(connDesc_.callReportStatus), 0,
              buildMsg(QVXCO_SIGNON_TEXT_TOO_LONG, MsgFile::comm, ZOCO_MSG_ERROR, what));
    trace("WINSOCK connect: Exit\n");
    return ZOCO_RC_INVALID;
  }
  bool bufferingWanted = applySendSettings(desc);

  ZoNlString system = makeString(connDesc_.systemName);
  replyTimeoutMs_ = config.getReplyTimeout(system);
  secure_ = readSecureSettings(config, system);
  std::int32_t rc;
  if (connDesc_.networkType == ZOCO_NET_IPX) {
    onIPX_ = 1;
    IPXMaxSendAmt_ = config.getIPXMaxSendAmt(system, "");
    traceValue("  IPXMaxSendAmt = ", IPXMaxSendAmt_);
    rc = resolveHostAddress(&connDesc_, connDesc_.addressBuffer, nullptr, 0);
  } else if (connDesc_.networkType == ZOCO_NET_TCPIP) {
    onIPX_ = 0;
    TCPMaxSendAmt_ = config.getTCPMaxSendAmt(system, "");
    traceValue("  TCPMaxSendAmt = ", TCPMaxSendAmt_);
    rc = resolveHostAddress(&connDesc_, nullptr,
                            static_cast<const char*>(connDesc_.addressBuffer), 0);
  } else {
    rc = ZOCO_RC_INVALID;
  }
  if (rc != ZOCO_RC_OK) return rc;

  rc = connectServerDaemon(&connDesc_);
  if (rc == ZOCO_RC_OK && nonEmpty(connDesc_.userId) && nonEmpty(connDesc_.password)) {
    rc = XchangeHostSeed(connDesc_.serverId);
    if (rc == ZOCO_RC_OK)
      rc = startServer(connDesc_.serverId, connDesc_.userId, connDesc_.password);
    if (rc == ZOCO_RC_OK) {
      ZoNlString local = connDesc_.networkType == ZOCO_NET_IPX ? ipxGetLocalName(sock_)
                                                               : ipGetLocalName(sock_);
      config.setLocalConnectedName(system, local);
    }
  }

  if (bufferingWanted && naglingOn_ == 0) {
    trace("TCP send buffering is to be done");
    bufferStart_ = static_cast<std::uint8_t*>(std::malloc(bufferBufLen_));
    if (bufferStart_) {
      bufferNext_ = bufferStart_;
      bufferLast_ = bufferStart_ + bufferBufLen_ - 1;
      tholdLast_ = bufferStart_ + nBytesThold_ - 1;
      sendBufferingOn_ = 1;
    } else {
      trace("TCP buffer buffer could not be allocated, NO send buffering will be done");
    }
  }
  traceSocketOptions();
  trace("WINSOCK connect: Exit\n");
  return rc;
}

SendSettings sendSettingsFor(const ZoCoConnDesc& desc) {
  SendSettings s;
  s.bufferBufLen = desc.bufferBufLen;
  s.nBytesThold = desc.nBytesThold;
  s.numSendsBeforeFlush = desc.numSendsBeforeFlush;
  s.bufferingWanted = s.nBytesThold > 0 || s.numSendsBeforeFlush > 0;
  if (s.bufferBufLen == 0) {
    if (s.nBytesThold > 0)
      s.bufferBufLen = s.nBytesThold;
    else if (s.numSendsBeforeFlush > 0)
      s.bufferBufLen = 4096;
  }
  if (s.bufferBufLen > kMaxSendBuffer) {
    s.bufferBufLen = kMaxSendBuffer;
    s.capped = true;
  }
  if (s.nBytesThold > s.bufferBufLen || s.nBytesThold == 0) s.nBytesThold = s.bufferBufLen;
  if (s.numSendsBeforeFlush == 0) s.numSendsBeforeFlush = 0x7FFF;
  return s;
}

// Takes the send settings of a connection description; answers whether
// send buffering is wanted.
bool ZoCoSock::applySendSettings(const ZoCoConnDesc* desc) {
  SendSettings s = sendSettingsFor(*desc);
  if (s.capped)
    traceValue("Send Buffering buffer size set to dflt max, was specified as ",
               static_cast<std::int32_t>(desc->bufferBufLen));
  bufferBufLen_ = s.bufferBufLen;
  nBytesThold_ = s.nBytesThold;
  numSendsBeforeFlush_ = s.numSendsBeforeFlush;
  naglingOn_ = desc->naglingOn;
  flushSendsAll_ = desc->flushSendsAll;
  return s.bufferingWanted;
}

std::int32_t ZoCoSock::connectServerDaemon(ZoCoConnDesc* desc) {
  trace("WINSOCK connectServerDaemon: Entry");
  // A secure conversation is with the program's secure variant, which the
  // mapper knows by the program's name followed by "-s".
  const char* const program = desc->serviceName;
  std::string secureName;
  if (secure_.on) {
    secureName = secureVariantName(program);
    desc->serviceName = secureName.c_str();
  }
  std::int32_t rc = lookupServerPort(desc, 0);
  if (rc == ZOCO_RC_OK) {
    plat::Socket s = plat::kInvalidSocket;
    rc = connectToServer(desc, &s, 0);
    if (rc == ZOCO_RC_OK) sock_ = s;
  }
  if (rc == ZOCO_RC_OK && secure_.on) rc = startSecure(desc);
  desc->serviceName = program;
  trace("WINSOCK connectServerDaemon: Exit");
  return rc;
}

ZoNlString ZoCoSock::ipGetLocalName(plat::Socket s) {
  std::uint8_t addr[16] = {};
  int length = sizeof addr;
  if (plat::getsockname(s, addr, &length) != 0) {
    traceRc("getsockname() rc = ", plat::WSAGetLastError());
    return "???IP???";
  }
  logData("ipGetLocalName:", addr, static_cast<std::uint32_t>(length));
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", addr[4], addr[5], addr[6], addr[7]);
  return text;
}

ZoNlString ZoCoSock::ipxGetLocalName(plat::Socket s) {
  std::uint8_t addr[16] = {};
  int length = sizeof addr;
  if (plat::getsockname(s, addr, &length) != 0) {
    traceRc("getsockname() rc = ", plat::WSAGetLastError());
    return "???IPX???";
  }
  logData("ipxGetLocalName:", addr, static_cast<std::uint32_t>(length));
  return formatIPXAddress(addr);
}

void ZoCoSock::traceSocketOptions() {
  // The options are asked for these lines alone: with no trace file and the
  // service trace off, nothing is asked or formatted.
  if (!hasTraceFile() && !svc::traceActive()) return;
  // The caller's service name is cut to 100 bytes and escaped.
  const std::string_view service = connDesc_.serviceName ? connDesc_.serviceName : "";
  std::string tp = "Connecting to tp '";
  appendEscaped(tp, service.substr(0, 100));
  tp += "'";
  trace(tp.c_str());

  char line[160];
  std::int32_t value = 0;
  int length = sizeof value;
  int rc = plat::getsockopt(sock_, plat::kIpProtoTcp, plat::kTcpNoDelay, &value, &length);
  std::snprintf(line, sizeof line, "TCP_NODELAY: %d, sockRC=%d", value, rc);
  trace(line);

  std::uint8_t lingerBytes[4] = {};
  length = sizeof lingerBytes;
  rc = plat::getsockopt(sock_, plat::kSolSocket, plat::kSoLinger, lingerBytes, &length);
  std::uint16_t onoff, seconds;
  std::memcpy(&onoff, lingerBytes, 2);
  std::memcpy(&seconds, lingerBytes + 2, 2);
  std::snprintf(line, sizeof line, "SO_LINGER: l_onoff = %d, l_linger = %d (sockRC=%d)", onoff,
                seconds, rc);
  trace(line);

  value = 0;
  length = sizeof value;
  rc = plat::getsockopt(sock_, plat::kSolSocket, plat::kSoSndBuf, &value, &length);
  std::snprintf(line, sizeof line, "SO_SNDBUF: bufsize = %d (sockRC=%d)", value, rc);
  trace(line);

  traceValue("sendBufferingOn: ", static_cast<std::int32_t>(sendBufferingOn_));
  traceValue("naglingOn: ", static_cast<std::int32_t>(naglingOn_));
  traceValue("flushSendsAll: ", static_cast<std::int32_t>(flushSendsAll_));
  std::snprintf(line, sizeof line, "bufferBufLen = %ld", static_cast<long>(bufferBufLen_));
  trace(line);
  std::snprintf(line, sizeof line, "nBytesThold = %ld", static_cast<long>(nBytesThold_));
  trace(line);
  std::snprintf(line, sizeof line, "numSendsBefore/SinceFlush: %d / %d", numSendsBeforeFlush_,
                numSendsSinceFlush_);
  trace(line);
}

}  // namespace zw
