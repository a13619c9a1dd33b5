/*
 * load_at_run_time - one conversation with a host server program, in C99,
 * with the library loaded at run time.
 *
 *   load_at_run_time [-t SECONDS] SYSTEM SERVICE [USER]
 *
 * Loads the library named by $ZELWIRE_LIBRARY, or else the one the build
 * made (its path is compiled in), connects to the server program SERVICE on
 * SYSTEM (signing on as USER, with the password in $ZELWIRE_PASSWORD), sends
 * a line, reads its echo and disconnects.  Ctrl-C or the time limit cancels
 * the connect through the status callback, and the wait for the echo too,
 * which reads with peek so that it can stop between polls.
 *
 * Exit status: the library's return code (0 when all went well), 2 for a
 * wrong command line, 3 when the library cannot be loaded.
 */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zelwire/zelwire.h"

#ifndef ZELWIRE_BUILD_LIBRARY
#define ZELWIRE_BUILD_LIBRARY "libzelwire.so"
#endif

static volatile sig_atomic_t interrupted = 0;
static time_t deadline = 0; /* 0: no time limit */

static void onInterrupt(int signal) {
  (void)signal;
  interrupted = 1;
}

static int cancelWanted(void) {
  return interrupted || (deadline != 0 && time(NULL) >= deadline);
}

/* The status callback.  It runs on the thread that called the library, in
 * the middle of the call.  A report with number 0 and an empty text is a
 * poll: answering 1 cancels the running step (when checkCancel is set). */
static int32_t ZELWIRE_CALL onStatus(ZoCoStatus* status) {
  uint32_t number = zelwireMessageNumber(status->message);
  if (number != 0)
    fprintf(stderr, "  [%lu] %s\n", (unsigned long)number, zelwireMessageText(status->message));
  return cancelWanted() ? 1 : 0;
}

/* Reads exactly `wanted` bytes, polling with peek (which consumes what it
 * returns) so that a cancel is seen between polls. */
static int32_t readAll(const ZelwireExports* zw, ZoCoHandle h, char* buffer, int32_t wanted) {
  const struct timespec pause = {0, 20 * 1000 * 1000};
  int32_t got = 0;
  while (got < wanted) {
    int32_t count = 0;
    int32_t rc = zw->peek(h, buffer + got, wanted - got, &count);
    if (rc == ZOCO_RC_OK) {
      got += count;
    } else if (rc == ZOCO_RC_NO_DATA) {
      if (cancelWanted()) return ZOCO_RC_CANCELLED;
      nanosleep(&pause, NULL);
    } else {
      return rc;
    }
  }
  return ZOCO_RC_OK;
}

/* What a caller does about each class of failure. */
static void explain(int32_t rc) {
  switch (rc) {
    case ZOCO_RC_OK: return;
    case ZOCO_RC_NO_ADDRESS: fputs("check the system name or its cached address\n", stderr); break;
    case ZOCO_RC_INVALID: fputs("check the description: network type, user ID, password\n", stderr); break;
    case ZOCO_RC_MAPPER_FAILED: fputs("the host does not know that server program\n", stderr); break;
    case ZOCO_RC_CANCELLED: fputs("cancelled\n", stderr); break;
    case ZOCO_RC_FAILED: fputs("the connection or the sign-on failed; it may be tried again\n", stderr); break;
    default: break;
  }
  fprintf(stderr, "load_at_run_time: %ld: %s\n", (long)rc, zelwireResultText(rc));
}

int main(int argc, char** argv) {
  static const char line[] = "Hello, host";
  const int32_t length = (int32_t)(sizeof line - 1);
  const char* path = getenv("ZELWIRE_LIBRARY");
  ZelwireExports zw;
  ZoCoConnDesc desc;
  ZoCoHandle h;
  char echo[sizeof line];
  int32_t rc;
  int arg = 1;
  void* library;

  if (argc > 2 && strcmp(argv[1], "-t") == 0) {
    deadline = time(NULL) + atoi(argv[2]);
    arg = 3;
  }
  if (argc - arg < 2 || argc - arg > 3) {
    fputs("usage: load_at_run_time [-t SECONDS] SYSTEM SERVICE [USER]\n", stderr);
    return 2;
  }
  if (!path || !*path) path = ZELWIRE_BUILD_LIBRARY;
  library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    fprintf(stderr, "load_at_run_time: %s\n", dlerror());
    return 3;
  }
  if (!zelwireBindSymbol(&zw, dlsym(library, "zelwireOrdinal"))) {
    fprintf(stderr, "load_at_run_time: %s is not a working zelwire library\n", path);
    dlclose(library);
    return 3;
  }
  if (zw.version)
    printf("library %lu.%lu.%lu\n", (unsigned long)(zw.version() >> 16),
           (unsigned long)((zw.version() >> 8) & 0xFF), (unsigned long)(zw.version() & 0xFF));
  signal(SIGINT, onInterrupt);

  /* The library copies the description at connect and reads the strings
   * only during the call; the callback must stay callable while the
   * conversation lives. */
  memset(&desc, 0, sizeof desc);
  desc.systemName = argv[arg];
  desc.serviceName = argv[arg + 1];
  desc.scopeName = "";
  if (argc - arg == 3) {
    desc.userId = argv[arg + 2];
    desc.password = getenv("ZELWIRE_PASSWORD");
  }
  desc.networkType = ZOCO_NET_TCPIP;
  desc.callReportStatus = 1;
  desc.checkCancel = 1;
  desc.ReportStatus = onStatus;

  h = zw.create();
  if (!h) {
    dlclose(library);
    return 23;
  }
  rc = zw.connect(h, &desc);
  if (rc == ZOCO_RC_OK) rc = zw.send(h, line, length);
  if (rc == ZOCO_RC_OK) rc = zw.flush(h);
  if (rc == ZOCO_RC_OK) rc = readAll(&zw, h, echo, length);
  if (rc == ZOCO_RC_OK) {
    echo[length] = '\0';
    printf("received %ld bytes: %s\n", (long)length, echo);
  }
  explain(rc);
  zw.destroy(h); /* disconnects first */
  dlclose(library);
  return (int)rc;
}
