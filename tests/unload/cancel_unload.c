/*
 * cancel_unload LIBRARY MODE CONNECTS THREADS [CONNECT-SECONDS]
 *
 * A program as a new user of the library would write it: it loads the
 * library by path, cancels CONNECTS connects (spread over THREADS threads)
 * to a host that drops connection attempts, destroys the conversations, and
 * then leaves by MODE:
 *   exit     returns from main with the library still loaded;
 *   unload   unloads the library (dlclose, FreeLibrary) and runs on for
 *            longer than the system would have let the dropped connects go
 *            on, then returns.
 *
 * The host is a listener on 127.0.0.5:449 whose accept queue is full, so
 * further connection attempts go unanswered.  It must run in a network
 * namespace of its own (tests/netns-run), where it also shortens the
 * system's connect time for itself.
 *
 * Exit status 0 when every connect answered 22 and, once they had, no
 * thread and no descriptor or handle of the library was left; anything
 * else is a failure (a crash at exit or after the unload shows as a
 * signal).
 */
#ifdef _WIN32
#include <winsock.h>
#include <windows.h>
#include <tlhelp32.h>
#else
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zelwire/zelwire.h"

/* What differs between the two systems: loading, threads, sleeping, and
 * counting the process's threads and open handles. */
#ifdef _WIN32
typedef HMODULE Library;
typedef SOCKET Sock;
#define NO_SOCK INVALID_SOCKET
static Library load(const char* path) { return LoadLibraryA(path); }
static void* bindOrdinal(Library lib, unsigned n) {
  return (void*)GetProcAddress(lib, MAKEINTRESOURCEA(n));
}
static int unloadLibrary(Library lib) { return FreeLibrary(lib) ? 0 : -1; }
static void sleepMs(unsigned ms) { Sleep(ms); }
static double now(void) { return (double)GetTickCount() / 1000.0; }
static void closeSock(Sock s) { closesocket(s); }
static int countThreads(void) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 e;
  e.dwSize = sizeof e;
  int n = 0;
  for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e))
    if (e.th32OwnerProcessID == GetCurrentProcessId()) ++n;
  CloseHandle(snap);
  return n;
}
static int countHandles(void) {
  DWORD n = 0;
  return GetProcessHandleCount(GetCurrentProcess(), &n) ? (int)n : -1;
}
typedef HANDLE Thread;
static DWORD WINAPI threadMain(void* arg);
static int startThread(Thread* t, void* arg) {
  *t = CreateThread(NULL, 0, threadMain, arg, 0, NULL);
  return *t ? 0 : -1;
}
static void joinThread(Thread t) {
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
}
static volatile LONG failuresLock;
static void lockFailures(void) {
  while (InterlockedExchange(&failuresLock, 1)) Sleep(0);
}
static void unlockFailures(void) { InterlockedExchange(&failuresLock, 0); }
#define THREAD_LOCAL _Thread_local
#else
typedef void* Library;
typedef int Sock;
#define NO_SOCK (-1)
static Library load(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static void* bindOrdinal(Library lib, unsigned n) {
  ZelwireOrdinalFn ordinal = (ZelwireOrdinalFn)dlsym(lib, "zelwireOrdinal");
  return ordinal ? ordinal(n) : NULL;
}
static int unloadLibrary(Library lib) { return dlclose(lib); }
static void sleepMs(unsigned ms) { usleep(ms * 1000u); }
static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}
static void closeSock(Sock s) { close(s); }
static int countEntries(const char* dir) {
  DIR* d = opendir(dir);
  if (!d) return -1;
  int n = 0;
  struct dirent* e;
  while ((e = readdir(d)) != NULL)
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}
static int countThreads(void) { return countEntries("/proc/self/task"); }
static int countHandles(void) { return countEntries("/proc/self/fd") - 1; /* the listing's own */ }
typedef pthread_t Thread;
static void* threadMain(void* arg);
static int startThread(Thread* t, void* arg) { return pthread_create(t, NULL, threadMain, arg); }
static void joinThread(Thread t) { pthread_join(t, NULL); }
static pthread_mutex_t failuresMutex = PTHREAD_MUTEX_INITIALIZER;
static void lockFailures(void) { pthread_mutex_lock(&failuresMutex); }
static void unlockFailures(void) { pthread_mutex_unlock(&failuresMutex); }
#define THREAD_LOCAL _Thread_local
#endif

static ZoCoCreateFn create;
static ZoCoDestroyFn destroy;
static ZoCoConnectFn connectFn;

static int connects, threads;
static int failures;

static void fail(const char* what, long value) {
  lockFailures();
  ++failures;
  fprintf(stderr, "cancel_unload: %s (%ld)\n", what, value);
  unlockFailures();
}

/* Waits a little for a count to come back to what it was: a thread that
 * has been joined can still be listed for a moment. */
static int settles(int (*count)(void), int expected) {
  double until = now() + 1.0;
  int n;
  while ((n = count()) != expected && now() < until) sleepMs(10);
  return n;
}

/* The system's connect time in this namespace: SYN retries, each waiting
 * twice as long as the one before, from 1 second.  It is shortened here, so
 * the program can outlive it.  (Under Wine the caller shortens it and says
 * how long it is.) */
