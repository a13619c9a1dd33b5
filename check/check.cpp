// The connection check: start sockets, resolve the system, then ping every
// host server the configuration marks, through the server mapper and the
// server's own port, reporting progress from 1 to 100 as it goes.
#include "check/check.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "addressing/addressing.h"
#include "addressing/secure.h"
#include "diag/report.h"
#include "diag/trace.h"
#include "outside/commcore.h"
#include "outside/listlib.h"
#include "platform/platform.h"

namespace zw {
namespace {

// Server status values run from here to 99 and are split evenly among the pinged servers; with 3
// servers the step is (100-25)/3 = 25, so they get 25..49, 50..74 and 75..99.
constexpr std::uint32_t kFirstServerStatus = 25;

// Severities 0 to 5 make a silent server a warning; anything higher makes it an error, and only
// warning severities get the silent-server message.
bool isWarningSeverity(std::uint32_t severity) { return severity <= 5; }

// Twelve bytes hold the longest int32 text, "-2147483648", with its terminating zero.
std::string decimal(std::int32_t value) {
  char text[12];
  std::snprintf(text, sizeof text, "%d", value);
  return text;
}

// Starts Windows Sockets at version 0x0101 and hands back the raw startup code so the caller knows
// whether a matching WSACleanup is owed. A failure is reported with a message chosen by its code.
// Success reports the stack's description at status 10, and a caller answer of 1 turns it into a
// cancel.
std::int32_t checkStartup(ZoCoConnDesc* desc, int* startupError, std::uint32_t statusValue) {
  plat::WsaData data{};
  int e = plat::WSAStartup(0x0101, &data);
  *startupError = e;
  if (e != 0) {
    reportSocketError("WSAStartup", e, statusValue, desc);
    std::string code = decimal(e);
    if (e == plat::kWsaSysNotReady) {
      reportMsg(desc, ReportAction::toCaller, 0,
                buildMsg(QVXCO_SOCKETS_NOT_READY, MsgFile::comm, ZOCO_MSG_ERROR, data.description));
    } else if (e == plat::kWsaVerNotSupported) {
      reportMsg(desc, ReportAction::toCaller, 0,
                buildMsg(QVXCO_VERSION_NOT_SUPPORTED, MsgFile::comm, ZOCO_MSG_ERROR,
                         data.description, code.c_str()));
    } else {
      reportMsg(
          desc, ReportAction::toCaller, 12,
          buildMsg(QVXCO_STARTUP_FAILED, MsgFile::comm, ZOCO_MSG_ERROR, "TCP/IP", code.c_str()));
    }
    return ZOCO_RC_FAILED;
  }
  svc::Message started = buildTextMsg(escapedText(data.description).c_str(), ZOCO_MSG_INFO);
  return reportMsg(desc, ReportAction::toCaller, 10, started) == 1 ? ZOCO_RC_CANCELLED : ZOCO_RC_OK;
}

// The program name is looked up under the TCP/IP or IPX key depending on networkType.
ZoNlString getHostServerTP(ZoCoConnDesc* desc, ZoCoSystemConfig& config,
                           const ZoNlString& keyName) {
  ZoNlString name;
  ZOCO_COMM_RETURN_CODE rc = desc->networkType == ZOCO_NET_TCPIP
                                 ? config.getHostServerIPTP(keyName, &name)
                                 : config.getHostServerIPXTP(keyName, &name);
  if (rc != 0) {
    libTrace(desc).text(" - getHostServerTP failed, rc=").number(rc).endLine();
    // A failed lookup does not stop the check: the server is pinged under the name "ERROR".
    name = "ERROR";
  }
  return name;
}

// With a null answer the caller's reply to the warning is dropped.
void reportSilentServer(ZoCoConnDesc* desc, std::uint32_t statusValue, std::int32_t* answer) {
  svc::Message msg = buildMsg(QVXCO_SERVER_SILENT_WARNING, MsgFile::comm, ZOCO_MSG_WARNING,
                              desc->serviceName, desc->systemName);
  std::int32_t a = reportMsg(desc, ReportAction::toCaller, statusValue, msg);
  if (answer) *answer = a;
}

// A secure system's server answers when its TLS handshake completes; the
// session is closed again at once.  Answers 0, 22, or 23 with *refused
// telling whether the host was refused (its certificate or protocol) rather
// than silent.
std::int32_t shakeHands(ZoCoConnDesc* desc, plat::Socket s, const SecureSettings& secure,
                        std::uint32_t limitMs, std::uint32_t statusValue, bool* refused) {
  plat::TlsOutcome outcome;
  int error = 0;
  plat::TlsSession session =
      secureHandshake(desc, s, secure, limitMs, svc::traceActive(), &outcome, &error);
  if (!session) {
    libTrace(desc)
        .text(" - TLS handshake failed: ")
        .text(escapedText(outcome.detail.c_str()).c_str())
        .endLine();
    *refused = !hostWentAway(outcome);
    return reportHandshakeFailure(desc, secure, outcome, error, ReportAction::toCaller,
                                  statusValue);
  }
  libTrace(desc)
      .text(" - TLS: ")
      .text(outcome.version.c_str())
      .text(", host certificate ")
      .text(escapedText(outcome.subject.c_str()).c_str())
      .endLine();
  // The close notification goes out before the session is freed; only the completed handshake
  // mattered.
  plat::tlsShutdown(session);
  plat::tlsClose(session);
  return ZOCO_RC_OK;
}

// The mapper lookup reports at status first, and the connect and messages at last. Results: OK;
// MAPPER_FAILED for a silent or refused server; CANCELLED; or 20 for any other lookup failure.
std::int32_t pingHostServer(ZoCoConnDesc* desc, const SecureSettings& secure,
                            std::uint32_t limitMs, std::uint32_t severity, std::uint32_t first,
                            std::uint32_t last, bool* refused) {
  bool mapperTimedOut = false;
  std::int32_t d = lookupServerPort(desc, first, &mapperTimedOut);
  if (d != ZOCO_RC_OK) {
    // A mapper that took no connect in time is as silent as one that gave
    // no answer: the check goes on with the next server.
    if (d == ZOCO_RC_MAPPER_FAILED || mapperTimedOut) {
      if (isWarningSeverity(severity)) reportSilentServer(desc, last, nullptr);
      return ZOCO_RC_MAPPER_FAILED;
    }
    // Code 20 is neither OK nor MAPPER_FAILED, so the caller counts it as an error whatever the
    // severity and stops pinging further servers.
    return d == ZOCO_RC_CANCELLED ? ZOCO_RC_CANCELLED : 20;
  }
  if (cancelRequested(desc)) return ZOCO_RC_CANCELLED;
  plat::Socket s = plat::kInvalidSocket;
  // A failed connect is folded into MAPPER_FAILED, the same as a silent mapper.
  std::int32_t r = connectToServer(desc, &s, last) == ZOCO_RC_OK ? 0 : ZOCO_RC_MAPPER_FAILED;
  if (r == 0 && secure.on) {
    r = shakeHands(desc, s, secure, limitMs, last, refused);
    if (r != ZOCO_RC_OK) {
      closeSocket(desc, s, last);
      if (r == ZOCO_RC_CANCELLED) return ZOCO_RC_CANCELLED;
      // A refused host is an error whatever the server's severity: a
      // conversation with it would fail the same way.
      if (*refused) return ZOCO_RC_MAPPER_FAILED;
      // A host that dropped the handshake is treated like a failed connect: it falls through to
      // the severity-based report below.
      r = ZOCO_RC_MAPPER_FAILED;
    }
  }
  if (r == 0) {
    reportMsg(desc, ReportAction::toCaller, last,
              buildMsg(QVXCO_SERVER_ANSWERED, MsgFile::comm, ZOCO_MSG_INFO, desc->serviceName));
    closeSocket(desc, s, last);
    return cancelRequested(desc) ? ZOCO_RC_CANCELLED : ZOCO_RC_OK;
  }
  // Only warning severities report the silence here, and a caller answer of 1 cancels the whole
  // check.
  if (isWarningSeverity(severity)) {
    std::int32_t answer = 0;
    reportSilentServer(desc, last, &answer);
    if (answer == 1) return ZOCO_RC_CANCELLED;
  }
  return ZOCO_RC_MAPPER_FAILED;
}

// Two passes: the first collects the keys marked pingMe == 1, so the count is known before the
// status range is split; the second pings each one.
std::int32_t checkHostServers(ZoCoConnDesc* desc) {
  ZoCoSystemConfig config;
  std::uint32_t n = 0;
  ZOCO_COMM_RETURN_CODE rc = config.getNumHostServers(&n);
  if (rc != 0) {
    reportMsgId(desc, ReportAction::toCaller, 20, QVXCO_SERVER_CONFIG_FAILED, ZOCO_MSG_ERROR);
    return static_cast<std::int32_t>(rc);
  }
  ZoList<ZoNlString> pingList;
  for (std::uint32_t i = 0; i < n; ++i) {
    ZoNlString keyName;
    rc = config.getHostServerKeyName(i, &keyName);
    if (rc != 0) {
      reportMsgId(desc, ReportAction::toCaller, 22, QVXCO_SERVER_CONFIG_FAILED, ZOCO_MSG_ERROR);
      return static_cast<std::int32_t>(rc);
    }
    std::int32_t pingMe = 0;
    rc = config.getHostServerPingMe(keyName, &pingMe);
    if (rc != 0) {
      libTrace(desc)
          .text(" - getHostServerPingMe for '")
          .text(escapedText(keyName.c_str()).c_str())
          .text("' rc=")
          .number(rc)
          .text(", continuing with pingMe=FALSE")
          .endLine();
      pingMe = 0;
    }
    if (pingMe == 1) pingList.append(keyName);
  }
  // Status 23 marks the end of reading the configuration; an answer of 1 cancels.
  if (reportStatusValue(desc, 23) == 1) return ZOCO_RC_CANCELLED;
  // A secure system's servers are checked through their secure variants,
  // the TLS handshake included.
  const ZoNlString system = desc->systemName ? desc->systemName : "";
  const SecureSettings secure = readSecureSettings(config, system);
  // The time limit is used only by the TLS handshake, so it is read only for a secure system.
  const std::uint32_t limitMs = secure.on ? config.getReplyTimeout(system) : 0;

  std::uint32_t warnings = 0, errors = 0, first = kFirstServerStatus, step = 0;
  std::uint32_t m = static_cast<std::uint32_t>(pingList.count());
  // No marked servers is reported as an error message but counted as a warning, so the check ends
  // with ZOCO_RC_YES; step stays 0 and the loop does not run.
  if (m == 0) {
    reportMsgId(desc, ReportAction::toCaller, 0, QVXCO_SERVER_CONFIG_FAILED, ZOCO_MSG_ERROR);
    warnings = 1;
  } else {
    // Integer division leaves statuses unused: with 4 servers the step is 18, giving 25..42,
    // 43..60, 61..78 and 79..96.
    step = (100 - kFirstServerStatus) / m;
  }
  std::uint32_t last = first + step - 1;

  std::int32_t result = ZOCO_RC_OK;
  for (const ZoNlString& keyName : pingList) {
    // Only OK or a silent server (MAPPER_FAILED) lets the loop go on; a cancel or code 20 stops
    // it.
    if (result != ZOCO_RC_OK && result != ZOCO_RC_MAPPER_FAILED) break;
    // The program name lives only for this ping; serviceName points to it
    // while the server is pinged.
    ZoNlString program = getHostServerTP(desc, config, keyName);
    // asked must live as long as serviceName points into it, which is the rest of this pass;
    // connectionCheck puts the caller's pointer back afterwards.
    const std::string asked = secure.on ? secureVariantName(program.c_str()) : program.c_str();
    desc->serviceName = asked.c_str();
    std::uint32_t severity = 0;
    rc = config.getHostServerPingFailSev(keyName, &severity);
    if (rc != 0) {
      libTrace(desc)
          .text(" - getHostServerPingFailSev for key ")
          .text(escapedText(keyName.c_str()).c_str())
          .text(" failed, rc=")
          .number(rc)
          .endLine();
      // A severity that cannot be read aborts the whole check with the configuration's code,
      // reported at this server's first status.
      reportMsgId(desc, ReportAction::toCaller, first, QVXCO_SERVER_CONFIG_FAILED, ZOCO_MSG_ERROR);
      return static_cast<std::int32_t>(rc);
    }
    bool refused = false;
    result = pingHostServer(desc, secure, limitMs, severity, first, last, &refused);
    // A cancel that arrives after a successful ping still ends the check as cancelled.
    if (result == ZOCO_RC_OK && cancelRequested(desc)) result = ZOCO_RC_CANCELLED;
    if (result == ZOCO_RC_MAPPER_FAILED) {
      // A refused host is always an error, even at a warning severity.
      if (isWarningSeverity(severity) && !refused)
        ++warnings;
      else
        ++errors;
    }
    if (result == 20) ++errors;
    first += step;
    last += step;
  }
  // Precedence: a cancel beats errors, and errors beat warnings.
  if (result == ZOCO_RC_CANCELLED) return ZOCO_RC_CANCELLED;
  if (errors > 0) return ZOCO_RC_FAILED;
  return warnings > 0 ? ZOCO_RC_YES : ZOCO_RC_OK;
}

// Upper-cases the system name in place, then runs the steps in order: start message at status 1,
// network type check, socket startup at status 12, address resolution at status 15, and the host
// servers. Each step runs only while the previous one returned OK.
std::int32_t vfySockConn(ZoCoConnDesc* desc, bool* socketsStarted) {
  if (desc->systemName) {
    for (char* p = const_cast<char*>(desc->systemName); *p; ++p)
      *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  }
  reportMsgId(desc, ReportAction::resetLastStatus, 0, 0, ZOCO_MSG_INFO);
  if (reportMsg(desc, ReportAction::toCaller, 1,
                buildMsg(QVXCO_CHECK_STARTED, MsgFile::comm, ZOCO_MSG_INFO, desc->systemName)) ==
      1) {
    // A cancel at the very first message still gets its result reported.
    reportCheckResult(desc, ZOCO_RC_CANCELLED);
    return ZOCO_RC_CANCELLED;
  }
  if (desc->networkType != ZOCO_NET_TCPIP && desc->networkType != ZOCO_NET_IPX) {
    libTrace(desc)
        .text(" - SOCKETS connectionCheck passed invalid stack ID: ")
        .number(desc->networkType)
        .endLine();
    reportMsgId(desc, ReportAction::toCaller, 0, QVXCO_INTERNAL_ERROR, ZOCO_MSG_ERROR);
    reportMsgId(desc, ReportAction::toCaller, 0, QVXCO_CHECK_FAILED, ZOCO_MSG_ERROR);
    return ZOCO_RC_INVALID;
  }
  libTrace(desc)
      .text(" - vfySockConn(")
      .text(escapedText(desc->systemName).c_str())
      .text(",")
      .number(desc->networkType)
      .text(")")
      .endLine();
  int startupError = 0;
  std::int32_t rc = checkStartup(desc, &startupError, 12);
  *socketsStarted = startupError == 0;
  if (rc == ZOCO_RC_OK && cancelRequested(desc)) rc = ZOCO_RC_CANCELLED;
  if (rc == ZOCO_RC_OK)
    rc = resolveHostAddress(desc, nullptr, static_cast<const char*>(desc->addressBuffer), 15);
  if (rc == ZOCO_RC_OK) rc = checkHostServers(desc);
  reportCheckResult(desc, rc);
  return rc;
}

}  // namespace

std::int32_t connectionCheck(ZoCoConnDesc* desc) {
  if (!desc) return ZOCO_RC_INVALID;
  // The list of host servers, their settings and the address cache are read
  // from one look at the registry; the check's messages go to the service
  // log together, at its end.
  ZoCoSystemConfig::Hold configuration;
  svc::ServiceLogHold serviceLog;
  libTrace(desc).text(" - WINSOCK connectionCheck: Entry").endLine();
  // The check points serviceName at each pinged server's name, a text that
  // is gone when the check returns: the caller gets its own value back.
  const char* callerService = desc->serviceName;
  bool socketsStarted = false;
  std::int32_t rc = vfySockConn(desc, &socketsStarted);
  desc->serviceName = callerService;
  // The check's own start of Windows Sockets is balanced here, so repeated
  // checks do not pile up starts.
  if (socketsStarted) plat::WSACleanup();
  // Only a successful or warnings-only TCP/IP check copies the resolved address text back into the
  // caller's addressBuffer.
  if ((rc == ZOCO_RC_OK || rc == ZOCO_RC_YES) && desc->networkType == ZOCO_NET_TCPIP &&
      desc->addressBuffer && desc->addressText[0] != '\0') {
    // At most one byte less than addressText's size is copied, then a zero is written after it.
    std::size_t n = strnlen(desc->addressText, sizeof desc->addressText - 1);
    std::memcpy(desc->addressBuffer, desc->addressText, n);
    static_cast<char*>(desc->addressBuffer)[n] = '\0';
  }
  libTrace(desc).text(" - WINSOCK connectionCheck: Exit, returning: ").number(rc).endLine();
  return rc;
}

// Results 0 and 1 close at status 100 as passed or passed with warnings, 22 is reported as
// cancelled at status 0, and anything else as failed; the report's own answer is returned.
std::int32_t reportCheckResult(ZoCoConnDesc* desc, std::int32_t result) {
  switch (result) {
    case 0:
      return reportMsgId(desc, ReportAction::toCaller, 100, QVXCO_CHECK_PASSED, ZOCO_MSG_INFO);
    case 1:
      return reportMsgId(desc, ReportAction::toCaller, 100, QVXCO_CHECK_WARNINGS, ZOCO_MSG_WARNING);
    case 22:
      return reportMsgId(desc, ReportAction::toCaller, 0, QVXCO_CHECK_CANCELLED, ZOCO_MSG_INFO);
    default:
      return reportMsgId(desc, ReportAction::toCaller, 0, QVXCO_CHECK_FAILED, ZOCO_MSG_ERROR);
  }
}

}  // namespace zw
