// The configuration service on the registry stand-in.
//
// Under HKEY_CURRENT_USER\Software\Morvex\Varnilo\CurrentVersion:
//   Systems\<system>            one key per host system (name as given; "\" -> "_")
//     "TCPMaxSendAmt"           dword, default 0 (no limit)
//     "IPXMaxSendAmt"           dword, default 576
//     "ConnectTimeout"          dword, milliseconds, default 20000 (0: the system's wait)
//     "ReplyTimeout"            dword, milliseconds, default 30000 (0: no limit)
//     "Secure"                  dword, default 0 (nonzero: TLS to the secure variants)
//     "CAFile"                  text, PEM file of trusted issuers (default: the platform's)
//     "TLSHostName"             text, the name the certificate carries (default: the system)
//     "MinTLSVersion"           text, "1.2" (default) or "1.3"
//     "DisableDNSLookup"        dword, default 0 (ask the name service)
//     "IPAddrLookupMode"        dword, default 5 (the cached address may be used)
//     "IPAddr"                  text, the cached IP address   } of the empty scope;
//     "IPXAddr"                 dword, the cached IPX network } "IPAddr:<scope>" and
//                                                               "IPXAddr:<scope>" otherwise
//     "LocalConnectedName"      text, the local address of the last signed-on connect
//   HostServers\<key name>      one key per host server; without this key the
//                               built-in list below is used
//     "PingMe"                  dword, 1 = the connection check pings it (default 1)
//     "IPTP", "IPXTP"           text, the program name for TCP/IP and for IPX
//                               (no default: a server without one is pinged as "ERROR")
//     "PingFailSev"             dword, 5 or less warning, 6 or more error (default 5)
#include "outside/commcore.h"

#include <cstring>
#include <string>
#include <vector>

#include "outside/cfglib.h"
#include "outside/svclib.h"
#include "platform/platform.h"

namespace zw {
namespace {

const char* const kBase = "Software\\Morvex\\Varnilo\\CurrentVersion";
constexpr ZOCO_COMM_RETURN_CODE kOk = 0;
constexpr ZOCO_COMM_RETURN_CODE kNotFound = 2;
constexpr ZOCO_COMM_RETURN_CODE kInvalidData = 13;
constexpr ZOCO_COMM_RETURN_CODE kNoMoreItems = 259;

struct BuiltInServer {
  const char* keyName;
  const char* program;
  std::uint32_t failSeverity;
};

// The host servers a fresh install checks.  The central and sign-on servers
// are needed for any work, so their silence is an error; the others warn.
const BuiltInServer kBuiltInServers[] = {
    {"Central", "as-central", 6},      {"Database", "as-database", 5},
    {"File", "as-file", 5},            {"NetPrint", "as-netprt", 5},
    {"RemoteCommand", "as-rmtcmd", 5}, {"Signon", "as-signon", 6},
};

std::string systemKey(const ZoNlString& system) {
  std::string key = std::string(kBase) + "\\Systems\\";
  for (char c : system) key += (c == '\\') ? '_' : c;
  return key;
}

// The innermost Hold of the thread, or null.
thread_local ZoCoSystemConfig::Hold* tHold = nullptr;

std::string scoped(const char* name, const ZoNlString& scope) {
  return scope.empty() ? std::string(name) : std::string(name) + ":" + scope;
}

const std::string& serversKey() {
  static const std::string key = std::string(kBase) + "\\HostServers";
  return key;
}

long queryDword(plat::RegKey k, const char* name, std::uint32_t* out) {
  std::uint32_t type = 0, value = 0, length = sizeof value;
  long rc = plat::regQueryValue(k, name, &type, &value, &length);
  if (rc != plat::kErrorSuccess) return rc;
  if (type != plat::kRegDword || length != sizeof value) return kInvalidData;
  *out = value;
  return kOk;
}

long queryText(plat::RegKey k, const char* name, std::string* out) {
  std::uint32_t type = 0, length = 0;
  long rc = plat::regQueryValue(k, name, &type, nullptr, &length);
  std::vector<char> buffer(length + 1, '\0');
  if (rc == plat::kErrorSuccess)
    rc = plat::regQueryValue(k, name, &type, buffer.data(), &length);
  if (rc != plat::kErrorSuccess) return rc;
  if (type != plat::kRegSz) return kInvalidData;
  *out = std::string(buffer.data());  // up to the terminator
  return kOk;
}

// A store that will not be written because of a line it cannot read says
// which line, in the service trace and the service log, so the person who
// edited it can mend it.
void sayNotStored(const char* name, long rc) {
  constexpr long kErrorBadDb = 1009;
  std::string why = rc == kErrorBadDb ? plat::regLastRefusal() : std::string();
  if (why.empty()) return;
  std::string text = std::string("Configuration value ") + name + " was not stored (error " +
                     std::to_string(rc) + "): " + why;
  svc::ServiceLine().text("ZOCO - configuration - ").text(text.c_str()).endLine();
  svc::Message message(cfg::productIdentity(), cfg::componentIdentity());
  message.setClass(1);  // warning: the connect goes on without it
  message.setText(text.c_str());
  message.record();
}

// A key opened for reading: through the thread's Hold, which opens it once
// per call, or else for this read alone.
class ReadKey {
 public:
  explicit ReadKey(const std::string& path) {
    if (tHold) {
      key_ = tHold->key(path, &rc_);
    } else {
      rc_ = plat::regOpenKey(plat::RegRoot::CurrentUser, path.c_str(), &own_);
      if (rc_ == plat::kErrorSuccess) key_ = own_;
    }
  }
  ~ReadKey() {
    if (own_) plat::regCloseKey(own_);
  }
  ReadKey(const ReadKey&) = delete;
  ReadKey& operator=(const ReadKey&) = delete;
  plat::RegKey get() const { return key_; }
  long rc() const { return rc_; }

