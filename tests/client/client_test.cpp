// The zelwire client as a user runs it: the real binary as a child process,
// against the real host simulator on 127.0.0.9 (system HOSTA), with a
// ZELWIRE_HOME of the test's own.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>

#include "signon/password.h"
#include "tests/client/child.h"
#include "tests/conversation/certificates.h"
#include "tests/support/sim_process.h"
#include "tests/support/support.h"
#include "tools/client/hex.h"
#include "tools/client/trace_reader.h"

namespace zw::client::test {
namespace {

using zw::test::HomeTest;
using zw::test::kCommKey;
using zw::test::inOrder;
using zw::test::readFile;

constexpr const char* kHost = "127.0.0.9";
// The order here is the order the check test expects the servers' "answered" messages in, and the
// count of six decides the bar's server steps.
constexpr const char* kServers[] = {"as-central", "as-database", "as-file",
                                    "as-netprt",  "as-rmtcmd",   "as-signon"};

// A final newline adds no empty last element; a carriage return before a newline stays in the
// line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}


// HomeTest provides the test's own home, the registry file and the trace helpers; dir_ holds the
// simulator's configuration and log, sim_ the simulator itself.
class ClientTest : public HomeTest {
 protected:
  // Tests that stop the simulator themselves may leave it stopped, so it is only stopped here
  // while still running, before the home is taken down.
  void TearDown() override {
    if (sim_.running()) sim_.stop(SIGTERM);
    HomeTest::TearDown();
  }

  // HOSTA with the six host servers of the check's built-in list; as-signon
  // knows user ALICE with password SECRET.  `extra` adds lines to a
  // server's section ("" for the system's, "global" before the sections).
  void startHost(const std::map<std::string, std::string>& extra = {}) {
    // Gives the extra lines for a key with a newline added, or an empty string when the test
    // passed none.
    auto more = [&](const std::string& name) {
      auto it = extra.find(name);
      return it == extra.end() ? std::string() : it->second + "\n";
    };
    // "global" lines come before every section and "" lines go into the system's own section,
    // right after its address.
    std::string config =
        more("global") + "[system HOSTA]\naddress = " + std::string(kHost) + "\n" + more("");
    for (const char* server : kServers) {
      config += std::string("[server ") + server + "]\n" + more(server);
      // The users line follows any extra lines of as-signon, so extra lines for as-signon still
      // belong to its section.
      if (std::string(server) == "as-signon") config += "users = ALICE:SECRET\n";
    }
    // "sections" text comes after all six servers, so it can open further server sections of its
    // own.
    config += more("sections");
    dir_.write("hostsim.ini", config);
    ASSERT_TRUE(sim_.start({"--config", dir_.file("hostsim.ini"), "--log", dir_.file("log")}))
        << sim_.output();
  }
  std::string simLog() const { return readFile(dir_.file("log")); }
  // Writes the text under dir_ and returns its path; using a name again, as "pw" is in several
  // tests, replaces the earlier contents.
  std::string file(const std::string& name, const std::string& text) const {
    dir_.write(name, text);
    return dir_.file(name);
  }
  // The registry: trace switch and systems whose names the host name
  // service must not be asked for.
  void registry(std::uint32_t trace, const std::vector<std::string>& noDns = {}) {
    // The dword is "0000000" followed by the decimal value, so only a trace value of 0 to 9 gives
    // eight digits, e.g. 2 gives "00000002".
    std::string body =
        "[" + std::string(kCommKey) + "]\n\"trace\"=dword:0000000" + std::to_string(trace) + "\n";
    // Each system named gets a section of its own with DisableDNSLookup set to 1.
    for (const std::string& system : noDns)
      body += "\n[HKEY_CURRENT_USER\\Software\\Morvex\\Varnilo\\CurrentVersion\\Systems\\" +
              system + "]\n\"DisableDNSLookup\"=dword:00000001\n";
    writeRegistry(body);
  }
  // Connects to as-signon as user "alice" in lower case with the password file holding SECRET; the
  // caller's steps follow the options.
  std::vector<std::string> signedOn(std::vector<std::string> steps) {
    std::vector<std::string> args = {"connect",
                                     kHost,
                                     "as-signon",
                                     "--user",
                                     "alice",
                                     "--password-file",
                                     file("pw", "SECRET\n")};
    args.insert(args.end(), steps.begin(), steps.end());
    return args;
  }

  // Members are destroyed in reverse order, so sim_ goes before the directory that holds its
  // configuration and log.
  hostsim::test::TempDir dir_;
  hostsim::test::SimProcess sim_;
};

// ---------------------------------------------------------------- check

// Off a terminal (a pipe) the messages are plain lines on standard error,
// one each and no bar; the verdict alone is the result on standard output.
TEST_F(ClientTest, CheckShowsEveryMessageInOrderAndTheVerdictAsItsResult) {
  startHost();
  // runClient gives the client pipes, not a terminal, so the plain-line form of the messages is
  // what this test sees.
  ClientRun run = runClient({"check", kHost});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "check 127.0.0.9 (127.0.0.9) over TCP/IP: every host server answered (return "
            "code 0)\n");
  // inOrder only asks that these appear in this order; other messages may come between them.
  std::vector<std::string> order = {
      "information: Checking the connection to host system " + std::string(kHost) + ".",
      "information: Address 127.0.0.9 was found"};
  for (const char* server : kServers)
    order.push_back("information: Host server " + std::string(server) + " answered.");
  order.push_back("information: The connection check finished successfully.");
  EXPECT_TRUE(inOrder(run.err, order));
  // rfind from position 0 tests for a prefix: each line on standard error must begin with
  // "information: ".
  for (const std::string& line : lines(run.err))
    EXPECT_EQ(line.rfind("information: ", 0), 0u) << "a plain message line: " << line;
  // No escape character means no control sequence was written, so no bar was drawn.
  EXPECT_EQ(run.err.find('\x1b'), std::string::npos);

  // -q leaves the information out, and the result as it is.
  ClientRun quiet = runClient({"-q", "check", kHost});
  // -q must change only standard error: the same status and the same verdict line as the run
  // before.
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.out, run.out);
}

