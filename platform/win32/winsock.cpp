// Windows Sockets 1.1, from wsock32.
//
// The seam's constants and address layouts are the Windows ones, so each
// call passes its arguments through, checking only what the stack would
// take badly.
#include <winsock.h>

#include <cstring>

#include "platform/platform.h"
#include "platform/raw.h"

namespace zw::plat {
namespace {

// Turns a seam socket into the native handle. Every caller in this file first runs noSocket, so
// kInvalidSocket never reaches the stack.
SOCKET native(Socket s) { return static_cast<SOCKET>(s); }

// The value that is no socket is refused before the stack sees it: some
// stacks let a zero-length send on it pass.
bool noSocket(Socket s) {
  if (s != kInvalidSocket) return false;
  ::WSASetLastError(WSAENOTSOCK);
  return true;
}

// Copies a text that may not be terminated within fromSize bytes and cuts it to N-1 characters, so
// the result is always terminated. For example, with N=8 and a 12-character source, 7 characters
// are copied and the terminator goes at index 7.
template <std::size_t N>
void copyText(char (&to)[N], const char* from, std::size_t fromSize) {
  std::size_t n = ::strnlen(from, fromSize);
  if (n >= N) n = N - 1;
  std::memcpy(to, from, n);
  to[n] = '\0';
}

}  // namespace

int raw::WSAStartup(std::uint16_t version, WsaData* data) {
  if (!data) return kWsaEfault;
  WSADATA wsa;
  std::memset(&wsa, 0, sizeof wsa);
  int rc = ::WSAStartup(version, &wsa);
  // On failure the caller's data is left untouched, and the stack's own error code is returned
  // directly instead of through last error.
  if (rc != 0) return rc;
  *data = WsaData{};
  data->version = wsa.wVersion;
  data->highVersion = wsa.wHighVersion;
  // The bound is the native array size because the stack may fill that array without a terminator.
  copyText(data->description, wsa.szDescription, sizeof wsa.szDescription);
  copyText(data->systemStatus, wsa.szSystemStatus, sizeof wsa.szSystemStatus);
  return 0;
}

int raw::WSACleanup() { return ::WSACleanup(); }
                    
                    int WSAGetLastError() { return ::WSAGetLastError(); }
                    void WSASetLastError(int error) { ::WSASetLastError(error); }
                    
