// zelwire: a command-line client that plays the communications core.  It
// loads the zelwire library by path, binds the exports through
// zelwireOrdinal, and drives them: the connection check, a conversation,
// the password substitutes; and it reads the trace file.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/client/commands.h"
#include "tools/client/os.h"

namespace zw::cli {
namespace {

// The usage text is split in two so that printUsage can print the platform's description of the
// default library, os::kDefaultLibraryHelp, between the halves.
const char kUsageStart[] =
    "Usage: zelwire [--library PATH] COMMAND [ARGUMENT]...\n"
    "Plays the communications core: loads the zelwire library and drives it through\n"
    "its ordinal exports.\n"
    "\n"
    "Commands:\n"
    "  check SYSTEM            check that the host servers of a host system answer\n"
    "  connect SYSTEM SERVICE  hold a conversation with a host server program\n"
    "  substitute              compute a password substitute, or the values of a\n"
    "                          password change\n"
    "  trace [FILE]            show the trace file per conversation, with the known\n"
    "                          datastreams decoded\n"
    "  config SYSTEM           show the settings a host system's conversations use,\n"
    "                          each with its source (file or default)\n"
    "  cache SYSTEM [--clear]  show or clear the host addresses cached for a system\n"
    "\n"
    "Options:\n"
    "  -q, --quiet             show no information messages, only warnings, errors\n"
    "                          and results (also after the command)\n"
    "  -v, --verbose           connect: also say which server mapper is asked, where\n"
    "                          the address came from and how long the connect took\n"
    "                          (also after the command)\n"
    "      --version           show the version and exit\n"
    "      --library PATH      the library to load (also ZELWIRE_LIBRARY; default:\n"
    "                          ";
const char kUsageEnd[] =
    ")\n"
    "  -h, --help              show this text; 'zelwire COMMAND --help' for a command\n"
    "\n"
    "Exit status: check and connect exit with the library's return code (0 success,\n"
    "1 warnings only, 11 bad handle, 12 host address not found, 14 no resources,\n"
    "19 invalid network type or address, 21 server mapper failed, 22 cancelled,\n"
    "23 failed; 125 any code above 124); 0 success otherwise; 2 a mistake on the\n"
    "command line; 3 the library cannot be loaded or lacks an export; 4 a file,\n"
    "variable or terminal that the command needs cannot be read.\n";

void printUsage(std::FILE* out) {
  std::fprintf(out, "%s%s%s", kUsageStart, os::kDefaultLibraryHelp, kUsageEnd);
}

// Reads the options before the command, then collects the command's own arguments and dispatches;
// every path answers the exit status that main returns.
int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string library;
  std::size_t i = 0;
  // Only arguments of two or more characters that start with '-' count as options here, so a lone
  // "-" ends the scan and is taken as the command. -h and --version answer at once, even when a
  // bad option follows them.
  while (i < args.size() && args[i].size() > 1 && args[i][0] == '-') {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      printUsage(stdout);
      return kExitOk;
    }
    if (a == "--version") {
      std::printf("zelwire %s\n", ZELWIRE_VERSION);
      return kExitOk;
    }
    // Whichever of -q and -v comes last wins, on either side of the command.
    if (a == "-q" || a == "--quiet" || a == "-v" || a == "--verbose") {
      setVerbosity(a == "-q" || a == "--quiet" ? Verbosity::quiet : Verbosity::verbose);
      ++i;
      continue;
    }
    if (a == "--library") {
      if (i + 1 >= args.size()) return usageError("", "option '--library' needs a value");
      library = args[i + 1];
      i += 2;
    } else if (a.compare(0, 10, "--library=") == 0) {
      library = a.substr(10);
      ++i;
    } else {
      return usageError("", "unknown option '" + a + "'");
    }
  }
  if (i >= args.size()) {
    printUsage(stderr);
    return kExitUsage;
  }
  std::string command = args[i];
  std::vector<std::string> rest;
  // -q and -v may also follow the command; they are the client's, not the
  // command's (a text to send goes after --send, so it is never taken here).
  for (std::size_t j = i + 1; j < args.size(); ++j) {
    const std::string& a = args[j];
    // Example: in "connect SYS SVC --send -v", -v follows --send and is passed on as its value
    // rather than taken as verbose.
    bool valueOfPrevious = !rest.empty() && takesValue(rest.back());
    if (!valueOfPrevious && (a == "-q" || a == "--quiet" || a == "-v" || a == "--verbose")) {
      setVerbosity(a == "-q" || a == "--quiet" ? Verbosity::quiet : Verbosity::verbose);
      continue;
    }
    if (!valueOfPrevious && a == "--version") {
      std::printf("zelwire %s\n", ZELWIRE_VERSION);
      return kExitOk;
    }
    rest.push_back(a);
  }
  // Only check, connect and substitute are given the library path; trace, config and cache run
  // without it.
  if (command == "check") return runCheck(rest, library);
  if (command == "connect") return runConnect(rest, library);
  if (command == "substitute") return runSubstitute(rest, library);
  if (command == "trace") return runTrace(rest);
  if (command == "config") return runConfig(rest);
  if (command == "cache") return runCache(rest);
  if (command == "help") {
    printUsage(stdout);
    return kExitOk;
  }
  return usageError("", "unknown command '" + command + "'");
}

}  // namespace

namespace {
// Stays normal until setVerbosity is called, which happens from run's option scans; read through
// verbosity().
Verbosity gVerbosity = Verbosity::normal;
}  // namespace

void setVerbosity(Verbosity v) { gVerbosity = v; }

// Lists the options whose next argument is their value; run uses it so that a value spelled like
// -q, -v or --version is kept for the command.
bool takesValue(const std::string& option) {
  static const char* const kWithValue[] = {
      "--send",        "--send-hex",          "--receive",      "--peek",
      "--user",        "--password-file",     "--password-env", "--server-id",
      "--scope",       "--address",           "--buffer-size",  "--threshold",
      "--sends-before-flush", "--line-end",   "--reply-wait",   "--library",
      "--client-seed", "--host-seed",         "--sequence",     "--new-password-file",
      "--new-password-env", "--conversation", "--ca-file"};
  for (const char* name : kWithValue)
    if (option == name) return true;
  return false;
}
Verbosity verbosity() { return gVerbosity; }

// Prints the message to standard error after the program name and answers code, so callers can
// write return fail(...).
int fail(int code, const std::string& message) {
  std::fprintf(stderr, "zelwire: %s\n", message.c_str());
  return code;
}

// Example: command "connect" with message "m" prints "zelwire connect: m" and then "Try 'zelwire
// connect --help'."; the answer is always kExitUsage.
int usageError(const std::string& command, const std::string& message) {
  std::string hint = command.empty() ? "zelwire --help" : "zelwire " + command + " --help";
  std::fprintf(stderr, "zelwire%s%s: %s\nTry '%s'.\n", command.empty() ? "" : " ", command.c_str(),
               message.c_str(), hint.c_str());
  return kExitUsage;
}

// Return codes from 0 up to one below kExitOtherCode become the exit status unchanged; negative
// codes and codes at or above it become kExitOtherCode.
int exitCodeFor(std::int32_t rc) { return rc >= 0 && rc < kExitOtherCode ? rc : kExitOtherCode; }


}  // namespace zw::cli

int main(int argc, char** argv) { return zw::cli::run(argc, argv); }
