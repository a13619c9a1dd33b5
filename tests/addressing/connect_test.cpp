// Socket creation and options, the plain and the cancellable connect, the
// retry with replacement sockets, and local port binding.
#include <fcntl.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "addressing/internal.h"
#include "tests/addressing/fixture.h"

namespace zw::test {
namespace {

using plat::fault::Call;

// The port of the test servers: a silent host takes it as it is, a listening server in the cancel
// tests takes the next one, and a refused connect goes to the one after that, where nothing
// listens.
constexpr std::uint16_t kServerPort = 7000;

class ConnectTest : public AddressingTest {
 protected:
  // Every test passes its own 127.30.x.y address, so one test's server or silent host is not
  // reached by another test's connect.
  ZoCoConnDesc hostDesc(const char* address, std::uint16_t port = kServerPort) {
    ZoCoConnDesc d = makeDesc("HOSTC");
    d.hostAddress = ipv4(address);
    d.port = port;
    return d;
  }
};

std::uint16_t localPort(plat::Socket s) {
  std::uint8_t address[16] = {};
  int length = sizeof address;
  if (plat::getsockname(s, address, &length) != 0) return 0;
  return static_cast<std::uint16_t>(address[2] << 8 | address[3]);
}

// One row of the option table: the descriptor's nagling and buffer settings, the number of
// setsockopt calls expected, and whether TCP no-delay should end up on.
struct OptionCase {
  const char* label;
  const char* address;
  std::uint32_t naglingOn;
  std::uint32_t bufferBufLen;
  std::uint64_t optionsSet;
  std::int32_t noDelay;
};

// Lets gtest name a failing case by its label instead of dumping the struct's bytes.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.label; }

class SocketOptions : public ConnectTest, public ::testing::WithParamInterface<OptionCase> {};

// The linger option is checked on every row, so it is set whatever nagling says. No-delay follows
// the nagling choice, and the setsockopt count shows whether a send buffer was set.
TEST_P(SocketOptions, FollowTheNaglingChoice) {
  const OptionCase& c = GetParam();
  TcpServer server(c.address, kServerPort, nullptr);
  ASSERT_TRUE(server.listening());
  ZoCoConnDesc d = hostDesc(c.address);
  d.naglingOn = c.naglingOn;
  d.bufferBufLen = c.bufferBufLen;
  plat::Socket s = plat::kInvalidSocket;
  ASSERT_EQ(connectToPort(&d, &s, 0), ZOCO_RC_OK);
  // 2 calls are linger plus no-delay, or linger plus the send buffer; 1 call is linger alone.
  EXPECT_EQ(plat::fault::callCount(Call::setsockopt), c.optionsSet);

  std::uint16_t linger[2] = {};
  int length = sizeof linger;
  // The linger value is read as two 16-bit halves: the first must be the on flag 1 and the second
  // the time 60.
  ASSERT_EQ(plat::getsockopt(s, plat::kSolSocket, plat::kSoLinger, linger, &length), 0);
  EXPECT_EQ(linger[0], 1);
  EXPECT_EQ(linger[1], 60);
  std::int32_t noDelay = -1;
  length = sizeof noDelay;
  ASSERT_EQ(plat::getsockopt(s, plat::kIpProtoTcp, plat::kTcpNoDelay, &noDelay, &length), 0);
  EXPECT_EQ(noDelay != 0, c.noDelay != 0);
  EXPECT_EQ(closeSocket(&d, s, 0), ZOCO_RC_OK);
  // A connect whose options all succeeded leaves no status report behind.
  EXPECT_TRUE(StatusLog::numbers().empty());
}

// With nagling off the buffer length is ignored: rows 1 and 2 both set two options. 0x80000000 is
// negative as a signed 32-bit value and is treated like no buffer, so only linger is set.
const OptionCase kOptionCases[] = {
    {"NaglingOff", "127.30.0.1", 0, 0, 2, 1},
    {"NaglingOffIgnoresTheBuffer", "127.30.0.2", 0, 8192, 2, 1},
    {"NaglingOnWithoutBuffer", "127.30.0.3", 1, 0, 1, 0},
    {"NaglingOnWithBuffer", "127.30.0.4", 1, 8192, 2, 0},
    {"NaglingOnWithNegativeBuffer", "127.30.0.5", 1, 0x80000000u, 1, 0},
};
INSTANTIATE_TEST_SUITE_P(Options, SocketOptions, ::testing::ValuesIn(kOptionCases),
                         [](const auto& info) { return std::string(info.param.label); });

// nth is the 1-based setsockopt call that the fault layer fails. callName must appear in the 1003
// report, and optionsTried is how many setsockopt calls were made in all.
struct OptionFailure {
  const char* label;
  const char* address;
  std::uint32_t naglingOn;
  unsigned nth;
  const char* callName;
  std::uint64_t optionsTried;
};

void PrintTo(const OptionFailure& c, std::ostream* os) { *os << c.label; }

class SocketOptionFailures : public ConnectTest,
                             public ::testing::WithParamInterface<OptionFailure> {};

// A refused option is reported once as 1003 but does not fail connectToPort; the connect still
// answers OK and hands back a socket.
TEST_P(SocketOptionFailures, AreReportedAndTheConnectGoesOn) {
  const OptionFailure& c = GetParam();
  TcpServer server(c.address, kServerPort, nullptr);
  ASSERT_TRUE(server.listening());
  ZoCoConnDesc d = hostDesc(c.address);
  d.naglingOn = c.naglingOn;
  d.bufferBufLen = 8192;
  plat::fault::failCall(Call::setsockopt, 10042, c.nth);
  plat::Socket s = plat::kInvalidSocket;
  ASSERT_EQ(connectToPort(&d, &s, 0), ZOCO_RC_OK);
  EXPECT_EQ(plat::fault::callCount(Call::setsockopt), c.optionsTried);
  EXPECT_EQ(StatusLog::numbers(), (std::vector<std::uint32_t>{1003}));
  EXPECT_NE(StatusLog::textOf(1003).find(std::string(c.callName) + " failed"),
            std::string::npos);
  EXPECT_EQ(closeSocket(&d, s, 0), ZOCO_RC_OK);
}

// A failed linger, the first call, ends the option setting: only 1 call is made even though
// nagling off would have set no-delay next. With nagling on and a buffer, the second call is the
// send buffer.
const OptionFailure kOptionFailures[] = {
    {"Linger", "127.30.1.1", 0, 1, "setsockopt-linger", 1},
    {"NoDelay", "127.30.1.2", 0, 2, "setsockopt-nodelay", 2},
    {"SendBuffer", "127.30.1.3", 1, 2, "setsockopt-sndbuf", 2},
};
INSTANTIATE_TEST_SUITE_P(Options, SocketOptionFailures, ::testing::ValuesIn(kOptionFailures),
                         [](const auto& info) { return std::string(info.param.label); });

// setSocketOptions itself distinguishes the two failures. A refused linger answers FAILED, even
// though connectToPort above carried on past it.
TEST_F(ConnectTest, SetSocketOptionsAnswers) {
  ZoCoConnDesc d = hostDesc("127.30.1.4");
  plat::Socket s = plat::socket(plat::kAfInet, plat::kSockStream, 0);
  plat::fault::failCall(Call::setsockopt, 10042, 1);
  EXPECT_EQ(setSocketOptions(s, &d, 0), ZOCO_RC_FAILED);
  d.naglingOn = 1;
  d.bufferBufLen = 4096;
  // With nagling on and a buffer of 4096, the second option set is the send buffer, as in the
  // SendBuffer row.
  plat::fault::failCall(Call::setsockopt, 10042, 2);
  EXPECT_EQ(setSocketOptions(s, &d, 0), ZOCO_RC_OK);  // a refused send buffer is no failure
  EXPECT_EQ(closeSocket(&d, s, 0), ZOCO_RC_OK);
}

// Network type 30 is neither of the known types. getSocket makes no socket, writes the trace line,
// and reports 1099 before 1003.
TEST_F(ConnectTest, UnknownNetworkTypeMakesNoSocket) {
  ZoCoConnDesc d = hostDesc("127.30.2.1");
  d.networkType = 30;
  EXPECT_EQ(getSocket(&d, 0), plat::kInvalidSocket);
  EXPECT_TRUE(traceHas(" - getSocket given invalid network type: 30"));
  EXPECT_EQ(StatusLog::numbers(), (std::vector<std::uint32_t>{1099, 1003}));

  // Clears the reports of the direct getSocket call so the connect below starts from an empty log.
  StatusLog::reset();
  // The 99 shows that connectToPort overwrites the caller's socket with the invalid value on
  // failure rather than leaving it untouched.
  plat::Socket s = 99;
  EXPECT_EQ(connectToPort(&d, &s, 0), ZOCO_RC_FAILED);
  EXPECT_EQ(s, plat::kInvalidSocket);
  // The type is rejected before any platform socket call is made.
  EXPECT_EQ(plat::fault::callCount(Call::socket), 0u);
}

TEST_F(ConnectTest, SocketCreationFailure) {
  // The first socket call fails, so there is no socket to retry with; the error number appears in
  // the report text.
  plat::fault::failCall(Call::socket, 10024, 1);
  ZoCoConnDesc d = hostDesc("127.30.2.2");
  plat::Socket s = 99;
  EXPECT_EQ(connectToPort(&d, &s, 0), ZOCO_RC_FAILED);
  EXPECT_EQ(s, plat::kInvalidSocket);
  EXPECT_EQ(StatusLog::numbers(), (std::vector<std::uint32_t>{1003}));
  EXPECT_NE(StatusLog::textOf(1003).find("socket failed with error 10024"), std::string::npos);
}

// IPX sockets skip the option setting entirely: not even linger is set.
TEST_F(ConnectTest, IpxSocketsGetNoOptions) {
  ZoCoConnDesc d = hostDesc("127.30.2.3");
  d.networkType = ZOCO_NET_IPX;
  plat::Socket s = getSocket(&d, 0);
  ASSERT_NE(s, plat::kInvalidSocket);
  EXPECT_EQ(plat::fault::callCount(Call::setsockopt), 0u);
  EXPECT_EQ(closeSocket(&d, s, 0), ZOCO_RC_OK);
}

// Connect failures of the plain and of the cancellable connect give the
// same answers and reports.
class ConnectFailures : public ConnectTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The bool parameter selects the form: true sets checkCancel for the cancellable connect, false
  // uses the plain one. The tests below must give the same answers for both.
  std::int32_t connect(ZoCoConnDesc* d, plat::Socket* s) {
    d->checkCancel = GetParam() ? 1 : 0;
    return connectToPort(d, s, 0);
  }
};

// Nothing listens at this address, so the connect is refused with the error the report quotes.
// Each form uses a different address.
TEST_P(ConnectFailures, RefusedConnect) {
  ZoCoConnDesc d = hostDesc(GetParam() ? "127.30.3.1" : "127.30.3.2");
  plat::Socket s = 99;
  EXPECT_EQ(connect(&d, &s), ZOCO_RC_FAILED);
  EXPECT_EQ(s, plat::kInvalidSocket);
  EXPECT_EQ(StatusLog::numbers(), (std::vector<std::uint32_t>{1003}));
  std::optional<Report> error = StatusLog::find(1003);
  ASSERT_TRUE(error);
  EXPECT_NE(error->text.find("connect failed with error 10061"), std::string::npos);
  // Both forms report on the caller's thread.
  EXPECT_FALSE(error->onWorker);
}

// The first connect fails with 10048. The first socket is closed and a second one made and
// connected, and that second socket is handed back. The recorder matches the closesocket argument
// with the first socket's value, and the retry itself reports nothing.
TEST_P(ConnectFailures, AddressInUseRetriesWithAReplacementSocket) {
  const char* address = GetParam() ? "127.30.3.3" : "127.30.3.4";
  TcpServer server(address, kServerPort, nullptr);
  ASSERT_TRUE(server.listening());
  CallRecorder calls;
  calls.attach();
  plat::fault::failCall(Call::connect, 10048, 1);
  ZoCoConnDesc d = hostDesc(address);
  plat::Socket s = plat::kInvalidSocket;
  ASSERT_EQ(connect(&d, &s), ZOCO_RC_OK);

  const std::vector<std::intptr_t> made = calls.results(Call::socket);
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(s, made[1]);  // the replacement is handed back
  std::vector<CallRecorder::Entry> closed = calls.of(Call::closesocket);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].arg, made[0]);
  EXPECT_TRUE(StatusLog::numbers().empty());
  EXPECT_EQ(closeSocket(&d, s, 0), ZOCO_RC_OK);
}

