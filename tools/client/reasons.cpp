/*
 * Turns the library's numbered reports from one operation, plus its return code, into one sentence
 * for the user. The reports are plain text, so `between` cuts the inserts out of them by the fixed
 * words around each one. `lastSocketFailure` and `last` pick the latest matching report, and
 * `where` and `signOnRefusal` build the pieces of a message from it. `explainFailure` tries its
 * cases in a fixed order: cancellation, sign-on refusal, reports whose text is shown as it stands,
 * unknown address, server mapper lookup, socket failure, and last the bare return code.
 * `hostClosedConnection` uses the same socket parsing, but only to answer yes or no.
 */
#include "tools/client/reasons.h"

#include <cstdlib>
#include <cstring>

#include "zelwire/zelwire.h"

namespace zw::cli {
namespace {

// The Windows Sockets codes a user meets.
constexpr long kWsaeConnAborted = 10053;
constexpr long kWsaeConnReset = 10054;
constexpr long kWsaeTimedOut = 10060;
constexpr long kWsaeConnRefused = 10061;
constexpr long kWsaeHostUnreach = 10065;
constexpr long kWsaeNetUnreach = 10051;
constexpr long kWsaeHostNotFound = 11001;
constexpr long kWsaeWouldBlock = 10035;

// The text after `before` up to the next `after` ("" when not there).
std::string between(const std::string& text, const char* before, const char* after) {
  // The search for `after` starts where the insert begins, so `after` only counts when it comes
  // after `before`. For example, with "The socket call connect failed with error 10061." and the
  // bounds "socket call " and " failed", the result is "connect". If `after` never appears, the
  // insert runs to the end of the text.
  std::size_t at = text.find(before);
  if (at == std::string::npos) return "";
  at += std::strlen(before);
  std::size_t end = text.find(after, at);
  return end == std::string::npos ? text.substr(at) : text.substr(at, end - at);
}

struct SocketFailure {
  bool seen = false;
  std::string call;
  long error = 0;
};

// The last failed socket call (message 1003: "The socket call %1 failed with
// error %2.").
SocketFailure lastSocketFailure(const std::vector<Report>& reports) {
  // Later matches overwrite earlier ones, so the failure that is kept is the last one that parsed.
  // A report with no call name or no code is skipped. A code that is not a number reads as 0.
  SocketFailure f;
  for (const Report& r : reports) {
    if (r.number != QVXCO_SOCKET_CALL_FAILED) continue;
    std::string call = between(r.text, "socket call ", " failed");
    std::string code = between(r.text, "with error ", ".");
    if (call.empty() || code.empty()) continue;
    f = {true, call, std::strtol(code.c_str(), nullptr, 10)};
  }
  return f;
}

const Report* last(const std::vector<Report>& reports, std::uint32_t number) {
  // The result points into `reports`, so it is only valid while that vector is left unchanged. It
  // is nullptr when no report has that number.
  const Report* found = nullptr;
  for (const Report& r : reports)
    if (r.number == number) found = &r;
  return found;
}

// Where the failed connect went: "127.0.0.9 port 449 (the server mapper)".
std::string where(const std::vector<Report>& reports, const FailureContext& c) {
  std::string address = "";
  // The address the library resolved is preferred, and the name as the user gave it is the
  // fallback. A failed server connect is checked before a failed mapper connect, so if both were
  // reported, the server's port is the one named.
  if (const Report* found = last(reports, QVXCO_ADDRESS_FOUND))
    address = between(found->text, "Address ", " was found");
  if (address.empty()) address = c.system;
  if (const Report* r = last(reports, QVXCO_SERVER_CONNECT_FAILED)) {
    std::string port = between(r->text, "port ", " ");
    // The connection check names no program of its own: the report does.
    std::string program = c.service.empty() ? between(r->text, "host server ", " at port")
                                            : c.service;
    return address + (port.empty() ? "" : " port " + port) + " (host server program " +
           program + ")";
  }
  if (const Report* r = last(reports, QVXCO_MAPPER_CONNECT_FAILED)) {
    std::string port = between(r->text, "port ", " ");
    return address + (port.empty() ? "" : " port " + port) + " (the server mapper)";
  }
  return address;
}

std::string signOnRefusal(const Report& r, const FailureContext& c) {
  // Which exchange failed is read from the report's wording. The code text becomes `rc`, and text
  // that is missing or not a number gives 0.
  bool seed = r.text.find("seed exchange") != std::string::npos;
  std::string code = between(r.text, "return code ", " ");
  std::uint32_t rc = static_cast<std::uint32_t>(std::strtoul(code.c_str(), nullptr, 10));
  std::string meaning = signOnCodeMeaning(seed, rc);
  std::string said = " (" + std::string(seed ? "seed exchange" : "start-server") +
                     " return code " + code + ")";
  const std::string user = c.userId.empty() ? std::string("the user ID") : c.userId;
  // The return code 2 means different things in the two exchanges, so each case tests `seed` as
  // well as the code. For example, a start-server exchange with code 3 and user ID U1 gives "the
  // host refused the password for user ID U1 (start-server return code 3 returned)…", with
  // whatever the report held after the code's following space left out. Codes that have no case of
  // their own fall to the generic sentence, which adds the meaning only when `signOnCodeMeaning`
  // knows the code.
  if (seed && rc == 2)
    return "host server program " + c.service + " takes no sign-on: it has no users" + said +
           ". Connect without --user, or with --no-sign-on";
  if (!seed && rc == 2)
    return "the host does not know user ID " + user + said + ". Check the user ID";
  if (!seed && rc == 3)
    return "the host refused the password for user ID " + user + said +
           ". Check the password (it is compared in upper case)";
  if (!seed && rc == 4)
    return "the host found the start-server request malformed" + said;
  return "the host refused the sign-on" + (meaning.empty() ? "" : ": " + meaning) + said;
}

std::string socketReason(const SocketFailure& f, const std::vector<Report>& reports,
                         const FailureContext& c) {
  // The order of these tests matters. Refused and timed out are only told apart for `connect`, and
  // a time-out on `recv` gets a separate message. A time-out on any other call falls through to
  // the generic last line.
  const std::string code = " (" + f.call + " error " + std::to_string(f.error) + ")";
  const bool connecting = f.call == "connect";
  if (connecting && f.error == kWsaeConnRefused)
    return "nothing listens at " + where(reports, c) + ": the connection was refused" + code +
           ". Start the host server program (or the host simulator) there; a simulator must "
           "run in the same network namespace as the client (tests/netns-run)";
  if (connecting && f.error == kWsaeTimedOut)
    return "no answer to the connection request from " + where(reports, c) + code +
           ". Check that the host is up and nothing drops the packets; the system's "
           "ConnectTimeout value sets how long to wait";
  if (f.error == kWsaeHostUnreach || f.error == kWsaeNetUnreach)
    return "host " + where(reports, c) + " cannot be reached: no route to it" + code +
           ". Check the address and the network";
  if (f.call == "recv" && f.error == kWsaeTimedOut)
    return "the host accepted the connection but did not answer in time" + code +
           ". The system's ReplyTimeout value sets how long to wait";
  // An error of 0 on `recv` is the host's end of stream. That case, and the would-block code, both
  // read as the host closing the connection, without the error code in the message.
  if (f.call == "recv" && (f.error == 0 || f.error == kWsaeWouldBlock))
    return std::string("the host closed the connection") +
           (c.service.empty() ? "" : " during the connect") +
           ". The host server program ended the conversation; see the host's log";
  if (f.error == kWsaeConnReset || f.error == kWsaeConnAborted)
    return "the host broke off the connection" + code +
           ". The host server program ended the conversation; see the host's log";
  if (f.error == kWsaeHostNotFound)
    return "the host name " + c.system + " is not known" + code;
  return "the socket call " + f.call + " failed with error " + std::to_string(f.error);
}


}  // namespace

std::string returnCodeText(std::int32_t rc) {
  switch (rc) {
    // These texts are for messages, so they are short. Any code not listed keeps its number in the
    // text.
    case 0: return "success";
    case 1: return "finished with warnings";
    case 2: return "nothing to read yet";
    case 11: return "the conversation handle is not valid";
    case 12: return "host address not found";
    case 14: return "no resources (no memory, or no local port could be bound)";
    case 19: return "invalid network type, address text or bind arguments";
    case 21: return "the server mapper exchange failed";
    case 22: return "cancelled";
    case 23: return "failed";
    default: return "failed with code " + std::to_string(rc);
  }
}

bool hostClosedConnection(const std::vector<Report>& reports) {
  // Only error 0 counts here. The would-block code, which `socketReason` also treats as a close,
  // does not.
  const SocketFailure f = lastSocketFailure(reports);
  return f.seen && f.call == "recv" && f.error == 0;
}

std::string signOnCodeMeaning(bool seedExchange, std::uint32_t returnCode) {
  if (seedExchange) {
    switch (returnCode) {
      case 0: return "accepted";
      case 1: return "refused";
      case 2: return "refused: the program has no users";
      default: return "";
    }
  }
  switch (returnCode) {
    case 0: return "signed on";
    case 1: return "refused";
    case 2: return "refused: unknown user ID";
    case 3: return "refused: wrong password";
    case 4: return "refused: malformed request";
    default: return "";
  }
}

std::string explainFailure(std::int32_t rc, const std::vector<Report>& reports,
                           const FailureContext& c) {
  // Cancellation is checked first, so it hides every report gathered before the cancel.
  if (rc == ZOCO_RC_CANCELLED) return "cancelled";
  if (const Report* r = last(reports, QVXCO_SIGNON_REFUSED)) return signOnRefusal(*r, c);
  // Both numbers are checked in the order of the list. A report with the first number is used even
  // if a report with the second number came later. Its text is shown as it is, without the
  // trailing period or spaces.
  for (std::uint32_t plain : {QVXCO_SIGNON_TEXT_TOO_LONG, QVXCO_BAD_DOTTED_ADDRESS})
    if (const Report* r = last(reports, plain)) {
      std::string text = r->text;
      while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
      return text;
    }
  SocketFailure f = lastSocketFailure(reports);
  if (rc == ZOCO_RC_NO_ADDRESS || last(reports, QVXCO_NO_IP_ADDRESS) ||
      last(reports, QVXCO_NO_IPX_ADDRESS)) {
    // The IPX case is tested first, because the same branch is also entered for a missing IP
    // address or for `ZOCO_RC_NO_ADDRESS`.
    if (last(reports, QVXCO_NO_IPX_ADDRESS))
      return "no IPX network was found for host system " + c.system +
             ": no cached number, none given, and no answer to the service query names it. "
             "Give the network number with --address";
    return "the host name " + c.system +
           " is not known: no cached address, none given, and the host name service does "
           "not know it. Check the name, or give the address with --address";
  }
  // A connect ends at its failed lookup (21); the connection check goes on
  // to other servers, so there the lookup counts when nothing failed after it.
  const Report* lookup = last(reports, QVXCO_MAPPER_LOOKUP_FAILED);
  // `place` turns a report into its index, and "none" becomes -1, so a lookup failure with no
  // socket failure at all always counts. For example, with a lookup at index 2 and a socket
  // failure at index 5, 2 > 5 is false. Unless the return code is the mapper one, the socket
  // failure then explains the result.
  auto place = [&](const Report* r) { return r ? r - reports.data() : -1; };
  if (lookup && (rc == ZOCO_RC_MAPPER_FAILED ||
                 place(lookup) > place(last(reports, QVXCO_SOCKET_CALL_FAILED)))) {
    if (f.seen && f.call == "recv" && f.error == kWsaeTimedOut)
      return "the server mapper of " + c.system + " did not answer in time (recv error 10060)";
    if (f.seen && f.call == "recv")
      return "the server mapper of " + c.system + " closed the connection without an answer";
    // "... did not give the port of host server NAME.": the name may hold dots.
    std::string program = c.service;
    if (program.empty()) {
      // When the user named no program, the name is taken from the report up to the line end,
      // because it may hold dots. Only the one sentence-ending dot is removed.
      program = between(lookup->text, "of host server ", "\n");
      if (!program.empty() && program.back() == '.') program.pop_back();
    }
    return "the server mapper of " + c.system + " does not know host server program " +
           program + ". Check the program's name: the mapper compares it byte for byte";
  }
  // A socket failure comes before the return code's bare meaning, because it says more about what
  // went wrong.
  if (f.seen) return socketReason(f, reports, c);
  return returnCodeText(rc);
}

}  // namespace zw::cli
