// zelwire connect: one conversation with a host server program, scripted
// from the command line or typed line by line.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "outside/commcore.h"
#include "tools/client/args.h"
#include "tools/client/commands.h"
#include "tools/client/display.h"
#include "tools/client/hex.h"
#include "tools/client/library.h"
#include "tools/client/os.h"
#include "tools/client/password.h"
#include "tools/client/status.h"

namespace zw::cli {
namespace {

// Connects one conversation to a host server program through the loaded library, then drives it in
// one of three ways: scripted steps, typed lines, or raw streaming. readSettings turns the parsed
// options into a Settings, and checks the options that conflict. runConnect then reads a password
// if one is needed, fills a ZoCoConnDesc and connects. After that it hands the handle to runSteps,
// runTyped or runStream. Library reports are gathered with takeReports and explained on failure,
// and a Conversation object destroys the handle when runConnect returns.
const char kUsage[] =
    "Usage: zelwire connect SYSTEM SERVICE [OPTION]... [STEP]...\n"
    "Connects a conversation to host server program SERVICE on host system SYSTEM\n"
    "(address lookup, server mapper, connect, and a sign-on when a user ID is\n"
    "given), then runs the steps in the order given.  Without steps, every line\n"
    "read from standard input is sent and the replies are shown: readable text as\n"
    "text, anything else as hexadecimal.  A line ':hex HEX' sends bytes, ':quit'\n"
    "ends.  Messages of the library go to standard error.\n"
    "\n"
    "Steps (repeatable):\n"
    "      --send TEXT         send the bytes of TEXT (no line end)\n"
    "      --send-hex HEX      send bytes given in hexadecimal ('48 65 6C', '48656C')\n"
    "      --receive N         receive until N bytes have arrived\n"
    "      --receive-until-close\n"
    "                          receive until the host ends the conversation\n"
    "      --peek N            read what has arrived, up to N bytes, without waiting\n"
    "      --flush             send what the send buffer holds\n"
    "      --alive             ask whether the conversation is alive\n"
    "\n"
    "Connection:\n"
    "      --ipx               connect over IPX/SPX instead of TCP/IP\n"
    "      --user ID           sign on as ID (at most 10 characters); the password\n"
    "                          comes from one of:\n"
    "      --password-file F   the first line of file F\n"
    "      --password-env VAR  the environment variable VAR\n"
    "                          (otherwise a prompt on the terminal, without echo;\n"
    "                          an empty password is refused)\n"
    "      --no-sign-on        connect without signing on: no password is read and\n"
    "                          the user ID, if given, goes without one\n"
    "      --server-id N       server ID carried in the sign-on datastreams (0)\n"
    "      --scope NAME        scope name of the cached host addresses (\"\")\n"
    "      --address TEXT      an address to use when SYSTEM cannot be resolved\n"
    "                          otherwise: dotted IPv4 (TCP/IP) or an IPX network\n"
    "                          number in hexadecimal (IPX)\n"
    "      --secure            TLS to SERVICE's secure variant, whatever the\n"
    "                          configuration says\n"
    "      --ca-file FILE      trust the issuers in this PEM file (in place of the\n"
    "                          configured CAFile or the system's trust store)\n"
    "\n"
    "Send buffering (fields of the connection description):\n"
    "      --buffer-size N     send buffer size, bufferBufLen (0: derive)\n"
    "      --threshold N       byte threshold, nBytesThold (0: the buffer size)\n"
    "      --sends-before-flush N\n"
    "                          sends gathered before a flush, numSendsBeforeFlush\n"
    "      --flush-sends-all   flushSendsAll = 1\n"
    "      --nagle             naglingOn = 1: Nagle stays on, no send buffering\n"
    "      Buffering is set up when --threshold or --sends-before-flush is above 0.\n"
    "\n"
    "Output:\n"
    "  -o, --output FILE       write the bytes received (--receive,\n"
    "                          --receive-until-close, --stream) to FILE as they\n"
    "                          are, instead of describing them\n"
    "\n"
    "Streaming (no steps):\n"
    "      --stream            send the bytes of standard input as they come and\n"
    "                          write what the host sends to standard output (or\n"
    "                          FILE), both as they are; ends when the host ends the\n"
    "                          conversation, or when standard input ends and the\n"
    "                          host has then been silent for --reply-wait MS\n"
    "\n"
    "Typed use:\n"
    "      --line-end END      what ends each typed line that is sent: none, lf or\n"
    "                          crlf (none)\n"
    "      --reply-wait MS     how long to wait for a reply to each line (2000)\n"
    "\n"
    "      --library PATH      the library to load\n"
    "  -h, --help              show this text\n"
    "\n"
    "Exit status: the library's return code: 0 success; the code of the connect\n"
    "(12 host address not found, 21 server mapper failed, 22 cancelled, 23 failed or\n"
    "sign-on refused, ...) or of the first step that failed (23); 2 a mistake on\n"
    "the command line, 3 the library cannot be loaded, 4 the password or the CA\n"
    "file cannot be read.\n";

constexpr std::size_t kLongestUserId = 10;
constexpr std::size_t kLongestPassword = 10;
constexpr std::size_t kLongestName = 255;
// 16u << 20 is 16777216 bytes, the largest byte count --receive and --peek accept; it stays well
// inside the int32 casts made when the library is called.
constexpr std::uint64_t kLargestRead = 16u << 20;
// 600000 ms, ten minutes, caps --reply-wait.
constexpr std::uint64_t kLargestWaitMs = 600000;
// Size of every peek buffer and of each standard input read in streaming; one peek never shows
// more than this.
constexpr std::size_t kPeekChunk = 65536;

enum class StepKind { send, receive, receiveUntilClose, peek, flush, alive };

// One scripted action in command-line order; data is used only by send, count only by receive and
// peek.
struct Step {
  StepKind kind;
  std::vector<std::uint8_t> data;  // send
  std::uint32_t count = 0;         // receive, peek
};

// Everything the command line decides, filled by readSettings and read by runConnect and the run
// functions.
struct Settings {
  std::string system;
  std::string service;
  bool ipx = false;
  // Set by --user alone; noSignOn is kept apart so that a user ID can still be passed without
  // reading a password.
  bool signOn = false;
  bool noSignOn = false;
  std::string userId;
  PasswordSource passwordSource;
  std::uint16_t serverId = 0;
  std::string scope;
  bool hasAddress = false;
  std::string addressText;
  // The --address network number for IPX, least significant byte first, pointed to by the
  // connection description.
  std::uint8_t ipxNetwork[4] = {};
  std::uint32_t bufferSize = 0, threshold = 0, sendsBeforeFlush = 0;
  bool flushSendsAll = false, nagle = false;
  std::vector<Step> steps;
  // Empty means --line-end none: typed lines go without an end.
  std::string lineEnd;
  std::uint32_t replyWaitMs = 2000;
  std::string library;
  bool stream = false;
  std::string outputFile;  // empty: describe on standard output
};

// Reads the last value of option name as a decimal no greater than max. When the option is absent
// it returns true and leaves *out untouched, so callers preset *out with the default they want
// kept.
bool number(const Arguments& args, std::string_view name, std::uint64_t max, std::uint64_t* out,
            std::string* error) {
  const std::string* text = args.last(name);
  if (!text) return true;
  if (!parseDecimal(*text, max, out)) {
    *error = "option '" + std::string(name) + "' wants a number from 0 to " + std::to_string(max) +
             ", not '" + *text + "'";
    return false;
  }
  return true;
}

// Checks the positionals and every option for range and conflicts, filling *s; false with a
// message for usageError. Steps are gathered last, in the order the options were given.
bool readSettings(const Arguments& args, Settings* s, std::string* error) {
  if (args.positionals.size() < 2) {
    *error = args.positionals.empty() ? "SYSTEM and SERVICE are missing" : "SERVICE is missing";
    return false;
  }
  if (args.positionals.size() > 2) {
    *error = "too many arguments (text to send goes with --send)";
    return false;
  }
  s->system = args.positionals[0];
  s->service = args.positionals[1];
  if (s->system.empty() || s->system.size() > kLongestName || s->service.empty() ||
      s->service.size() > kLongestName) {
    *error = "SYSTEM and SERVICE must have 1 to 255 characters";
    return false;
  }
  s->ipx = args.has("--ipx");
  if (const std::string* user = args.last("--user")) {
    if (user->empty() || user->size() > kLongestUserId) {
      *error = "the user ID must have 1 to 10 characters";
      return false;
    }
    s->signOn = true;
    s->userId = *user;
  }
  // has() is checked first, so last() is known to return a value here.
  if (args.has("--password-file")) s->passwordSource.file = *args.last("--password-file");
  if (args.has("--password-env")) s->passwordSource.envName = *args.last("--password-env");
  // A password source only makes sense with a user ID, and only one source may be given.
  if (!s->signOn && (args.has("--password-file") || args.has("--password-env"))) {
    *error = "a password source is given without --user";
    return false;
  }
  if (args.has("--password-file") && args.has("--password-env")) {
    *error = "give either --password-file or --password-env";
    return false;
  }
  s->noSignOn = args.has("--no-sign-on");
  if (s->noSignOn && (args.has("--password-file") || args.has("--password-env"))) {
    *error = "--no-sign-on reads no password: leave out --password-file and --password-env";
    return false;
  }
  std::uint64_t v = 0;
  if (!number(args, "--server-id", 0xFFFF, &v, error)) return false;
  s->serverId = static_cast<std::uint16_t>(v);
  if (args.has("--scope")) s->scope = *args.last("--scope");
  if (const std::string* address = args.last("--address")) {
    s->hasAddress = true;
    // Odd digit counts get a leading zero so parseHex sees whole bytes. For example "1A2" becomes
    // "01A2", then bytes 01 A2, network 0x01A2, stored as A2 01 00 00. The length is checked after
    // padding, so 7 digits pass as 8 but 9 fail as 10.
    if (s->ipx) {
      std::string digits = *address;
      if (digits.size() % 2) digits = "0" + digits;
      std::vector<std::uint8_t> bytes;
      if (digits.empty() || digits.size() > 8 || !parseHex(digits, &bytes, error)) {
        *error = "--address on IPX wants a network number of 1 to 8 hexadecimal digits";
        return false;
      }
      std::uint32_t network = 0;
      for (std::uint8_t b : bytes) network = network << 8 | b;
      // The library reads the number least significant byte first.
      for (int i = 0; i < 4; ++i) s->ipxNetwork[i] = static_cast<std::uint8_t>(network >> (8 * i));
    } else {
      if (address->empty() || address->size() > 15) {
        *error = "--address wants a dotted IPv4 address";
        return false;
      }
      s->addressText = *address;
    }
  }
  v = 0;
  if (!number(args, "--buffer-size", 0xFFFFFFFFu, &v, error)) return false;
  s->bufferSize = static_cast<std::uint32_t>(v);
  v = 0;
  if (!number(args, "--threshold", 0xFFFFFFFFu, &v, error)) return false;
  s->threshold = static_cast<std::uint32_t>(v);
  v = 0;
  if (!number(args, "--sends-before-flush", 0xFFFFFFFFu, &v, error)) return false;
  s->sendsBeforeFlush = static_cast<std::uint32_t>(v);
  s->flushSendsAll = args.has("--flush-sends-all");
  s->nagle = args.has("--nagle");
  if (const std::string* end = args.last("--line-end")) {
    if (*end == "lf") {
      s->lineEnd = "\n";
    } else if (*end == "crlf") {
      s->lineEnd = "\r\n";
    } else if (*end != "none") {
      *error = "--line-end wants none, lf or crlf";
      return false;
    }
  }
  // Preset with the default so that 2000 stays when --reply-wait is absent.
  v = s->replyWaitMs;
  if (!number(args, "--reply-wait", kLargestWaitMs, &v, error)) return false;
  s->replyWaitMs = static_cast<std::uint32_t>(v);
  if (args.has("--library")) s->library = *args.last("--library");
  s->stream = args.has("--stream");
  if (const std::string* out = args.last("--output")) {
    if (out->empty()) {
      *error = "--output wants a file name";
      return false;
    }
    s->outputFile = *out;
  }

  // args.options keeps the command-line order, so steps run in that order; options that are not
  // steps are skipped by the continue below.
  for (const Option& o : args.options) {
    // The kind is a placeholder that each branch overwrites.
    Step step{StepKind::flush, {}, 0};
    if (o.name == "--send") {
      step.kind = StepKind::send;
      step.data.assign(o.value.begin(), o.value.end());
    } else if (o.name == "--send-hex") {
      step.kind = StepKind::send;
      std::string why;
      if (!parseHex(o.value, &step.data, &why)) {
        *error = "--send-hex '" + o.value + "': " + why;
        return false;
      }
    } else if (o.name == "--receive" || o.name == "--peek") {
      step.kind = o.name == "--receive" ? StepKind::receive : StepKind::peek;
      std::uint64_t n = 0;
      // Zero is refused as well, so a receive step always waits for at least one byte.
      if (!parseDecimal(o.value, kLargestRead, &n) || n == 0) {
        *error = "option '" + o.name + "' wants a byte count from 1 to " +
                 std::to_string(kLargestRead) + ", not '" + o.value + "'";
        return false;
      }
      step.count = static_cast<std::uint32_t>(n);
    } else if (o.name == "--receive-until-close") {
      step.kind = StepKind::receiveUntilClose;
    } else if (o.name == "--flush") {
      step.kind = StepKind::flush;
    } else if (o.name == "--alive") {
      step.kind = StepKind::alive;
    } else {
      continue;
    }
    s->steps.push_back(std::move(step));
  }
  // Streaming takes its bytes from standard input, so scripted steps and --stream exclude each
  // other.
  if (s->stream && !s->steps.empty()) {
    *error = "--stream takes no steps: the bytes come from standard input";
    return false;
  }
  return true;
}

// Owns a conversation handle from lib.create() and destroys it when the object goes, if the handle
// is not null. It cannot be copied, so the handle is destroyed by one object only. lib_ is a
// reference, so the Library must outlive it.
class Conversation {
 public:
  Conversation(const Library& library, ZoCoHandle handle) : lib_(library), handle_(handle) {}
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;
  ~Conversation() {
    if (handle_) lib_.destroy(handle_);
  }
  ZoCoHandle handle() const { return handle_; }

