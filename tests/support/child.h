// Running a program of the build as a child process, every wait bounded, so
// a program that misbehaves fails a test instead of hanging it.  The child
// gets SIGTERM when the test process dies (a failed assertion under a
// sanitizer aborts), so nothing is left holding the test's output.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zw::test {

// Upper bound of one run to the end.
inline constexpr int kChildRunMs = 30000;

struct ChildOptions {
  std::string input{};             // written to standard input, which is then closed
  std::vector<std::string> env{};  // "NAME=VALUE" set for the child, "NAME" unset
  std::string cwd{};               // the child's working folder; empty: ours
  std::string interruptWhen{};     // once standard output or error shows this, send SIGINT
  bool newSession = false;         // setsid(): no controlling terminal to find
  int timeoutMs = kChildRunMs;
};

struct ChildRun {
  int status = -1;  // exit status; -1 when ended by a signal or killed at the bound
  std::string out;
  std::string err;
};

// Runs `program` with `args` (without the program name) to its end.
ChildRun runChild(const std::string& program, const std::vector<std::string>& args,
                  const ChildOptions& options = {});

// A program left running, its standard output piped to us, ended by a
// signal (or killed when the object goes).
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool start(const std::string& program, const std::vector<std::string>& args);
  // Reads standard output until it holds `text` (true), or the program
  // ends or the bound passes (false).
  bool waitForOutput(const std::string& text, int timeoutMs);
  // Sends `signal` and waits for the end; answers the exit status, or -1
  // when it did not end normally (killed at the bound).
  int stop(int signal, int timeoutMs);

  bool running() const { return pid_ > 0; }
  int exitStatus() const { return exitStatus_; }
  const std::string& output() const { return output_; }

 private:
  void reap(bool wait);
  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  int exitStatus_ = -1;
  std::string output_;
};

}  // namespace zw::test
