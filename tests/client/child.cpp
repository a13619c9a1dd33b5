/*
 * Runs the client binary for the tests in two ways. runClient hands the work to the shared child
 * runner, after putting an unset of ZELWIRE_LIBRARY first in the child's environment list and
 * asking for a new session. runOnTerminal forks the client onto a fresh pseudo terminal and reads
 * what it shows until the terminal closes or kRunMs passes. It types the given text once the
 * wanted prompt appears, then kills the child if time ran out and reaps it. argvOf, msLeft and
 * reap serve only the terminal path.
 */
#include "tests/client/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace zw::client::test {
namespace {

using Clock = std::chrono::steady_clock;

// The pointers point into the strings of *words, so words must outlive the result and must not
// change size meanwhile; the trailing nullptr ends the list as execv requires.
std::vector<char*> argvOf(std::vector<std::string>* words) {
  std::vector<char*> argv;
  for (std::string& w : *words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return argv;
}

// Clamped at 0 so poll never gets a negative timeout, which poll treats as waiting without end; a
// deadline already passed gives 0.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Kills first on a timeout so the blocking waitpid cannot wait for a child that would run on; a
// child that timed out or died by a signal gives -1, otherwise its exit status.
int reap(pid_t pid, bool timedOut) {
  if (timedOut) ::kill(pid, SIGKILL);
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  if (timedOut || !WIFEXITED(raw)) return -1;
  return WEXITSTATUS(raw);
}

}  // namespace

ClientRun runClient(const std::vector<std::string>& args, const RunOptions& options) {
  zw::test::ChildOptions child;
  child.input = options.input;
  // The library is the one the test names, never one from our environment.
  child.env = {"ZELWIRE_LIBRARY"};
  child.env.insert(child.env.end(), options.env.begin(), options.env.end());
  child.interruptWhen = options.interruptWhen;
  // No controlling terminal: the client must not find one to prompt on.
  child.newSession = true;
  return zw::test::runChild(ZELWIRE_CLI_PATH, args, child);
}

int runOnTerminal(const std::vector<std::string>& args, const std::string& waitFor,
                  const std::string& typed, std::string* screen) {
  // O_NOCTTY keeps the test process from taking the new terminal as its own controlling terminal.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    if (master >= 0) ::close(master);
    return -1;
  }
  // ptsname returns a static buffer, so the name is copied before anything else can overwrite it.
  std::string slaveName = ::ptsname(master);
  std::vector<std::string> words = {ZELWIRE_CLI_PATH};
  words.insert(words.end(), args.begin(), args.end());
  // Built before fork, so between fork and execv the child only makes system calls and allocates
  // nothing.
  std::vector<char*> argv = argvOf(&words);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    int slave = ::open(slaveName.c_str(), O_RDWR);
    // 126 means the slave could not be opened and 127 means execv failed; reap returns both as
    // ordinary exit statuses.
    if (slave < 0) ::_exit(126);
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    // The slave is closed only when it is not itself one of descriptors 0 to 2, which now refer to
    // it.
    if (slave > 2) ::close(slave);
    ::unsetenv("ZELWIRE_LIBRARY");
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid < 0) {
    ::close(master);
    return -1;
  }
  auto deadline = Clock::now() + std::chrono::milliseconds(kRunMs);
  bool typedIn = false;
  bool ended = false;
  while (!ended && msLeft(deadline) > 0) {
    pollfd p{master, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the loop condition, which ends the loop once
    // the deadline has passed.
    if (::poll(&p, 1, msLeft(deadline)) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) {
      ended = true;  // EIO once the last holder of the terminal has gone
      break;
    }
    screen->append(buffer, static_cast<std::size_t>(n));
    // The whole screen so far is searched, so a prompt split across two reads still matches; an
    // empty waitFor matches at the first output and types `typed` at once.
    if (!typedIn && screen->find(waitFor) != std::string::npos) {
      ssize_t w = ::write(master, typed.data(), typed.size());
      (void)w;
      typedIn = true;
    }
  }
  ::close(master);
  // ended stays false only when the deadline ran out, and then the child is killed and the result
  // is -1.
  return reap(pid, !ended);
}

}  // namespace zw::client::test