 private:
  const Library& lib_;
  ZoCoHandle handle_;
};

// Where received bytes go: described on standard output, or written as
// they are to standard output (--stream) or to the --output file.
class Received {
 public:
  // Opens the --output file (made or emptied); false with the reason.
  bool open(const std::string& path, bool raw, std::string* error) {
    // Raw output is chosen by --stream or by any --output file; otherwise the bytes are described
    // on standard output.
    raw_ = raw || !path.empty();
    if (path.empty()) return true;
    // "wb" creates the file or empties an existing one, and keeps bytes unchanged on platforms
    // that translate text.
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) *error = "cannot write " + path + ": " + std::strerror(errno);
    return file_ != nullptr;
  }
  ~Received() {
    if (file_) std::fclose(file_);
  }
  // Answers false when the bytes could not be written.
  bool put(const char* what, const std::uint8_t* data, std::size_t n) {
    // Described output goes to standard output and is never reported as failing.
    if (!raw_) {
      std::fputs(describeData(what ? what : "received", data, n).c_str(), stdout);
      return true;
    }
    std::FILE* to = file_ ? file_ : stdout;
    // Flushed after each piece so the bytes reach the file or pipe as they arrive.
    bool ok = std::fwrite(data, 1, n, to) == n && std::fflush(to) == 0;
    // A note goes to standard output only when the bytes went to a file and a label was given;
    // streaming passes a null label, which keeps the note out.
    if (ok && file_ && what) std::printf("%s %zu bytes to the output file\n", what, n);
    return ok;
  }

