// linked - one conversation with a host server program, in C++11, with the
// program linked against the library.
//
//   linked [-t SECONDS] SYSTEM SERVICE [USER]
//
// Connects to the server program SERVICE on SYSTEM (signing on as USER,
// with the password in $ZELWIRE_PASSWORD), sends two datastreams, reads
// their echo and disconnects.  The time limit (default 30 seconds) cancels
// the connect through the status callback.
//
// Exit status: the library's return code (0 when all went well), 2 for a
// wrong command line, 3 when the library does not answer its exports.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zelwire/zelwire.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the callback needs to know about the conversation it reports on.
// The status record carries no pointer of the caller's, but the callback
// runs on the thread that made the call: a thread-local pointer, set around
// each call, tells conversations apart.
struct Conversation {
  const char* name;
  Clock::time_point deadline;
};
thread_local const Conversation* current = nullptr;

extern "C" int32_t ZELWIRE_CALL onStatus(ZoCoStatus* status) {
  const std::uint32_t number = zelwireMessageNumber(status->message);
  if (number != 0)  // number 0 with an empty text: a poll, only asking whether to cancel
    std::fprintf(stderr, "  %s [%lu] %s\n", current ? current->name : "?",
                 static_cast<unsigned long>(number), zelwireMessageText(status->message));
  return current && Clock::now() >= current->deadline ? 1 : 0;
}

// Makes a library call with `conversation` as the callback's current one.
template <typename Call>
std::int32_t as(const Conversation& conversation, Call call) {
  const Conversation* outer = current;
  current = &conversation;
  const std::int32_t rc = call();
  current = outer;
  return rc;
}

int usage() {
  std::fputs("usage: linked [-t SECONDS] SYSTEM SERVICE [USER]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  int seconds = 30;
  if (argc > 2 && std::strcmp(argv[1], "-t") == 0) {
    seconds = std::atoi(argv[2]);
    arg = 3;
  }
  if (argc - arg < 2 || argc - arg > 3) return usage();

  ZelwireExports zw;
  if (!zelwireBind(&zw, zelwireOrdinal)) {
    std::fputs("linked: the library answers none of its exports\n", stderr);
    return 3;
  }

  ZoCoConnDesc desc;
  std::memset(&desc, 0, sizeof desc);
  desc.systemName = argv[arg];
  desc.serviceName = argv[arg + 1];
  desc.scopeName = "";
  if (argc - arg == 3) {
    desc.userId = argv[arg + 2];
    desc.password = std::getenv("ZELWIRE_PASSWORD");
  }
  desc.networkType = ZOCO_NET_TCPIP;
  desc.callReportStatus = 1;
  desc.checkCancel = 1;
  desc.ReportStatus = onStatus;
  // Gather small sends: both datastreams leave in one socket send at the
  // flush (or at the receive, which flushes first).
  desc.numSendsBeforeFlush = 8;

  const Conversation conversation{desc.serviceName, Clock::now() + std::chrono::seconds(seconds)};
  ZoCoHandle h = zw.create();
  if (!h) return ZOCO_RC_FAILED;

  std::int32_t rc = as(conversation, [&] { return zw.connect(h, &desc); });
  const std::string sent = "Hello, host";
  if (rc == ZOCO_RC_OK) {
    rc = zw.send(h, sent.data(), 5);
    if (rc == ZOCO_RC_OK) rc = zw.send(h, sent.data() + 5, static_cast<std::int32_t>(sent.size() - 5));
  }
  // receive waits, without a limit of its own, until the host sends or
  // closes; an echo server always answers.  Each call returns what one read
  // got, so read until the whole echo is in.
  std::string echo;
  while (rc == ZOCO_RC_OK && echo.size() < sent.size()) {
    char buffer[64];
    std::int32_t count = 0;
    rc = as(conversation, [&] {
      return zw.receive(h, buffer, static_cast<std::int32_t>(sent.size() - echo.size()), &count);
    });
    if (rc == ZOCO_RC_OK) echo.append(buffer, static_cast<std::size_t>(count));
  }

  switch (rc) {
    case ZOCO_RC_OK:
      std::printf("received %lu bytes: %s\n", static_cast<unsigned long>(echo.size()), echo.c_str());
      break;
    case ZOCO_RC_NO_ADDRESS:
    case ZOCO_RC_MAPPER_FAILED:
      std::fprintf(stderr, "linked: %s: check the system and server program names\n",
                   zelwireResultText(rc));
      break;
    case ZOCO_RC_INVALID:
      std::fprintf(stderr, "linked: %s\n", zelwireResultText(rc));
      break;
    case ZOCO_RC_CANCELLED:
      std::fprintf(stderr, "linked: cancelled after %d seconds\n", seconds);
      break;
    default:  // 23 and anything else: the connection or the sign-on failed
      std::fprintf(stderr, "linked: %ld: %s\n", static_cast<long>(rc), zelwireResultText(rc));
      break;
  }
  zw.destroy(h);  // disconnects first
  return rc;
}
