// The operating-system seam.  Everything the library and lockswap ask of the
// system goes through here, in the shape of the Windows calls they were
// written for: Windows Sockets 1.1 with WSA error codes, registry reads,
// threads with timed waits, process information and delayed file
// operations.  Two backends implement it: posix/ (BSD sockets and small
// stand-ins for what Linux lacks) and win32/ (the real Windows calls).
//
// The calls listed in calls.h pass through the fault hooks of fault.h first
// (front.cpp), so tests can make any of them fail with a chosen error, watch
// them and count what they hold open; the backends implement them as the raw
// functions of raw.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zw::plat {

// ---------------------------------------------------------------------------
// Windows Sockets 1.1.  Constants carry the Windows values; the POSIX backend
// translates them.
// ---------------------------------------------------------------------------
using Socket = std::intptr_t;
inline constexpr Socket kInvalidSocket = -1;
inline constexpr int kSocketError = -1;

inline constexpr int kAfInet = 2;
inline constexpr int kAfIpx = 6;
inline constexpr int kSockStream = 1;
inline constexpr int kSockDgram = 2;
inline constexpr int kNsProtoIpx = 1000;
inline constexpr int kNsProtoSpx = 1256;

inline constexpr int kSolSocket = 0xffff;
inline constexpr int kSoBroadcast = 0x0020;
inline constexpr int kSoLinger = 0x0080;
inline constexpr int kSoSndBuf = 0x1001;
inline constexpr int kSoRcvBuf = 0x1002;
inline constexpr int kSoError = 0x1007;  // read only: the pending error, then cleared
inline constexpr int kIpProtoTcp = 6;
inline constexpr int kTcpNoDelay = 1;
inline constexpr long kFionbio = static_cast<long>(0x8004667EL);
inline constexpr int kMsgPeek = 2;  // recv flag: look at the data, leave it queued

// WSA error codes.
enum WsaError : int {
  kWsaEintr = 10004,
  kWsaEbadf = 10009,
  kWsaEacces = 10013,
  kWsaEfault = 10014,
  kWsaEinval = 10022,
  kWsaEmfile = 10024,
  kWsaEwouldblock = 10035,
  kWsaEinprogress = 10036,
  kWsaEalready = 10037,
  kWsaEnotsock = 10038,
  kWsaEdestaddrreq = 10039,
  kWsaEmsgsize = 10040,
  kWsaEprototype = 10041,
  kWsaEnoprotoopt = 10042,
  kWsaEprotonosupport = 10043,
  kWsaEsocktnosupport = 10044,
  kWsaEopnotsupp = 10045,
  kWsaEpfnosupport = 10046,
  kWsaEafnosupport = 10047,
  kWsaEaddrinuse = 10048,
  kWsaEaddrnotavail = 10049,
  kWsaEnetdown = 10050,
  kWsaEnetunreach = 10051,
  kWsaEnetreset = 10052,
  kWsaEconnaborted = 10053,
  kWsaEconnreset = 10054,
  kWsaEnobufs = 10055,
  kWsaEisconn = 10056,
  kWsaEnotconn = 10057,
  kWsaEshutdown = 10058,
  kWsaEtoomanyrefs = 10059,
  kWsaEtimedout = 10060,
  kWsaEconnrefused = 10061,
  kWsaEloop = 10062,
  kWsaEnametoolong = 10063,
  kWsaEhostdown = 10064,
  kWsaEhostunreach = 10065,
  kWsaSysNotReady = 10091,
  kWsaVerNotSupported = 10092,
  kWsaNotInitialised = 10093,
  kWsaHostNotFound = 11001,
  kWsaTryAgain = 11002,
  kWsaNoRecovery = 11003,
  kWsaNoData = 11004,
};

// The start-up record of WSAStartup, in the fields the library reads.
struct WsaData {
  std::uint16_t version = 0;
  std::uint16_t highVersion = 0;
  char description[257] = {};
  char systemStatus[129] = {};
};

// Socket addresses are the Windows byte layouts: sockaddr_in (16 bytes:
// family, port big-endian, address, 8 zeros) and sockaddr_ipx (14 bytes:
// family, 4-byte network, 6-byte node, 2-byte socket big-endian).  The family
// is stored in the machine's byte order.
inline constexpr int kSockAddrInLen = 16;
inline constexpr int kSockAddrIpxLen = 14;

int WSAStartup(std::uint16_t version, WsaData* data);  // 0 or a WSA code
int WSACleanup();
int WSAGetLastError();  // per thread
void WSASetLastError(int error);

