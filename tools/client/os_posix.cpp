// The client's operating-system parts on POSIX: dlopen, termios on
// /dev/tty, SIGINT.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "tools/client/os.h"
#include "zelwire/zelwire.h"

namespace zw::cli::os {
namespace {

// The longest secret askTerminal keeps; characters typed past it are read and dropped, so the line
// still ends at its newline.
constexpr std::size_t kLongestLine = 4096;

// The terminal's settings while echo is off, restored if Ctrl-C comes.
int gTtyFd = -1;
// Filled before the SIGINT handler is installed, so restoreTtyAndDie always finds settings to put
// back; gSavedInt holds the SIGINT action that askTerminal replaces.
termios gSavedTty;
struct sigaction gSavedInt;

// Puts the terminal back, then resets SIGINT to its default and raises it again, so the process
// still ends as an interrupt instead of returning from the handler.
void restoreTtyAndDie(int signal) {
  if (gTtyFd >= 0) ::tcsetattr(gTtyFd, TCSAFLUSH, &gSavedTty);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// The callback given to catchInterrupt, called by onInterrupt from the signal handler.
void (*gOnInterrupt)() = nullptr;

void onInterrupt(int) {
  if (gOnInterrupt) gOnInterrupt();
}

// An empty variable counts as unset, so defaultTracePath moves on to the next choice.
std::string variable(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : "";
}

}  // namespace

const char* const kMissingExportNote =
    " (a library that could not start answers no ordinal at all)";

const char* const kDefaultLibraryHelp = "the library this client was built with";

const char* const kDefaultTraceHelp =
    "$ZELWIRE_HOME/qvxco.trc, else\n"
    "                      $XDG_STATE_HOME/zelwire/qvxco.trc, else\n"
    "                      ~/.local/state/zelwire/qvxco.trc";

SharedLibrary::~SharedLibrary() {
  if (handle_) ::dlclose(handle_);
}

bool SharedLibrary::open(const std::string& path, std::string* error) {
  // A bare name would make dlopen search the system's folders.
  std::string target = path.find('/') == std::string::npos ? "./" + path : path;
  // RTLD_NOW resolves every symbol at load time, so a library with unresolved dependencies fails
  // here rather than at a later call.
  handle_ = ::dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = ::dlerror();
    *error = "cannot load the library " + path + ": " + (why ? why : "unknown reason");
    return false;
  }
  // Every export is reached through this one function; without it the handle is closed again, so
  // nothing stays loaded.
  ordinalEntry_ = ::dlsym(handle_, "zelwireOrdinal");
  if (!ordinalEntry_) {
    ::dlclose(handle_);
    handle_ = nullptr;
    *error = path + " is not the zelwire library: it has no symbol zelwireOrdinal";
    return false;
  }
  return true;
}

void* SharedLibrary::exportAt(unsigned ordinal) const {
  if (!ordinalEntry_) return nullptr;
  return reinterpret_cast<ZelwireOrdinalFn>(ordinalEntry_)(ordinal);
}

std::string defaultLibrary() {
#ifdef ZELWIRE_LIBRARY_FROM_PROGRAM
  // The installed client: the library installed with it, relative to the
  // folder this program is in, so a tree unpacked or staged anywhere pairs
  // its own two files.  Without /proc, the place it was installed for.
  char self[4096];
  // readlink adds no terminating zero, hence the explicit length; a result that fills the whole
  // buffer may be cut short and falls back to the built-in default.
  ssize_t length = ::readlink("/proc/self/exe", self, sizeof self);
  if (length > 0 && static_cast<std::size_t>(length) < sizeof self) {
    std::filesystem::path program(std::string(self, static_cast<std::size_t>(length)));
    return (program.parent_path() / ZELWIRE_LIBRARY_FROM_PROGRAM).lexically_normal().string();
  }
#endif
  return ZELWIRE_DEFAULT_LIBRARY;
}

bool environment(const char* name, std::string* value) {
  const char* v = std::getenv(name);
  if (!v) return false;
  *value = v;
  return true;
}

bool setEnvironment(const char* name, const char* value) {
  return ::setenv(name, value, 1) == 0;
}

// The bytes are zeroed through a volatile pointer so the compiler cannot drop the writes as dead
// stores before unsetenv removes the entry.
void forgetEnvironment(const char* name) {
  if (char* v = std::getenv(name)) {
    volatile char* p = v;
    for (; *p; ++p) *p = 0;
  }
  ::unsetenv(name);
}

bool askTerminal(const char* prompt, std::string* out, std::string* error) {
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error =
        "no password given and no terminal to ask on: use --password-file FILE or "
        "--password-env VARIABLE";
    return false;
  }
  termios tty;
  // When the descriptor has no terminal settings, the prompt still runs, but echo is left
  // unchanged and no handler is installed.
  bool echoOff = ::tcgetattr(fd, &tty) == 0;
  if (echoOff) {
    gSavedTty = tty;
    gTtyFd = fd;
    struct sigaction action {};
    action.sa_handler = restoreTtyAndDie;
    ::sigaction(SIGINT, &action, &gSavedInt);
    // Echo is off but ECHONL is on, so the typed newline still moves the cursor to the next line.
    tty.c_lflag &= static_cast<tcflag_t>(~ECHO);
    tty.c_lflag |= ECHONL;
    ::tcsetattr(fd, TCSAFLUSH, &tty);
  }
  ssize_t ignored = ::write(fd, prompt, std::strlen(prompt));
  (void)ignored;
  char c;
  bool ok = false;
  // Only a newline counts as an answer: end of input or a read error gives false, and EINTR
  // retries the read. Characters are appended to *out, which is not cleared first.
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (c == '\n') {
      ok = true;
      break;
    }
    if (out->size() < kLongestLine) out->push_back(c);
  }
  // The terminal is restored and gTtyFd cleared before the old SIGINT action returns, so a Ctrl-C
  // after this point leaves the closed descriptor alone.
  if (echoOff) {
    ::tcsetattr(fd, TCSAFLUSH, &gSavedTty);
    gTtyFd = -1;
    ::sigaction(SIGINT, &gSavedInt, nullptr);
  }
  ::close(fd);
  if (!ok) {
    *error = "no password was typed";
    return false;
  }
  return true;
}

