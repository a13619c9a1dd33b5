// The subcommands of the zelwire client and the exit codes they share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zw::cli {

// Exit codes of the client itself; check and connect otherwise exit with
// the library's return code (0, 1, 11, 12, 14, 19, 21, 22, 23, ...).
inline constexpr int kExitOk = 0;
inline constexpr int kExitNotFound = 1;  // trace: no conversation with the ID given
inline constexpr int kExitUsage = 2;    // a mistake on the command line
inline constexpr int kExitLibrary = 3;  // the library cannot be loaded or lacks an export
inline constexpr int kExitInput = 4;    // a file, variable or terminal cannot be read

// Each takes the arguments after its own name.  `library` is the
// --library value given before the command (may be empty).
int runCheck(const std::vector<std::string>& args, const std::string& library);
int runConnect(const std::vector<std::string>& args, const std::string& library);
int runSubstitute(const std::vector<std::string>& args, const std::string& library);
int runTrace(const std::vector<std::string>& args);
int runConfig(const std::vector<std::string>& args);
int runCache(const std::vector<std::string>& args);

// The exit code for a library return code: the code itself from 0 to 124,
// else 125 (the message shows the code).
inline constexpr int kExitOtherCode = 125;
int exitCodeFor(std::int32_t rc);


// -q shows no information messages; -v adds what the library does not say
// (where the address came from, the server mapper's port, timings).
enum class Verbosity { quiet, normal, verbose };
void setVerbosity(Verbosity v);
Verbosity verbosity();

// True for an option of any command that takes its value as the next
// argument ("--send"), so that value is never read as an option.
bool takesValue(const std::string& option);

// --secure and --ca-file FILE of connect and check, the options they add
// to their own: this run's conversations with every system are secure, and
// trust the issuers in FILE, whatever the configuration says.  They reach
// the library as its configuration service's environment values
// ZELWIRE_SECURE and ZELWIRE_CA_FILE.  Answers false with the reason in
// *error when FILE cannot be read.
struct Arguments;
struct KnownOption;
extern const std::vector<KnownOption> kSecureOptions;
bool applySecureOptions(const Arguments& args, std::string* error);

// "zelwire: <message>" on standard error; answers `code`.
int fail(int code, const std::string& message);
// A usage mistake: the message and a hint to --help; answers kExitUsage.
int usageError(const std::string& command, const std::string& message);

}  // namespace zw::cli
