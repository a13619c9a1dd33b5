// The connection check (ordinal 16) against the host simulator, over TCP/IP
// and IPX: result codes, the status values and message numbers the
// callback sees, and the address text copied back.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "tests/conversation/certificates.h"
#include "tests/conversation/host_fixture.h"

namespace zw::test {
namespace {

struct Server {
  const char* key;
  const char* program;
  int pingMe;      // -1: value missing
  int severity;    // -1: value missing; -2: stored as text (the query fails)
  bool program2 = true;  // false: no program name values (the query fails)
};

class CheckTest : public HostTest, public ::testing::WithParamInterface<std::uint32_t> {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    gStatusLog = &log_;
    std::strcpy(system_, kHostAddress);
  }
  void TearDown() override {
    gStatusLog = nullptr;
    HostTest::TearDown();
  }
  bool ipx() const { return GetParam() == ZOCO_NET_IPX; }

  // The host-server list of the configuration service.
  // `more`: further keys and values of the file.
  void configure(const std::vector<Server>& servers, const std::string& more = "") {
    std::string reg = more;
    for (const Server& s : servers) {
      reg += std::string("[HKEY_CURRENT_USER\\Software\\Morvex\\Varnilo\\CurrentVersion\\HostServers\\") +
             s.key + "]\n";
      if (s.pingMe >= 0) reg += "\"PingMe\"=dword:0000000" + std::to_string(s.pingMe) + "\n";
      if (s.program2) {
        reg += std::string("\"IPTP\"=\"") + s.program + "\"\n";
        reg += std::string("\"IPXTP\"=\"") + s.program + "\"\n";
      }
      if (s.severity >= 0)
        reg += "\"PingFailSev\"=dword:0000000" + std::to_string(s.severity) + "\n";
      if (s.severity == -2) reg += "\"PingFailSev\"=\"six\"\n";
    }
    writeRegistry(reg);
  }
  // The simulator with the given server sections.
  void host(const std::string& sections, const std::string& systemExtra = "") {
    std::string config = "[system HOSTA]\naddress = " + std::string(kHostAddress) + "\n" +
                         systemExtra + "\n" + sections;
    dir_.write("check.ini", config);
    ASSERT_TRUE(sim_.start({"--config", dir_.file("check.ini"), "--log", dir_.file("log")}))
        << sim_.output();
  }
  std::int32_t check(std::uint32_t network = 0) {
    d_ = ZoCoConnDesc{};
    if (ipx()) std::strcpy(system_, "0x00000009");
    d_.systemName = system_;
    d_.serviceName = "caller's";
    d_.networkType = network ? network : GetParam();
    d_.callReportStatus = 1;
    d_.ReportStatus = &logStatus;
    d_.owner = &d_;
    std::memset(address_, 'x', sizeof address_);
    address_[sizeof address_ - 1] = '\0';
    d_.addressBuffer = ipx() ? nullptr : address_;
    return zoConnectionCheck(&d_);
  }
  std::vector<std::uint32_t> statuses() const {
    std::vector<std::uint32_t> out;
    for (const auto& e : log_.entries) out.push_back(e.status);
    return out;
  }
  bool saw(std::uint32_t number) const {
    for (const auto& e : log_.entries)
      if (e.number == number) return true;
    return false;
  }

