// Failures in plain words.  The library says what went wrong as numbered
// messages with inserts (a socket call and its error code, the server
// mapper's port, the host's sign-on return code); this turns the reports of
// one operation, and its return code, into one sentence a user can act on:
// what happened and what to try next.  Nothing here sees a password.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zw::cli {

// One report of the library, as the status callback saw it.
struct Report {
  std::uint32_t number = 0;
  std::string text;
};

// What the host's return code of a sign-on exchange means, for the codes
// the host simulator answers: "wrong password", "unknown user ID", ...; ""
// for a code it does not use.  `seedExchange` says which exchange.
std::string signOnCodeMeaning(bool seedExchange, std::uint32_t returnCode);

struct FailureContext {
  std::string system;   // as given
  std::string service;  // "" for a step after the connect
  std::string userId;   // "" without a sign-on
};

// The reason for a failed operation with library return code `rc`, from
// the reports made while it ran (oldest first): what happened, then, after
// ". ", what to do.  Falls back to the return code's meaning.
std::string explainFailure(std::int32_t rc, const std::vector<Report>& reports,
                           const FailureContext& context);

// What a library return code means, for messages: "host address not found".
std::string returnCodeText(std::int32_t rc);

// Whether the last failed socket call of the reports is a read that found
// the host's end of the stream (message 1003 for "recv" with error 0): the
// host ended the conversation, which a read until the end expects.
bool hostClosedConnection(const std::vector<Report>& reports);

}  // namespace zw::cli
