// Hosts that stop answering: a mapper or a host server that holds the
// connection open after part of a reply or none, and listeners that never
// complete a connect.  Each wait ends by the system's configured time-out
// with the code, messages and trace of a failed receive or connect, leaves
// nothing open, and a host that is slow but answers in time still gets
// through.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "outside/svclib.h"
#include "platform/fault.h"
#include "tests/conversation/host_fixture.h"

namespace zw::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kLimitMs = 300;
// Room for a loaded machine above the limit; a wait without an end of ours
// would run far past it.
constexpr long kSlackMs = 5000;

const std::string kConfigKey = "HKEY_CURRENT_USER\\Software\\Morvex\\Varnilo\\CurrentVersion";

std::string dword(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "dword:%08x", value);
  return text;
}

long msSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

class WaitTest : public HostTest, public ::testing::WithParamInterface<std::uint32_t> {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    servicePath_ = home() + "/service.trc";
    ASSERT_TRUE(svc::openServiceTrace(servicePath_));
  }
  void TearDown() override {
    svc::closeServiceTrace();
    HostTest::TearDown();
    EXPECT_EQ(plat::fault::runningThreads(), 0);
  }

  bool ipx() const { return GetParam() == ZOCO_NET_IPX; }
  const char* systemName() const { return ipx() ? "0X00000009" : kHostAddress; }
  const char* mapperKey() const { return ipx() ? "spx-mapper" : "mapper"; }

  // The simulator with HOSTA's extra lines and servers.
  void startSim(const std::string& system, const std::string& servers, int pauseMs = 2) {
    dir_.write("wait.ini", "pause-ms = " + std::to_string(pauseMs) +
                               "\n[system HOSTA]\naddress = " + kHostAddress + "\n" + system +
                               "\n" + servers);
    ASSERT_TRUE(sim_.start({"--config", dir_.file("wait.ini"), "--log", dir_.file("log")}))
        << sim_.output();
  }
  // The trace file on, the system's limits, and `extra` registry sections.
  void setLimits(std::uint32_t connectMs, std::uint32_t replyMs, const std::string& extra = "") {
    writeRegistry(std::string("[") + kCommKey + "]\n\"trace\"=dword:00000001\n\n[" + kConfigKey +
                  "\\Systems\\" + systemName() + "]\n\"ConnectTimeout\"=" + dword(connectMs) +
                  "\n\"ReplyTimeout\"=" + dword(replyMs) + "\n\n" + extra);
  }
  ZoCoConnDesc waitDesc(const char* service, std::uint32_t checkCancel = 0) {
    ZoCoConnDesc d = desc(service, GetParam());
    std::strcpy(system_, systemName());
    d.systemName = system_;
    d.callReportStatus = 1;
    d.checkCancel = checkCancel;
    d.ReportStatus = &logStatus;
    return d;
  }
  ZoCoConnDesc signonDesc(const char* service) { return signingOn(waitDesc(service)); }
  // A connect that ended by a limit: its code, its messages ending in
  // 1003 for `call` with 10060 and then `last` (none: 1003 is the last),
  // how long it took, and nothing left open.
  void expectExpiredConnect(ZoCoConnDesc d, std::int32_t code, const char* call,
                            std::uint32_t last) {
    StatusLog log;
    gStatusLog = &log;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(connectNew(&d), code);
    const long elapsed = msSince(start);
    gStatusLog = nullptr;
    EXPECT_GE(elapsed, static_cast<long>(kLimitMs) - 20);
    EXPECT_LT(elapsed, static_cast<long>(kLimitMs) + kSlackMs);
    std::vector<std::uint32_t> numbers = log.numbers();
    std::vector<std::uint32_t> tail = {1003};
    if (last) tail.push_back(last);
    ASSERT_GE(numbers.size(), tail.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), numbers.end() - tail.size()))
        << ::testing::PrintToString(numbers);
    const std::string failed = std::string(call) + " failed with error 10060";
    auto error = std::find_if(log.entries.begin(), log.entries.end(),
                              [](const StatusLog::Entry& e) { return e.number == 1003; });
    ASSERT_NE(error, log.entries.end());
    EXPECT_NE(error->text.find(failed), std::string::npos) << error->text;
    EXPECT_EQ(conversation().sock(), plat::kInvalidSocket);
    EXPECT_FALSE(conversation().hasSendBuffer());
    EXPECT_EQ(plat::fault::openSockets(), 0);
    EXPECT_EQ(plat::fault::runningThreads(), 0);
    EXPECT_NE(readFile(servicePath_).find("ZOCO - reportCommErr\n"), std::string::npos);
  }
  long logLines(const std::string& text) {
    const std::string log = readFile(dir_.file("log"));
    long n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
      ++n;
    return n;
  }

  std::string servicePath_;
  char system_[16] = {};
};