// On a terminal that can redraw a line the status values are one bar,
// redrawn in place; TERM=dumb gets the plain lines and no control sequence.
TEST_F(ClientTest, CheckDrawsItsBarOnlyWhereTheTerminalCanRedraw) {
  startHost();
  // TERM is saved here and restored at the end, because setenv changes it for the whole test
  // process.
  const char* saved = std::getenv("TERM");
  std::string before = saved ? saved : "";
  ::setenv("TERM", "xterm", 1);
  std::string screen;
  // An empty waitFor matches the first output and types nothing, so the run only collects what the
  // terminal shows.
  EXPECT_EQ(runOnTerminal({"check", kHost}, "", "", &screen), 0) << screen;
  // Matches a carriage return, a 20-character bar of '#' and '.', spaces and a percentage.
  std::regex bar(R"(\r\[([#.]{20})\] +(\d+)%)");
  std::vector<unsigned> values;
  for (auto it = std::sregex_iterator(screen.begin(), screen.end(), bar);
       it != std::sregex_iterator(); ++it) {
    unsigned value = static_cast<unsigned>(std::stoul((*it)[2]));
    // The position of the first '.' is the count of '#'; a bar with no '.' is full at 20.
    std::size_t filled = (*it)[1].str().find('.');
    if (filled == std::string::npos) filled = 20;
    // The filled part is value * 20 / 100 in integer arithmetic, e.g. 48% gives 960 / 100 = 9
    // characters of '#'.
    EXPECT_EQ(filled, value * 20 / 100);
    // A redraw may repeat the same value, so only changes are collected.
    if (values.empty() || values.back() != value) values.push_back(value);
  }
  // Start, sockets, address, the server list, the six servers, the end:
  // the server part climbs from 25 in steps of 75 / 6 = 12.
  std::vector<unsigned> expected = {1, 10, 15, 23, 25, 36, 48, 60, 72, 84, 96, 100};
  // The list must match exactly, so a missing or extra step of the bar fails here.
  EXPECT_EQ(values, expected) << screen;

  ::setenv("TERM", "dumb", 1);
  screen.clear();
  EXPECT_EQ(runOnTerminal({"check", kHost}, "", "", &screen), 0) << screen;
  // With TERM=dumb neither a control sequence nor a percentage may show, yet the verdict still
  // does.
  EXPECT_EQ(screen.find('\x1b'), std::string::npos) << screen;
  EXPECT_EQ(screen.find("%"), std::string::npos) << screen;
  EXPECT_NE(screen.find("every host server answered"), std::string::npos) << screen;
  // Puts TERM back as it was, or unsets it when it was unset before.
  if (saved)
    ::setenv("TERM", before.c_str(), 1);
  else
    ::unsetenv("TERM");
}

// The exit status equals the check's return code: 1 for warnings, 23 for errors, 12 for an unknown
// address.
TEST_F(ClientTest, CheckVerdictAndExitCodeFollowTheCheck) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> host;
    const char* system;
    int status;
    const char* message;
    const char* verdict;
  } cases[] = {
      {"silent warning server",
       {{"as-database", "fail = refuse"}},
       kHost,
       1,
       "warning: Host server as-database of host system 127.0.0.9 did not answer.",
       "check 127.0.0.9 (127.0.0.9) over TCP/IP: finished with warnings (return code 1)"},
      {"silent error server",
       {{"as-central", "fail = unknown"}},
       kHost,
       23,
       "error: The connection check failed.",
       "check 127.0.0.9 over TCP/IP: failed: the server mapper of 127.0.0.9 does not know host "
       "server program as-central. Check the program's name: the mapper compares it byte for "
       "byte (return code 23)"},
      {"refusing error server",
       {{"as-signon", "fail = refuse"}},
       kHost,
       23,
       "error: The connection check failed.",
       "check 127.0.0.9 over TCP/IP: failed: nothing listens at 127.0.0.9 port "},
      {"unknown system",
       {},
       "nosuchsystem",
       12,
       "error: No TCP/IP address was found for host system NOSUCHSYSTEM.",
       "check NOSUCHSYSTEM over TCP/IP: host address not found (return code 12)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // NOSUCHSYSTEM is kept from the host name service, so its lookup fails inside the
    // configuration and gives 12.
    registry(0, {"NOSUCHSYSTEM"});
    // Each case starts its own simulator with its own failing server and stops it at the end of
    // the case.
    startHost(c.host);
    ClientRun run = runClient({"check", c.system});
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // The refused port is the simulator's choice: the verdict up to it.
    EXPECT_EQ(run.out.substr(0, std::strlen(c.verdict)), c.verdict) << run.out;
    // The verdict line ends with a newline, as in the other check tests.
    EXPECT_EQ(run.out.back(), '\n');
    sim_.stop(SIGTERM);
  }
}

