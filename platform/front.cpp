// The front of the platform seam: the functions of platform.h that carry a
// row of calls.h, the same on every backend.
//
// Each runs the fault hook (a refused call touches nothing and is not
// observed: the tracer has seen it), then the backend's raw function, then
// counts what the call opened or ended and shows it to the observer.
#include <iterator>
#include <new>
#include <type_traits>

#include "platform/calls.h"
#include "platform/fault.h"
#include "platform/platform.h"
#include "platform/raw.h"

namespace zw::plat {
namespace {

using fault::Call;

// Mirrors the refusal column of calls.h; each row's word becomes one of these enumerators.
enum class Refusal { answer, wsa, lastError };
// Mirrors the counts column; tlsOpened lets completed() count a session that a handshake opens.
enum class Counts { none, socketOpened, socketClosed, threadStarted, fileOpened, tlsOpened };

// Expanded in the same order as Call, so the table's index is the call's Call value.
constexpr Refusal kRefusals[] = {
#define ZW_PLATFORM_CALL(name, refusal, counts) Refusal::refusal,
    ZW_PLATFORM_CALLS(ZW_PLATFORM_CALL)
#undef ZW_PLATFORM_CALL
};

constexpr Counts kCounts[] = {
#define ZW_PLATFORM_CALL(name, refusal, counts) Counts::counts,
    ZW_PLATFORM_CALLS(ZW_PLATFORM_CALL)
#undef ZW_PLATFORM_CALL
};

// Fails the build if the table and the Call enumeration ever differ in length.
static_assert(std::size(kRefusals) == static_cast<std::size_t>(Call::kCount));

// Both lookups are constexpr, so refused() and completed() can branch on them with if constexpr
// and compile only one branch per call.
constexpr Refusal refusalOf(Call call) { return kRefusals[static_cast<int>(call)]; }
constexpr Counts countsOf(Call call) { return kCounts[static_cast<int>(call)]; }

// The fault hook.  True when the call is refused, with its answer set.
template <Call C, typename R>
bool refused(R failure, R* answer) {
  // Starts at 0, so an "answer" call armed with error 0 is counted and traced as failing by
  // injected() but still goes on to the raw call.
  int error = 0;
  if (!fault::injected(C, &error)) return false;
  if constexpr (refusalOf(C) == Refusal::answer) {
    // The answer is the error, and 0 is none: the call goes on.
    if (error == 0) return false;
    *answer = static_cast<R>(error);
  } else if constexpr (refusalOf(C) == Refusal::wsa) {
    // Makes the armed code what WSAGetLastError reports; the call answers its failure value, for
    // example kSocketError.
    WSASetLastError(error);
    *answer = failure;
  } else {
    // Makes the armed code what getLastError reports, with the call answering its own failure
    // value.
    setLastError(static_cast<std::uint32_t>(error));
    *answer = failure;
  }
  return true;
}

// An answer as the observer sees it: a truth or a handle as 1 or 0.
template <typename R>
std::intptr_t shown(R answer) {
  // A handle from fileOpenAppend is shown as 1 when valid, and a send that moved 512 bytes is
  // shown as 512.
  if constexpr (std::is_pointer_v<R> || std::is_same_v<R, bool>)
    return answer ? 1 : 0;
  else
    return static_cast<std::intptr_t>(answer);
}

// After the raw call: the counters, then the observer.
template <Call C, typename R>
void completed(std::intptr_t arg, R answer) {
  // Fixed per call at compile time, so each front carries only its own counting branch.
  constexpr Counts counts = countsOf(C);
  if constexpr (counts == Counts::socketOpened) {
    // Only a valid socket from socket or accept is counted, so a failed open leaves openSockets()
    // unchanged.
    if (answer != kInvalidSocket) fault::countSocket(1);
  } else if constexpr (counts == Counts::socketClosed) {
    // A close that found no socket, or came before the start-up, ended
    // nothing; any other failure still ends the socket.
    const int error = answer == 0 ? 0 : WSAGetLastError();
    // A successful close (answer 0) gives error 0 and takes one socket off. WSAENOTSOCK is counted
    // as an unknown close instead, and WSANOTINITIALISED changes neither count.
    if (error == kWsaEnotsock)
      fault::countUnknownClose();
    else if (error != kWsaNotInitialised)
      fault::countSocket(-1);
  } else if constexpr (counts == Counts::fileOpened) {
    // Only a valid file handle is counted; fileClose() takes it off again.
    if (answer) fault::countFile(1);
  } else if constexpr (counts == Counts::tlsOpened) {
    if (answer) fault::countTlsSession(1);
  }
  // threadStarted: the thread counts itself (createThread below), since it
  // may end before its start has returned.
  fault::observe(C, arg, shown(answer));
}

// Shared path for most calls: `failure` is what a refused call answers, `arg` is what the observer
// sees, and `raw` runs only when the call is not refused.
template <Call C, typename R, typename Raw>
R front(R failure, std::intptr_t arg, Raw raw) {
  // Value-initialised so that, when refused() returns true, only the answer it set is returned.
  R answer{};
  if (refused<C>(failure, &answer)) return answer;
  answer = raw();
  completed<C>(arg, answer);
  return answer;
}

// Sums the counts of the sets given and skips the null ones: a read set of 3, a write set of 2 and
// no except set give 5.
std::intptr_t given(const FdSet* readSet, const FdSet* writeSet, const FdSet* exceptSet) {
  std::intptr_t n = 0;
  for (const FdSet* set : {readSet, writeSet, exceptSet})
    if (set) n += set->count;
  return n;
}

// What a thread started through the seam runs: the caller's main, counted
// while it runs.
struct Started {
  // The caller's entry point, run on the new thread by runCounted.
  ThreadMain main;
  // Passed unchanged to main.
  void* arg;
};

// Copies the heap block and frees it before main runs, so the allocation is not held for the life
// of the thread. The running count drops only after main returns.
std::uint32_t runCounted(void* p) {
  const Started started = *static_cast<Started*>(p);
  delete static_cast<Started*>(p);
  const std::uint32_t code = started.main(started.arg);
  fault::countThread(-1);
  return code;
}

// Set as the last error when the Started block cannot be allocated.
constexpr std::uint32_t kErrorNotEnoughMemory = 8;

}  // namespace

// ---------------------------------------------------------------------------
// Windows Sockets.
// ---------------------------------------------------------------------------
int WSAStartup(std::uint16_t version, WsaData* data) {
  // As an "answer" call, a refusal answers the armed error itself, so the 0 passed as the failure
  // is never returned; the observer sees the version asked for.
  return front<Call::WSAStartup>(0, version, [&] { return raw::WSAStartup(version, data); });
}

int WSACleanup() {
  // Has no socket, so the observer's argument is 0.
  return front<Call::WSACleanup>(kSocketError, 0, [] { return raw::WSACleanup(); });
}

Socket socket(int af, int type, int protocol) {
  // Not routed through front(), because the observer's argument is the socket that the raw call
  // returns.
  Socket s = kInvalidSocket;
  // A refused socket answers kInvalidSocket and is neither counted nor observed.
  if (refused<Call::socket>(kInvalidSocket, &s)) return s;
  s = raw::socket(af, type, protocol);
  completed<Call::socket>(s, s);  // the socket made is its argument
  return s;
}

// The observer sees the socket, and completed() decides from the answer whether a socket ended.
int closesocket(Socket s) {
  return front<Call::closesocket>(kSocketError, s, [&] { return raw::closesocket(s); });
}

int connect(Socket s, const void* addr, int addrLen) {
  return front<Call::connect>(kSocketError, s, [&] { return raw::connect(s, addr, addrLen); });
}

int bind(Socket s, const void* addr, int addrLen) {
  return front<Call::bind>(kSocketError, s, [&] { return raw::bind(s, addr, addrLen); });
}

int listen(Socket s, int backlog) {
  return front<Call::listen>(kSocketError, s, [&] { return raw::listen(s, backlog); });
}

// Shares socketOpened with socket, so each accepted socket is counted while the observer sees the
// listening socket.
Socket accept(Socket s, void* addr, int* addrLen) {
  return front<Call::accept>(kInvalidSocket, s, [&] { return raw::accept(s, addr, addrLen); });
}

// The observer sees the length asked for, while the answer is the count actually sent.
int send(Socket s, const void* data, int length, int flags) {
  return front<Call::send>(kSocketError, length,
                           [&] { return raw::send(s, data, length, flags); });
}

// The observer sees the buffer length offered, while the answer is the count actually received.
int recv(Socket s, void* buffer, int length, int flags) {
  return front<Call::recv>(kSocketError, length,
                           [&] { return raw::recv(s, buffer, length, flags); });
}

int setsockopt(Socket s, int level, int name, const void* value, int length) {
  return front<Call::setsockopt>(kSocketError, s,
                                 [&] { return raw::setsockopt(s, level, name, value, length); });
}

int getsockopt(Socket s, int level, int name, void* value, int* length) {
  return front<Call::getsockopt>(kSocketError, s,
                                 [&] { return raw::getsockopt(s, level, name, value, length); });
}

int getsockname(Socket s, void* addr, int* addrLen) {
  return front<Call::getsockname>(kSocketError, s,
                                  [&] { return raw::getsockname(s, addr, addrLen); });
}

int ioctlsocket(Socket s, long cmd, std::uint32_t* arg) {
  return front<Call::ioctlsocket>(kSocketError, s, [&] { return raw::ioctlsocket(s, cmd, arg); });
}

int select(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet, const TimeVal* timeout) {
  // Counted before the call, which leaves only the ready sockets in the sets.
  return front<Call::select>(kSocketError, given(readSet, writeSet, exceptSet),
                             [&] { return raw::select(readSet, writeSet, exceptSet, timeout); });
}

// Answers a truth, so the observer sees 1 or 0 and its argument is 0.
bool gethostbyname(const char* name, std::uint32_t* address) {
  return front<Call::gethostbyname>(false, 0, [&] { return raw::gethostbyname(name, address); });
}

// ---------------------------------------------------------------------------
// TLS.
// ---------------------------------------------------------------------------
TlsSession tlsHandshake(Socket s, const TlsSettings& settings, TlsOutcome* outcome) {
  // A local target lets the code below write the outcome even when the caller passes none.
  TlsOutcome ignored;
  if (!outcome) outcome = &ignored;
  *outcome = TlsOutcome{};
  TlsSession session = nullptr;
  // A refused handshake answers a null session with failure socketError, and is neither counted
  // nor observed.
  if (refused<Call::tlsHandshake>(TlsSession{}, &session)) {
    outcome->failure = TlsFailure::socketError;
    return session;
  }
  session = raw::tlsHandshake(s, settings, outcome);
  // Observed with the socket as its argument, and counted through completed() like the other
  // fronts.
  completed<Call::tlsHandshake>(s, session);
  return session;
}

// The observer sees the length asked for.
int tlsSend(TlsSession session, const void* data, int length) {
  return front<Call::tlsSend>(kSocketError, length,
                              [&] { return raw::tlsSend(session, data, length); });
}

int tlsRecv(TlsSession session, void* buffer, int length, int flags, std::int32_t waitMs) {
  return front<Call::tlsRecv>(kSocketError, length, [&] {
    return raw::tlsRecv(session, buffer, length, flags, waitMs);
  });
}

// Observed with argument 0, since it carries no length or socket.
int tlsShutdown(TlsSession session) {
  return front<Call::tlsShutdown>(kSocketError, 0, [&] { return raw::tlsShutdown(session); });
}

// No hook: a close cannot be refused.  It ends what tlsHandshake counted.
void tlsClose(TlsSession session) {
  // A null session is ignored and not taken off the count.
  if (!session) return;
  raw::tlsClose(session);
  fault::countTlsSession(-1);
}

// ---------------------------------------------------------------------------
// Registry.
// ---------------------------------------------------------------------------
long regOpenKey(RegRoot root, const char* subKey, RegKey* key) {
  // The registry calls are "answer" calls: a refusal returns the armed error code, so the 0L
  // failure value is never used.
  return front<Call::regOpenKey>(0L, 0, [&] { return raw::regOpenKey(root, subKey, key); });
}

long regCreateKey(RegRoot root, const char* subKey, RegKey* key) {
  return front<Call::regCreateKey>(0L, 0, [&] { return raw::regCreateKey(root, subKey, key); });
}

long regQueryValue(RegKey key, const char* name, std::uint32_t* type, void* data,
                   std::uint32_t* length) {
  return front<Call::regQueryValue>(
      0L, 0, [&] { return raw::regQueryValue(key, name, type, data, length); });
}

long regSetValue(RegKey key, const char* name, std::uint32_t type, const void* data,
                 std::uint32_t length) {
  return front<Call::regSetValue>(
      0L, 0, [&] { return raw::regSetValue(key, name, type, data, length); });
}

long regDeleteValue(RegKey key, const char* name) {
  return front<Call::regDeleteValue>(0L, 0, [&] { return raw::regDeleteValue(key, name); });
}

// Observed like the other registry calls, with argument 0 and the call's own answer.
long regEnumKey(RegKey key, std::uint32_t index, std::string* name) {
  return front<Call::regEnumKey>(0L, 0, [&] { return raw::regEnumKey(key, index, name); });
}

// ---------------------------------------------------------------------------
// Threads and process information.
// ---------------------------------------------------------------------------
Thread createThread(std::size_t stackSize, ThreadMain main, void* arg) {
  // The checks and the counting sit inside the raw lambda, so a refused call never reaches them,
  // while a check failure below is still observed as 0.
  return front<Call::createThread>(Thread{}, 0, [&]() -> Thread {
    // A missing entry point fails with an invalid-parameter error before anything is allocated or
    // counted.
    if (!main) {
      setLastError(static_cast<std::uint32_t>(kErrorInvalidParameter));
      return nullptr;
    }
    // Allocated without throwing, so allocation failure becomes an error answer rather than an
    // exception.
    auto* started = new (std::nothrow) Started{main, arg};
    if (!started) {
      setLastError(kErrorNotEnoughMemory);
      return nullptr;
    }
    // Counted before it starts: it may end before createThread returns.
    fault::countThread(1);
    // Ownership of `started` passes to the new thread, which frees it in runCounted.
    Thread thread = raw::createThread(stackSize, runCounted, started);
    // On failure the thread never ran, so the count is undone and the block freed here. The raw
    // error is saved first and set again after this cleanup.
    if (!thread) {
      const std::uint32_t error = getLastError();
      fault::countThread(-1);
      delete started;
      setLastError(error);
    }
    return thread;
  });
}

// A refused wait answers kWaitFailed.
std::uint32_t waitForSingleObject(Thread thread, std::uint32_t milliseconds) {
  return front<Call::waitForSingleObject>(
      kWaitFailed, 0, [&] { return raw::waitForSingleObject(thread, milliseconds); });
}

// Answers a truth, so the observer sees 1 or 0.
bool getExitCodeThread(Thread thread, std::uint32_t* code) {
  return front<Call::getExitCodeThread>(false, 0,
                                        [&] { return raw::getExitCodeThread(thread, code); });
}

// A refused call answers 0, as a path length of none.
std::uint32_t getModuleFileName(char* buffer, std::uint32_t size) {
  return front<Call::getModuleFileName>(0u, 0,
                                        [&] { return raw::getModuleFileName(buffer, size); });
}

// ---------------------------------------------------------------------------
// Files.
// ---------------------------------------------------------------------------
File fileOpenAppend(const char* path, std::int64_t* size) {
  // Set before the hook, so a refused open still leaves the size at -1.
  if (size) *size = -1;
  return front<Call::fileOpenAppend>(File{}, 0, [&] { return raw::fileOpenAppend(path, size); });
}

bool fileWrite(File file, const void* data, std::size_t length) {
  return front<Call::fileWrite>(false, 0, [&] { return raw::fileWrite(file, data, length); });
}

// A refused call answers -1, the same value as an unknown size.
std::int64_t fileSize(File file) {
  return front<Call::fileSize>(std::int64_t{-1}, 0, [&] { return raw::fileSize(file); });
}

// No hook: a close cannot be refused.  It ends what fileOpenAppend counted.
void fileClose(File file) {
  // A null handle is ignored and not taken off the count.
  if (!file) return;
  raw::fileClose(file);
  fault::countFile(-1);
}

// ---------------------------------------------------------------------------
// Message files.  Whether a file is there answers to the hook of the texts'
// call, and is seen as a lookup of message 0.
// ---------------------------------------------------------------------------
bool loadMessageText(const char* fileName, std::uint32_t number, std::string* text) {
  // The observer sees the message number asked for.
  return front<Call::loadMessageText>(
      false, number, [&] { return raw::loadMessageText(fileName, number, text); });
}

// Shares loadMessageText's hook and counter, so failCall(Call::loadMessageText, e) with nth 1
// fails whichever of the two comes first.
bool messageFileExists(const char* fileName) {
  return front<Call::loadMessageText>(false, 0,
                                      [&] { return raw::messageFileExists(fileName); });
}

// ---------------------------------------------------------------------------
// Paths and delayed file operations.
// ---------------------------------------------------------------------------
std::uint32_t getFullPathName(const char* path, char* buffer, std::uint32_t size) {
  // A refused call answers 0, as a path length of none.
  return front<Call::getFullPathName>(
      0u, 0, [&] { return raw::getFullPathName(path, buffer, size); });
}

std::uint32_t getShortPathName(const char* path, char* buffer, std::uint32_t size) {
  return front<Call::getShortPathName>(
      0u, 0, [&] { return raw::getShortPathName(path, buffer, size); });
}

// Answers a truth, so the observer sees 1 or 0.
bool getVersionEx(OsVersion* version) {
  return front<Call::getVersionEx>(false, 0, [&] { return raw::getVersionEx(version); });
}

// Answers a truth, and a refusal sets the armed code as the last error.
bool moveFileEx(const char* existing, const char* newName, std::uint32_t flags) {
  return front<Call::moveFileEx>(false, 0,
                                 [&] { return raw::moveFileEx(existing, newName, flags); });
}

// Has its own row, so it can be armed apart from moveFileEx.
bool cancelDelayedMove(const char* existing, const char* newName) {
  return front<Call::cancelDelayedMove>(
      false, 0, [&] { return raw::cancelDelayedMove(existing, newName); });
}

// Answers a truth, and a refusal sets the armed code as the last error.
bool writePrivateProfileString(const char* section, const char* key, const char* value,
                               const char* file) {
  return front<Call::writePrivateProfileString>(
      false, 0, [&] { return raw::writePrivateProfileString(section, key, value, file); });
}

// A refused call answers 0, as a length of none.
std::uint32_t getWindowsDirectory(char* buffer, std::uint32_t size) {
  return front<Call::getWindowsDirectory>(
      0u, 0, [&] { return raw::getWindowsDirectory(buffer, size); });
}

}  // namespace zw::plat