                    // The native invalid handle is mapped to the seam's value, so callers only
                    // ever compare against kInvalidSocket.
                    Socket raw::socket(int af, int type, int protocol) {
  SOCKET s = ::socket(af, type, protocol);
  return s == INVALID_SOCKET ? kInvalidSocket : static_cast<Socket>(s);
}

int raw::closesocket(Socket s) {
  if (noSocket(s)) return kSocketError;
  return ::closesocket(native(s));
}

int raw::connect(Socket s, const void* addr, int addrLen) {
  if (noSocket(s)) return kSocketError;
  if (!addr) {
    ::WSASetLastError(WSAEFAULT);
    return kSocketError;
  }
  return ::connect(native(s), static_cast<const sockaddr*>(addr), addrLen);
}

int raw::bind(Socket s, const void* addr, int addrLen) {
  if (noSocket(s)) return kSocketError;
  if (!addr) {
    ::WSASetLastError(WSAEFAULT);
    return kSocketError;
  }
  return ::bind(native(s), static_cast<const sockaddr*>(addr), addrLen);
}

int raw::listen(Socket s, int backlog) {
  if (noSocket(s)) return kSocketError;
  return ::listen(native(s), backlog);
}

Socket raw::accept(Socket s, void* addr, int* addrLen) {
  if (noSocket(s)) return kInvalidSocket;
  // An address buffer without its length would be written blind.
  if (addr && !addrLen) {
    ::WSASetLastError(WSAEFAULT);
    return kInvalidSocket;
  }
  SOCKET c = ::accept(native(s), static_cast<sockaddr*>(addr), addrLen);
  return c == INVALID_SOCKET ? kInvalidSocket : static_cast<Socket>(c);
}

int raw::send(Socket s, const void* data, int length, int flags) {
  if (noSocket(s)) return kSocketError;
  // A null pointer with length zero passes through, since nothing is read. A negative length is
  // refused with WSAEFAULT before the stack sees it.
  if (length < 0 || (!data && length > 0)) {
    ::WSASetLastError(WSAEFAULT);
    return kSocketError;
  }
  return ::send(native(s), static_cast<const char*>(data), length, flags);
}

int raw::recv(Socket s, void* buffer, int length, int flags) {
  if (noSocket(s)) return kSocketError;
  if (length < 0 || (!buffer && length > 0)) {
    ::WSASetLastError(WSAEFAULT);
    return kSocketError;
  }
  return ::recv(native(s), static_cast<char*>(buffer), length, flags);
}

int raw::setsockopt(Socket s, int level, int name, const void* value, int length) {
  if (noSocket(s)) return kSocketError;
  // Unlike send, a null value is refused even when length is zero.
  if (!value || length < 0) {
    ::WSASetLastError(WSAEFAULT);
    return kSocketError;
  }
  return ::setsockopt(native(s), level, name, static_cast<const char*>(value), length);
}

int raw::getsockopt(Socket s, int level, int name, void* value, int* length) {
  if (noSocket(s)) return kSocketError;
  // *length carries the buffer size in and the written size out, so it must exist and be
  // non-negative before the call.
  if (!value || !length || *length < 0) {
    ::WSASetLastError(WSAEFAULT);
    return kSocketError;
  }
  return ::getsockopt(native(s), level, name, static_cast<char*>(value), length);
}

int raw::getsockname(Socket s, void* addr, int* addrLen) {
  if (noSocket(s)) return kSocketError;
  if (!addr || !addrLen) {
    ::WSASetLastError(WSAEFAULT);
    return kSocketError;
  }
  return ::getsockname(native(s), static_cast<sockaddr*>(addr), addrLen);
}

int raw::ioctlsocket(Socket s, long cmd, std::uint32_t* arg) {
  if (noSocket(s)) return kSocketError;
  if (!arg) {
    ::WSASetLastError(WSAEFAULT);
    return kSocketError;
  }
  // The value goes through a native u_long because its width need not match the seam's 32 bits.
  // arg is written back only when the call succeeds.
  u_long value = *arg;
  int rc = ::ioctlsocket(native(s), cmd, &value);
  if (rc == 0) *arg = static_cast<std::uint32_t>(value);
  return rc;
}

// This guarantees that copying a full seam set into a native fd_set never overruns fd_array.
static_assert(kFdSetSize <= FD_SETSIZE, "a seam set must fit a Windows fd_set");

int raw::select(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet, const TimeVal* timeout) {
  FdSet* const sets[3] = {readSet, writeSet, exceptSet};
  fd_set nativeSets[3];
  fd_set* passed[3] = {nullptr, nullptr, nullptr};
  for (int k = 0; k < 3; ++k) {
    if (!sets[k]) continue;
    // The count is checked before any entry is read, so an oversized count never indexes past the
    // seam's sockets array.
    if (sets[k]->count > static_cast<std::uint32_t>(kFdSetSize)) {
      ::WSASetLastError(WSAEINVAL);
      return kSocketError;
    }
    FD_ZERO(&nativeSets[k]);
    for (std::uint32_t i = 0; i < sets[k]->count; ++i) {
      // An invalid socket in any set fails the whole call with WSAENOTSOCK. At that point none of
      // the caller's sets has been changed.
      if (noSocket(sets[k]->sockets[i])) return kSocketError;
      FD_SET(native(sets[k]->sockets[i]), &nativeSets[k]);
    }
    passed[k] = &nativeSets[k];
  }
  timeval tv{};
  if (timeout) {
    tv.tv_sec = timeout->seconds;
    tv.tv_usec = timeout->microseconds;
  }
  // Windows ignores the first argument. A null timeout waits without limit, while a zeroed TimeVal
  // polls once and returns.
  int rc = ::select(0, passed[0], passed[1], passed[2], timeout ? &tv : nullptr);
  if (rc != SOCKET_ERROR) {
    for (int k = 0; k < 3; ++k) {
      if (!sets[k]) continue;
      // On success each set that was passed is rewritten in place to hold only the ready sockets,
      // in the stack's order. On error the caller's sets keep their input contents.
      sets[k]->count = 0;
      for (u_int i = 0; i < nativeSets[k].fd_count; ++i)
        sets[k]->sockets[sets[k]->count++] = static_cast<Socket>(nativeSets[k].fd_array[i]);
    }
  }
  return rc;
}

std::uint32_t inet_addr(const char* text) {
  // A null text gets the same all-ones answer that the stack gives for text it cannot parse.
  if (!text) return 0xFFFFFFFFu;
  // Older stacks answer 0 for an empty text; it is no address either.
  if (!*text) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(::inet_addr(text));
}

bool raw::gethostbyname(const char* name, std::uint32_t* address) {
  if (!name || !address) {
    ::WSASetLastError(WSAEFAULT);
    return false;
  }
  const hostent* host = ::gethostbyname(name);
  // The stack has already set last error for a failed lookup, so it is left as is.
  if (!host) return false;
  // Only IPv4 answers with 4-byte addresses and at least one entry are accepted. Anything else
  // reports WSANO_DATA.
  if (host->h_addrtype != AF_INET || host->h_length != 4 || !host->h_addr_list ||
      !host->h_addr_list[0]) {
    ::WSASetLastError(WSANO_DATA);
    return false;
  }
  // Only the first address is copied, in the network byte order in which the stack stores it.
  std::memcpy(address, host->h_addr_list[0], 4);
  return true;
}

}  // namespace zw::plat
