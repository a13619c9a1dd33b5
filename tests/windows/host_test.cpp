// Whole conversations through zelwire.dll, under Wine, with the native host
// simulator on loopback (tests/windows/with-hostsim, hostsim.ini): system
// HOSTW at 127.0.0.9, echoing servers, as-signon with user ALICE.
#include <string>

#include "tests/windows/host_fixture.h"

namespace zw::wintest {
namespace {

// Connects through the echoing server and expects message 1061 to have been reported. It then
// checks that alive answers 1 on the new conversation, and that a short datastream and a 5000-byte
// one come back unchanged.
TEST_F(HostTest, AConversationConnectsAndCarriesDatastreams) {
  ZoCoHandle h = create_();
  ASSERT_NE(h, nullptr);
  ZoCoConnDesc d = desc("as-echo");
  ASSERT_EQ(connect_(h, &d), 0);
  EXPECT_TRUE(saw(1061));  // the address found
  EXPECT_EQ(alive_(h), 1);
  std::string big(5000, 'x');
  // Fills the buffer with the letters a to z over and over, so a chunk that is dropped or
  // reordered changes the content. For example, index 27 holds 'b'.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(echo(h, "hello from Windows"), "hello from Windows");
  EXPECT_EQ(echo(h, big), big);
  destroy_(h);
}

// A lowercase user id signs on as well as the uppercase one. A wrong password and an unknown user
// both make connect return 23.
TEST_F(HostTest, SignOnSucceedsOnlyWithTheRightPassword) {
  struct Case {
    const char* user;
    const char* password;
    std::int32_t rc;
  } cases[] = {{"ALICE", "SECRET", 0}, {"alice", "SECRET", 0}, {"ALICE", "WRONG", 23},
               {"NOBODY", "SECRET", 23}};
  for (const Case& c : cases) {
    ZoCoHandle h = create_();
    ASSERT_NE(h, nullptr);
    ZoCoConnDesc d = desc("as-signon", c.user, c.password);
    EXPECT_EQ(connect_(h, &d), c.rc) << c.user << "/" << c.password;
    // Only a conversation that signed on is asked to carry data.
    if (c.rc == 0) {
      EXPECT_EQ(echo(h, "signed on"), "signed on") << c.user;
    } else {
      // A refused sign-on leaves no connection behind.
      char b;
      std::int32_t count = 0;
      // Any nonzero return passes, since the refused conversation has no connection to read from.
      EXPECT_NE(receive_(h, &b, 1, &count), 0) << c.user;
    }
    destroy_(h);
  }
}

TEST_F(HostTest, AliveIsNoOnceTheHostHasEndedTheStream) {
  // Runs twice. The first pass only polls alive. The second pass does a receive before each poll,
  // and that receive must fail because the host has ended the stream.
  for (bool receivedFirst : {false, true}) {
    ZoCoHandle h = create_();
    ASSERT_NE(h, nullptr);
    ZoCoConnDesc d = desc("as-gone", "ALICE", "SECRET");
    ASSERT_EQ(connect_(h, &d), 0);
    // The end of the stream reaches the client shortly after the sign-on.
    std::int32_t answer = 1;
    // Polls up to 500 times with 10 ms sleeps, about five seconds in all. It stops as soon as
    // alive answers anything other than 1.
    for (int tries = 0; tries < 500 && answer == 1; ++tries) {
      if (receivedFirst) {
        char b;
        std::int32_t count = -1;
        EXPECT_EQ(receive_(h, &b, 1, &count), ZOCO_RC_FAILED);
      }
      answer = alive_(h);
      if (answer == 1) ::Sleep(10);
    }
    EXPECT_EQ(answer, 0) << (receivedFirst ? "after a receive" : "before any receive");
    destroy_(h);
  }
  // A standing connection is alive, and the data waiting on it stays.
  ZoCoHandle h = create_();
  ASSERT_NE(h, nullptr);
  ZoCoConnDesc d = desc("as-echo");
  ASSERT_EQ(connect_(h, &d), 0);
  // The echo of "kept" is flushed and then left unread for 100 ms. Alive must still answer 1, and
  // it must not consume the waiting data, because the receive below still gets all four bytes.
  ASSERT_EQ(send_(h, "kept", 4), 0);
  ASSERT_EQ(flush_(h), 0);
  ::Sleep(100);
  EXPECT_EQ(alive_(h), 1);
  char back[4];
  std::int32_t count = 0;
  ASSERT_EQ(receive_(h, back, sizeof back, &count), 0);
  EXPECT_EQ(std::string(back, static_cast<std::size_t>(count)), "kept");
  destroy_(h);
}

TEST_F(HostTest, AServerTheMapperDoesNotKnowFailsTheLookup) {
  ZoCoHandle h = create_();
  ASSERT_NE(h, nullptr);
  ZoCoConnDesc d = desc("as-nosuch");
  // A service unknown to the mapper fails the connect with ZOCO_RC_MAPPER_FAILED and reports
  // message 1007.
  EXPECT_EQ(connect_(h, &d), ZOCO_RC_MAPPER_FAILED);
  EXPECT_TRUE(saw(1007));
  destroy_(h);
}

// The system's limits on waits, in the configuration under
// HKEY_CURRENT_USER, for the length of one test.
class Limits {
 public:
  // If the key cannot be created or opened, key_ stays null, no values are written and set()
  // answers false. Both limits are written as REG_DWORD milliseconds.
  Limits(DWORD connectMs, DWORD replyMs) {
    if (::RegCreateKeyExA(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key_,
                          nullptr) != ERROR_SUCCESS)
      key_ = nullptr;
    if (!key_) return;
    ::RegSetValueExA(key_, "ConnectTimeout", 0, REG_DWORD,
                     reinterpret_cast<const BYTE*>(&connectMs), sizeof connectMs);
    ::RegSetValueExA(key_, "ReplyTimeout", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&replyMs),
                     sizeof replyMs);
  }
  // Deletes only the two values it wrote. The key itself stays.
  ~Limits() {
    if (!key_) return;
    ::RegDeleteValueA(key_, "ConnectTimeout");
    ::RegDeleteValueA(key_, "ReplyTimeout");
    ::RegCloseKey(key_);
  }
  bool set() const { return key_ != nullptr; }

