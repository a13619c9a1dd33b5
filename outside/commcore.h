// The communications core's configuration service, ZoCoSystemConfig: the
// per-system settings, the list of host servers and the cached host
// addresses.  Each use builds an object, makes its calls and destroys it.
// Kept in the registry stand-in under HKEY_CURRENT_USER (layout in
// docs/library.md); with no settings at all the defaults below make a
// fresh install work.
#pragma once

#include <cstdint>

#include <string>
#include <vector>

#include "outside/bblib.h"
#include "platform/platform.h"

namespace zw {

using ZOCO_COMM_RETURN_CODE = std::uint32_t;

class ZoCoSystemConfig {
 public:
  ZoCoSystemConfig() = default;

  // The configuration of one library call.  While a Hold lives on a thread,
  // that thread looks at the registry once (plat::RegistryReadHold), the
  // settings of a system are read through one opening of its key, and a
  // cached address or local name already stored is not written again.
  // Holds nest; the innermost serves.
  class Hold {
   public:
    Hold();
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // A key under HKEY_CURRENT_USER, opened at its first use in the hold;
    // null (with *rc) when it cannot be opened.
    plat::RegKey key(const std::string& path, long* rc);
    // The key of a system's settings.
    plat::RegKey systemKey(const ZoNlString& system, long* rc);
    // Forgets the opened keys: the next read opens them afresh.
    void forget();

   private:
    struct Opened {
      std::string path;
      plat::RegKey key;
      long rc;
    };
    plat::RegistryReadHold registryView_;
    Hold* outer_;
    std::vector<Opened> opened_;
    bool systemKnown_ = false;
    std::string system_, systemPath_;
  };

  // Largest single send; 0 or less = no limit.  Defaults: TCP/IP 0, IPX 576.
  std::int32_t getTCPMaxSendAmt(const ZoNlString& system, const ZoNlString& unused);
  std::int32_t getIPXMaxSendAmt(const ZoNlString& system, const ZoNlString& unused);
  void setLocalConnectedName(const ZoNlString& system, const ZoNlString& localAddress);

  // Longest waits on a host of this system, in milliseconds; 0 = as long as
  // the operating system waits.  The connect of a socket to the server
  // mapper or a host server (default 20000), and each whole reply: the
  // mapper's, the seed exchange's and the start-server's (default 30000).
  std::uint32_t getConnectTimeout(const ZoNlString& system);
  std::uint32_t getReplyTimeout(const ZoNlString& system);

  // Secure conversations with the host servers of this system.  Nonzero:
  // every conversation is secure (TLS to the server programs' secure
  // variants).  Default 0.  ZELWIRE_SECURE=1 in the environment makes every
  // system secure (the client's --secure); nothing in the environment makes
  // one plain.
  std::uint32_t getSecure(const ZoNlString& system);
  // A PEM file of the certificates of trusted issuers; "" (the default):
  // the platform's trust store.  ZELWIRE_CA_FILE in the environment takes
  // the place of every system's value (the client's --ca-file).
  ZoNlString getCAFile(const ZoNlString& system);
  // The environment variable that decides the value `name` in place of the
  // file, or null.
  static const char* environmentOverride(const char* name);
  // The name the host's certificate must carry; default: the system name
  // as given.
  ZoNlString getTLSHostName(const ZoNlString& system);
  // The lowest TLS version offered: 12 (TLS 1.2, the default) or 13.  The
  // text "1.3" asks for 1.3; anything else, 1.2: nothing lower is offered.
  int getMinTLSVersion(const ZoNlString& system);

  // Nonzero: do not ask the host name service for this system.  Default 0.
  std::uint32_t getDisableDNSLookup(const ZoNlString& system);
  // 5: the cached IP address may be used.  Default 5.
  std::uint32_t getIPAddrLookupMode(const ZoNlString& system, const ZoNlString& scope);
  ZoNlString getIPAddr(const ZoNlString& system, const ZoNlString& scope);
  std::uint32_t setIPAddr(const ZoNlString& system, const ZoNlString& address,
                          const ZoNlString& scope);  // 1 = stored
  std::uint32_t getIPXAddr(const ZoNlString& system, const ZoNlString& scope);  // 0 = none
  std::uint32_t setIPXAddr(const ZoNlString& system, std::uint32_t network,
                           const ZoNlString& scope);  // 1 = stored

  // For the tools that show and tidy the configuration: whether the
  // system's key holds a value of this name (else its default applies), and
  // the removal of the addresses cached for a scope: *removed says how many
  // went; answers 0, or the registry's error for one that could not go (1009:
  // the file holds a line it cannot read, and is not written).
  bool hasValue(const ZoNlString& system, const char* name);
  long forgetAddresses(const ZoNlString& system, const ZoNlString& scope, int* removed);

  // The host servers the connection check pings.
  ZOCO_COMM_RETURN_CODE getNumHostServers(std::uint32_t* count);
  ZOCO_COMM_RETURN_CODE getHostServerKeyName(std::uint32_t index, ZoNlString* keyName);
  ZOCO_COMM_RETURN_CODE getHostServerPingMe(const ZoNlString& keyName, std::int32_t* pingMe);
  ZOCO_COMM_RETURN_CODE getHostServerIPTP(const ZoNlString& keyName, ZoNlString* program);
  ZOCO_COMM_RETURN_CODE getHostServerIPXTP(const ZoNlString& keyName, ZoNlString* program);
  ZOCO_COMM_RETURN_CODE getHostServerPingFailSev(const ZoNlString& keyName,
                                                 std::uint32_t* severity);
};

}  // namespace zw
