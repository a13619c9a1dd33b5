// Threads, timed waits, process information and appending files on POSIX.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/paths.h"
#include "platform/raw.h"

namespace zw::plat {

namespace {
thread_local std::uint32_t tLastError = 0;

std::uint32_t winErrorFromErrno(int e) {
  switch (e) {
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case EACCES: case EPERM: case EROFS: return 5;
    case ENOMEM: case EAGAIN: return 8;
    case EEXIST: return 183;
    case ENAMETOOLONG: return 206;
    case EXDEV: return 17;
    case ENOSPC: return 112;
    default: return 31;  // ERROR_GEN_FAILURE
  }
}
}  // namespace

std::uint32_t getLastError() { return tLastError; }
void setLastError(std::uint32_t error) { tLastError = error; }
void setLastErrorFromErrno(int e) { tLastError = winErrorFromErrno(e); }

// ---------------------------------------------------------------------------
// Threads.  A handle and the running thread share the record; whichever lets
// go last frees it, so a handle may be closed while the thread still runs.
// Threads are joinable: closing the handle of a thread that has ended joins
// it, so no code of the thread is still running when the caller goes on (it
// may unload the library).  The thread of a handle closed while it runs is
// abandoned: it detaches itself when it ends, unless joinAbandonedThreads()
// has taken it to wait for.
// ---------------------------------------------------------------------------
struct ThreadImpl {
  ThreadMain main;
  void* arg;
  pthread_t id{};
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  bool abandoned = false;  // guarded by the mutex of abandonedThreads()
  std::uint32_t exitCode = kStillActive;
  std::atomic<int> holds{2};

  void release() {
    if (holds.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

namespace {
// Threads started and not joined or detached yet.
std::atomic<int> gUnjoined{0};

// The abandoned threads still running.  The mutex is taken before a
// thread's own.  Never destroyed: the library's unload hook reads the list,
// and at a process's exit it runs after the static objects are gone.
struct AbandonedThreads {
  std::mutex mutex;
  std::vector<pthread_t> threads;
};
AbandonedThreads& abandonedThreads() {
  alignas(AbandonedThreads) static unsigned char storage[sizeof(AbandonedThreads)];
  static AbandonedThreads* list = new (storage) AbandonedThreads;
  return *list;
}

void* threadStart(void* p) {
  auto* t = static_cast<ThreadImpl*>(p);
  std::uint32_t code = t->main(t->arg);
  {
    AbandonedThreads& abandoned = abandonedThreads();
    std::lock_guard<std::mutex> abandonedLock(abandoned.mutex);
    {
      std::lock_guard<std::mutex> lock(t->mutex);
      t->exitCode = code;
      t->done = true;
    }
    // Nobody will join an abandoned thread that is still listed: it lets go
    // of itself, so an ended thread holds no stack.
    if (t->abandoned) {
      for (auto it = abandoned.threads.begin(); it != abandoned.threads.end(); ++it) {
        if (pthread_equal(*it, t->id)) {
          abandoned.threads.erase(it);
          pthread_detach(pthread_self());
          gUnjoined.fetch_sub(1);
          break;
        }
      }
    }
  }
  t->ended.notify_all();
  t->release();
  return nullptr;
}
}  // namespace

Thread raw::createThread(std::size_t stackSize, ThreadMain main, void* arg) {
  auto* t = new (std::nothrow) ThreadImpl;
  if (!t) {
    tLastError = 8;  // ERROR_NOT_ENOUGH_MEMORY
    return nullptr;
  }
  t->main = main;
  t->arg = arg;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Windows rounds a small stack request up to whole pages of its own
  // reservation; here anything under 256 KiB takes the system default.
  if (stackSize >= 256 * 1024) pthread_attr_setstacksize(&attr, stackSize);
  int rc = pthread_create(&t->id, &attr, threadStart, t);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete t;
    tLastError = 8;
    return nullptr;
  }
  gUnjoined.fetch_add(1);
  return t;
}

std::uint32_t raw::waitForSingleObject(Thread thread, std::uint32_t milliseconds) {
  if (!thread) {
    tLastError = 6;  // ERROR_INVALID_HANDLE
    return kWaitFailed;
  }
  std::unique_lock<std::mutex> lock(thread->mutex);
  if (milliseconds == 0xFFFFFFFFu) {
    thread->ended.wait(lock, [&] { return thread->done; });
    return kWaitObject0;
  }
  bool done = thread->ended.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                     [&] { return thread->done; });
  return done ? kWaitObject0 : kWaitTimeout;
}

bool raw::getExitCodeThread(Thread thread, std::uint32_t* code) {
  if (!thread || !code) {
    tLastError = 6;
    return false;
  }
  std::lock_guard<std::mutex> lock(thread->mutex);
  *code = thread->exitCode;
  return true;
}

bool closeHandle(Thread thread) {
  if (!thread) return false;
  pthread_t id = thread->id;
  bool done;
  {
    AbandonedThreads& abandoned = abandonedThreads();
    std::lock_guard<std::mutex> abandonedLock(abandoned.mutex);
    {
      std::lock_guard<std::mutex> lock(thread->mutex);
      done = thread->done;
    }
    if (!done) {
      thread->abandoned = true;
      abandoned.threads.push_back(id);
    }
  }
  if (done) {
    pthread_join(id, nullptr);  // only its last few instructions are left
    gUnjoined.fetch_sub(1);
  }
  thread->release();
  return true;
}

void joinAbandonedThreads(std::uint32_t milliseconds) {
  std::vector<pthread_t> threads;
  {
    AbandonedThreads& abandoned = abandonedThreads();
    std::lock_guard<std::mutex> lock(abandoned.mutex);
    threads.swap(abandoned.threads);
  }
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  for (pthread_t id : threads) {
    // A thread that does not end in time is let go: waiting for ever at an
    // unload would be worse.
    if (pthread_timedjoin_np(id, nullptr, &deadline) != 0) pthread_detach(id);
    gUnjoined.fetch_sub(1);
  }
}

int raw::unjoinedThreads() { return gUnjoined.load(); }
                         
