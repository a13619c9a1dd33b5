/*
 * Runs a program as a child process through fork and execve. runChild runs it to its end: it feeds
 * standard input and collects standard output and error under one deadline. A ChildProcess leaves
 * it running with only standard output piped. Both go through spawn, which builds argv and the
 * environment before forking and closes the child's pipe ends in the parent. ChildProcess keeps
 * the pid, the read end and all output read so far. reap clears the pid once waitpid collects the
 * child, and stop and the destructor turn to SIGKILL when the child outlives its bound.
 */
#include "tests/support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

extern char** environ;

namespace zw::test {
namespace {

using Clock = std::chrono::steady_clock;

// A deadline 250 ms ahead gives 250, and one already passed gives 0, never a negative value, which
// poll would take as waiting forever.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Only a normal exit yields a status: exit(3) gives 3, while a child ended by any signal, SIGKILL
// included, gives -1.
int statusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

// The pipes a child's standard streams go to; -1 where not wanted.
struct Pipes {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  void closeAll() {
    for (int* p : {in, out, err})
      for (int i = 0; i < 2; ++i)
        if (p[i] >= 0) ::close(p[i]);
  }
};

// Forks and execs; in the child the given pipe ends become the standard
// streams (the others are inherited).  Closes the child's ends here.
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const ChildOptions& options, Pipes* pipes) {
  // Everything the child needs is built before the fork: between fork and
  // exec a child of a threaded test may only make system calls.
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> entries;
  // An inherited variable is dropped when options.env names it, with or without a value. With
  // FOO=1 in env, an inherited FOO=0 is dropped and FOO=1 is added below. A bare FOO is never
  // added back, which unsets it.
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool changed = false;
    for (const std::string& c : options.env) changed = changed || c.substr(0, c.find('=')) == name;
    if (!changed) entries.push_back(entry);
  }
  for (const std::string& c : options.env)
    if (c.find('=') != std::string::npos) entries.push_back(c);
  std::vector<char*> envp;
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The pipes are O_CLOEXEC, so the original descriptors vanish at execve while the dup2 copies
    // on 0, 1 and 2 survive, because dup2 does not carry the close-on-exec flag.
    if (pipes->in[0] >= 0) ::dup2(pipes->in[0], 0);
    if (pipes->out[1] >= 0) ::dup2(pipes->out[1], 1);
    if (pipes->err[1] >= 0) ::dup2(pipes->err[1], 2);
    if (options.newSession) ::setsid();
    // Exit 126 tells a failed chdir apart from a failed execve, which exits 127.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // Once the parent no longer holds the child's write ends, its reads see end of file when the
  // child closes them.
  for (int fd : {pipes->in[0], pipes->out[1], pipes->err[1]})
    if (fd >= 0) ::close(fd);
  pipes->in[0] = pipes->out[1] = pipes->err[1] = -1;
  return pid;
}

}  // namespace

ChildRun runChild(const std::string& program, const std::vector<std::string>& args,
                  const ChildOptions& options) {
  ChildRun run;
  Pipes pipes;
  // If any pipe2 fails, the pipes already made are closed and run keeps status -1 with empty
  // output.
  if (::pipe2(pipes.in, O_CLOEXEC) != 0 || ::pipe2(pipes.out, O_CLOEXEC) != 0 ||
      ::pipe2(pipes.err, O_CLOEXEC) != 0) {
    pipes.closeAll();
    return run;
  }
  pid_t pid = spawn(program, args, options, &pipes);
  if (pid < 0) {
    pipes.closeAll();
    return run;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  // With no input, standard input is closed at once so the child reads end of file. Its pollfd
  // then holds -1, which poll skips.
  if (options.input.empty()) {
    ::close(pipes.in[1]);
    pipes.in[1] = -1;
  }
  auto deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
  pollfd fds[3] = {{pipes.out[0], POLLIN, 0}, {pipes.err[0], POLLIN, 0}, {pipes.in[1], POLLOUT, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  // Counts stdout and stderr still open. The loop ends when both reach end of file or the deadline
  // passes.
  int open = 2;
  bool interrupted = false;
  while (open > 0 && msLeft(deadline) > 0) {
    if (::poll(fds, 3, msLeft(deadline)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      }
    }
    // The check runs on all output so far, so a marker split across two reads still matches, and
    // SIGINT goes at most once.
    if (!interrupted && !options.interruptWhen.empty() &&
        (run.out.find(options.interruptWhen) != std::string::npos ||
         run.err.find(options.interruptWhen) != std::string::npos)) {
      ::kill(pid, SIGINT);
      interrupted = true;
    }
    // SIGPIPE is ignored above, so writing to a child that has exited fails here instead of ending
    // the test. Once all input is sent or a write fails, the write end is closed.
    if (fds[2].fd >= 0 && fds[2].revents) {
      ssize_t n =
          ::write(fds[2].fd, options.input.data() + written, options.input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n <= 0 || written == options.input.size()) {
        ::close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  for (pollfd& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  // A stream still open at the deadline means a timeout. The child is then killed so waitpid
  // returns, and the status is -1.
  bool timedOut = open > 0;
  if (timedOut) ::kill(pid, SIGKILL);
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  run.status = timedOut ? -1 : statusOf(raw);
  return run;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) stop(SIGKILL, kChildRunMs);
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
}

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args) {
  // Restarting kills any running child and drops its output, so output() and exitStatus() describe
  // only the latest start.
  if (pid_ > 0) stop(SIGKILL, kChildRunMs);
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
  stdoutFd_ = -1;
  output_.clear();
  exitStatus_ = -1;
  Pipes pipes;
  if (::pipe2(pipes.out, O_CLOEXEC) != 0) return false;
  // The default options apply here: no environment changes, our working folder and our session.
  // Standard input and error are inherited.
  pid_ = spawn(program, args, {}, &pipes);
  if (pid_ < 0) {
    pipes.closeAll();
    return false;
  }
  stdoutFd_ = pipes.out[0];
  return true;
}

bool ChildProcess::waitForOutput(const std::string& text, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // output_ keeps everything read since start, so text seen in an earlier call matches without
  // reading.
  while (output_.find(text) == std::string::npos) {
    int left = msLeft(deadline);
    if (left <= 0 || stdoutFd_ < 0) return false;
    pollfd p{stdoutFd_, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(stdoutFd_, buffer, sizeof buffer);
    // On end of file, a blocking reap records the exit status and clears pid_.
    if (n <= 0) {
      reap(true);
      return false;
    }
    output_.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

void ChildProcess::reap(bool wait) {
  if (pid_ <= 0) return;
  int raw = 0;
  // With WNOHANG, waitpid answers 0 while the child runs, leaving pid_ set.
  if (::waitpid(pid_, &raw, wait ? 0 : WNOHANG) == pid_) {
    exitStatus_ = statusOf(raw);
    pid_ = -1;
  }
}

int ChildProcess::stop(int signal, int timeoutMs) {
  if (pid_ <= 0) return exitStatus_;
  ::kill(pid_, signal);
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Polls every 10 ms without blocking, so the bound holds even when the signal is ignored.
  while (pid_ > 0 && Clock::now() < deadline) {
    reap(false);
    if (pid_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // SIGKILL cannot be ignored, so the blocking reap returns. The status is forced to -1 even
  // though reap set one.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    reap(true);
    exitStatus_ = -1;
  }
  return exitStatus_;
}

}  // namespace zw::test