Socket socket(int af, int type, int protocol);
int closesocket(Socket s);
int connect(Socket s, const void* addr, int addrLen);
int bind(Socket s, const void* addr, int addrLen);
int listen(Socket s, int backlog);
Socket accept(Socket s, void* addr, int* addrLen);
int send(Socket s, const void* data, int length, int flags);
int recv(Socket s, void* buffer, int length, int flags);
int setsockopt(Socket s, int level, int name, const void* value, int length);
int getsockopt(Socket s, int level, int name, void* value, int* length);
int getsockname(Socket s, void* addr, int* addrLen);
int ioctlsocket(Socket s, long cmd, std::uint32_t* arg);

// select, over Windows Sockets' fd_set: a count and up to kFdSetSize
// sockets.  It waits until a socket of readSet can be read (data, a closed
// or reset connection, or a connection to accept), a socket of writeSet can
// be written (which includes a non-blocking connect that has succeeded), or
// a socket of exceptSet has an exception (a non-blocking connect that has
// failed, or urgent data), or until the time-out has passed; a null time-out
// waits without limit.  Each set given is left holding only its ready
// sockets.  Answers how many it found (a socket counts once per set), 0 when
// the time ran out, or kSocketError.  Sets may be null but not all of them.
inline constexpr int kFdSetSize = 64;
struct FdSet {
  std::uint32_t count = 0;
  Socket sockets[kFdSetSize] = {};
};
struct TimeVal {
  long seconds = 0;
  long microseconds = 0;
};
// FD_ZERO, FD_SET, FD_ISSET.  fdSet answers false when the set is full.
inline void fdZero(FdSet* set) { set->count = 0; }
inline bool fdIsSet(Socket s, const FdSet* set) {
  for (std::uint32_t i = 0; i < set->count; ++i)
    if (set->sockets[i] == s) return true;
  return false;
}
inline bool fdSet(Socket s, FdSet* set) {
  if (fdIsSet(s, set)) return true;
  if (set->count >= static_cast<std::uint32_t>(kFdSetSize)) return false;
  set->sockets[set->count++] = s;
  return true;
}
int select(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet, const TimeVal* timeout);

// inet_addr: a dotted IPv4 text (also its short, octal and hexadecimal
// forms) to a network-order address; 0xFFFFFFFF when it is not one.
std::uint32_t inet_addr(const char* text);
// gethostbyname, reduced to what the library reads: the first IPv4 address
// of the name, network order.  Answers false (with the WSA code set) when
// the name does not resolve.
bool gethostbyname(const char* name, std::uint32_t* address);

// ---------------------------------------------------------------------------
// TLS over a connected stream socket.  The session lives on the socket; the
// socket stays the caller's and is closed by the caller after tlsClose.
// Failures answer kSocketError (a null session for tlsHandshake) with the
// WSA code set: a socket error, WSAETIMEDOUT when the wait ran out,
// WSAECONNABORTED when the handshake itself failed (then *outcome says why),
// WSAEOPNOTSUPP where the build has no TLS.
// ---------------------------------------------------------------------------
struct TlsSessionImpl;
using TlsSession = TlsSessionImpl*;

inline constexpr int kTlsVersion12 = 12;
inline constexpr int kTlsVersion13 = 13;
inline constexpr std::int32_t kTlsWaitForever = -1;

struct TlsSettings {
  // The name the host's certificate must carry: a DNS name, or an IPv4 or
  // IPv6 address text that the certificate must list as an address.
  const char* hostName = "";
  // A PEM file of the certificates of trusted issuers; null or empty: the
  // platform's trust store.
  const char* caFile = nullptr;
  int minVersion = kTlsVersion12;  // nothing below TLS 1.2 is ever offered
  std::uint32_t limitMs = 0;       // the whole handshake; 0: no limit
  // Asked at least every 100 ms while the handshake waits; true ends it.
  bool (*cancelled)(void* context) = nullptr;
  void* context = nullptr;
  // Whether the outcome of a handshake that succeeds tells the host
  // certificate's subject and expiry (for a trace; nobody else reads them).
  bool describe = true;
};

enum class TlsFailure {
  none,
  untrustedIssuer,   // the chain does not end at a trusted certificate
  nameMismatch,      // the certificate does not carry the name asked for
  expired,           // a certificate of the chain is expired or not yet valid
  badCertificate,    // the chain failed verification for another reason
  protocolRefused,   // no protocol version or cipher in common
  notTls,            // the host answered with bytes that are not TLS
  closed,            // the host closed before the handshake was done
  timedOut,          // the limit passed
  cancelled,         // settings.cancelled said so
  socketError,       // a socket call failed (the WSA code tells which)
  trustUnreadable,   // the CA file could not be read or holds no certificate
  unavailable,       // this build has no TLS
  other,             // anything else the TLS library refused
};

struct TlsOutcome {
  TlsFailure failure = TlsFailure::none;
  std::string detail;  // what the TLS library said, for the trace and the message
  // After a handshake that succeeded.
  std::string version;   // "TLSv1.3"
  std::string cipher;    // "TLS_AES_256_GCM_SHA384"
  std::string subject;   // the host certificate's subject, RFC 2253 form (when described)
  std::string notAfter;  // its expiry, "2031-04-01 12:00:00 UTC" (when described)
};