TEST_P(ConnectFailures, AddressInUseOnTenSockets) {
  // nth 0 fails every connect. The retry gives up after ten sockets, each one connected once and
  // closed, and only the last error is reported.
  plat::fault::failCall(Call::connect, 10048, 0);
  ZoCoConnDesc d = hostDesc(GetParam() ? "127.30.3.5" : "127.30.3.6");
  plat::Socket s = plat::kInvalidSocket;
  EXPECT_EQ(connect(&d, &s), ZOCO_RC_FAILED);
  EXPECT_EQ(plat::fault::callCount(Call::socket), 10u);
  EXPECT_EQ(plat::fault::callCount(Call::connect), 10u);
  EXPECT_EQ(plat::fault::callCount(Call::closesocket), 10u);
  EXPECT_EQ(StatusLog::numbers(), (std::vector<std::uint32_t>{1003}));
  EXPECT_NE(StatusLog::textOf(1003).find("connect failed with error 10048"),
            std::string::npos);
}

// The connect fails once and then the replacement socket cannot be made. Two 1003 reports follow
// in this order: the socket failure first, then the connect error that led to it.
TEST_P(ConnectFailures, ReplacementSocketNotMade) {
  plat::fault::failCall(Call::connect, 10048, 1);
  plat::fault::failCall(Call::socket, 10024, 2);
  ZoCoConnDesc d = hostDesc(GetParam() ? "127.30.3.7" : "127.30.3.8");
  plat::Socket s = plat::kInvalidSocket;
  EXPECT_EQ(connect(&d, &s), ZOCO_RC_FAILED);
  std::vector<Report> reports = StatusLog::reports();
  std::vector<std::string> errors;
  for (const Report& r : reports)
    if (r.number == 1003) errors.push_back(r.text);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("socket failed with error 10024"), std::string::npos);
  EXPECT_NE(errors[1].find("connect failed with error 10048"), std::string::npos);
}