TEST_P(WaitTest, MapperThatStopsAtAnyByteEndsAtTheReplyTimeout) {
  const std::vector<std::string> modes = {"silent", "hold-at:1", "hold-at:2", "hold-at:3",
                                          "hold-at:4"};
  std::string servers;
  for (std::size_t i = 0; i < modes.size(); ++i)
    servers += "[server held" + std::to_string(i) + "]\nfail = " + modes[i] + "\n";
  startSim("", servers);
  setLimits(10000, kLimitMs);
  for (std::size_t i = 0; i < modes.size(); ++i) {
    SCOPED_TRACE(modes[i]);
    const std::string name = "held" + std::to_string(i);
    expectExpiredConnect(waitDesc(name.c_str()), ZOCO_RC_MAPPER_FAILED, "recv", 1007);
  }
  EXPECT_EQ(logLines("then held open"), static_cast<long>(modes.size()));
}

TEST_P(WaitTest, SignonReplyThatStopsAtAnyByteEndsAtTheReplyTimeout) {
  const std::vector<std::string> modes = {"silent-seed", "hold-at-seed:1", "hold-at-seed:31",
                                          "silent-start", "hold-at-start:20"};
  std::string servers;
  for (const std::string& mode : modes) {
    std::string name = mode.substr(0, mode.find(':'));
    if (mode.find(':') != std::string::npos) name += mode.substr(mode.find(':') + 1);
    servers += "[server " + name + "]\nusers = ALICE:SECRET\nsignon = " + mode + "\n";
  }
  startSim("", servers);
  setLimits(10000, kLimitMs);
  for (const std::string& mode : modes) {
    SCOPED_TRACE(mode);
    std::string name = mode.substr(0, mode.find(':'));
    if (mode.find(':') != std::string::npos) name += mode.substr(mode.find(':') + 1);
    expectExpiredConnect(signonDesc(name.c_str()), ZOCO_RC_FAILED, "recv", 0);
    // The trace of a failed receive, then the exchange's own end.
    const bool seed = mode.find("seed") != std::string::npos;
    EXPECT_TRUE(inOrder(traceText(), {"recv() rc = ; errRC = 10060",
                                      seed ? "WINSOCK XchangeHostSeed: Exit"
                                           : "WINSOCK startServer: Exit"}));
    zoDestroyConversation(handle_);
    handle_ = nullptr;
  }
  EXPECT_EQ(logLines("the connection held open"), static_cast<long>(modes.size()));
}

TEST_P(WaitTest, SlowHostInsideTheLimitGetsThroughButNotAWholeReplyPastIt) {
  // 20 ms between bytes: the mapper's 5 bytes take 80 ms, the seed reply's
  // 32 take 620 ms and the start-server reply's 24 take 460 ms.
  startSim("", "[server drip]\nfail = drip\n[server slow]\nusers = ALICE:SECRET\n"
               "signon = drip-seed\n[server slower]\nusers = ALICE:SECRET\nsignon = drip-start\n",
           20);
  setLimits(10000, 3000);
  for (const char* service : {"drip", "slow", "slower"}) {
    SCOPED_TRACE(service);
    ZoCoConnDesc d = std::strcmp(service, "drip") == 0 ? waitDesc(service) : signonDesc(service);
    ASSERT_EQ(connectNew(&d), ZOCO_RC_OK);
    ASSERT_EQ(zoSend(handle_, "after", 5), 0);
    EXPECT_EQ(receiveExactly(5), "after");
    zoDestroyConversation(handle_);
    handle_ = nullptr;
  }
  // Every byte comes well within the limit, but the limit holds for the
  // whole reply.
  setLimits(10000, kLimitMs);
  expectExpiredConnect(signonDesc("slow"), ZOCO_RC_FAILED, "recv", 0);
}

