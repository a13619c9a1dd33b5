/*
 * cancel_unload LIBRARY MODE CONNECTS THREADS
 *
 * A program as a new user of the library would write it: it loads the
 * library by path, cancels CONNECTS connects (spread over THREADS threads)
 * to a host that drops connection attempts, destroys the conversations, and
 * then leaves by MODE:
 *   exit     returns from main with the library still loaded;
 *   dlclose  unloads the library and runs on for longer than the system
 *            would have let the dropped connects go on, then returns.
 *
 * The host is a listener on 127.0.0.5:449 whose accept queue is full, so
 * further connection attempts go unanswered.  It must run in a network
 * namespace of its own (tests/netns-run), where it also shortens the
 * system's connect time for itself.
 *
 * Exit status 0 when every connect answered 22 and, once they had, no
 * thread and no descriptor of the library was left; anything else is a
 * failure (a crash at exit or after the unload shows as a signal).
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "zelwire/zelwire.h"

static ZoCoCreateFn create;
static ZoCoDestroyFn destroy;
static ZoCoConnectFn connectFn;

static int connects, threads;
static int failures;
static pthread_mutex_t failuresLock = PTHREAD_MUTEX_INITIALIZER;

static void fail(const char* what, long value) {
  pthread_mutex_lock(&failuresLock);
  ++failures;
  fprintf(stderr, "cancel_unload: %s (%ld)\n", what, value);
  pthread_mutex_unlock(&failuresLock);
}

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int countEntries(const char* dir) {
  DIR* d = opendir(dir);
  if (!d) return -1;
  int n = 0;
  struct dirent* e;
  while ((e = readdir(d)) != NULL)
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - (strcmp(dir, "/proc/self/fd") == 0);  /* the directory's own */
}

/* Waits a little for the count to come back to what it was: a thread that
 * has been joined can still be listed for a moment. */
static int settles(const char* dir, int expected) {
  double until = now() + 1.0;
  int n;
  while ((n = countEntries(dir)) != expected && now() < until) usleep(10000);
  return n;
}

/* The system's connect time in this namespace: SYN retries, each waiting
 * twice as long as the one before, from 1 second.  It is shortened here, so
 * the program can outlive it. */
static int connectSeconds(void) {
  FILE* f = fopen("/proc/sys/net/ipv4/tcp_syn_retries", "w");
  if (f) {
    fputs("2\n", f);
    fclose(f);
  }
  int retries = 6;
  f = fopen("/proc/sys/net/ipv4/tcp_syn_retries", "r");
  if (f) {
    if (fscanf(f, "%d", &retries) != 1) retries = 6;
    fclose(f);
  }
  if (retries > 4) {
    fprintf(stderr, "cancel_unload: cannot shorten the connect time; running on for 31 s\n");
    retries = 4;
  }
  return (1 << (retries + 1)) - 1;
}

/* Listens with a full accept queue: one connection waits in it, unaccepted,
 * and the system drops the SYNs of every further attempt. */
static int silentHost(int* filler) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(449);
  a.sin_addr.s_addr = inet_addr("127.0.0.5");
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (l < 0 || bind(l, (struct sockaddr*)&a, sizeof a) != 0 || listen(l, 0) != 0) return -1;
  *filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (*filler < 0 || connect(*filler, (struct sockaddr*)&a, sizeof a) != 0) return -1;
  struct pollfd p = {l, POLLIN, 0};
  if (poll(&p, 1, 5000) != 1) return -1;  /* the filler is queued */
  return l;
}

/* Cancels once its thread's connect has run for its time. */
static _Thread_local double cancelAt;
static int32_t ZELWIRE_CALL reportStatus(ZoCoStatus* status) {
  (void)status;
  return now() >= cancelAt ? 1 : 0;
}

static void* connectSome(void* arg) {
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
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: cancel_unload LIBRARY exit|dlclose CONNECTS THREADS\n");
    return 2;
  }
  const int unload = strcmp(argv[2], "dlclose") == 0;
  connects = atoi(argv[3]);
  threads = atoi(argv[4]);
  if (connects < 1 || threads < 1 || threads > 64) return 2;

  const int seconds = connectSeconds();
  int filler = -1;
  int host = silentHost(&filler);
  if (host < 0) {
    perror("cancel_unload: the silent host");
    return 3;
  }

  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "cancel_unload: %s\n", dlerror());
    return 3;
  }
  ZelwireOrdinalFn ordinal = (ZelwireOrdinalFn)dlsym(lib, "zelwireOrdinal");
  if (!ordinal) return 3;
  create = (ZoCoCreateFn)ordinal(ZOCO_ORD_CREATE);
  destroy = (ZoCoDestroyFn)ordinal(ZOCO_ORD_DESTROY);
  connectFn = (ZoCoConnectFn)ordinal(ZOCO_ORD_CONNECT);
  if (!create || !destroy || !connectFn) return 3;

  const int threadsBefore = countEntries("/proc/self/task");
  const int fdsBefore = countEntries("/proc/self/fd");
  pthread_t ids[64];
  for (int t = 0; t < threads; ++t)
    if (pthread_create(&ids[t], NULL, connectSome, (void*)(intptr_t)t) != 0) return 3;
  for (int t = 0; t < threads; ++t) pthread_join(ids[t], NULL);

  /* Every connect has answered: nothing of the library may go on. */
  int n = settles("/proc/self/task", threadsBefore);
  if (n != threadsBefore) fail("threads left running after the cancels", n - threadsBefore);
  n = settles("/proc/self/fd", fdsBefore);
  if (n != fdsBefore) fail("descriptors left open after the cancels", n - fdsBefore);

  if (unload) {
    if (dlclose(lib) != 0) fail("dlclose failed", 0);
    /* Past the moment the dropped connects would have ended. */
    sleep((unsigned)seconds + 1);
    n = countEntries("/proc/self/task");
    if (n != threadsBefore) fail("threads running after the unload", n - threadsBefore);
  }
  close(filler);
  close(host);
  return failures == 0 ? 0 : 1;
}
