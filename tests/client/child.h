// Running the zelwire client binary as a child process: its standard input
// given, its output and exit status collected, every wait bounded.
#pragma once

#include <string>
#include <vector>

#include "tests/support/child.h"

namespace zw::client::test {

// Upper bound of one client run.
inline constexpr int kRunMs = zw::test::kChildRunMs;

using ClientRun = zw::test::ChildRun;

struct RunOptions {
  std::string input{};             // written to standard input, which is then closed
  std::vector<std::string> env{};  // "NAME=VALUE" set for the child, "NAME" unset
  std::string interruptWhen{};     // once standard output shows this, send SIGINT
};

// Runs the client with `args` (without the program name).
ClientRun runClient(const std::vector<std::string>& args, const RunOptions& options = {});

// Runs the client on a new pseudo terminal, its controlling terminal and
// standard input and output.  Once the terminal shows `waitFor`, `typed` is
// typed.  *screen receives everything the terminal showed.
int runOnTerminal(const std::vector<std::string>& args, const std::string& waitFor,
                  const std::string& typed, std::string* screen);

}  // namespace zw::client::test