// Runs each ConnectFailures test once per form, named Cancellable or Plain.
INSTANTIATE_TEST_SUITE_P(Threads, ConnectFailures, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "Cancellable" : "Plain");
                         });

// A cancel ends the connect before it answers: whatever answer ReportStatus
// gives at which poll, the connect's sockets are closed when it returns, no
// thread was started, and the caller's callback is only ever called on its
// own thread, inside the call.
struct CancelCase {
  const char* label;
  const char* address;
  // silent: the SilentHost at kServerPort drops the attempt. listening: a server at kServerPort+1.
  // refusing: port kServerPort+2, where nothing listens.
  enum Host { silent, listening, refusing } host;
  // ReportStatus's answer to its nth bare report (1-based).
  std::int32_t (*answer)(std::size_t nth);
  // The connect's answer.
  std::int32_t rc;
  std::size_t bareReports;  // polls plus the question asked once more
  std::uint64_t waits;      // slices waited
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.label; }

class CancellableConnect : public ConnectTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancellableConnect, AnswersAndLeavesNothing) {
  const CancelCase& c = GetParam();
  // The silent host is made for every case, but only the silent case connects to its port.
  SilentHost silent(c.address, kServerPort);
  std::optional<TcpServer> server;
  if (c.host == CancelCase::silent) {
    ASSERT_TRUE(silent.silent());
  } else if (c.host == CancelCase::listening) {
    server.emplace(c.address, kServerPort + 1, nullptr);
    ASSERT_TRUE(server->listening());
  }
  // Picks the port for each case: 7000 for a silent host, 7001 for the listening server, 7002 for
  // the refusing case.
  const std::uint16_t port =
      c.host == CancelCase::silent ? kServerPort
                                   : static_cast<std::uint16_t>(kServerPort + 1 +
                                                                (c.host == CancelCase::refusing));
  ZoCoConnDesc d = hostDesc(c.address, port);
  d.checkCancel = 1;
  // The callback given to answerWith captures nothing, so the case's answer function reaches it
  // through this static.
  static std::int32_t (*answer)(std::size_t);
  answer = c.answer;
  // Each time ReportStatus is called, counts the bare reports (number 0) so far. The newest bare
  // report is the nth and gets answer(n); a numbered report, such as the 1003 of a refused
  // connect, is answered 0.
  StatusLog::answerWith([](const std::vector<Report>& reports) {
    std::size_t bare = 0;
    for (const Report& r : reports) bare += r.number == 0;
    return reports.back().number == 0 ? answer(bare) : 0;
  });
  plat::Socket s = 99;
  EXPECT_EQ(connectToPort(&d, &s, 0), c.rc);
  EXPECT_EQ(s, plat::kInvalidSocket);
  // Counts one bare report per poll, plus the one more time the question is asked at the end.
  EXPECT_EQ(StatusLog::bareStatusValues().size(), c.bareReports);
  // Each slice waited is one select call, so this counts the slices.
  EXPECT_EQ(plat::fault::callCount(Call::select), c.waits);
  EXPECT_EQ(plat::fault::callCount(Call::createThread), 0u);
  EXPECT_EQ(plat::fault::runningThreads(), 0);
  // socketsAtStart_ is the fixture's count of open sockets; returning to it shows every socket the
  // connect made was closed.
  EXPECT_EQ(plat::fault::openSockets(), socketsAtStart_);
  for (const Report& r : StatusLog::reports()) EXPECT_FALSE(r.onWorker);
  // A connect given up reports nothing; one that failed before the cancel
  // has reported its failure.
  if (c.host == CancelCase::refusing)
    EXPECT_EQ(StatusLog::numbers(), (std::vector<std::uint32_t>{1003}));
  else
    EXPECT_TRUE(StatusLog::numbers().empty());
}