                         void sleep(std::uint32_t milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  timespec ts{static_cast<time_t>(milliseconds / 1000),
              static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// ---------------------------------------------------------------------------
// Process information.
// ---------------------------------------------------------------------------
std::uint32_t raw::getModuleFileName(char* buffer, std::uint32_t size) {
  if (!buffer || size == 0) return 0;
  // ZELWIRE_EXE_NAME stands in for the executable's path, so tests can
  // exercise decisions taken on the program's name.
  const char* override = ::secure_getenv("ZELWIRE_EXE_NAME");
  char path[4096];
  ssize_t n;
  if (override && *override) {
    n = static_cast<ssize_t>(std::strlen(override));
    if (n >= static_cast<ssize_t>(sizeof path)) n = sizeof path - 1;
    std::memcpy(path, override, static_cast<size_t>(n));
  } else {
    n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
      setLastErrorFromErrno(errno);
      return 0;
    }
  }
  // As on Windows: a path that does not fit is cut, and the answer is size.
  std::uint32_t copy = static_cast<std::uint32_t>(n) < size ? static_cast<std::uint32_t>(n)
                                                           : size - 1;
  std::memcpy(buffer, path, copy);
  buffer[copy] = '\0';
  if (static_cast<std::uint32_t>(n) >= size) {
    tLastError = 122;  // ERROR_INSUFFICIENT_BUFFER
    return size;
  }
  return copy;
}

std::uint32_t getCurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

void getLocalTime(SystemTime* out) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local;
  localtime_r(&ts.tv_sec, &local);
  out->year = static_cast<std::uint16_t>(local.tm_year + 1900);
  out->month = static_cast<std::uint16_t>(local.tm_mon + 1);
  out->dayOfWeek = static_cast<std::uint16_t>(local.tm_wday);
  out->day = static_cast<std::uint16_t>(local.tm_mday);
  out->hour = static_cast<std::uint16_t>(local.tm_hour);
  out->minute = static_cast<std::uint16_t>(local.tm_min);
  out->second = static_cast<std::uint16_t>(local.tm_sec);
  out->milliseconds = static_cast<std::uint16_t>(ts.tv_nsec / 1000000);
}

const char* environmentValue(const char* name) { return ::secure_getenv(name); }

std::uint32_t getTickCount() {
  // ZELWIRE_TICK_OFFSET shifts the tick count, so tests can see it wrap or
  // pass 2^31 without waiting weeks.
  static const std::uint32_t offset = [] {
    const char* text = ::secure_getenv("ZELWIRE_TICK_OFFSET");
    return text ? static_cast<std::uint32_t>(std::strtoul(text, nullptr, 0)) : 0u;
  }();
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                     static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms) + offset;
}

// The clock getLocalTime reads (time() may lag it by a tick).
std::int64_t timeNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec);
}

// ---------------------------------------------------------------------------
// Appending files.
// ---------------------------------------------------------------------------
struct FileImpl {
  int fd;
};

File raw::fileOpenAppend(const char* path, std::int64_t* size) {
  if (!path) return nullptr;
  // No link is followed and no FIFO waited on; a file someone else owns or
  // may write is not appended to (it could be read by them, or be a link's
  // stand-in planted to make us write where they choose).
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    setLastErrorFromErrno(errno == ELOOP ? EACCES : errno);
    return nullptr;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !paths::ownedSafely(st)) {
    ::close(fd);
    setLastErrorFromErrno(EACCES);
    return nullptr;
  }
  auto* f = new (std::nothrow) FileImpl{fd};
  if (!f) {
    ::close(fd);
    return nullptr;
  }
  if (size) *size = static_cast<std::int64_t>(st.st_size);
  return f;
}

bool raw::fileWrite(File file, const void* data, std::size_t length) {
  if (!file) return false;
  // One write() per call: with O_APPEND the bytes land together at the end,
  // so lines written by several processes never tear.
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = ::write(file->fd, p, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      setLastErrorFromErrno(errno);
      return false;
    }
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

std::int64_t raw::fileSize(File file) {
  struct stat st;
  if (!file || ::fstat(file->fd, &st) != 0) {
    setLastErrorFromErrno(file ? errno : EINVAL);
    return -1;
  }
  return static_cast<std::int64_t>(st.st_size);
}

void raw::fileClose(File file) {
  ::close(file->fd);
  delete file;
}

const char kPathSeparator = '/';

std::string traceDirectory() {
  std::string dir = paths::stateDirectory();
  // "" when there is none this user may trust: no trace file then.
  return paths::makeDirectories(dir) ? dir : std::string();
}

void secureZero(void* data, std::size_t length) {
  if (data && length) ::explicit_bzero(data, length);
}

}  // namespace zw::plat
