// The client's address questions, the same on both systems: the BSD socket
// calls and Windows Sockets 1.1 answer them alike (on Windows, Windows
// Sockets is started in this process while the library is loaded).
#ifdef _WIN32
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#endif

#include <cstring>

#include "tools/client/os.h"

namespace zw::cli::os {

bool isDottedAddress(const std::string& text) {
  return ::inet_addr(text.c_str()) != INADDR_NONE;
}

std::string nameServiceAddress(const std::string& name) {
  const hostent* host = ::gethostbyname(name.c_str());
  if (!host || host->h_addrtype != AF_INET || !host->h_addr_list[0]) return "";
  in_addr first;
  std::memcpy(&first, host->h_addr_list[0], sizeof first);
  return ::inet_ntoa(first);
}

}  // namespace zw::cli::os