// Cancels at every question.
std::int32_t always(std::size_t) { return 1; }
// Cancels only at the first question and says go on afterwards.
std::int32_t firstOnly(std::size_t nth) { return nth == 1 ? 1 : 0; }
// Says go on at questions 1 and 2 and cancels from the third on.
std::int32_t atThird(std::size_t nth) { return nth >= 3 ? 1 : 0; }

// AtTheThirdPoll: polls 1 and 2 answer 0 and poll 3 cancels after 3 waits. The repeat is question
// 4, which also cancels, giving 4 bare reports. In AfterItConnected and AfterItFailed the single
// wait ends at once, so the only question is the one asked once more.
const CancelCase kCancelCases[] = {
    // The poll after the first slice cancels, and so does the question.
    {"AtTheFirstPoll", "127.30.4.1", CancelCase::silent, always, ZOCO_RC_CANCELLED, 2, 1},
    {"AtTheThirdPoll", "127.30.4.2", CancelCase::silent, atThird, ZOCO_RC_CANCELLED, 4, 3},
    // The poll cancelled, but asked once more ReportStatus says go on: the
    // connect is given up all the same.
    {"NotRepeated", "127.30.4.3", CancelCase::silent, firstOnly, ZOCO_RC_FAILED, 2, 1},
    // Connected at once; the question asked once more still cancels and the
    // socket is closed.
    {"AfterItConnected", "127.30.4.4", CancelCase::listening, always, ZOCO_RC_CANCELLED, 1, 1},
    {"AfterItFailed", "127.30.4.5", CancelCase::refusing, always, ZOCO_RC_CANCELLED, 1, 1},
};
INSTANTIATE_TEST_SUITE_P(Cancels, CancellableConnect, ::testing::ValuesIn(kCancelCases),
                         [](const auto& info) { return std::string(info.param.label); });