static int connectSeconds(void) {
  int retries = 6;
#ifndef _WIN32
  FILE* f = fopen("/proc/sys/net/ipv4/tcp_syn_retries", "w");
  if (f) {
    fputs("2\n", f);
    fclose(f);
  }
  f = fopen("/proc/sys/net/ipv4/tcp_syn_retries", "r");
  if (f) {
    if (fscanf(f, "%d", &retries) != 1) retries = 6;
    fclose(f);
  }
#endif
  if (retries > 4) {
    fprintf(stderr, "cancel_unload: cannot shorten the connect time; running on for 31 s\n");
    retries = 4;
  }
  return (1 << (retries + 1)) - 1;
}

/* Listens with a full accept queue: one connection waits in it, unaccepted,
 * and the system drops the SYNs of every further attempt. */
static Sock silentHost(Sock* filler) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(449);
  a.sin_addr.s_addr = inet_addr("127.0.0.5");
  Sock l = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  if (l == NO_SOCK) return NO_SOCK;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, (const char*)&on, sizeof on);
  if (bind(l, (struct sockaddr*)&a, sizeof a) != 0 || listen(l, 0) != 0) return NO_SOCK;
  *filler = socket(AF_INET, SOCK_STREAM, 0);
  if (*filler == NO_SOCK || connect(*filler, (struct sockaddr*)&a, sizeof a) != 0) return NO_SOCK;
  /* The filler is queued once the listener is readable. */
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(l, &readable);
  struct timeval wait = {5, 0};
  if (select((int)l + 1, &readable, NULL, NULL, &wait) != 1) return NO_SOCK;
  return l;
}

/* Cancels once its thread's connect has run for its time. */
static THREAD_LOCAL double cancelAt;
static int32_t ZELWIRE_CALL reportStatus(ZoCoStatus* status) {
  (void)status;
  return now() >= cancelAt ? 1 : 0;
}

#ifdef _WIN32
static DWORD WINAPI threadMain(void* arg) {
#else
static void* threadMain(void* arg) {
#endif
  int index = (int)(intptr_t)arg;
  for (int i = index; i < connects; i += threads) {
    ZoCoHandle h = create();
    if (!h) {
      fail("no conversation", i);
      continue;
    }
    ZoCoConnDesc d;
    memset(&d, 0, sizeof d);
    d.systemName = "127.0.0.5";
    d.serviceName = "as-central";
    d.scopeName = "";
    d.networkType = ZOCO_NET_TCPIP;
    d.callReportStatus = 1;
    d.checkCancel = 1;
    d.ReportStatus = reportStatus;
    /* One connect alone waits 300 ms, as a user would; many give up after
     * 0, 100 or 200 ms, so cancels meet the connect at different polls. */
    cancelAt = now() + (connects == 1 ? 0.3 : 0.1 * (i % 3));
    int32_t rc = connectFn(h, &d);
    if (rc != ZOCO_RC_CANCELLED) fail("connect did not answer 22", rc);
    destroy(h);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    fprintf(stderr, "usage: cancel_unload LIBRARY exit|unload CONNECTS THREADS [CONNECT-SECONDS]\n");
    return 2;
  }
  const int unload = strcmp(argv[2], "unload") == 0;
  connects = atoi(argv[3]);
  threads = atoi(argv[4]);
  if (connects < 1 || threads < 1 || threads > 64) return 2;
  const int seconds = argc == 6 ? atoi(argv[5]) : connectSeconds();

#ifdef _WIN32
  WSADATA wsa;
  if (WSAStartup(0x0101, &wsa) != 0) return 3;
#endif
  Sock filler = NO_SOCK;
  Sock host = silentHost(&filler);
  if (host == NO_SOCK) {
    fprintf(stderr, "cancel_unload: no silent host on 127.0.0.5:449\n");
    return 3;
  }

  Library lib = load(argv[1]);
  if (!lib) {
    fprintf(stderr, "cancel_unload: cannot load %s\n", argv[1]);
    return 3;
  }
  create = (ZoCoCreateFn)bindOrdinal(lib, ZOCO_ORD_CREATE);
  destroy = (ZoCoDestroyFn)bindOrdinal(lib, ZOCO_ORD_DESTROY);
  connectFn = (ZoCoConnectFn)bindOrdinal(lib, ZOCO_ORD_CONNECT);
  if (!create || !destroy || !connectFn) return 3;

  const int threadsBefore = countThreads();
  const int handlesBefore = countHandles();
  Thread ids[64];
  for (int t = 0; t < threads; ++t)
    if (startThread(&ids[t], (void*)(intptr_t)t) != 0) return 3;
  for (int t = 0; t < threads; ++t) joinThread(ids[t]);

  /* Every connect has answered: nothing of the library may go on. */
  int n = settles(countThreads, threadsBefore);
  if (n != threadsBefore) fail("threads left running after the cancels", n - threadsBefore);
  n = settles(countHandles, handlesBefore);
  if (n != handlesBefore) fail("handles left open after the cancels", n - handlesBefore);

  if (unload) {
    if (unloadLibrary(lib) != 0) fail("the unload failed", 0);
    /* Past the moment the dropped connects would have ended. */
    sleepMs(((unsigned)seconds + 1) * 1000u);
    n = countThreads();
    if (n != threadsBefore) fail("threads running after the unload", n - threadsBefore);
  }
  closeSock(filler);
  closeSock(host);
  return failures == 0 ? 0 : 1;
}