 private:
  plat::RegKey key_ = nullptr, own_ = nullptr;
  long rc_ = plat::kErrorSuccess;
};

long readDword(const std::string& key, const char* name, std::uint32_t* out) {
  ReadKey k(key);
  return k.get() ? queryDword(k.get(), name, out) : k.rc();
}

long readText(const std::string& key, const char* name, std::string* out) {
  ReadKey k(key);
  return k.get() ? queryText(k.get(), name, out) : k.rc();
}

// A value of a system's key: through the thread's Hold when there is one.
long readSystemDword(const ZoNlString& system, const char* name, std::uint32_t* out) {
  if (!tHold) return readDword(systemKey(system), name, out);
  long rc = kOk;
  plat::RegKey k = tHold->systemKey(system, &rc);
  return k ? queryDword(k, name, out) : rc;
}

long readSystemText(const ZoNlString& system, const char* name, std::string* out) {
  if (!tHold) return readText(systemKey(system), name, out);
  long rc = kOk;
  plat::RegKey k = tHold->systemKey(system, &rc);
  return k ? queryText(k, name, out) : rc;
}

long writeValue(const std::string& key, const char* name, std::uint32_t type, const void* data,
                std::uint32_t length) {
  plat::RegKey k = nullptr;
  long rc = plat::regCreateKey(plat::RegRoot::CurrentUser, key.c_str(), &k);
  if (rc == plat::kErrorSuccess) {
    rc = plat::regSetValue(k, name, type, data, length);
    plat::regCloseKey(k);
  }
  if (rc != plat::kErrorSuccess) sayNotStored(name, rc);
  return rc;
}

std::uint32_t dwordOr(const ZoNlString& system, const char* name, std::uint32_t fallback) {
  std::uint32_t value = 0;
  return readSystemDword(system, name, &value) == kOk ? value : fallback;
}

// Stores a value of a system's key.  Under a Hold a value the key holds
// already is not written again, and after a write the key is opened afresh.
long writeSystemValue(const ZoNlString& system, const char* name, std::uint32_t type,
                      const void* data, std::uint32_t length) {
  if (tHold) {
    long rc = kOk;
    if (plat::RegKey k = tHold->systemKey(system, &rc)) {
      // An address or a name: room on the stack for all but the longest.
      std::uint8_t small[64];
      std::vector<std::uint8_t> large(length > sizeof small ? length : 0);
      std::uint8_t* stored = length > sizeof small ? large.data() : small;
      std::uint32_t storedType = 0, storedLength = length;
      if (plat::regQueryValue(k, name, &storedType, stored, &storedLength) ==
              plat::kErrorSuccess &&
          storedType == type && storedLength == length &&
          (length == 0 || std::memcmp(stored, data, length) == 0))
        return kOk;
    }
    tHold->forget();
  }
  return writeValue(systemKey(system), name, type, data, length);
}

// True when the user configured the host-server list.
bool userServerList() { return ReadKey(serversKey()).get() != nullptr; }

const BuiltInServer* builtIn(const ZoNlString& keyName) {
  for (const BuiltInServer& s : kBuiltInServers)
    if (keyName == s.keyName) return &s;
  return nullptr;
}

}  // namespace

std::int32_t ZoCoSystemConfig::getTCPMaxSendAmt(const ZoNlString& system, const ZoNlString&) {
  return static_cast<std::int32_t>(dwordOr(system, "TCPMaxSendAmt", 0));
}

std::int32_t ZoCoSystemConfig::getIPXMaxSendAmt(const ZoNlString& system, const ZoNlString&) {
  return static_cast<std::int32_t>(dwordOr(system, "IPXMaxSendAmt", 576));
}

void ZoCoSystemConfig::setLocalConnectedName(const ZoNlString& system,
                                             const ZoNlString& localAddress) {
  writeSystemValue(system, "LocalConnectedName", plat::kRegSz, localAddress.c_str(),
                   static_cast<std::uint32_t>(localAddress.size() + 1));
}

// A connect to a live host takes well under a second; 20 seconds still
// cover four lost connection requests (resent after 1, 3, 7 and 15 s).
std::uint32_t ZoCoSystemConfig::getConnectTimeout(const ZoNlString& system) {
  return dwordOr(system, "ConnectTimeout", 20000);
}

// A busy host may take some seconds to start a server program and check a
// sign-on; 30 seconds leave room for that and still end a dead wait soon.
std::uint32_t ZoCoSystemConfig::getReplyTimeout(const ZoNlString& system) {
  return dwordOr(system, "ReplyTimeout", 30000);
}

namespace {

// ZELWIRE_CA_FILE, when set and not empty, names every system's trust file.
// Read once by each caller, so the test and the value agree.
const char* caFileVariable() {
  const char* v = plat::environmentValue("ZELWIRE_CA_FILE");
  return v && *v ? v : nullptr;
}

}  // namespace

const char* ZoCoSystemConfig::environmentOverride(const char* name) {
  if (std::strcmp(name, "Secure") == 0) {
    const char* v = plat::environmentValue("ZELWIRE_SECURE");
    return v && std::strcmp(v, "1") == 0 ? "ZELWIRE_SECURE" : nullptr;
  }
  if (std::strcmp(name, "CAFile") == 0) return caFileVariable() ? "ZELWIRE_CA_FILE" : nullptr;
  return nullptr;
}

std::uint32_t ZoCoSystemConfig::getSecure(const ZoNlString& system) {
  if (environmentOverride("Secure")) return 1;
  return dwordOr(system, "Secure", 0);
}

ZoNlString ZoCoSystemConfig::getCAFile(const ZoNlString& system) {
  if (const char* variable = caFileVariable()) return variable;
  std::string text;
  return readSystemText(system, "CAFile", &text) == kOk ? text : "";
}

ZoNlString ZoCoSystemConfig::getTLSHostName(const ZoNlString& system) {
  std::string text;
  if (readSystemText(system, "TLSHostName", &text) == kOk && !text.empty()) return text;
  return system;
}

int ZoCoSystemConfig::getMinTLSVersion(const ZoNlString& system) {
  std::string text;
  if (readSystemText(system, "MinTLSVersion", &text) == kOk && text == "1.3") return 13;
  return 12;
}

std::uint32_t ZoCoSystemConfig::getDisableDNSLookup(const ZoNlString& system) {
  return dwordOr(system, "DisableDNSLookup", 0);
}

std::uint32_t ZoCoSystemConfig::getIPAddrLookupMode(const ZoNlString& system, const ZoNlString&) {
  return dwordOr(system, "IPAddrLookupMode", 5);
}

ZoNlString ZoCoSystemConfig::getIPAddr(const ZoNlString& system, const ZoNlString& scope) {
  std::string text;
  return readSystemText(system, scoped("IPAddr", scope).c_str(), &text) == kOk ? text : "";
}

std::uint32_t ZoCoSystemConfig::setIPAddr(const ZoNlString& system, const ZoNlString& address,
                                          const ZoNlString& scope) {
  return writeSystemValue(system, scoped("IPAddr", scope).c_str(), plat::kRegSz, address.c_str(),
                          static_cast<std::uint32_t>(address.size() + 1)) == kOk
             ? 1
             : 0;
}

std::uint32_t ZoCoSystemConfig::getIPXAddr(const ZoNlString& system, const ZoNlString& scope) {
  return dwordOr(system, scoped("IPXAddr", scope).c_str(), 0);
}

std::uint32_t ZoCoSystemConfig::setIPXAddr(const ZoNlString& system, std::uint32_t network,
                                           const ZoNlString& scope) {
  return writeSystemValue(system, scoped("IPXAddr", scope).c_str(), plat::kRegDword, &network,
                          sizeof network) == kOk
             ? 1
             : 0;
}

ZOCO_COMM_RETURN_CODE ZoCoSystemConfig::getNumHostServers(std::uint32_t* count) {
  if (!count) return kInvalidData;
  if (!userServerList()) {
    *count = static_cast<std::uint32_t>(std::size(kBuiltInServers));
    return kOk;
  }
  ReadKey k(serversKey());
  if (!k.get()) return static_cast<ZOCO_COMM_RETURN_CODE>(k.rc());
  std::uint32_t n = 0;
  std::string name;
  long rc;
  while ((rc = plat::regEnumKey(k.get(), n, &name)) == plat::kErrorSuccess) ++n;
  if (rc != static_cast<long>(kNoMoreItems)) return static_cast<ZOCO_COMM_RETURN_CODE>(rc);
  *count = n;
  return kOk;
}

ZOCO_COMM_RETURN_CODE ZoCoSystemConfig::getHostServerKeyName(std::uint32_t index,
                                                             ZoNlString* keyName) {
  if (!keyName) return kInvalidData;
  if (!userServerList()) {
    if (index >= std::size(kBuiltInServers)) return kNoMoreItems;
    *keyName = kBuiltInServers[index].keyName;
    return kOk;
  }
  ReadKey k(serversKey());
  if (!k.get()) return static_cast<ZOCO_COMM_RETURN_CODE>(k.rc());
  return static_cast<ZOCO_COMM_RETURN_CODE>(plat::regEnumKey(k.get(), index, keyName));
}

ZOCO_COMM_RETURN_CODE ZoCoSystemConfig::getHostServerPingMe(const ZoNlString& keyName,
                                                            std::int32_t* pingMe) {
  if (!pingMe) return kInvalidData;
  if (!userServerList()) {
    if (!builtIn(keyName)) return kNotFound;
    *pingMe = 1;
    return kOk;
  }
  std::uint32_t value = 1;
  long rc = readDword(serversKey() + "\\" + keyName, "PingMe", &value);
  if (rc != kOk && rc != kNotFound) return static_cast<ZOCO_COMM_RETURN_CODE>(rc);
  *pingMe = static_cast<std::int32_t>(value);
  return kOk;
}

static ZOCO_COMM_RETURN_CODE programName(const ZoNlString& keyName, const char* valueName,
                                         ZoNlString* program) {
  if (!program) return kInvalidData;
  if (!userServerList()) {
    const BuiltInServer* s = builtIn(keyName);
    if (!s) return kNotFound;
    *program = s->program;
    return kOk;
  }
  return static_cast<ZOCO_COMM_RETURN_CODE>(
      readText(serversKey() + "\\" + keyName, valueName, program));
}

ZOCO_COMM_RETURN_CODE ZoCoSystemConfig::getHostServerIPTP(const ZoNlString& keyName,
                                                          ZoNlString* program) {
  return programName(keyName, "IPTP", program);
}

ZOCO_COMM_RETURN_CODE ZoCoSystemConfig::getHostServerIPXTP(const ZoNlString& keyName,
                                                           ZoNlString* program) {
  return programName(keyName, "IPXTP", program);
}

ZOCO_COMM_RETURN_CODE ZoCoSystemConfig::getHostServerPingFailSev(const ZoNlString& keyName,
                                                                 std::uint32_t* severity) {
  if (!severity) return kInvalidData;
  if (!userServerList()) {
    const BuiltInServer* s = builtIn(keyName);
    if (!s) return kNotFound;
    *severity = s->failSeverity;
    return kOk;
  }
  std::uint32_t value = 5;
  long rc = readDword(serversKey() + "\\" + keyName, "PingFailSev", &value);
  if (rc != kOk && rc != kNotFound) return static_cast<ZOCO_COMM_RETURN_CODE>(rc);
  *severity = value;
  return kOk;
}

bool ZoCoSystemConfig::hasValue(const ZoNlString& system, const char* name) {
  plat::RegKey k = nullptr;
  if (plat::regOpenKey(plat::RegRoot::CurrentUser, systemKey(system).c_str(), &k) !=
      plat::kErrorSuccess)
    return false;
  std::uint32_t type = 0, length = 0;
  const bool there = plat::regQueryValue(k, name, &type, nullptr, &length) == plat::kErrorSuccess;
  plat::regCloseKey(k);
  return there;
}

long ZoCoSystemConfig::forgetAddresses(const ZoNlString& system, const ZoNlString& scope,
                                        int* removed) {
  *removed = 0;
  plat::RegKey k = nullptr;
  long rc = plat::regOpenKey(plat::RegRoot::CurrentUser, systemKey(system).c_str(), &k);
  if (rc != plat::kErrorSuccess) return rc == kNotFound ? kOk : rc;
  for (const char* name : {"IPAddr", "IPXAddr"}) {
    const long gone = plat::regDeleteValue(k, scoped(name, scope).c_str());
    if (gone == plat::kErrorSuccess)
      ++*removed;
    else if (gone != kNotFound && rc == kOk)
      rc = gone;
  }
  plat::regCloseKey(k);
  return rc;
}

ZoCoSystemConfig::Hold::Hold() : outer_(tHold) { tHold = this; }

ZoCoSystemConfig::Hold::~Hold() {
  forget();
  tHold = outer_;
}

namespace {

// The keys of one call share the beginning of their paths and differ at
// the end (the host servers' keys are of one length): the last character
// first.
bool samePath(const std::string& a, const std::string& b) {
  return a.size() == b.size() && (a.empty() || a.back() == b.back()) &&
         std::memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

plat::RegKey ZoCoSystemConfig::Hold::key(const std::string& path, long* rc) {
  for (const Opened& o : opened_) {
    if (samePath(o.path, path)) {
      *rc = o.rc;
      return o.key;
    }
  }
  plat::RegKey k = nullptr;
  *rc = plat::regOpenKey(plat::RegRoot::CurrentUser, path.c_str(), &k);
  if (*rc != plat::kErrorSuccess) k = nullptr;
  opened_.push_back(Opened{path, k, *rc});
  return k;
}

plat::RegKey ZoCoSystemConfig::Hold::systemKey(const ZoNlString& system, long* rc) {
  if (!systemKnown_ || system_ != system) {
    system_ = system;
    systemPath_ = zw::systemKey(system);
    systemKnown_ = true;
  }
  return key(systemPath_, rc);
}

void ZoCoSystemConfig::Hold::forget() {
  for (const Opened& o : opened_)
    if (o.key) plat::regCloseKey(o.key);
  opened_.clear();
}

}  // namespace zw