TEST_F(ClientTest, CtrlCCancelsTheCheckAtItsNextStep) {
  // as-central's mapper reply is held back, long enough for the interrupt
  // to come while the check waits for it; the check asks for a cancel once
  // the next server has answered.
  startHost({{"global", "pause-ms = 3000"}, {"as-central", "fail = split"}});
  // SIGINT comes once the client reports reaching the mapper, while as-central's reply is still
  // held back by the pause.
  ClientRun run = runClient({"check", kHost}, {.interruptWhen = "Connected to the server mapper."});
  // 22 is the check's cancel code, and with it the check's verdict and exit status.
  EXPECT_EQ(run.status, 22) << run.out << run.err;
  EXPECT_NE(run.err.find("information: The connection check was cancelled."), std::string::npos)
      << run.err;
  // as-file never shows, so the check did not go on to the next servers after the cancel.
  EXPECT_EQ(run.err.find("as-file"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "check 127.0.0.9 over TCP/IP: cancelled (return code 22)\n");
}

TEST_F(ClientTest, CtrlCCancelsTheConnectThenEndsAsAnInterrupt) {
  // The mapper's reply is held back while the interrupt comes; the connect
  // is cancelled through the status callback at its next cancel query, and
  // the program then ends as Ctrl-C ends it anywhere else.
  startHost({{"global", "pause-ms = 3000"}, {"as-file", "fail = split"}});
  ClientRun run = runClient({"connect", kHost, "as-file"},
                            {.interruptWhen = "Connected to the server mapper."});
  // Unlike the check, the connect ends with status -1 rather than an exit code, even though the
  // library returned 22.
  EXPECT_EQ(run.status, -1) << run.out << run.err;
  EXPECT_NE(run.err.find("zelwire: connect to as-file on 127.0.0.9 failed (return code 22): "
                         "cancelled."),
            std::string::npos)
      << run.err;
  // The connect never succeeded, so no "connected to" line reaches standard output.
  EXPECT_EQ(run.out.find("connected to"), std::string::npos) << run.out;
}

TEST_F(ClientTest, CheckOverIpxTakesTheCallersNetworkNumber) {
  // The caller's number spares the service query, whose answer the
  // library's receive phase may miss (it does not wait between its polls).
  startHost();
  // The system name is given in lower case; the verdict shows it upper-cased as HOSTA.
  ClientRun run = runClient({"check", "hosta", "--ipx", "--address", "00000009"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(lines(run.out).back(),
            "check HOSTA over IPX: every host server answered (return code 0)");
  // The simulator's log names its IPX mapper, so the check really went over IPX.
  EXPECT_NE(simLog().find("spx-mapper"), std::string::npos) << simLog();
}

// ---------------------------------------------------------------- connect

TEST_F(ClientTest, ScriptedConversationRunsItsStepsInOrder) {
  startHost();
  struct Source {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
  } sources[] = {
      {"file", {"--password-file", file("pw", "SECRET\r\nsecond line\n")}, {}},
      {"variable", {"--password-env", "ZW_TEST_PASSWORD"}, {"ZW_TEST_PASSWORD=SECRET"}},
  };
  for (const Source& source : sources) {
    SCOPED_TRACE(source.name);
    std::vector<std::string> args = {"connect", kHost, "as-signon", "--user", "alice"};
    args.insert(args.end(), source.args.begin(), source.args.end());
    // Hex bytes may be parted by spaces or colons and given in either case; the output shows them
    // upper case.
    for (const char* step : {"--send", "hello", "--receive", "5", "--send-hex", "00 ff:10",
                             "--receive", "3", "--peek", "8", "--flush", "--alive"})
      args.push_back(step);
    ClientRun run = runClient(args, {.env = source.env});
    EXPECT_EQ(run.status, 0) << run.err;
    // Everything sent came back before the peek, so the peek finds nothing waiting.
    EXPECT_EQ(run.out,
              "connected to as-signon on 127.0.0.9 over TCP/IP, signed on as ALICE\n"
              "sent 5 bytes: hello\n"
              "received 5 bytes: hello\n"
              "sent 3 bytes (hex):\n"
              "  0000  00 FF 10                                         |...|\n"
              "received 3 bytes (hex):\n"
              "  0000  00 FF 10                                         |...|\n"
              "peeked: nothing to read yet\n"
              "flushed\n"
              "alive: yes\n");
    // The password must not show on standard error from either source.
    EXPECT_EQ(run.err.find("SECRET"), std::string::npos);
  }
  // The simulator logs a close once it has seen it: wait for the second.
  std::vector<std::string> expected = {
      "start-server user ALICE signed on", "closed, 8 bytes echoed",
      "start-server user ALICE signed on", "closed, 8 bytes echoed"};
  // Polls up to 500 times 20 ms, about ten seconds, for the simulator to log both closes.
  for (int i = 0; i < 500 && !inOrder(simLog(), expected); ++i) ::usleep(20000);
  EXPECT_TRUE(inOrder(simLog(), expected));
}

// Each failure a user meets ends with the library's code and one line that
// says in plain words what happened and what to try; no password shows.
TEST_F(ClientTest, ConnectFailuresSayWhyInPlainWords) {
  // FAR and NOSUCHSYSTEM are kept from the host name service, so their cases depend only on the
  // configuration and --address.
  registry(0, {"NOSUCHSYSTEM", "FAR"});
  std::ofstream(home() + "/registry.reg", std::ios::app)
      << "\n[HKEY_CURRENT_USER\\Software\\Morvex\\Varnilo\\CurrentVersion\\Systems\\"
      << kHost << "]\n\"ReplyTimeout\"=dword:00000200\n";
  // The "" lines follow the system's address line, so they open five server sections of their own
  // ahead of the six standard servers.
  startHost({{"", "[server no-users]\n[server closes]\nsignon = close-at-seed:0\n"
                        "users = ALICE:SECRET\n[server silent]\nfail = hold-at:0\n"
                        "[server refusing]\nfail = refuse\n[server signon-refused]\n"
                        "users = ALICE:SECRET\nsignon = refuse-start"}});
  const std::string pw = file("pw", "SECRET\n");
  const std::string bad = file("bad", "WRONG\n");
  // Each case connects and then sends one byte, so a failure of the connect is what ends the run.
  auto to = [&](const char* service, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"connect", kHost, service};
    args.insert(args.end(), more.begin(), more.end());
    args.insert(args.end(), {"--send", "x"});
    return args;
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* reason;
  } cases[] = {
      {"wrong password", to("as-signon", {"--user", "alice", "--password-file", bad}), 23,
       "failed (return code 23): the host refused the password for user ID ALICE (start-server "
       "return code 3). Check the password"},
      {"unknown user", to("as-signon", {"--user", "MALLORY", "--password-file", pw}), 23,
       "the host does not know user ID MALLORY (start-server return code 2)"},
      {"refused on purpose", to("signon-refused", {"--user", "ALICE", "--password-file", pw}), 23,
       "the host refused the sign-on: refused (start-server return code 1)"},
      {"a program without users", to("no-users", {"--user", "ALICE", "--password-file", pw}), 23,
       "host server program no-users takes no sign-on: it has no users (seed exchange return "
       "code 2). Connect without --user, or with --no-sign-on"},
      {"host closes during the sign-on", to("closes", {"--user", "ALICE", "--password-file", pw}),
       23, "the host closed the connection during the connect"},
      {"unknown program", to("as-nosuch"), 21,
       "failed (return code 21): the server mapper of 127.0.0.9 does not know host server "
       "program as-nosuch. Check the program's name"},
      {"unknown system", {"connect", "NOSUCHSYSTEM", "as-file", "--send", "x"}, 12,
       "failed (return code 12): the host name NOSUCHSYSTEM is not known"},
      {"nothing listens at the server's port", to("refusing"), 23,
       "nothing listens at 127.0.0.9 port "},
      {"nothing listens at the mapper", {"connect", "127.0.0.10", "as-file", "--send", "x"}, 23,
       "nothing listens at 127.0.0.10 port 449 (the server mapper): the connection was refused "
       "(connect error 10061). Start the host server program (or the host simulator) there; a "
       "simulator must run in the same network namespace as the client"},
      {"no route to the host", {"connect", "FAR", "as-file", "--address", "10.1.2.3", "--send",
        "x"}, 23, "cannot be reached: no route to it"},
      {"the mapper does not answer in time", to("silent"), 21,
       "the server mapper of 127.0.0.9 did not answer in time"},
  };
  // Every failure leaves standard output empty and names neither the right nor the wrong password.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRun run = runClient(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("SECRET"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("WRONG"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // The refusal comes as the library's own message, with the host's code.
  ClientRun run = runClient(to("as-signon", {"--user", "alice", "--password-file", bad}));
  EXPECT_NE(run.err.find("error: The host refused the sign-on at the start-server request with "
                         "return code 3 (second code word 0000)."),
            std::string::npos)
      << run.err;
}

TEST_F(ClientTest, BufferingOptionsReachTheConnectionDescription) {
  // Trace level 2 writes the connection description and buffering lines these cases look for.
  registry(2);
  startHost();
  // A send that may only be queued in the send buffer says so.
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> traced;
    const char* said;
  } cases[] = {
      {{"--threshold", "100", "--buffer-size", "1000"},
       {"sendBufferingOn:  1", "bufferBufLen = 1000", "nBytesThold = 100",
        "numSendsBefore/SinceFlush: 32767 / 0", "Send data buffered, #bytes =  2"},
       "queued 2 bytes: ab"},
      {{"--sends-before-flush", "5", "--flush-sends-all"},
       {"sendBufferingOn:  1", "flushSendsAll:  1", "bufferBufLen = 4096",
        "numSendsBefore/SinceFlush: 5 / 0"},
       "queued 2 bytes: ab"},
      {{"--threshold", "500", "--nagle"}, {"sendBufferingOn:  0", "naglingOn:  1"},
       "sent 2 bytes: ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options[0] + " " + c.options.back());
    // The trace file is removed so traceText holds only this case's run.
    std::remove(tracePath().c_str());
    std::vector<std::string> args = {"connect", kHost, "as-file"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // Two bytes "ab" are sent and the same two received back, so a queued send must still reach
    // the host.
    for (const char* step : {"--send", "ab", "--receive", "2"}) args.push_back(step);
    ClientRun run = runClient(args);
    EXPECT_EQ(run.status, 0) << run.err;
    // "queued" where the send may only sit in the send buffer, "sent" with buffering off.
    EXPECT_TRUE(inOrder(run.out, {c.said, "received 2 bytes: ab"})) << run.out;
    std::string trace = traceText();
    for (const std::string& text : c.traced)
      EXPECT_NE(trace.find(text), std::string::npos) << text << "\n" << trace;
  }
}

TEST_F(ClientTest, TypedLinesAreSentAndTheirRepliesShown) {
  startHost();
  // Input holds a text line, a hex line, an empty line, a bad hex line, :quit and a line after it
  // that must never be sent.
  ClientRun run = runClient({"connect", kHost, "as-file", "--line-end", "lf"},
                            {.input = "first line\n:hex 0A0B\n\n:hex zz\n:quit\nnever sent\n"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(
      inOrder(run.out, {"connected to as-file on 127.0.0.9 over TCP/IP\n", "< first line\\n\n",
                        "< 2 bytes (hex):\n", "  0000  0A 0B", "< \\n\n"}));
  // The bad hex line is reported on standard error and the run goes on, ending with status 0.
  EXPECT_NE(run.err.find("'z' at position 1 is not a hexadecimal digit"), std::string::npos)
      << run.err;
  // The simulator logs the byte count only on close, so the test waits for it before reading the
  // log.
  ASSERT_TRUE(hostsim::test::waitForText(dir_.file("log"), "closed,"));
  // "first line\n", the two bytes and the empty line's "\n"; nothing after :quit.
  EXPECT_NE(simLog().find("closed, 14 bytes echoed"), std::string::npos) << simLog();
}

// --stream carries standard input to the host and the host's bytes to
// standard output as they are (every byte value, more than one read's
// worth); -o writes received bytes to a file; --receive-until-close ends
// well when the host ends the conversation.
TEST_F(ClientTest, StreamAndOutputFileCarryBytesAsTheyAre) {
  // as-rmtcmd is set to end the conversation right after the start, for the --receive-until-close
  // run below.
  startHost({{"as-rmtcmd", "users = ALICE:SECRET\nsignon = end-after-start"}});
  std::string bytes;
  // Covers every byte value: for i from 0 to 255 the value is i * 7 mod 256, and 7 is odd, so all
  // 256 values occur; 200000 bytes take many reads.
  for (int i = 0; i < 200000; ++i) bytes += static_cast<char>((i * 7 + i / 256) & 0xFF);
  ClientRun run = runClient({"connect", kHost, "as-file", "--stream", "--reply-wait", "500"},
                            {.input = bytes});
  EXPECT_EQ(run.status, 0) << run.err;
  // Compared with == so a mismatch prints only the sizes, not 200000 bytes.
  EXPECT_TRUE(run.out == bytes) << run.out.size() << " bytes came back of " << bytes.size();
  EXPECT_NE(run.err.find("connected to as-file"), std::string::npos) << run.err;

  const std::string saved = dir_.file("saved.bin");
  run = runClient(signedOn({"--send-hex", "00 FF 0D 0A 1A", "--receive", "5", "-o", saved}));
  EXPECT_EQ(run.status, 0) << run.err;
  // Built with an explicit length of 5, since the leading NUL would otherwise end the string.
  EXPECT_EQ(readFile(saved), std::string("\x00\xFF\r\n\x1A", 5));
  EXPECT_NE(run.out.find("received 5 bytes to the output file"), std::string::npos) << run.out;

  // The host ends the conversation without sending, so ending at the close is a success with 0
  // bytes.
  run = runClient({"connect", kHost, "as-rmtcmd", "--user", "ALICE", "--password-file",
                   file("pw", "SECRET\n"), "--receive-until-close"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("the host ended the conversation after 0 bytes"), std::string::npos)
      << run.err;

  // --stream with a step is a command line mistake, exit status 2.
  run = runClient({"connect", kHost, "as-file", "--stream", "--send", "x"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("--stream takes no steps"), std::string::npos) << run.err;
}

// config shows what a system's conversations use and where each value comes
// from; cache lists and clears the cached addresses, and touches nothing
// else of the file, nor a file with a line it cannot read.
TEST_F(ClientTest, ConfigShowsSourcesAndCacheClearsOnlyTheAddresses) {
  const std::string key =
      "[HKEY_CURRENT_USER\\Software\\Morvex\\Varnilo\\CurrentVersion\\Systems\\HOSTA]\n";
  writeRegistry("; kept\n" + key + "\"ConnectTimeout\"=dword:000003e8\n\"IPAddr\"=\"127.0.0.9\"\n" +
                "trace=dword:00000001\n");
  // The file as written, to prove below that a failed clear leaves it as it was.
  const std::string broken = readFile(home() + "/registry.reg");
  ClientRun run = runClient({"config", "HOSTA"});
  EXPECT_EQ(run.status, 0) << run.err;
  // 0x3e8 = 1000 comes from the file, ReplyTimeout's 30000 is the default.
  EXPECT_TRUE(inOrder(run.out, {"host system HOSTA\n", "ConnectTimeout", "1000", "(file)\n",
                                "ReplyTimeout", "30000", "(default)\n", "IPAddr", "127.0.0.9"}))
      << run.out;
  EXPECT_NE(run.err.find("line 7: a value name without quotes"), std::string::npos) << run.err;

  // A file with a line it cannot read is left alone: exit status 4 with error 1009.
  run = runClient({"cache", "HOSTA", "--clear"});
  EXPECT_EQ(run.status, 4);
  EXPECT_NE(run.err.find("error 1009"), std::string::npos) << run.err;
  EXPECT_EQ(readFile(home() + "/registry.reg"), broken);

  // Written again without the bad line, so the clear can succeed.
  writeRegistry("; kept\n" + key + "\"ConnectTimeout\"=dword:000003e8\n\"IPAddr\"=\"127.0.0.9\"\n");
  run = runClient({"cache", "HOSTA"});
  EXPECT_EQ(run.out, "IPAddr 127.0.0.9\n") << run.err;
  run = runClient({"cache", "HOSTA", "--clear"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "1 cached address of HOSTA removed\n");
  // Only the IPAddr line goes; the comment and ConnectTimeout stay, after the header line.
  EXPECT_EQ(readFile(home() + "/registry.reg"),
            "REGEDIT4\n\n; kept\n" + key + "\"ConnectTimeout\"=dword:000003e8\n");
  run = runClient({"cache", "HOSTA"});
  EXPECT_EQ(run.out, "no address of HOSTA is cached\n");
}

// --secure and --ca-file make this run's conversations and check secure and
// trusting the file's issuers, whatever the configuration says; without the
// issuer the host is refused, and a CA file that cannot be read is the
// client's own error.
TEST_F(ClientTest, SecureAndCaFileOptions) {
  zw::test::TestAuthority authority(dir_.path());
  const zw::test::CertificateFiles host = authority.issue("host", "IP:127.0.0.9");
  std::string secureServers;
  // Each secure variant is the server's name with "-s" and TLS on; only as-signon-s knows ALICE.
  for (const char* server : kServers)
    secureServers += std::string("[server ") + server + "-s]\ntls = on\n" +
                     (std::string(server) == "as-signon" ? "users = ALICE:SECRET\n" : "");
  // tls-cert and tls-key go in the global part, so every secure section uses the same certificate.
  startHost({{"global", "tls-cert = " + host.certificate + "\ntls-key = " + host.key},
             {"sections", secureServers}});
  const std::string ca = authority.certificateFile();

  ClientRun run = runClient(signedOn({"--secure", "--ca-file", ca, "--send", "ping", "--receive", "4"}));
  EXPECT_EQ(run.status, 0) << run.err;
  // The sign-on happened on the secure variant and only after the TLS handshake.
  EXPECT_TRUE(inOrder(simLog(), {"as-signon-s", "TLS handshake done", "user ALICE signed on"}))
      << simLog();

  // The check with --secure asks the secure variants, as the as-file-s message shows.
  run = runClient({"check", kHost, "--secure", "--ca-file", ca});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("Host server as-file-s answered."), std::string::npos) << run.err;

  // The system's trust store does not know the test's issuer.
  run = runClient(signedOn({"--secure", "--send", "ping"}));
  // Without --ca-file the issuer is unknown, the host is refused with 23 and the message mentions
  // trust.
  EXPECT_EQ(run.status, 23);
  EXPECT_NE(run.err.find("trusted"), std::string::npos) << run.err;

  run = runClient({"check", kHost, "--secure", "--ca-file", dir_.file("missing.pem")});
  // A CA file that cannot be read is the client's own input error, exit status 4.
  EXPECT_EQ(run.status, 4);
  EXPECT_NE(run.err.find("cannot read the CA file"), std::string::npos) << run.err;

  // config says where the values come from.
  run = runClient({"config", kHost}, {.env = {"ZELWIRE_CA_FILE=" + ca, "ZELWIRE_SECURE=1"}});
  // config reports each value's source as the environment variable that set it.
  EXPECT_TRUE(inOrder(run.out, {"Secure", "1", "(environment ZELWIRE_SECURE)\n", "CAFile", ca,
                                "(environment ZELWIRE_CA_FILE)\n"}))
      << run.out;
}

// -v says where the address came from, by the library's order of sources.
TEST_F(ClientTest, VerboseSaysWhereTheAddressCameFrom) {
  startHost();
  // NODNS is kept from the host name service, so its address can only come from --address or the
  // cache.
  registry(0, {"NODNS"});
  struct Case {
    std::vector<std::string> args;
    const char* said;
  } cases[] = {
      {{"-v", "connect", kHost, "as-file", "--send", "x"},
       "zelwire: address 127.0.0.9: the system name is the address\n"},
      {{"-v", "connect", "NODNS", "as-file", "--address", kHost, "--send", "x"},
       "zelwire: address 127.0.0.9: given with --address\n"},
      // The connect before cached the address it found.
      {{"-v", "connect", "NODNS", "as-file", "--send", "x"},
       "zelwire: address 127.0.0.9: cached in the configuration (IPAddr)\n"},
  };
  // The cases run in order: the third finds the address only because the second cached it, so they
  // must not be reordered.
  for (const Case& c : cases) {
    ClientRun run = runClient(c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
  }
}

TEST_F(ClientTest, PasswordPromptOnTheTerminalDoesNotEcho) {
  startHost();
  std::string screen;
  // runOnTerminal waits for the prompt and then types SECRET with its newline.
  int status = runOnTerminal(
      {"connect", kHost, "as-signon", "--user", "ALICE", "--send", "hi", "--receive", "2"},
      "Password for ALICE: ", "SECRET\n", &screen);
  EXPECT_EQ(status, 0) << screen;
  EXPECT_NE(screen.find("signed on as ALICE"), std::string::npos) << screen;
  EXPECT_NE(screen.find("received 2 bytes: hi"), std::string::npos) << screen;
  // The prompt turns echo off, so the typed password never shows on the screen.
  EXPECT_EQ(screen.find("SECRET"), std::string::npos) << screen;
}

TEST_F(ClientTest, WithoutTerminalOrSourceThePasswordIsNotAskedFor) {
  startHost();
  // runClient gives the child a new session without a terminal, so there is nowhere to prompt:
  // exit status 4.
  ClientRun run = runClient({"connect", kHost, "as-signon", "--user", "ALICE", "--send", "x"});
  EXPECT_EQ(run.status, 4);
  EXPECT_NE(run.err.find("no terminal to ask on"), std::string::npos) << run.err;
  // The client fails before it connects, so the host never sees a sign-on.
  EXPECT_EQ(simLog().find("sign-on"), std::string::npos) << simLog();
}

// ---------------------------------------------------------------- substitute

std::string substituteLine(const std::string& out, const std::string& label) {
  // Returns what follows the first line that starts with the label, its leading spaces removed, or
  // "" when no line starts with it.
  for (const std::string& line : lines(out))
    if (line.compare(0, label.size(), label) == 0) {
      std::string value = line.substr(label.size());
      return value.substr(value.find_first_not_of(' '));
    }
  return "";
}

// Parses exactly 8 bytes; on a parse failure the test fails and the result holds zeros where
// nothing was parsed.
std::array<std::uint8_t, 8> bytes8(const std::string& hex) {
  std::vector<std::uint8_t> v;
  std::string error;
  EXPECT_TRUE(cli::parseHexExact(hex, 8, &v, &error)) << error;
  std::array<std::uint8_t, 8> out{};
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

// Each case is computed by the client and by the library's pwdSubstitute in the test, and both
// must give the same hex.
TEST_F(ClientTest, SubstituteMatchesTheLibrarysComputation) {
  struct Case {
    const char* user;
    const char* password;
    const char* clientSeed;
    const char* hostSeed;
    // sequence8 is the same number as 8 big-endian bytes, e.g. "0x1FF" gives 00000000000001FF and
    // "00ff" gives 00000000000000FF.
    const char* sequence;  // as given; nullptr for the default 1
    const char* sequence8;
  } cases[] = {
      {"ALICE", "SECRET", "00DBD4242C44FAC0", "1122334455667788", nullptr, "0000000000000001"},
      {"USERID", "EIGHTCHR", "0102030405060708", "F0E0D0C0B0A09080", "2", "0000000000000002"},
      {"TENCHARSID", "NINECHARS", "00000000FFFFFFFF", "FFFFFFFFFFFFFFFF", "0x1FF",
       "00000000000001FF"},
      {"u", "", "A1A2A3A4A5A6A7A8", "0000000000000000", "FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF"},
      {"NINECHARS", "mixed Case", "0011223344556677", "8899AABBCCDDEEFF", "00ff",
       "00000000000000FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    std::vector<std::string> args = {
        "substitute",    "--user",          c.user,
        "--client-seed", c.clientSeed,      "--host-seed",
        c.hostSeed,      "--password-file", file("pw", std::string(c.password) + "\n")};
    // Without --sequence the client uses 1, the first case's sequence8.
    if (c.sequence) {
      args.push_back("--sequence");
      args.push_back(c.sequence);
    }
    ClientRun run = runClient(args);
    ASSERT_EQ(run.status, 0) << run.err;
    // The seeds and sequence are parsed the same way the client prints its results, so the
    // comparison is byte for byte.
    auto cs = bytes8(c.clientSeed), hs = bytes8(c.hostSeed), seq = bytes8(c.sequence8);
    std::uint8_t substitute[8], verify[8];
    pwdSubstitute(c.user, c.password, seq.data(), cs.data(), hs.data(), substitute, verify);
    // Both results are compared as the client's hex form of all 8 bytes.
    EXPECT_EQ(substituteLine(run.out, "substitute:"), cli::toHex(substitute, 8)) << run.out;
    EXPECT_EQ(substituteLine(run.out, "verify value:"), cli::toHex(verify, 8)) << run.out;
  }
}

TEST_F(ClientTest, PasswordChangeMatchesTheLibrarysComputation) {
  struct Case {
    const char* oldPassword;
    const char* newPassword;
    // A password of up to 8 characters shows 8 encrypted bytes, a longer one 16, e.g. "OLDPASSWRD"
    // has 10 characters and shows 16.
    std::size_t oldLength, newLength;  // encrypted bytes shown
  } cases[] = {{"OLDPW", "NEWPW", 8, 8}, {"OLDPASSWRD", "NEW", 16, 8}, {"OLD", "NEWPASSWD", 8, 16}};
  // Sequence "FE" on the command line is 00000000000000FE here.
  auto cs = bytes8("00DBD4242C44FAC0"), hs = bytes8("1122334455667788"),
       seq = bytes8("00000000000000FE");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.oldPassword);
    // The old password comes from the environment and the new one from a file, so both sources are
    // used in one run.
    ClientRun run =
        runClient({"substitute", "--user", "ALICE", "--client-seed", "00DBD4242C44FAC0",
                   "--host-seed", "1122334455667788", "--sequence", "FE", "--change",
                   "--password-env", "ZW_OLD", "--new-password-file", file("new", std::string(c.newPassword) + "\n")},
                  {.env = {std::string("ZW_OLD=") + c.oldPassword}});
    ASSERT_EQ(run.status, 0) << run.err;
    // 17-byte buffers; only the first oldLength and newLength bytes are compared.
    std::uint8_t substitute[8], verify[8], encOld[17], encNew[17];
    newPwdSubstitute("ALICE", c.oldPassword, c.newPassword, seq.data(), cs.data(), hs.data(),
                     substitute, encOld, encNew, verify);
    EXPECT_EQ(substituteLine(run.out, "substitute:"), cli::toHex(substitute, 8)) << run.out;
    EXPECT_EQ(substituteLine(run.out, "encrypted old password:"), cli::toHex(encOld, c.oldLength));
    EXPECT_EQ(substituteLine(run.out, "encrypted new password:"), cli::toHex(encNew, c.newLength));
    EXPECT_EQ(substituteLine(run.out, "verify value:"), cli::toHex(verify, 8));
  }
}

// ---------------------------------------------------------------- trace

TEST_F(ClientTest, TraceOfARealSignedOnConversationIsDecoded) {
  // Trace level 1 writes the conversation the trace command decodes below.
  registry(1);
  // split-seed makes the seed-exchange reply come in two pieces, which the rendering must join.
  startHost({{"as-signon", "signon = split-seed"}});
  // 57353 is 0xE009, the server ID the decoded headers show.
  ClientRun connect =
      runClient(signedOn({"--server-id", "57353", "--send", "ping", "--receive", "4"}));
  ASSERT_EQ(connect.status, 0) << connect.err;

  std::string file = traceText();
  // The file must parse into exactly one conversation and no lines outside one.
  cli::TraceFile parsed = cli::parseTrace(file);
  ASSERT_EQ(parsed.conversations.size(), 1u);
  EXPECT_TRUE(parsed.stray.empty());
  EXPECT_EQ(parsed.conversations[0].entries.front().text, "WINSOCK connect: Entry");

  // Without a FILE argument the trace command reads the same trace file, named first in its
  // output.
  ClientRun run = runClient({"trace"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(inOrder(
      run.out,
      {tracePath() + ": ", "1 conversation", "conversation 1 [" + parsed.conversations[0].id + "]",
       "+0.000  WINSOCK connect: Entry", "Send Data, IP: 28 bytes sent",
       "seed-exchange request (28 bytes)",
       "header: total length 28, server ID E009, fixed-part length 8, request ID 7001",
       "client seed: 00000000 ",
       // split-seed: the 20-byte header first, the rest after a pause.
       "Received Data: 20 bytes received", "20 of 32 bytes of the reply so far",
       "Received Data: 12 bytes received",
       "the reply came in 2 pieces:", "seed-exchange reply (32 bytes)", "return code 0 (accepted)",
       "host seed: ", "start-server request (47 bytes)",
       "header: total length 47, server ID E009, fixed-part length 2, request ID 7002",
       "item 1104 (user ID), 5 bytes: ALICE",
       "item 1105 (password substitute), 8 bytes: ******** (masked)",
       "start-server reply (24 bytes)", "return code 0 (accepted)", "ipGetLocalName: 16 bytes",
       "IPv4 address 127.0.0.1, port ", "Send Data, IP: 4 bytes sent", "70 69 6E 67", "|ping|",
       "Received Data: 4 bytes received", "|ping|", "WINSOCK disconnect: Exit"}));

  // Neither the password nor the substitute it gave reaches the file or
  // the rendering.  Recompute the substitute from the seeds the trace shows.
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(run.out, m, std::regex("client seed: ([0-9A-F]{8}) ([0-9A-F]{8})")));
  auto cs = bytes8(m[1].str() + m[2].str());
  ASSERT_TRUE(std::regex_search(run.out, m, std::regex("host seed: ([0-9A-F]{16})")));
  auto hs = bytes8(m[1].str());
  // Sequence 1, the value a sign-on without --sequence uses.
  std::uint8_t one[8] = {0, 0, 0, 0, 0, 0, 0, 1}, substitute[8], verify[8];
  pwdSubstitute("ALICE", "SECRET", one, cs.data(), hs.data(), substitute, verify);
  // The recomputed substitute must not appear in hex in the trace file or its rendering, nor the
  // password itself.
  for (const std::string* text : {&file, &run.out}) {
    EXPECT_EQ(text->find("SECRET"), std::string::npos);
    EXPECT_EQ(text->find(cli::toHex(substitute, 8)), std::string::npos);
  }
}

TEST_F(ClientTest, TraceSelectsConversationsAndReadsAGivenFile) {
  registry(1);
  startHost();
  // Two connects, so the trace file holds two conversations told apart by the sent text.
  for (const char* text : {"one", "two"}) {
    ClientRun run = runClient({"connect", kHost, "as-file", "--send", text, "--receive", "3"});
    ASSERT_EQ(run.status, 0) << run.err;
  }
  // A copy under another name shows that a given file is read and named in the output.
  std::string copy = file("copy.trc", traceText());
  ClientRun all = runClient({"trace", copy});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_TRUE(inOrder(all.out, {copy + ": ", "2 conversations", "|one|", "|two|"}));
  // --last keeps only the second conversation.
  ClientRun last = runClient({"trace", copy, "--last"});
  EXPECT_EQ(last.out.find("|one|"), std::string::npos);
  EXPECT_NE(last.out.find("|two|"), std::string::npos);

  // A conversation by its ID, also in the bracketed form the trace shows;
  // an ID that is not there is a failure, said on standard error.  (The
  // second conversation may have the first one's address: "again".)
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(last.out, m, std::regex("conversation 2 \\[([0-9a-f]+)\\](, again)? \\(lines")));
  // The same conversation is selected by the bare ID and by the bracketed form.
  for (const std::string& id : {m[1].str(), "[" + m[1].str() + "]"}) {
    ClientRun one = runClient({"trace", copy, "--conversation", id});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_NE(one.out.find("|two|"), std::string::npos) << one.out;
  }
  // Or by its number, which stays apart when an address comes back.
  ClientRun first = runClient({"trace", copy, "--number", "1"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("|one|"), std::string::npos) << first.out;
  EXPECT_EQ(first.out.find("|two|"), std::string::npos) << first.out;
  ClientRun none = runClient({"trace", copy, "--conversation", "[deadbeef]"});
  // A missing ID gives status 1 and nothing on standard output.
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("no conversation deadbeef in the trace file"), std::string::npos);
  // A number past the two conversations fails the same way.
  none = runClient({"trace", copy, "--number", "3"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no conversation 3 in the trace file"), std::string::npos) << none.err;
}

// ---------------------------------------------------------------- mistakes

TEST_F(ClientTest, HelpOnEveryLevel) {
  // --help is honoured on every level, even after steps that would otherwise run a connect.
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"--help"},
                                             {"-h"},
                                             {"check", "--help"},
                                             {"connect", "-h"},
                                             {"substitute", "--help"},
                                             {"trace", "--help"},
                                             {"connect", "h", "s", "--send", "x", "--help"}}) {
    SCOPED_TRACE(args[0] + " " + args.back());
    ClientRun run = runClient(args);
    EXPECT_EQ(run.status, 0);
    // The first 14 characters are "Usage: zelwire"; help goes to standard output only.
    EXPECT_EQ(run.out.compare(0, 14, "Usage: zelwire"), 0) << run.out;
    EXPECT_EQ(run.err, "");
  }
  // The version is the project's one version, the same in the simulator.
  ClientRun version = runClient({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex("zelwire [0-9]+\\.[0-9]+(\\.[0-9]+)*\n")))
      << version.out;
  // --version after a command still prints the same line.
  EXPECT_EQ(runClient({"connect", "--version"}).out, version.out);
  std::string simOut, simErr;
  EXPECT_EQ(hostsim::test::SimProcess::runToEnd({"--version"}, &simOut, &simErr), 0);
  // substr(7) drops "zelwire", so the simulator's line must be "hostsim" with the same version
  // after it.
  EXPECT_EQ(simOut, "hostsim" + version.out.substr(7));
}

TEST_F(ClientTest, CommandLineMistakesExitWith2AndSayWhat) {
  // Valid seeds for the substitute cases whose mistake lies elsewhere.
  std::string seeds[] = {"--client-seed", "0011223344556677", "--host-seed", "8899AABBCCDDEEFF"};
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{}, "Usage: zelwire"},
      {{"frob"}, "unknown command 'frob'"},
      {{"--bogus", "check", "x"}, "unknown option '--bogus'"},
      {{"check"}, "SYSTEM is missing"},
      {{"check", "a", "b"}, "too many arguments"},
      {{"check", "x", "--ipx=1"}, "option '--ipx' takes no value"},
      {{"connect", kHost}, "SERVICE is missing"},
      {{"connect", kHost, "s", "--password", "x"},
       "--password is not supported: a password on the command line can be read by every user"},
      {{"substitute", "--user", "U", "--new-password=x"}, "--new-password is not supported"},
      {{"connect", kHost, "s", "--send-hex", "4G"}, "'G' at position 2 is not a hexadecimal digit"},
      {{"connect", kHost, "s", "--send-hex", "123"}, "has no partner"},
      {{"connect", kHost, "s", "--receive", "0"}, "wants a byte count"},
      {{"connect", kHost, "s", "--peek", "-1"}, "wants a byte count"},
      {{"connect", kHost, "s", "--receive"}, "option '--receive' needs a value"},
      {{"connect", kHost, "s", "--user", "ELEVENCHARS"}, "the user ID must have 1 to 10"},
      {{"connect", kHost, "s", "--password-env", "X"}, "without --user"},
      {{"connect", kHost, "s", "--user", "U", "--no-sign-on", "--password-file", "f"},
       "--no-sign-on reads no password"},
      {{"connect", kHost, "s", "--server-id", "65536"}, "from 0 to 65535"},
      {{"connect", kHost, "s", "--ipx", "--address", "123456789"}, "1 to 8 hexadecimal digits"},
      {{"connect", kHost, "s", "--line-end", "cr"}, "none, lf or crlf"},
      {{"substitute", "--client-seed", "0011223344556677"}, "--user is missing"},
      {{"substitute", "--user", "U", "--client-seed", "00112233", "--host-seed",
        "8899AABBCCDDEEFF"},
       "wants 8 bytes (16 hexadecimal digits), got 4"},
      {{"substitute", "--user", "U", seeds[0], seeds[1], seeds[2], seeds[3], "--sequence",
        "12345678901234567"},
       "1 to 16 hexadecimal digits"},
      {{"substitute", "--user", "U", seeds[0], seeds[1], seeds[2], seeds[3], "SECRET"},
       "unexpected argument"},
      {{"substitute", "--user", "U", seeds[0], seeds[1], seeds[2], seeds[3],
        "--new-password-file", "new"},
       "a new password is given without --change"},
      {{"trace", "a", "b"}, "at most one FILE"},
      {{"trace", "--conversation", "xyz"}, "hexadecimal ID"},
      {{"trace", "--conversation", "[12"}, "hexadecimal ID"},
  };
  // Every mistake gives exit status 2, a message on standard error and nothing on standard output.
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    ClientRun run = runClient(c.args);
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(ClientTest, MissingOrWrongLibraryExitsWith3) {
  // A file with the library's name that is not a shared object, to fail the load rather than the
  // search.
  std::string notALibrary = file("libzelwire.so", "not a shared object\n");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* error;
  } cases[] = {
      {{"--library", dir_.file("missing.so"), "check", kHost}, {}, "cannot load the library"},
      {{"check", kHost, "--library", notALibrary}, {}, "cannot load the library"},
      {{"connect", kHost, "as-file"},
       {"ZELWIRE_LIBRARY=" + notALibrary},
       "cannot load the library"},
      {{"substitute", "--user", "U", "--client-seed", "0011223344556677", "--host-seed",
        "8899AABBCCDDEEFF", "--password-env", "P"},
       {"ZELWIRE_LIBRARY=" + dir_.file("missing.so"), "P=x"},
       "cannot load the library"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // runClient's list unsets ZELWIRE_LIBRARY first and the case's entries follow it, so a case
    // can set its own library.
    ClientRun run = runClient(c.args, {.env = c.env});
    // A library that cannot be loaded gives exit status 3, from the option or from the environment
    // alike.
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
  }
}

TEST_F(ClientTest, UnreadableInputsExitWith4) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"trace", dir_.file("none.trc")}, "cannot read the trace file"},
      {{"connect", kHost, "s", "--user", "U", "--password-file", dir_.file("none")},
       "cannot read the password file"},
      {{"connect", kHost, "s", "--user", "U", "--password-env", "ZW_SURELY_UNSET"},
       "ZW_SURELY_UNSET is not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // ZW_SURELY_UNSET is unset for every case, so the third case cannot find it set in the test's
    // environment.
    ClientRun run = runClient(c.args, {.env = {"ZW_SURELY_UNSET"}});
    EXPECT_EQ(run.status, 4) << run.err;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
  }
}

// A password source that holds no password is a failure, never a quiet
// connect without a sign-on; only --no-sign-on asks for that.
TEST_F(ClientTest, PasswordSourceWithoutAPasswordExitsWith4) {
  startHost();
  const std::string fifo = dir_.file("fifo");
  // A pipe that nobody writes to, which the client must reject rather than read.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string locked = file("locked", "SECRET\n");
  // Mode 0 makes the file unreadable for anyone but root, hence the skip below.
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  struct Case {
    const char* what;
    std::vector<std::string> source;
    const char* error;
  } cases[] = {
      {"a folder", {"--password-file", dir_.path()}, "it is a folder, not a regular file"},
      {"the null device", {"--password-file", "/dev/null"}, "it is a device, not a regular file"},
      {"a pipe without a writer", {"--password-file", fifo}, "it is a pipe or socket"},
      {"a file it may not read", {"--password-file", locked}, "Permission denied"},
      {"an empty file", {"--password-file", file("empty", "")}, "is empty (--no-sign-on"},
      {"an empty first line", {"--password-file", file("blank", "\r\nSECRET\n")}, "is empty"},
      {"an empty variable", {"--password-env", "ZW_EMPTY"}, "ZW_EMPTY is empty (--no-sign-on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Running as root the locked file could be read, so that case is skipped with a note.
    if (std::string(c.what) == "a file it may not read" && ::geteuid() == 0) {
      std::cout << "[ SKIPPED  ] " << c.what << ": root reads any file\n";
      continue;
    }
    std::vector<std::string> args = {"connect", kHost, "as-signon", "--user", "ALICE"};
    args.insert(args.end(), c.source.begin(), c.source.end());
    args.insert(args.end(), {"--send", "x"});
    // ZW_EMPTY is set but empty, for the last case.
    ClientRun run = runClient(args, {.env = {"ZW_EMPTY="}});
    EXPECT_EQ(run.status, 4) << run.err;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // No source reached a connect: as-signon never appears in the simulator's log.
  EXPECT_EQ(simLog().find("as-signon"), std::string::npos) << "nothing was connected";

  // --no-sign-on with a user ID connects without asking for any password.
  ClientRun run = runClient({"connect", kHost, "as-signon", "--user", "ALICE", "--no-sign-on",
                             "--send", "hi", "--receive", "2"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The first line names no sign-on, since none took place.
  EXPECT_EQ(lines(run.out).front(), "connected to as-signon on 127.0.0.9 over TCP/IP");
}

}  // namespace
}  // namespace zw::client::test