 private:
  // The key is named after the simulated system's address, so the limits apply to the
  // conversations with that system.
  static constexpr const char* kKey =
      "Software\\Morvex\\Varnilo\\CurrentVersion\\Systems\\127.0.0.9";
  HKEY key_ = nullptr;
};

TEST_F(HostTest, AHostThatStopsAnsweringEndsTheWaitAtItsLimit) {
  // With both limits at 500 ms, each case must take at least 450 ms, which leaves 50 ms of slack.
  // It must also finish within 10 seconds.
  Limits limits(500, 500);
  ASSERT_TRUE(limits.set());
  struct Case {
    const char* service;
    const char* user;
    std::int32_t rc;
    const char* failed;  // the text of message 1003
    // The message number that must directly follow the matching 1003 report, or 0 when nothing
    // after it is checked.
    std::uint32_t after;
  } cases[] = {
      {"as-held", nullptr, ZOCO_RC_MAPPER_FAILED, "recv failed with error 10060", 1007},
      {"as-stalled", nullptr, ZOCO_RC_FAILED, "connect failed with error 10060", 1008},
      {"as-mute", "ALICE", ZOCO_RC_FAILED, "recv failed with error 10060", 0},
  };
  for (const Case& c : cases) {
    // Each case runs with checkCancel off and then on. Polling for a cancel must not keep the wait
    // from ending at its limit.
    for (std::uint32_t checkCancel : {0u, 1u}) {
      // Clearing the reports first means the search below only looks at this connect.
      seen_.clear();
      ZoCoHandle h = create_();
      ASSERT_NE(h, nullptr);
      ZoCoConnDesc d = desc(c.service, c.user, c.user ? "SECRET" : nullptr);
      d.checkCancel = checkCancel;
      const DWORD start = ::GetTickCount();
      EXPECT_EQ(connect_(h, &d), c.rc) << c.service;
      // Unsigned DWORD subtraction gives the right elapsed time even if the tick count wraps
      // during the call.
      const DWORD elapsed = ::GetTickCount() - start;
      EXPECT_GE(elapsed, 450u) << c.service;
      EXPECT_LT(elapsed, 10000u) << c.service;
      bool reported = false;
      // Only 1003 reports whose text contains the case's error text count. When after is nonzero,
      // the report that immediately follows such a report must carry that number.
      for (std::size_t i = 0; i < seen_.size(); ++i) {
        if (seen_[i].number != 1003 || seen_[i].text.find(c.failed) == std::string::npos) continue;
        reported = true;
        if (c.after) {
          EXPECT_TRUE(i + 1 < seen_.size() && seen_[i + 1].number == c.after) << c.service;
        }
      }
      EXPECT_TRUE(reported) << c.service;
      // Nothing of the connection is left.
      char b;
      std::int32_t count = 0;
      EXPECT_NE(receive_(h, &b, 1, &count), 0) << c.service;
      destroy_(h);
    }
  }
}

TEST_F(HostTest, TheConnectionCheckFindsEveryServer) {
  // Calls the connection check with no service name. The last report must be 1062 with some text.
  // Message 1063 must have been reported, and 1014 never.
  ZoCoConnDesc d = desc(nullptr);
  EXPECT_EQ(check_(&d), 0);
  ASSERT_FALSE(seen_.empty());
  EXPECT_EQ(seen_.back().number, 1062u);
  EXPECT_NE(seen_.back().text, "");
  EXPECT_TRUE(saw(1063));  // a host server answered
  EXPECT_FALSE(saw(1014));
}

TEST_F(HostTest, TheTraceFileHoldsCrLfLinesAndNoSecret) {
  TempDir home;
  const char* key = "Software\\Morvex\\Varnilo\\CurrentVersion\\Internal_Components\\Communication";
  HKEY k;
  ASSERT_EQ(::RegCreateKeyExA(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
            ERROR_SUCCESS);
  // Turns tracing on with a "trace" DWORD under the Communication key. ZELWIRE_HOME then points at
  // a temporary folder, so the trace file qvxco.trc is written there.
  DWORD on = 1;
  ::RegSetValueExA(k, "trace", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof on);
  ::SetEnvironmentVariableA("ZELWIRE_HOME", home.path().c_str());

  ZoCoHandle h = create_();
  ASSERT_NE(h, nullptr);
  ZoCoConnDesc d = desc("as-signon", "ALICE", "SECRET");
  EXPECT_EQ(connect_(h, &d), 0);
  destroy_(h);

  ::RegDeleteValueA(k, "trace");
  ::RegCloseKey(k);
  ::SetEnvironmentVariableA("ZELWIRE_HOME", nullptr);

  std::string trace = readFile(home.file("qvxco.trc"));
  ASSERT_NE(trace, "");
  EXPECT_NE(trace.find("] WINSOCK connect: Entry\r\n"), std::string::npos);
  EXPECT_NE(trace.find("5C5C5C5C5C5C5C5C"), std::string::npos);  // the substitute, masked
  // The clear-text password must not appear in the trace.
  EXPECT_EQ(trace.find("SECRET"), std::string::npos);
  EXPECT_EQ(trace.find("E2C5C3D9C5E3"), std::string::npos);  // nor in the host code page
  std::size_t bareLf = 0;
  // Counts each '\n' that has no '\r' right before it, and a '\n' at offset 0 counts too. For
  // example, "a\r\nb\n" gives 1.
  for (std::size_t i = 0; i < trace.size(); ++i) bareLf += trace[i] == '\n' && (i == 0 || trace[i - 1] != '\r');
  EXPECT_EQ(bareLf, 0u);
}

}  // namespace
}  // namespace zw::wintest