TEST_P(WaitTest, ZeroWaitsAsLongAsTheHostHoldsOn) {
  startSim("", "[server held]\nfail = silent\n");
  setLimits(0, 0);
  ZoCoConnDesc d = waitDesc("held");
  handle_ = zoCreateConversation();
  std::atomic<bool> done{false};
  std::int32_t rc = -1;
  std::thread connecting([&] {
    rc = zoConnect(handle_, &d);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * kLimitMs));
  EXPECT_FALSE(done);
  // The simulator's stop closes the held connection: the lookup then
  // fails as a closed one does.
  sim_.stop(15);
  connecting.join();
  EXPECT_EQ(rc, ZOCO_RC_MAPPER_FAILED);
  EXPECT_EQ(plat::fault::openSockets(), 0);
}

TEST_P(WaitTest, ConnectThatNeverCompletesEndsAtTheConnectTimeout) {
  struct Case {
    bool wholeMapper;  // the mapper's listener stalls; else the server's port
    std::uint32_t last;
  } cases[] = {{true, 1006}, {false, 1008}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wholeMapper ? "mapper" : "server");
    startSim(c.wholeMapper ? std::string(mapperKey()) + " = stall-connect" : "",
             "[server stalled]\nfail = stall-connect\n");
    setLimits(kLimitMs, 10000);
    for (std::uint32_t checkCancel : {0u, 1u}) {
      SCOPED_TRACE(checkCancel);
      expectExpiredConnect(waitDesc("stalled", checkCancel), ZOCO_RC_FAILED, "connect", c.last);
    }
    sim_.stop(15);
  }
}

TEST_P(WaitTest, StalledConnectStillCancels) {
  startSim(std::string(mapperKey()) + " = stall-connect", "");
  setLimits(0, 0);
  StatusLog log;
  log.answer = 1;
  gStatusLog = &log;
  ZoCoConnDesc d = waitDesc("echo", 1);
  EXPECT_EQ(connectNew(&d), ZOCO_RC_CANCELLED);
  gStatusLog = nullptr;
  EXPECT_EQ(plat::fault::openSockets(), 0);
}

TEST_P(WaitTest, ConnectionCheckGoesOnPastServersThatTimedOut) {
  const std::vector<std::string> programs = {"held", "stalled", "echo"};
  auto servers = [&](int severity) {
    std::string reg;
    for (const std::string& p : programs)
      reg += "[" + kConfigKey + "\\HostServers\\" + p + "]\n\"PingMe\"=dword:00000001\n\"IPTP\"=\"" +
             p + "\"\n\"IPXTP\"=\"" + p + "\"\n\"PingFailSev\"=" + dword(severity) + "\n\n";
    return reg;
  };
  auto check = [&](std::int32_t result, long answered, long silent, std::uint32_t closing) {
    StatusLog log;
    gStatusLog = &log;
    ZoCoConnDesc d = waitDesc("caller's");
    d.owner = &d;
    char address[20] = {};
    d.addressBuffer = ipx() ? nullptr : address;
    EXPECT_EQ(zoConnectionCheck(&d), result);
    gStatusLog = nullptr;
    std::vector<std::uint32_t> numbers = log.numbers();
    EXPECT_EQ(std::count(numbers.begin(), numbers.end(), 1063u), answered);
    EXPECT_EQ(std::count(numbers.begin(), numbers.end(), 1014u), silent);
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), closing);
    // The progress went on to the last server's values.
    std::uint32_t highest = 0;
    for (const StatusLog::Entry& e : log.entries)
      if (e.status < 100) highest = std::max(highest, e.status);
    EXPECT_GE(highest, 25u + 2 * (75u / 3));
    EXPECT_EQ(plat::fault::openSockets(), 0);
    EXPECT_EQ(plat::fault::runningThreads(), 0);
  };

  startSim("", "[server held]\nfail = hold-at:2\n[server stalled]\nfail = stall-connect\n"
               "[server echo]\n");
  setLimits(kLimitMs, kLimitMs, servers(5));
  check(ZOCO_RC_YES, 1, 2, 1015);
  setLimits(kLimitMs, kLimitMs, servers(6));
  check(ZOCO_RC_FAILED, 1, 0, 1016);
  sim_.stop(15);

  // A mapper whose connects never complete: every server is tried.
  startSim(std::string(mapperKey()) + " = stall-connect", "");
  setLimits(kLimitMs, kLimitMs, servers(5));
  check(ZOCO_RC_YES, 0, 3, 1015);
}

INSTANTIATE_TEST_SUITE_P(Networks, WaitTest, ::testing::Values(ZOCO_NET_TCPIP, ZOCO_NET_IPX),
                         networkName);

}  // namespace
}  // namespace zw::test