bool isTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) != 0; }

void binaryStdio() {}

bool canRedraw(std::FILE* stream) {
  const char* term = std::getenv("TERM");
  return isTerminal(stream) && term && *term && std::strcmp(term, "dumb") != 0;
}

std::FILE* openRegularFile(const std::string& path, std::string* error) {
  // Not blocking, so a FIFO's open does not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *error = std::strerror(errno);
    return nullptr;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *error = std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = S_ISDIR(st.st_mode) ? "it is a folder, not a regular file"
             : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)
                 ? "it is a device, not a regular file"
                 : "it is a pipe or socket, not a regular file";
    ::close(fd);
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::FILE* in = ::fdopen(fd, "rb");
  if (!in) {
    *error = std::strerror(errno);
    ::close(fd);
  }
  return in;
}

// A carriage return followed by the ANSI erase-to-end-of-line sequence; that sequence does not
// need the width.
void eraseLine(std::FILE* stream, std::size_t) { std::fputs("\r\033[K", stream); }

namespace {
// SIGINT's action before catchInterrupt, put back by endOnInterrupt.
struct sigaction gFormerAction {};
bool gCaught = false;
}  // namespace

// SA_RESETHAND returns SIGINT to its default action after the first delivery. The former action is
// saved only on the first call, so calling again cannot replace it with this client's own handler.
void catchInterrupt(void (*onFirst)()) {
  gOnInterrupt = onFirst;
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  action.sa_flags = SA_RESETHAND;  // the second Ctrl-C ends the program
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, gCaught ? nullptr : &gFormerAction);
  gCaught = true;
}

// SIGINT's own action already ends the program with the interrupt status
// (and a SIGINT the caller chose to ignore stays ignored).
void endOnInterrupt() {
  if (!gCaught) return;
  ::sigaction(SIGINT, &gFormerAction, nullptr);
  gCaught = false;
}

// Flushes every output stream first, because SIGINT's default action ends the process without
// flushing stdio buffers.
void endByInterrupt() {
  std::fflush(nullptr);
  ::signal(SIGINT, SIG_DFL);
  ::raise(SIGINT);
  ::_exit(128 + SIGINT);  // only when SIGINT is blocked
}

// Example: with ZELWIRE_HOME, XDG_STATE_HOME and HOME all unset or empty, the path falls under
// /tmp.
std::string defaultTracePath() {
  std::string home = variable("ZELWIRE_HOME");
  if (!home.empty()) return home + "/qvxco.trc";
  std::string state = variable("XDG_STATE_HOME");
  if (!state.empty()) return state + "/zelwire/qvxco.trc";
  std::string user = variable("HOME");
  return (user.empty() ? std::string("/tmp") : user) + "/.local/state/zelwire/qvxco.trc";
}

}  // namespace zw::cli::os