 private:
  std::FILE* file_ = nullptr;
  bool raw_ = false;
};

// A step failed: what the library reported while it ran, in plain words.
int stepFailed(const char* what, std::int32_t rc) {
  // takeReports hands over the library's reports since the last take. So the explanation covers
  // what the library reported since the connect, or since the last take in a step.
  std::string reason = explainFailure(rc, takeReports(), {});
  std::fprintf(stderr, "zelwire: %s (return code %d): %s.\n", what, rc, reason.c_str());
  // The library's return code becomes the process exit code.
  return exitCodeFor(rc);
}

// Runs the scripted steps; answers the exit code.  With send buffering a
// send may only queue its bytes in the library's send buffer: it says so.
int runSteps(const Library& lib, ZoCoHandle h, const std::vector<Step>& steps, bool buffering,
             Received& out) {
  // The first failing step ends the run with its exit code; the later steps are not run.
  for (const Step& step : steps) {
    switch (step.kind) {
      case StepKind::send: {
        std::int32_t rc =
            lib.send(h, step.data.data(), static_cast<std::int32_t>(step.data.size()));
        if (rc != 0) return stepFailed("send failed", rc);
        // When buffering is on, the bytes may still sit in the library's send buffer, so they are
        // labelled as queued rather than sent.
        std::fputs(describeData(buffering ? "queued" : "sent", step.data).c_str(), stdout);
        break;
      }
      case StepKind::receive: {
        // Each receive asks only for the space still free. For example, with --receive 10 a first
        // answer of 4 bytes leaves a request for 6. The loop ends when the buffer is exactly full.
        std::vector<std::uint8_t> buffer(step.count);
        std::size_t got = 0;
        std::int32_t rc = 0;
        while (got < buffer.size()) {
          std::int32_t count = 0;
          rc = lib.receive(h, buffer.data() + got, static_cast<std::int32_t>(buffer.size() - got),
                           &count);
          if (rc != 0) break;
          // A receive that answers success without a byte would loop here
          // for ever.
          if (count <= 0 || static_cast<std::size_t>(count) > buffer.size() - got) {
            rc = ZOCO_RC_FAILED;
            break;
          }
          got += static_cast<std::size_t>(count);
        }
        if (rc != 0) {
          // Bytes that arrived before a failure are still shown, labelled as such, before the
          // failure is reported.
          if (got > 0) out.put("received (then the receive failed)", buffer.data(), got);
          return stepFailed("receive failed", rc);
        }
        if (!out.put("received", buffer.data(), buffer.size()))
          return fail(kExitInput, "the bytes received could not be written");
        break;
      }
      case StepKind::receiveUntilClose: {
        // The host's end of the stream is this step's success, told apart
        // from a failed read by liveness before each read.
        std::vector<std::uint8_t> buffer(kPeekChunk);
        std::size_t total = 0;
        // The status options are changed for this loop and set back after it with the same
        // settings runConnect uses.
        setStatusOptions({stderr, false, false, true});
        for (;;) {
          std::int32_t count = 0;
          std::int32_t rc = lib.peek(h, buffer.data(), static_cast<std::int32_t>(buffer.size()),
                                     &count);
          if (rc == ZOCO_RC_NO_DATA) {
            // No data and no longer alive means the host ended the conversation, which is this
            // step's success; while it is alive, the loop waits 5 ms and peeks again.
            if (lib.alive(h) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
          }
          if (rc != 0) {
            std::vector<Report> reports = takeReports();
            // A failed read whose reports show the host closed the connection also ends the step
            // as a success.
            if (hostClosedConnection(reports)) break;
            std::string reason = explainFailure(rc, reports, {});
            std::fprintf(stderr, "zelwire: receive failed (return code %d): %s.\n", rc,
                         reason.c_str());
            return exitCodeFor(rc);
          }
          // A count outside the buffer is treated as a failure rather than trusted as a length.
          if (count < 0 || static_cast<std::size_t>(count) > buffer.size())
            return stepFailed("peek answered a bad count", ZOCO_RC_FAILED);
          if (!out.put("received", buffer.data(), static_cast<std::size_t>(count)))
            return fail(kExitInput, "the bytes received could not be written");
          total += static_cast<std::size_t>(count);
        }
        // Reports from the close are discarded, so the next failing step explains only its own
        // trouble.
        takeReports();
        setStatusOptions({stderr, false, verbosity() == Verbosity::quiet});
        std::fprintf(stderr, "zelwire: the host ended the conversation after %zu bytes\n", total);
        break;
      }
      // One peek without waiting; ZOCO_RC_NO_DATA is shown as nothing yet rather than as a
      // failure.
      case StepKind::peek: {
        std::vector<std::uint8_t> buffer(step.count);
        std::int32_t count = 0;
        std::int32_t rc =
            lib.peek(h, buffer.data(), static_cast<std::int32_t>(buffer.size()), &count);
        if (rc == ZOCO_RC_NO_DATA) {
          std::puts("peeked: nothing to read yet");
          break;
        }
        if (rc != 0) return stepFailed("peek failed", rc);
        if (count < 0 || static_cast<std::size_t>(count) > buffer.size())
          return stepFailed("peek answered a bad count", ZOCO_RC_FAILED);
        std::fputs(describeData("peeked", buffer.data(), static_cast<std::size_t>(count)).c_str(),
                   stdout);
        break;
      }
      case StepKind::flush: {
        std::int32_t rc = lib.flush(h);
        if (rc != 0) return stepFailed("flush failed", rc);
        std::puts("flushed");
        break;
      }
      // Only a return value of 1 counts as alive.
      case StepKind::alive: std::printf("alive: %s\n", lib.alive(h) == 1 ? "yes" : "no"); break;
    }
    // Flushed after every step so standard output keeps its order against the library's messages
    // on standard error.
    std::fflush(stdout);
  }
  return kExitOk;
}

// Readable bytes are shown as escaped text after "< ", anything else in hexadecimal under the same
// "<" label.
void showReply(const std::uint8_t* data, std::size_t n) {
  if (isReadable(data, n))
    std::printf("< %s\n", escapedText(data, n).c_str());
  else
    std::fputs(describeData("<", data, n).c_str(), stdout);
  std::fflush(stdout);
}

// Shows what arrives within `waitMs`; answers 0, or peek's failure code.
// Waits with growing pauses for the first piece; the rest of a reply in
// pieces follows closely, so one short pause without data ends it.
std::int32_t collectReplies(const Library& lib, ZoCoHandle h, std::uint32_t waitMs) {
  using namespace std::chrono;
  // Before the first piece, pauses grow as 5, 10, 20, 40, 80, 160 and then 320 ms, which stays,
  // until the deadline passes. After each piece it waits 50 ms and peeks again, and the first
  // empty peek ends the reply. The deadline therefore bounds only the wait for the first piece,
  // and can be overrun by up to one pause.
  std::vector<std::uint8_t> buffer(kPeekChunk);
  auto deadline = steady_clock::now() + milliseconds(waitMs);
  milliseconds pause(5);
  bool gotSome = false;
  for (;;) {
    std::int32_t count = 0;
    std::int32_t rc = lib.peek(h, buffer.data(), static_cast<std::int32_t>(buffer.size()), &count);
    // Only a real failure ends the conversation; ZOCO_RC_NO_DATA just means nothing has arrived
    // yet.
    if (rc != 0 && rc != ZOCO_RC_NO_DATA) return rc;
    // Success with no bytes, or with a count larger than the buffer, is handled like no data.
    if (rc == 0 && count > 0 && static_cast<std::size_t>(count) <= buffer.size()) {
      showReply(buffer.data(), static_cast<std::size_t>(count));
      gotSome = true;
      std::this_thread::sleep_for(milliseconds(50));
      continue;
    }
    // With --reply-wait 0, one peek is made and the loop ends at once if nothing was there.
    if (gotSome || steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    if (pause < milliseconds(200)) pause *= 2;
  }
  // "(no reply)" is shown only when someone is typing, so piped input gets no extra lines.
  if (!gotSome && os::isTerminal(stdin)) std::fputs("(no reply)\n", stderr);
  return 0;
}

// Reads standard input a line at a time, sends each line, flushes it, and shows the replies. It
// ends on ':quit', on the end of input, or with the exit code of a send or peek that failed.
int runTyped(const Library& lib, ZoCoHandle h, const Settings& s) {
  bool tty = os::isTerminal(stdin);
  if (tty && verbosity() != Verbosity::quiet)
    std::fputs("Type a line to send it; ':hex HEX' sends bytes; ':quit' or Ctrl-D ends.\n", stderr);
  std::string line;
  for (;;) {
    if (tty) std::fputs("> ", stderr);
    if (!std::getline(std::cin, line)) break;
    // A trailing carriage return is dropped, so input with CRLF line ends sends the same bytes as
    // LF input before --line-end is added.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == ":quit") break;
    std::vector<std::uint8_t> bytes;
    if (line.compare(0, 5, ":hex ") == 0) {
      std::string error;
      // A bad ':hex' line is reported and skipped; the conversation goes on.
      if (!parseHex(std::string_view(line).substr(5), &bytes, &error)) {
        std::fprintf(stderr, "zelwire: %s\n", error.c_str());
        continue;
      }
    } else {
      // An empty line with no line end would send zero bytes, so it is skipped.
      if (line.empty() && s.lineEnd.empty()) continue;
      line += s.lineEnd;
      bytes.assign(line.begin(), line.end());
    }
    std::int32_t rc = lib.send(h, bytes.data(), static_cast<std::int32_t>(bytes.size()));
    // The flush pushes each line out even when send buffering is set up, so a reply can come.
    if (rc == 0) rc = lib.flush(h);
    if (rc != 0) return stepFailed("send failed", rc);
    rc = collectReplies(lib, h, s.replyWaitMs);
    if (rc != 0) return stepFailed("the conversation ended", rc);
  }
  return kExitOk;
}

// Where the connect's TCP/IP address came from, for --verbose.  The library
// tries the sources in a fixed order and reports only the address found
// (message 1061): the system name when it is an address, the host name
// service unless the system's configuration disables it, the --address
// text, the cached address.  The name service is asked again here, as the
// library asked it, to tell it from the two after it.
std::string addressSource(const Settings& s, const std::vector<Report>& reports) {
  std::string found;
  for (const Report& r : reports) {
    if (r.number != QVXCO_ADDRESS_FOUND) continue;
    const std::size_t from = r.text.find("Address ");
    const std::size_t to = r.text.find(" was found");
    if (from != std::string::npos && to != std::string::npos && to > from + 8)
      found = r.text.substr(from + 8, to - from - 8);
  }
  if (found.empty()) return "";
  std::string source;
  ZoCoSystemConfig config;
  // A zero from getDisableDNSLookup means the name service is not disabled for this system; only
  // then is its answer compared with the address found.
  if (os::isDottedAddress(s.system))
    source = "the system name is the address";
  else if (config.getDisableDNSLookup(s.system) == 0 && os::nameServiceAddress(s.system) == found)
    source = "from the host name service";
  else if (s.hasAddress && !s.addressText.empty())
    source = "given with --address";
  else
    source = "cached in the configuration (IPAddr)";
  return "address " + found + ": " + source;
}

// Standard input, read on a thread of its own so that the conversation's
// thread never blocks on it.  The thread may still be blocked in a read when
// the conversation ends: it touches nothing of the library, and the process
// ends it.
class InputPump {
 public:
  // The detached thread appends each chunk under the mutex. It sets ended once a short read comes
  // with end of file or an error, and stops there.
  InputPump() {
    std::thread([this] {
      std::vector<char> chunk(kPeekChunk);
      for (;;) {
        std::size_t n = std::fread(chunk.data(), 1, chunk.size(), stdin);
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (n > 0) state_->bytes.insert(state_->bytes.end(), chunk.begin(), chunk.begin() + n);
        if (n < chunk.size() && (std::feof(stdin) || std::ferror(stdin))) {
          state_->ended = true;
          return;
        }
      }
    }).detach();
  }
  // Takes what has been read; *ended once standard input has ended and
  // everything has been taken.
  std::vector<std::uint8_t> take(bool* ended) {
    // All waiting bytes move out in one lock. The ended flag is read under the same lock, so bytes
    // returned with *ended true are the last ones.
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<std::uint8_t> out(state_->bytes.begin(), state_->bytes.end());
    state_->bytes.clear();
    *ended = state_->ended;
    return out;
  }

 private:
  // bytes holds what the thread has read and take() has not collected yet.
  struct State {
    std::mutex mutex;
    std::vector<char> bytes;
    bool ended = false;
  };
  // Shared with the detached thread, which may outlive this object.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Alternates between moving standard input to the host, with a send and flush per batch, and
// writing the host's bytes raw. It ends when the host closes, when the conversation is no longer
// alive, or once input has ended and replyWaitMs has passed without a received byte. A send or
// read failure ends it with that exit code.
int runStream(const Library& lib, ZoCoHandle h, const Settings& s, Received& out) {
  using namespace std::chrono;
  InputPump input;
  bool inputEnded = false;
  setStatusOptions({stderr, false, false, true});
  auto quietSince = steady_clock::now();
  std::vector<std::uint8_t> buffer(kPeekChunk);
  for (;;) {
    bool busy = false;
    if (!inputEnded) {
      std::vector<std::uint8_t> bytes = input.take(&inputEnded);
      if (!bytes.empty()) {
        std::int32_t rc = lib.send(h, bytes.data(), static_cast<std::int32_t>(bytes.size()));
        if (rc == 0) rc = lib.flush(h);
        if (rc != 0) return stepFailed("send failed", rc);
        busy = true;
      }
      // The quiet period starts when standard input ends. This runs only once, because the block
      // is skipped after inputEnded turns true.
      if (inputEnded) quietSince = steady_clock::now();
    }
    std::int32_t count = 0;
    std::int32_t rc = lib.peek(h, buffer.data(), static_cast<std::int32_t>(buffer.size()), &count);
    // A received piece restarts the quiet period, so a host that keeps talking keeps the stream
    // open after input has ended.
    if (rc == 0 && count > 0 && static_cast<std::size_t>(count) <= buffer.size()) {
      if (!out.put(nullptr, buffer.data(), static_cast<std::size_t>(count)))
        return fail(kExitInput, "the bytes received could not be written");
      busy = true;
      quietSince = steady_clock::now();
    } else if (rc == ZOCO_RC_NO_DATA) {
      if (lib.alive(h) != 1) break;  // the host ended the conversation
    } else {
      std::vector<Report> reports = takeReports();
      if (hostClosedConnection(reports)) break;
      std::string reason = explainFailure(rc, reports, {});
      std::fprintf(stderr, "zelwire: receive failed (return code %d): %s.\n", rc, reason.c_str());
      return exitCodeFor(rc);
    }
    if (inputEnded && steady_clock::now() - quietSince >= milliseconds(s.replyWaitMs)) break;
    // It sleeps 2 ms only when neither direction moved, which keeps the loop from spinning while
    // it stays quick under traffic.
    if (!busy) std::this_thread::sleep_for(milliseconds(2));
  }
  // Reports from the close are dropped; they do not count as a failure.
  takeReports();
  return kExitOk;
}

}  // namespace

// The entry point for the connect command, returning the exit status. It parses the options, loads
// the library, reads the password, connects, and then runs streaming, typed use or steps. Each
// early failure returns its own exit code, as listed in kUsage.
int runConnect(const std::vector<std::string>& argv, const std::string& libraryOption) {
  // Built once per process; the options shared by secure connections are appended from
  // kSecureOptions.
  static const std::vector<KnownOption> known = [] {
    std::vector<KnownOption> options = {{"--send", true},
                                                 {"--send-hex", true},
                                                 {"--receive", true},
                                                 {"--peek", true},
                                                 {"--flush", false},
                                                 {"--alive", false},
                                                 {"--ipx", false},
                                                 {"--user", true},
                                                 {"--password-file", true},
                                                 {"--password-env", true},
                                                 {"--no-sign-on", false},
                                                 {"--server-id", true},
                                                 {"--scope", true},
                                                 {"--address", true},
                                                 {"--buffer-size", true},
                                                 {"--threshold", true},
                                                 {"--sends-before-flush", true},
                                                 {"--flush-sends-all", false},
                                                 {"--nagle", false},
                                                 {"--line-end", true},
                                                 {"--reply-wait", true},
                                                 {"--receive-until-close", false},
                                                 {"--stream", false},
                                                 {"--output", true},
                                                 {"--library", true}};
    options.insert(options.end(), kSecureOptions.begin(), kSecureOptions.end());
    return options;
  }();
  Arguments args;
  std::string error;
  if (!parseArguments(argv, known, &args, &error)) return usageError("connect", error);
  if (args.help) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  Settings s;
  if (!readSettings(args, &s, &error)) return usageError("connect", error);
  if (!applySecureOptions(args, &error)) return fail(kExitInput, error);
  os::endOnInterrupt();

  Library lib;
  // --library, when given, wins over the path passed in by the caller.
  if (!lib.load(libraryPath(s.library.empty() ? libraryOption : s.library), &error))
    return fail(kExitLibrary, error);
  // In streaming, standard input and output carry bytes as they are, so they are switched to
  // binary before any byte flows.
  if (s.stream) os::binaryStdio();
  Received received;
  if (!received.open(s.outputFile, s.stream, &error)) return fail(kExitInput, error);

  Secret password;
  // A password is read only to sign on. With --no-sign-on the text stays empty, so the user ID
  // goes with an empty password, which the library takes as no sign-on.
  if (s.signOn && !s.noSignOn) {
    std::string prompt = "Password for " + s.userId + ": ";
    if (!readPassword(s.passwordSource, prompt.c_str(), &password.text, &error))
      return fail(kExitInput, error);
    // The library would take an empty password as no sign-on: a source
    // that was meant to hold one and does not is a failure.
    if (password.text.empty()) {
      const PasswordSource& from = s.passwordSource;
      return fail(kExitInput,
                  (!from.file.empty()      ? "the password file " + from.file + " is empty"
                   : !from.envName.empty() ? "the environment variable " + from.envName +
                                                 " is empty"
                                           : std::string("no password was typed")) +
                      " (--no-sign-on connects without signing on)");
    }
    // The library's limit is checked after reading, because a file, a variable or a prompt can
    // yield any length.
    if (password.text.size() > kLongestPassword)
      return fail(kExitUsage, "the password has more than 10 characters");
  }

  // Value-initialised, so every field not set below is zero or null. The pointers set below point
  // into s and password, which stay alive through the connect.
  ZoCoConnDesc desc{};
  desc.systemName = s.system.c_str();
  desc.serviceName = s.service.c_str();
  desc.userId = s.signOn ? s.userId.c_str() : nullptr;
  desc.password = s.signOn ? password.text.c_str() : nullptr;
  desc.scopeName = s.scope.c_str();
  desc.callReportStatus = 1;
  // Ctrl-C during the connect cancels it through the status callback, so the
  // library lets go of its sockets before the program ends.
  desc.checkCancel = 1;
  desc.networkType = s.ipx ? ZOCO_NET_IPX : ZOCO_NET_TCPIP;
  desc.ReportStatus = reportStatus;
  desc.serverId = s.serverId;
  if (s.hasAddress)
    desc.addressBuffer =
        s.ipx ? static_cast<void*>(s.ipxNetwork) : static_cast<void*>(s.addressText.data());
  desc.bufferBufLen = s.bufferSize;
  desc.nBytesThold = s.threshold;
  desc.numSendsBeforeFlush = s.sendsBeforeFlush;
  desc.flushSendsAll = s.flushSendsAll ? 1 : 0;
  desc.naglingOn = s.nagle ? 1 : 0;

  // create may answer a null handle, which the Conversation then never destroys.
  Conversation conversation(lib, lib.create());
  if (!conversation.handle())
    return fail(ZOCO_RC_NO_RESOURCE, "the library could not create a conversation");

  // The sign-on sends the user ID in upper case (a-z to A-Z): say it so.
  std::string sentUserId = s.userId;
  for (char& c : sentUserId)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  setStatusOptions({stderr, false, verbosity() == Verbosity::quiet});
  const bool verbose = verbosity() == Verbosity::verbose;
  if (verbose)
    std::fprintf(stderr, "zelwire: the server mapper of %s is asked at %s\n", s.system.c_str(),
                 s.ipx ? "SPX socket 8856 (IPX)" : "TCP port 449");
  const auto started = std::chrono::steady_clock::now();
  // Older reports are dropped so that what is read after the connect is the connect's own.
  takeReports();
  // During the connect, Ctrl-C is caught and not fatal, so the status callback can cancel the
  // connect. Afterwards the ending behaviour comes back.
  catchInterrupt();
  std::int32_t rc = lib.connect(conversation.handle(), &desc);
  os::endOnInterrupt();
  if (verbose)
    std::fprintf(stderr, "zelwire: the connect took %lld ms\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - started)
                                            .count()));
  // Worked out before the password is wiped.
  bool signedOn = s.signOn && !password.text.empty();
  wipe(&password.text);
  if (rc != 0) {
    // The system, service and user ID sent are passed along, so the explanation can name them.
    std::string reason = explainFailure(rc, takeReports(), {s.system, s.service, sentUserId});
    std::fprintf(stderr, "zelwire: connect to %s on %s failed (return code %d): %s.\n",
                 s.service.c_str(), s.system.c_str(), rc, reason.c_str());
  }
  // A Ctrl-C ends the program as anywhere else, once the library is done.
  if (interrupted()) {
    // The handle is destroyed before the process is ended for the interrupt.
    lib.destroy(conversation.handle());
    os::endByInterrupt();
  }
  if (rc != 0) return exitCodeFor(rc);
  // Only TCP/IP has an address source to tell. On success the connect's reports are still waiting
  // here, because nothing has taken them since.
  if (verbose && !s.ipx) {
    const std::string source = addressSource(s, takeReports());
    if (!source.empty()) std::fprintf(stderr, "zelwire: %s\n", source.c_str());
  }
  takeReports();  // what a failed step reports starts here
  // With --stream, standard output carries the host's bytes and nothing else.
  if (!s.stream || verbosity() != Verbosity::quiet)
    std::fprintf(s.stream ? stderr : stdout, "connected to %s on %s over %s%s%s\n",
                 s.service.c_str(), s.system.c_str(), s.ipx ? "IPX" : "TCP/IP",
                 signedOn ? ", signed on as " : "", signedOn ? sentUserId.c_str() : "");
  // Standard output is flushed before the conversation runs, so the line shows before any reply.
  std::fflush(stdout);
  if (s.stream) return runStream(lib, conversation.handle(), s, received);
  // Steps run when given, and typed use otherwise. Buffering is taken as set up when --threshold
  // or --sends-before-flush is above zero, unless --nagle turns it off.
  return s.steps.empty() ? runTyped(lib, conversation.handle(), s)
                         : runSteps(lib, conversation.handle(), s.steps,
                                    (s.threshold > 0 || s.sendsBeforeFlush > 0) && !s.nagle,
                                    received);
}

}  // namespace zw::cli
