// zelwire config and zelwire cache: what a host system's conversations will
// use, read through the same configuration service the library reads, and
// the cached addresses, shown and cleared.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "outside/commcore.h"
#include "tools/client/args.h"
#include "tools/client/commands.h"

namespace zw::cli {
namespace {

// Printed on standard output for -h or --help, and the command then exits with 0.
const char kConfigUsage[] =
    "Usage: zelwire config SYSTEM [--scope NAME]\n"
    "Shows every setting the conversations with host system SYSTEM use, each with\n"
    "its value and where it comes from: the configuration file, or the default.\n"
    "A line of the configuration file that cannot be read is named on standard\n"
    "error (such a file is never rewritten by the library).\n"
    "\n"
    "      --scope NAME        the scope of the cached addresses (\"\")\n"
    "  -h, --help              show this text\n";

const char kCacheUsage[] =
    "Usage: zelwire cache SYSTEM [--scope NAME] [--clear]\n"
    "Shows the host addresses cached for host system SYSTEM, or clears them so\n"
    "that the next connect looks the address up again.\n"
    "\n"
    "      --scope NAME        the scope of the cached addresses (\"\")\n"
    "      --clear             remove the cached IP address and IPX network\n"
    "  -h, --help              show this text\n";

// One setting as runConfig shows it: its name and a function that answers its text from a
// configuration, the system name and the scope.
struct Setting {
  const char* name;
  std::function<std::string(ZoCoSystemConfig&, const ZoNlString&, const ZoNlString&)> value;
};

std::string number(std::uint64_t n) { return std::to_string(n); }

// Each value as the library's own reading of it gives it, defaults included.
const std::vector<Setting>& settings() {
  // Built on the first call and reused after that. Only IPAddrLookupMode uses the scope.
  // MinTLSVersion shows "1.3" for 13 and "1.2" for any other value.
  static const std::vector<Setting> all = {
      {"TCPMaxSendAmt", [](auto& c, auto& s, auto&) { return number(c.getTCPMaxSendAmt(s, "")); }},
      {"IPXMaxSendAmt", [](auto& c, auto& s, auto&) { return number(c.getIPXMaxSendAmt(s, "")); }},
      {"ConnectTimeout", [](auto& c, auto& s, auto&) { return number(c.getConnectTimeout(s)); }},
      {"ReplyTimeout", [](auto& c, auto& s, auto&) { return number(c.getReplyTimeout(s)); }},
      {"Secure", [](auto& c, auto& s, auto&) { return number(c.getSecure(s)); }},
      {"CAFile", [](auto& c, auto& s, auto&) { return c.getCAFile(s); }},
      {"TLSHostName", [](auto& c, auto& s, auto&) { return c.getTLSHostName(s); }},
      {"MinTLSVersion",
       [](auto& c, auto& s, auto&) { return c.getMinTLSVersion(s) == 13 ? "1.3" : "1.2"; }},
      {"DisableDNSLookup",
       [](auto& c, auto& s, auto&) { return number(c.getDisableDNSLookup(s)); }},
      {"IPAddrLookupMode",
       [](auto& c, auto& s, auto& scope) { return number(c.getIPAddrLookupMode(s, scope)); }},
  };
  return all;
}

// Answers true only when parsing succeeds and there is exactly one SYSTEM of 1 to 255 characters.
// It answers false both for a mistake and for help, with *exitCode set to the usage code or
// kExitOk, and the caller returns that code.
bool systemAndScope(const std::vector<std::string>& argv, const std::vector<KnownOption>& known,
                    const char* command, const char* usage, Arguments* args, int* exitCode) {
  std::string error;
  if (!parseArguments(argv, known, args, &error)) {
    *exitCode = usageError(command, error);
    return false;
  }
  if (args->help) {
    std::fputs(usage, stdout);
    *exitCode = kExitOk;
    return false;
  }
  if (args->positionals.size() != 1 || args->positionals[0].empty() ||
      args->positionals[0].size() > 255) {
    *exitCode = usageError(command, "give one SYSTEM of 1 to 255 characters");
    return false;
  }
  return true;
}

// Without --scope the scope is empty; when it is given several times, the last one wins.
std::string scopeOf(const Arguments& args) {
  const std::string* scope = args.last("--scope");
  return scope ? *scope : std::string();
}

// A cached name carries its scope: "IPAddr" or "IPAddr:<scope>".
std::string scoped(const char* name, const std::string& scope) {
  // Scope "lab" gives "IPAddr:lab"; an empty scope gives the bare name.
  return scope.empty() ? std::string(name) : std::string(name) + ":" + scope;
}

}  // namespace

int runConfig(const std::vector<std::string>& argv) {
  Arguments args;
  int exitCode = 0;
  if (!systemAndScope(argv, {{"--scope", true}}, "config", kConfigUsage, &args, &exitCode))
    return exitCode;
  const std::string& system = args.positionals[0];
  const std::string scope = scopeOf(args);
  ZoCoSystemConfig config;
  std::printf("host system %s\n", system.c_str());
  for (const Setting& s : settings()) {
    const std::string value = s.value(config, system, scope);
    // The source is chosen in this order: an environment variable named by environmentOverride,
    // then a value in the file for this system, else the default.
    const char* variable = ZoCoSystemConfig::environmentOverride(s.name);
    const std::string source = variable ? std::string("(environment ") + variable + ")"
                               : config.hasValue(system, s.name) ? "(file)"
                                                                 : "(default)";
    // An empty value shows as "" so that the value column is never blank.
    std::printf("  %-18s %-24s %s\n", s.name, value.empty() ? "\"\"" : value.c_str(),
                source.c_str());
  }
  const std::string ip = config.getIPAddr(system, scope);
  const std::uint32_t ipx = config.getIPXAddr(system, scope);
  std::printf("  %-18s %s\n", scoped("IPAddr", scope).c_str(),
              ip.empty() ? "(none cached)" : ip.c_str());
  // Sixteen bytes hold the eight hex digits and the terminator: network 0x1A2B prints as 00001A2B.
  // A zero network means none is cached.
  char network[16];
  std::snprintf(network, sizeof network, "%08X", static_cast<unsigned>(ipx));
  std::printf("  %-18s %s\n", scoped("IPXAddr", scope).c_str(), ipx ? network : "(none cached)");
  return kExitOk;
}

int runCache(const std::vector<std::string>& argv) {
  Arguments args;
  int exitCode = 0;
  if (!systemAndScope(argv, {{"--scope", true}, {"--clear", false}}, "cache", kCacheUsage, &args,
                      &exitCode))
    return exitCode;
  const std::string& system = args.positionals[0];
  const std::string scope = scopeOf(args);
  ZoCoSystemConfig config;
  // --clear removes the addresses and reports the count instead of listing them; the listing below
  // runs only without it.
  if (args.has("--clear")) {
    int removed = 0;
    const long rc = config.forgetAddresses(system, scope, &removed);
    // Any nonzero result exits with kExitInput. Result 1009 adds that a line of the file cannot be
    // read and must be mended first.
    if (rc != 0)
      return fail(kExitInput, "the cached addresses of " + system +
                                  " could not be removed from the configuration (error " +
                                  std::to_string(rc) + ")" +
                                  (rc == 1009 ? ": the file holds a line that cannot be read, "
                                                "named above; mend it first"
                                              : ""));
    // A count of 1 gives "address"; any other count, 0 included, gives "addresses".
    std::printf("%d cached address%s of %s removed\n", removed, removed == 1 ? "" : "es",
                system.c_str());
    return kExitOk;
  }
  const std::string ip = config.getIPAddr(system, scope);
  const std::uint32_t ipx = config.getIPXAddr(system, scope);
  // An empty IP address and a zero IPX network each mean nothing is cached of that kind.
  if (ip.empty() && ipx == 0) {
    std::printf("no address of %s is cached\n", system.c_str());
    return kExitOk;
  }
  if (!ip.empty()) std::printf("%s %s\n", scoped("IPAddr", scope).c_str(), ip.c_str());
  if (ipx) std::printf("%s %08X\n", scoped("IPXAddr", scope).c_str(), static_cast<unsigned>(ipx));
  return kExitOk;
}

}  // namespace zw::cli