// Makes a session on the connected socket s: the handshake as client, the
// certificate chain verified against the trust of the settings, the name
// checked.  Waits at most settings.limitMs.  The socket may be made
// non-blocking while the session lives (it is all read and written through
// the session then); its mode is as before once the handshake fails or
// tlsClose ends the session.  Answers null on failure (nothing kept) with
// *outcome saying why.
TlsSession tlsHandshake(Socket s, const TlsSettings& settings, TlsOutcome* outcome);
// Sends all of data; answers length, or kSocketError.
int tlsSend(TlsSession session, const void* data, int length);
// Reads decrypted data: up to length bytes; with kMsgPeek they are left to
// be read again.  Waits for data up to waitMs (kTlsWaitForever: without a
// limit; 0: not at all, WSAEWOULDBLOCK when nothing is there).  Answers the
// count, 0 once the host has ended the session or closed the connection,
// or kSocketError.
int tlsRecv(TlsSession session, void* buffer, int length, int flags, std::int32_t waitMs);
// Sends the close notification without waiting for the host's; answers 0
// or kSocketError.
int tlsShutdown(TlsSession session);
// Ends the session and releases what it holds; null is ignored.  No hook:
// it cannot be refused.
void tlsClose(TlsSession session);

// ---------------------------------------------------------------------------
// Registry.  Root keys and value types carry the Windows values.  Answers are
// Windows error codes: 0 success, 2 not found, 5 access denied, 234 more data.
// ---------------------------------------------------------------------------
enum class RegRoot { CurrentUser, LocalMachine };
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;
inline constexpr long kErrorSuccess = 0;
inline constexpr long kErrorFileNotFound = 2;
inline constexpr long kErrorPathNotFound = 3;
inline constexpr long kErrorAccessDenied = 5;
inline constexpr long kErrorInvalidParameter = 87;
inline constexpr long kErrorMoreData = 234;

struct RegKeyImpl;
using RegKey = RegKeyImpl*;

long regOpenKey(RegRoot root, const char* subKey, RegKey* key);
long regCreateKey(RegRoot root, const char* subKey, RegKey* key);
// Reads a value: on entry *length is the buffer's size; on return the size
// of the value (REG_SZ counts its terminating zero).
long regQueryValue(RegKey key, const char* name, std::uint32_t* type, void* data,
                   std::uint32_t* length);
long regSetValue(RegKey key, const char* name, std::uint32_t type, const void* data,
                 std::uint32_t length);
long regDeleteValue(RegKey key, const char* name);
// The index-th subkey name of the key, in the order of the store.
long regEnumKey(RegKey key, std::uint32_t index, std::string* name);
long regCloseKey(RegKey key);
// Why the last registry write of this thread was refused with ERROR_BADDB
// (1009), in words, naming the line of the file that stops it; "" when the
// last write was not refused so.  The POSIX stand-in refuses to rewrite a
// file that holds lines it cannot read; the Windows registry has no such
// file, and this answers "" there.
std::string regLastRefusal();

// One library call's view of the registry.  While a RegistryReadHold lives
// on a thread, that thread's opens and queries look at the store once, at
// the first of them, and read it as it was then; a write made through this
// seam (by any thread of the process) is seen at once.  A change made by
// another process meanwhile is seen by the next call.  Holds nest.  Windows
// asks the registry itself every time.
class RegistryReadHold {
 public:
  RegistryReadHold();
  ~RegistryReadHold();
  RegistryReadHold(const RegistryReadHold&) = delete;
  RegistryReadHold& operator=(const RegistryReadHold&) = delete;

 private:
  bool counted_ = false;
};

// ---------------------------------------------------------------------------
// Threads and timed waits.
// ---------------------------------------------------------------------------
struct ThreadImpl;
using Thread = ThreadImpl*;
using ThreadMain = std::uint32_t (*)(void* arg);

inline constexpr std::uint32_t kWaitObject0 = 0;
inline constexpr std::uint32_t kWaitTimeout = 0x102;
inline constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;
inline constexpr std::uint32_t kStillActive = 259;

// Starts a thread running main(arg); null on failure (last error set).
Thread createThread(std::size_t stackSize, ThreadMain main, void* arg);
std::uint32_t waitForSingleObject(Thread thread, std::uint32_t milliseconds);
bool getExitCodeThread(Thread thread, std::uint32_t* code);  // kStillActive while running
// Releases the handle; a thread still running goes on and cleans up itself.
bool closeHandle(Thread thread);
// Waits, up to the given time in all, for the threads whose handles were
// closed while they ran; the library's unload calls it, so no thread of the
// library runs on in code that is about to be unmapped.
void joinAbandonedThreads(std::uint32_t milliseconds);
std::uint32_t getLastError();
void setLastError(std::uint32_t error);
void sleep(std::uint32_t milliseconds);