  StatusLog log_;
  ZoCoConnDesc d_{};
  char system_[32];
  char address_[20];
};

const std::vector<Server> kTwo = {{"Central", "as-central", 1, 6}, {"File", "as-file", 1, 5}};

TEST_P(CheckTest, AllServersAnswer) {
  configure(kTwo);
  host("[server as-central]\n[server as-file]\n");
  EXPECT_EQ(check(), 0);
  EXPECT_STREQ(d_.serviceName, "caller's");  // restored
  std::vector<std::uint32_t> numbers = log_.numbers();
  // The sockets description and the bare status reports carry no number;
  // 1061 comes from the TCP/IP address lookup only.
  std::vector<std::uint32_t> expected = {1060, 1064, 1063, 1063, 1062};
  if (!ipx()) expected.insert(expected.begin() + 1, 1061);
  EXPECT_EQ(numbers, expected);
  // Progress: 1, 10, (15: address), 23, the first server 25 to 61, the
  // second 62 to 98 (its lookup reports nothing on success), then 100.
  std::vector<std::uint32_t> s = statuses();
  EXPECT_EQ(s.front(), 1u);
  EXPECT_EQ(s[1], 10u);
  EXPECT_NE(std::find(s.begin(), s.end(), 23u), s.end());
  EXPECT_NE(std::find(s.begin(), s.end(), 25u), s.end());
  EXPECT_NE(std::find(s.begin(), s.end(), 61u), s.end());
  EXPECT_NE(std::find(s.begin(), s.end(), 98u), s.end());
  EXPECT_EQ(s.back(), 100u);
  EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
  if (ipx()) {
    EXPECT_EQ(address_[0], 'x');  // nothing is copied back on IPX
  } else {
    EXPECT_STREQ(address_, kHostAddress);
  }
  EXPECT_EQ(plat::fault::openSockets(), 0);
}

TEST_P(CheckTest, SystemNameIsUpperCased) {
  configure({{"File", "as-file", 1, 5}});
  host("[server as-file]\n");
  if (!ipx()) {
    std::strcpy(system_, "localhost");
    sim_.stop(15);
    dir_.write("lo.ini", "[system HOSTA]\naddress = 127.0.0.1\n[server as-file]\n");
    ASSERT_TRUE(sim_.start({"--config", dir_.file("lo.ini")}));
    d_ = ZoCoConnDesc{};
    d_.systemName = system_;
    d_.networkType = ZOCO_NET_TCPIP;
    d_.callReportStatus = 1;
    d_.ReportStatus = &logStatus;
    EXPECT_EQ(zoConnectionCheck(&d_), 0);
    EXPECT_STREQ(system_, "LOCALHOST");
  }
}

TEST_P(CheckTest, SilentWarningServerGivesOne) {
  configure(kTwo);
  host("[server as-central]\n[server as-file]\nfail = unknown\n");
  EXPECT_EQ(check(), 1);
  EXPECT_TRUE(saw(1014));
  EXPECT_TRUE(saw(1007));
  EXPECT_EQ(log_.numbers().back(), 1015u);
}

TEST_P(CheckTest, SilentErrorServerGives23) {
  configure(kTwo);
  host("[server as-central]\nfail = refuse\n[server as-file]\n");
  EXPECT_EQ(check(), 23);
  EXPECT_FALSE(saw(1014));
  EXPECT_TRUE(saw(1008));
  EXPECT_TRUE(saw(1063));  // the second server was still pinged
  EXPECT_EQ(log_.numbers().back(), 1016u);
}

TEST_P(CheckTest, RefusedServerPortWithWarningSeverity) {
  configure({{"File", "as-file", 1, 5}});
  host("[server as-file]\nfail = refuse\n");
  EXPECT_EQ(check(), 1);
  EXPECT_TRUE(saw(1014));
}

TEST_P(CheckTest, MapperUnreachableEndsThePinging) {
  configure(kTwo);
  host("[server as-central]\n[server as-file]\n",
       ipx() ? "spx-mapper = off\n" : "mapper = off\n");
  EXPECT_EQ(check(), 23);
  EXPECT_TRUE(saw(1006));
  EXPECT_FALSE(saw(1014));
  int mapperFailures = 0;
  for (const auto& e : log_.entries) mapperFailures += e.number == 1006;
  EXPECT_EQ(mapperFailures, 1);  // code 20 ends the loop: the second is not pinged
}

TEST_P(CheckTest, NoServerMarkedIsAWarning) {
  configure({{"Central", "as-central", 0, 6}, {"File", "as-file", 2, 5}});
  host("[server as-central]\n");
  EXPECT_EQ(check(), 1);
  bool found = false;
  for (const auto& e : log_.entries) found = found || (e.number == 1098 && e.status == 23);
  EXPECT_TRUE(found);  // reported with status 0, so the callback sees the last value
  if (!ipx()) {
    EXPECT_STREQ(address_, kHostAddress);
  }
}

TEST_P(CheckTest, FailingSeverityQueryStopsTheCheck) {
  configure({{"Central", "as-central", 1, 6}, {"File", "as-file", 1, -2},
             {"Database", "as-database", 1, 5}});
  host("[server as-central]\n[server as-file]\n[server as-database]\n");
  EXPECT_EQ(check(), 13);  // the configuration's own code
  int answered = 0;
  for (const auto& e : log_.entries) answered += e.number == 1063;
  EXPECT_EQ(answered, 1);
  bool found = false;
  for (const auto& e : log_.entries) found = found || (e.number == 1098 && e.status == 50);
  EXPECT_TRUE(found);  // three servers: step 25, the second starts at 50
}

TEST_P(CheckTest, FailingProgramNameQueryPingsError) {
  configure({{"Central", "as-central", 1, 5, false}});
  host("[server ERROR]\n");
  EXPECT_EQ(check(), 0);
  EXPECT_NE(readFile(dir_.file("log")).find("'ERROR'"), std::string::npos);
}

TEST_P(CheckTest, CancelAtTheStartMessage) {
  configure(kTwo);
  log_.answer = 1;
  EXPECT_EQ(check(), 22);
  EXPECT_EQ(log_.numbers(), (std::vector<std::uint32_t>{1060, 1017}));
  EXPECT_EQ(plat::fault::callCount(plat::fault::Call::WSAStartup), 0u);
}

// A callback that cancels at the nth call.
int gCancelAt = 0;
std::int32_t cancelAt(ZoCoStatus* status) {
  logStatus(status);
  return --gCancelAt == 0 ? 1 : 0;
}

TEST_P(CheckTest, CancelAtACancelQuery) {
  configure(kTwo);
  host("[server as-central]\n[server as-file]\n");
  gCancelAt = 3;  // 1060, the sockets text, then the query after the start
  d_ = ZoCoConnDesc{};
  if (ipx()) std::strcpy(system_, "0x00000009");
  d_.systemName = system_;
  d_.networkType = GetParam();
  d_.callReportStatus = 1;
  d_.ReportStatus = &cancelAt;
  EXPECT_EQ(zoConnectionCheck(&d_), 22);
  EXPECT_EQ(log_.numbers().back(), 1017u);
  EXPECT_EQ(plat::fault::openSockets(), 0);
}

std::atomic<bool> gWaitStarted{false};

// With checkCancel set the connects wait in slices while the check's thread
// polls the callback; the callback cancels once a connect has waited.
TEST_P(CheckTest, CancelDuringTheConnectWait) {
  configure(kTwo);
  host("[server as-central]\n[server as-file]\n");
  gWaitStarted = false;
  plat::fault::setObserver(
      [](plat::fault::Call call, std::intptr_t, std::intptr_t, void*) {
        if (call == plat::fault::Call::select) gWaitStarted = true;
      },
      nullptr);
  d_ = ZoCoConnDesc{};
  if (ipx()) std::strcpy(system_, "0x00000009");
  d_.systemName = system_;
  d_.networkType = GetParam();
  d_.callReportStatus = 1;
  d_.checkCancel = 1;
  d_.ReportStatus = [](ZoCoStatus* status) -> std::int32_t {
    logStatus(status);
    return gWaitStarted.load() ? 1 : 0;
  };
  EXPECT_EQ(zoConnectionCheck(&d_), 22);
  EXPECT_TRUE(gWaitStarted.load());
  EXPECT_EQ(log_.numbers().back(), 1017u);
  EXPECT_FALSE(saw(1006));  // a cancelled connect reports no failure
}

TEST_P(CheckTest, InvalidNetworkType) {
  EXPECT_EQ(check(30), 19);
  EXPECT_EQ(log_.numbers(), (std::vector<std::uint32_t>{1060, 1099, 1016}));
  EXPECT_EQ(plat::fault::callCount(plat::fault::Call::WSAStartup), 0u);
  EXPECT_EQ(plat::fault::callCount(plat::fault::Call::regOpenKey), 0u);
}

TEST_P(CheckTest, SocketsStartFailing) {
  struct Case {
    int error;
    std::uint32_t message;
    std::uint32_t status;
  } cases[] = {{plat::kWsaSysNotReady, 1019, 0},
               {plat::kWsaVerNotSupported, 1002, 0},
               {plat::kWsaEinprogress, 1001, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    log_.entries.clear();
    plat::fault::failCall(plat::fault::Call::WSAStartup, c.error);
    EXPECT_EQ(check(), 23);
    std::vector<std::uint32_t> expected = {1060, 1003, c.message, 1016};
    EXPECT_EQ(log_.numbers(), expected);
    ASSERT_GE(log_.entries.size(), 3u);
    EXPECT_EQ(log_.entries[1].status, 12u);  // 1003 with the check's status value
    // 1019 and 1002 pass status 0, so the callback sees the 12 of 1003 again.
    EXPECT_EQ(log_.entries[2].status, 12u);
  }
}

TEST_P(CheckTest, RepeatedChecksBalanceTheirSocketsStarts) {
  configure({{"File", "as-file", 1, 5}});
  host("[server as-file]\n");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(check(), 0);
  EXPECT_EQ(plat::fault::callCount(plat::fault::Call::WSAStartup),
            plat::fault::callCount(plat::fault::Call::WSACleanup));
}

// A secure system's servers are checked through their secure variants: the
// TLS handshake is part of the answer, a refused host is an error whatever
// its severity, and a host that goes silent in the handshake is as silent
// as one that never answered.
class SecureCheckTest : public CheckTest {
 protected:
  void SetUp() override {
    CheckTest::SetUp();
    authority_ = std::make_unique<TestAuthority>(dir_.path());
    good_ = authority_->issue("good", "IP:127.0.0.9");
  }
  void TearDown() override {
    CheckTest::TearDown();
    EXPECT_EQ(plat::fault::openTlsSessions(), 0);
  }
  void configureSecure(const std::vector<Server>& servers, const std::string& values = "") {
    configure(servers, std::string("[HKEY_CURRENT_USER\\Software\\Morvex\\Varnilo\\CurrentVersion\\"
                                   "Systems\\127.0.0.9]\n\"Secure\"=dword:00000001\n\"CAFile\"=\"") +
                           authority_->certificateFile() + "\"\n" + values + "\n");
  }
  std::string tlsServer(const std::string& name, const std::string& mode,
                        const CertificateFiles& files) const {
    return "[server " + name + "]\ntls = " + mode + "\ntls-cert = " + files.certificate +
           "\ntls-key = " + files.key + "\n";
  }
  std::unique_ptr<TestAuthority> authority_;
  CertificateFiles good_;
};

TEST_P(SecureCheckTest, ServersAnswerThroughTheirSecureVariants) {
  configureSecure(kTwo);
  // The plain programs are there too: the check must not ask for them.
  host("[server as-central]\n[server as-file]\n" + tlsServer("as-central-s", "on", good_) +
       tlsServer("as-file-s", "on", good_));
  EXPECT_EQ(check(), 0);
  EXPECT_EQ(log_.numbers(), (std::vector<std::uint32_t>{1060, 1061, 1064, 1063, 1063, 1062}));
  std::string answered;
  for (const auto& e : log_.entries)
    if (e.number == 1063) answered += e.text + "\n";
  EXPECT_NE(answered.find("as-central-s"), std::string::npos) << answered;
  EXPECT_NE(answered.find("as-file-s"), std::string::npos) << answered;
  EXPECT_STREQ(d_.serviceName, "caller's");
  EXPECT_TRUE(hostsim::test::waitForText(dir_.file("log"), "TLS handshake done"));
  EXPECT_EQ(plat::fault::openSockets(), 0);
}

TEST_P(SecureCheckTest, RefusedOrSilentHosts) {
  const CertificateFiles expired = authority_->issue("expired", "IP:127.0.0.9", -30, -1);
  struct Case {
    const char* what;
    std::string centralSection;  // the first server, severity 5 (a warning)
    std::int32_t result;
    std::vector<std::uint32_t> seen;
  } cases[] = {
      // Refused: an error though the server's severity asks for a warning.
      {"expired certificate", tlsServer("as-central-s", "on", expired), 23,
       {QVXCO_TLS_EXPIRED, 1063, 1016}},
      {"plaintext on the secure port", "[server as-central-s]\ntls = plaintext\n", 23,
       {QVXCO_TLS_NOT_TLS, 1063, 1016}},
      // Silent in the handshake: the server's severity decides.
      {"silent in the handshake", "[server as-central-s]\ntls = silent\n", 1,
       {QVXCO_TLS_FAILED, 1014, 1063, 1015}},
      // No secure variant at all: the mapper does not know it.
      {"no secure variant", "[server as-central]\n", 1, {1014, 1063, 1015}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    configureSecure({{"Central", "as-central", 1, 5}, {"File", "as-file", 1, 6}},
                    "\"ReplyTimeout\"=dword:000001f4\n");
    host(c.centralSection + tlsServer("as-file-s", "on", good_));
    log_ = StatusLog();
    EXPECT_EQ(check(), c.result);
    std::vector<std::uint32_t> numbers = log_.numbers();
    auto at = numbers.begin();
    for (std::uint32_t n : c.seen) {
      at = std::find(at, numbers.end(), n);
      EXPECT_NE(at, numbers.end()) << "message " << n << " in order";
    }
    EXPECT_EQ(plat::fault::openSockets(), 0);
    EXPECT_EQ(plat::fault::openTlsSessions(), 0);
    sim_.stop(SIGTERM);
  }
}

INSTANTIATE_TEST_SUITE_P(TcpIp, SecureCheckTest, ::testing::Values(ZOCO_NET_TCPIP),
                         [](const auto&) { return std::string("tcpip"); });

INSTANTIATE_TEST_SUITE_P(Networks, CheckTest, ::testing::Values(ZOCO_NET_TCPIP, ZOCO_NET_IPX),
                         [](const auto& info) {
                           return std::string(info.param == ZOCO_NET_IPX ? "ipx" : "tcpip");
                         });

}  // namespace
}  // namespace zw::test