// The cancellable form switches the socket to non-blocking for its wait. This test shows that the
// switch is undone before the socket is handed back.
TEST_F(ConnectTest, CancellableConnectHandsBackABlockingSocket) {
  TcpServer server("127.30.4.6", kServerPort, nullptr);
  ASSERT_TRUE(server.listening());
  ZoCoConnDesc d = hostDesc("127.30.4.6");
  d.checkCancel = 1;
  plat::Socket s = plat::kInvalidSocket;
  ASSERT_EQ(connectToPort(&d, &s, 0), ZOCO_RC_OK);
  EXPECT_NE(localPort(s), 0);
  // The conversation reads and writes it blocking.
  EXPECT_EQ(::fcntl(static_cast<int>(s), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(plat::fault::callCount(Call::createThread), 0u);
  // Connected before the first slice ended: asked once, after the wait.
  EXPECT_EQ(StatusLog::bareStatusValues().size(), 1u);
  EXPECT_EQ(closeSocket(&d, s, 0), ZOCO_RC_OK);
}

// Without checkCancel, ReportStatus is never asked, so its answer of 1 has no effect. With the
// default time-out the connect is still waited for with select.
TEST_F(ConnectTest, NoCancelMeansNoPollsAndNoLimitAPlainConnect) {
  TcpServer server("127.30.4.7", kServerPort, nullptr);
  ASSERT_TRUE(server.listening());
  ZoCoConnDesc d = hostDesc("127.30.4.7");
  StatusLog::answerWith([](const std::vector<Report>&) { return 1; });
  // The default connect time-out: the connect is waited for, never polled.
  plat::Socket s = plat::kInvalidSocket;
  ASSERT_EQ(connectToPort(&d, &s, 0), ZOCO_RC_OK);
  EXPECT_GE(plat::fault::callCount(Call::select), 1u);
  EXPECT_TRUE(StatusLog::reports().empty());
  EXPECT_EQ(closeSocket(&d, s, 0), ZOCO_RC_OK);

  // Without a limit the platform's connect blocks as it likes.
  writeRegistry(
      "[HKEY_CURRENT_USER\\Software\\Morvex\\Varnilo\\CurrentVersion\\Systems\\HOSTC]\n"
      "\"ConnectTimeout\"=dword:00000000\n");
  // Resets the fault counters so the second connect's select and ioctlsocket counts start from 0.
  plat::fault::reset();
  ASSERT_EQ(connectToPort(&d, &s, 0), ZOCO_RC_OK);
  // A ConnectTimeout of 0 means no wait at all, and no ioctlsocket call, so the socket is never
  // made non-blocking.
  EXPECT_EQ(plat::fault::callCount(Call::select), 0u);
  EXPECT_EQ(plat::fault::callCount(Call::ioctlsocket), 0u);
  EXPECT_TRUE(StatusLog::reports().empty());
  EXPECT_EQ(closeSocket(&d, s, 0), ZOCO_RC_OK);
}

// The platform failing under the cancellable connect: a wait that fails
// answers 19 with its trace statement (unless ReportStatus, asked once more,
// cancels), a socket that cannot be switched to or from non-blocking mode
// is reported and answers 23.  Every socket is closed.
struct WaitFailure {
  const char* label;
  const char* address;
  // True puts a SilentHost at kServerPort; false puts a listening server at kServerPort+1.
  bool silent;  // the host drops the attempt (else it listens)
  Call call;
  unsigned nth;
  int error;
  // What ReportStatus answers to every question. 1 turns a failed wait into a cancel.
  std::int32_t cancelAnswer;
  std::int32_t rc;
  const char* trace;   // or null
  const char* report;  // text of a 1003 report, or null
};

void PrintTo(const WaitFailure& c, std::ostream* os) { *os << c.label; }

class CancellableConnectFailures : public ConnectTest,
                                   public ::testing::WithParamInterface<WaitFailure> {};

TEST_P(CancellableConnectFailures, AnswerAsDocumented) {
  const WaitFailure& c = GetParam();
  SilentHost silent(c.address, kServerPort);
  std::optional<TcpServer> server;
  if (c.silent) {
    ASSERT_TRUE(silent.silent());
  } else {
    server.emplace(c.address, kServerPort + 1, nullptr);
    ASSERT_TRUE(server->listening());
  }
  ZoCoConnDesc d = hostDesc(c.address, c.silent ? kServerPort : kServerPort + 1);
  d.checkCancel = 1;
  // Static for the same reason as the answer in the cancel test: the capture-free callback reads
  // it.
  static std::int32_t cancelAnswer;
  cancelAnswer = c.cancelAnswer;
  StatusLog::answerWith([](const std::vector<Report>&) { return cancelAnswer; });
  plat::fault::failCall(c.call, c.error, c.nth);
  plat::Socket s = 99;
  EXPECT_EQ(connectToPort(&d, &s, 0), c.rc);
  EXPECT_EQ(s, plat::kInvalidSocket);
  if (c.trace) {
    EXPECT_TRUE(traceHas(c.trace)) << serviceTrace();
  } else {
    // Without an expected trace, the wait error line must not appear at all.
    EXPECT_FALSE(traceHas(" - Wait for connection error"));
  }
  if (c.report) {
    EXPECT_EQ(StatusLog::numbers(), (std::vector<std::uint32_t>{1003}));
    EXPECT_NE(StatusLog::textOf(1003).find(c.report), std::string::npos);
  } else {
    EXPECT_TRUE(StatusLog::numbers().empty());
  }
  EXPECT_EQ(plat::fault::openSockets(), socketsAtStart_);
}

// The first ioctlsocket call switches the socket to non-blocking before the connect; the second
// switches it back afterwards. Failing either one answers FAILED with the same report.
const WaitFailure kWaitFailures[] = {
    {"WaitFailed", "127.30.5.1", true, Call::select, 1, 10022, 0, ZOCO_RC_INVALID,
     " - Wait for connection error, WaitForSingleObject() GLE=10022\n", nullptr},
    {"WaitFailedButCancelled", "127.30.5.2", true, Call::select, 1, 10022, 1,
     ZOCO_RC_CANCELLED, nullptr, nullptr},
    {"NoNonBlockingMode", "127.30.5.3", false, Call::ioctlsocket, 1, 10038, 0, ZOCO_RC_FAILED,
     nullptr, "ioctlsocket failed with error 10038"},
    {"NoBlockingModeAfterTheConnect", "127.30.5.4", false, Call::ioctlsocket, 2, 10038, 0,
     ZOCO_RC_FAILED, nullptr, "ioctlsocket failed with error 10038"},
};
INSTANTIATE_TEST_SUITE_P(Waits, CancellableConnectFailures, ::testing::ValuesIn(kWaitFailures),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------
// Local port binding.
// ---------------------------------------------------------------------------
TEST(LocalPort, ArithmeticOfTheRange) {
  // The seed is the time's seconds times 1000, plus its milliseconds, plus the second argument:
  // 7*1000 + 250 + 1000 = 8250.
  plat::SystemTime noon{2024, 5, 3, 10, 12, 0, 7, 250};
  EXPECT_EQ(localPortSeed(noon, 1000), 8250u);
  // A port is seed % 3975 + 1025, so it always lies in 1025..4999. For example, 8250 % 3975 = 300,
  // giving 1325, and 3975 wraps back to 1025.
  EXPECT_EQ(localPortFromSeed(8250), 1325);
  EXPECT_EQ(localPortFromSeed(0), 1025);
  EXPECT_EQ(localPortFromSeed(3974), 4999);
  EXPECT_EQ(localPortFromSeed(3975), 1025);
  EXPECT_EQ(localPortFromSeed(0xFFFFFFFFu), static_cast<std::uint16_t>(0xFFFFFFFFu % 3975 + 1025));
  plat::SystemTime late{2024, 5, 3, 10, 23, 59, 59, 999};
  // 59*1000 + 999 = 59999; adding 0xFFFFFFFF wraps in 32 bits to 59998.
  EXPECT_EQ(localPortSeed(late, 0xFFFFFFFFu), 59999u - 1u);  // wraps in 32 bits
  EXPECT_EQ(followingLocalPort(1325), 1326);
  EXPECT_EQ(followingLocalPort(4998), 4999);
  // The following port after 4999 wraps to the start of the range, 1025.
  EXPECT_EQ(followingLocalPort(4999), 1025);
}

// The table fixes which program paths choose binding. Case does not matter, both path separators
// work, and a null or empty path never binds.
TEST(LocalPort, ProgramNamesThatBind) {
  const std::pair<const char*, bool> cases[] = {
      {"C:\\APP\\QVXNPRED.EXE", true}, {"C:\\APP\\OTHER.EXE", false},
      {"c:\\app\\qvxbs.exe", true},    {"/opt/zw/QvXbS.bin", true},
      {"/opt/zw/myqvxbs.exe", true},   {"qvxbs.exe", true},
      {"vxbs.exe", false},             {"qvxbs.exe.bak", false},
      {"qvxnpred", false},             {"QVXNPRED.EXE2", false},
      {"", false},                     {nullptr, false},
  };
  for (const auto& [path, binds] : cases) {
    SCOPED_TRACE(path ? path : "(null)");
    EXPECT_EQ(bindsLocalPort(path), binds);
  }
}

class BindTest : public ConnectTest {
 protected:
  // The program path that bindsLocalPort judges is set through this environment variable.
  void runAs(const char* path) { ::setenv("ZELWIRE_EXE_NAME", path, 1); }
};

// A socket of a binding program is bound in 1025..4999 before it connects.
TEST_F(BindTest, SuccessiveSocketsTakeSuccessivePorts) {
  runAs("C:\\APP\\QVXNPRED.EXE");
  TcpServer server("127.30.7.1", kServerPort, nullptr);
  ASSERT_TRUE(server.listening());
  ZoCoConnDesc d = hostDesc("127.30.7.1");

  plat::Socket first = plat::kInvalidSocket, second = plat::kInvalidSocket;
  ASSERT_EQ(connectToPort(&d, &first, 0), ZOCO_RC_OK);
  const std::uint16_t port = localPort(first);
  EXPECT_GE(port, 1025);
  EXPECT_LE(port, 4999);
  // nextLocalPort holds the port bound last. The next socket takes the following one, so after
  // 4999 the third socket gets 1025.
  EXPECT_EQ(nextLocalPort(), port);
  EXPECT_TRUE(traceHas(" - socket bound to port " + std::to_string(port) + "\n"));
  ASSERT_EQ(connectToPort(&d, &second, 0), ZOCO_RC_OK);
  EXPECT_EQ(localPort(second), followingLocalPort(port));

  setNextLocalPort(4999);
  plat::Socket third = plat::kInvalidSocket;
  ASSERT_EQ(connectToPort(&d, &third, 0), ZOCO_RC_OK);
  EXPECT_EQ(localPort(third), 1025);
  for (plat::Socket s : {first, second, third}) EXPECT_EQ(closeSocket(&d, s, 0), ZOCO_RC_OK);
}

// From a last port of 2000, the bind tries 2001, which the holder socket occupies, and moves on to
// 2002.
TEST_F(BindTest, PortInUseMovesToTheNext) {
  runAs("C:\\APP\\QVXBS.EXE");
  TcpServer server("127.30.7.2", kServerPort, nullptr);
  ASSERT_TRUE(server.listening());
  setNextLocalPort(2000);
  // A socket of our own holds port 2001.
  plat::Socket holder = plat::socket(plat::kAfInet, plat::kSockStream, 0);
  // The bytes are the address family 2 followed by port 2001 high byte first (0x07, 0xD1); the
  // rest stays zero.
  std::uint8_t local[16] = {2, 0, 2001 >> 8, 2001 & 0xFF};
  ASSERT_EQ(plat::bind(holder, local, sizeof local), 0);

  ZoCoConnDesc d = hostDesc("127.30.7.2");
  plat::Socket s = plat::kInvalidSocket;
  ASSERT_EQ(connectToPort(&d, &s, 0), ZOCO_RC_OK);
  EXPECT_EQ(localPort(s), 2002);
  EXPECT_EQ(plat::fault::callCount(Call::bind), 3u);  // ours, 2001, 2002
  EXPECT_EQ(closeSocket(&d, s, 0), ZOCO_RC_OK);
  EXPECT_EQ(closeSocket(&d, holder, 0), ZOCO_RC_OK);
}

// OTHER.EXE does not bind, so the system picks the port and bind is never called.
TEST_F(BindTest, OtherProgramsLeaveThePortToTheSystem) {
  runAs("C:\\APP\\OTHER.EXE");
  TcpServer server("127.30.7.3", kServerPort, nullptr);
  ASSERT_TRUE(server.listening());
  ZoCoConnDesc d = hostDesc("127.30.7.3");
  plat::Socket s = plat::kInvalidSocket;
  ASSERT_EQ(connectToPort(&d, &s, 0), ZOCO_RC_OK);
  EXPECT_EQ(plat::fault::callCount(Call::bind), 0u);
  EXPECT_EQ(closeSocket(&d, s, 0), ZOCO_RC_OK);

  // The decision is made once for the process.
  runAs("C:\\APP\\QVXNPRED.EXE");
  ASSERT_EQ(connectToPort(&d, &s, 0), ZOCO_RC_OK);
  EXPECT_EQ(plat::fault::callCount(Call::bind), 0u);
  EXPECT_EQ(closeSocket(&d, s, 0), ZOCO_RC_OK);
}

// Even for a program that binds, an IPX socket connects without a bind.
TEST_F(BindTest, IpxSocketsAreNotBound) {
  runAs("C:\\APP\\QVXNPRED.EXE");
  TcpServer server("127.30.7.4", kServerPort, nullptr);  // carries network 00 1E 07 04
  ASSERT_TRUE(server.listening());
  ZoCoConnDesc d = makeDesc("HOSTX", ZOCO_NET_IPX);
  const std::uint8_t network[4] = {0x00, 0x1E, 0x07, 0x04};
  std::memcpy(&d.hostAddress, network, 4);
  d.port = kServerPort;
  plat::Socket s = plat::kInvalidSocket;
  ASSERT_EQ(connectToPort(&d, &s, 0), ZOCO_RC_OK);
  EXPECT_EQ(plat::fault::callCount(Call::bind), 0u);
  EXPECT_EQ(closeSocket(&d, s, 0), ZOCO_RC_OK);
}

// Every bind fails with 10048. Each port in the range is tried once, which is 3975 binds, and then
// the connect is given up before any connect call. The 1003 report comes first, then 8 in the
// error class.
TEST_F(BindTest, WholeRangeInUse) {
  runAs("C:\\APP\\QVXNPRED.EXE");
  plat::fault::failCall(Call::bind, 10048, 0);
  ZoCoConnDesc d = hostDesc("127.30.7.5");
  plat::Socket s = 99;
  EXPECT_EQ(connectToPort(&d, &s, 0), ZOCO_RC_NO_RESOURCE);
  EXPECT_EQ(s, plat::kInvalidSocket);
  EXPECT_EQ(plat::fault::callCount(Call::bind), 3975u);
  EXPECT_EQ(plat::fault::callCount(Call::connect), 0u);
  EXPECT_EQ(StatusLog::numbers(), (std::vector<std::uint32_t>{1003, 8}));
  EXPECT_NE(StatusLog::textOf(1003).find("bind failed with error 10048"), std::string::npos);
  ASSERT_TRUE(StatusLog::find(8));
  EXPECT_EQ(StatusLog::find(8)->messageClass, ZOCO_MSG_ERROR);
}

// One bind error case: the error for the first bind, bindRandom's answer, the report numbers in
// order, and a trace that must appear (null means none is checked).
struct BindFailure {
  const char* label;
  int error;
  std::int32_t rc;
  std::vector<std::uint32_t> messages;
  const char* trace;
};

void PrintTo(const BindFailure& c, std::ostream* os) { *os << c.label; }

class BindFailures : public BindTest, public ::testing::WithParamInterface<BindFailure> {};

// Calls bindRandom directly on a fresh socket whose first bind fails with the row's error.
TEST_P(BindFailures, AnswerByTheError) {
  const BindFailure& c = GetParam();
  runAs("C:\\APP\\QVXNPRED.EXE");
  plat::fault::failCall(Call::bind, c.error, 1);
  ZoCoConnDesc d = hostDesc("127.30.8.1");
  plat::Socket s = plat::socket(plat::kAfInet, plat::kSockStream, 0);
  EXPECT_EQ(bindRandom(d, s), c.rc);
  EXPECT_EQ(StatusLog::numbers(), c.messages);
  if (c.trace) {
    EXPECT_TRUE(traceHas(c.trace)) << serviceTrace();
  }
  EXPECT_EQ(closeSocket(&d, s, 0), ZOCO_RC_OK);
}

// Out of buffers answers 14 with reports 1003 and 8. The four argument and start errors answer 19
// with 1099 after the 1003. Any other error answers 23 with 1003 alone. Error 10036 is retried and
// ends bound, answering 0 with no report.
const BindFailure kBindFailures[] = {
    {"OutOfBuffers", 10055, 14, {1003, 8},
     " - Out of buffers to bind() to a port, after1 bind() tries!"},
    {"BadArguments", 10022, 19, {1003, 1099}, nullptr},
    {"BadAddress", 10014, 19, {1003, 1099}, nullptr},
    {"NotASocket", 10038, 19, {1003, 1099}, nullptr},
    {"NotStarted", 10093, 19, {1003, 1099}, nullptr},
    {"OtherError", 10013, 23, {1003},
     " - Baaaaaaaaaaaaad error returned from bind(), after 1 bind() tries!"},
    {"InProgressThenBound", 10036, 0, {}, " - socket bound to port "},
};
INSTANTIATE_TEST_SUITE_P(Errors, BindFailures, ::testing::ValuesIn(kBindFailures),
                         [](const auto& info) { return std::string(info.param.label); });

// An invalid socket is refused with a trace before any bind is tried.
TEST_F(BindTest, InvalidSocketIsRefused) {
  runAs("C:\\APP\\QVXNPRED.EXE");
  ZoCoConnDesc d = hostDesc("127.30.8.2");
  EXPECT_EQ(bindRandom(d, plat::kInvalidSocket), ZOCO_RC_FAILED);
  EXPECT_TRUE(traceHas(" - bindRandom passed INVALID_SOCKET!"));
  EXPECT_EQ(plat::fault::callCount(Call::bind), 0u);
}

// After the connect fails once, the replacement socket's bind fails, giving 1003 and 8. The
// connect then answers FAILED, and its own 10048 report comes last.
TEST_F(BindTest, ReplacementSocketNotBound) {
  runAs("C:\\APP\\QVXNPRED.EXE");
  plat::fault::failCall(Call::connect, 10048, 1);
  plat::fault::failCall(Call::bind, 10055, 2);
  ZoCoConnDesc d = hostDesc("127.30.8.3");
  plat::Socket s = 99;
  EXPECT_EQ(connectToPort(&d, &s, 0), ZOCO_RC_FAILED);
  EXPECT_EQ(StatusLog::numbers(), (std::vector<std::uint32_t>{1003, 8, 1003}));
  std::vector<Report> reports = StatusLog::reports();
  EXPECT_NE(reports.back().text.find("connect failed with error 10048"), std::string::npos);
}

// With checkCancel set and the whole range in use, the answer is FAILED, not the NO_RESOURCE the
// plain form gives in WholeRangeInUse. The reports are the same.
TEST_F(BindTest, FailedBindOnTheWorkerAnswers23) {
  runAs("C:\\APP\\QVXNPRED.EXE");
  plat::fault::failCall(Call::bind, 10048, 0);
  ZoCoConnDesc d = hostDesc("127.30.8.4");
  d.checkCancel = 1;
  plat::Socket s = 99;
  EXPECT_EQ(connectToPort(&d, &s, 0), ZOCO_RC_FAILED);
  EXPECT_EQ(StatusLog::numbers(), (std::vector<std::uint32_t>{1003, 8}));
}

}  // namespace
}  // namespace zw::test