// ---------------------------------------------------------------------------
// Process information.
// ---------------------------------------------------------------------------
struct SystemTime {
  std::uint16_t year, month, dayOfWeek, day, hour, minute, second, milliseconds;
};
// Full path of the running executable; answers its length, 0 on failure.
std::uint32_t getModuleFileName(char* buffer, std::uint32_t size);
std::uint32_t getCurrentProcessId();
void getLocalTime(SystemTime* time);
std::uint32_t getTickCount();  // milliseconds since boot, wrapping at 32 bits
std::int64_t timeNow();        // calendar time: seconds since 1970-01-01 UTC
// A variable of the process environment, or null when it is not set (or,
// on POSIX, when the program runs with set-user-ID or set-group-ID rights:
// there the environment is the caller's and chooses nothing).
const char* environmentValue(const char* name);

// ---------------------------------------------------------------------------
// Files: the trace file and the logs.  Appends are whole writes, so lines of
// several processes interleave but never tear.
// ---------------------------------------------------------------------------
struct FileImpl;
using File = FileImpl*;

// Opens for appending, creating the file (owner-only on POSIX); null on
// failure.  *size, when asked for, is the file's size as opened (-1 when it
// could not be told), which saves a fileSize() call.
File fileOpenAppend(const char* path, std::int64_t* size = nullptr);
bool fileWrite(File file, const void* data, std::size_t length);
// The file's size in bytes, -1 on failure.
std::int64_t fileSize(File file);
void fileClose(File file);
// The directory of the trace file and the logs, without a trailing separator;
// created when missing.  kPathSeparator is what is put between it and a name.
std::string traceDirectory();
extern const char kPathSeparator;

// ---------------------------------------------------------------------------
// Message files ("QVXCOMSG.DLL", "QVXMSG.DLL", "QVXLINKW.DLL").  The text of
// a message by number, its placeholders %1 to %5 left as they are, lines
// joined with '\n' and without a final line end.  Answers false (text
// untouched) when the file or the message is not there.  POSIX reads the
// tables compiled into the library; Windows reads the message-table files,
// beside the library first, then where the system looks for libraries.
// ---------------------------------------------------------------------------
bool loadMessageText(const char* fileName, std::uint32_t number, std::string* text);
// Whether the message file is there at all (fault hook: loadMessageText).
bool messageFileExists(const char* fileName);

// ---------------------------------------------------------------------------
// Delayed file operations and paths, for lockswap.
// ---------------------------------------------------------------------------
// GetFullPathNameA: answers the length written (without terminator), or the
// size needed when the buffer is too small, 0 on failure.
std::uint32_t getFullPathName(const char* path, char* buffer, std::uint32_t size);
// GetShortPathNameA: 0 on failure (last error: 2 or 3 for a missing file).
std::uint32_t getShortPathName(const char* path, char* buffer, std::uint32_t size);
struct OsVersion {
  std::uint32_t sizeOfRecord = 148;
  std::uint32_t majorVersion = 0, minorVersion = 0, buildNumber = 0;
  std::uint32_t platformId = 0;  // 2 = the NT family, 1 = Windows 95/98
  char csdVersion[128] = {};
};
bool getVersionEx(OsVersion* version);
inline constexpr std::uint32_t kMoveFileReplaceExisting = 1;
inline constexpr std::uint32_t kMoveFileDelayUntilReboot = 4;
// MoveFileExA; newName null deletes.  With kMoveFileDelayUntilReboot the
// operation is recorded for the next restart.
bool moveFileEx(const char* existing, const char* newName, std::uint32_t flags);
// Withdraws the latest delayed operation recorded by moveFileEx for existing
// and newName (null: a deletion); false with last error 2 when there is none.
// On Windows this edits the PendingFileRenameOperations list of the Session
// Manager key.
bool cancelDelayedMove(const char* existing, const char* newName);
// WritePrivateProfileStringA: value null deletes the key, key null the
// section.  The "Rename" section of WININIT.INI is a list of restart
// operations, not a map: there every write adds a line (several NUL= lines
// stand side by side) and a null value withdraws the latest line of the key.
bool writePrivateProfileString(const char* section, const char* key, const char* value,
                               const char* file);
std::uint32_t getWindowsDirectory(char* buffer, std::uint32_t size);

// ---------------------------------------------------------------------------
// Memory that held a secret (a password, a key, a key schedule).
// ---------------------------------------------------------------------------
// Sets length bytes at data to 0 in a way the compiler may not drop, even
// when the memory is never read again.  It cannot fail, so it has no fault
// hook.
void secureZero(void* data, std::size_t length);

}  // namespace zw::plat
