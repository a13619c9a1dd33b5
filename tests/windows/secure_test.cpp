// Secure conversations through zelwire.dll with the system's own TLS, under
// Wine, against the simulator's secure servers (hostsim.ini) and the
// certificates with-hostsim made for the run.  Verification is never turned
// off: a conversation connects only with the trust the test configures.
// Where Wine's TLS cannot do what a case needs, the case says SKIPPED and
// why; it never passes without having run.
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/windows/host_fixture.h"

namespace zw::wintest {
namespace {

constexpr const char* kSystemKey = "Software\\Morvex\\Varnilo\\CurrentVersion\\Systems\\127.0.0.9";
constexpr const char* kCommKey =
    "Software\\Morvex\\Varnilo\\CurrentVersion\\Internal_Components\\Communication";

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Values under a registry key for the length of one test.
class Values {
 public:
  explicit Values(const char* key) {
    if (::RegCreateKeyExA(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key_,
                          nullptr) != ERROR_SUCCESS)
      key_ = nullptr;
  }
  ~Values() { clear(); if (key_) ::RegCloseKey(key_); }
  Values(const Values&) = delete;
  Values& operator=(const Values&) = delete;

  bool set(const char* name, DWORD value) {
    names_.push_back(name);
    return key_ && ::RegSetValueExA(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                    sizeof value) == ERROR_SUCCESS;
  }
  bool set(const char* name, const std::string& value) {
    names_.push_back(name);
    return key_ && ::RegSetValueExA(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                    static_cast<DWORD>(value.size() + 1)) == ERROR_SUCCESS;
  }
  void clear() {
    if (key_)
      for (const std::string& name : names_) ::RegDeleteValueA(key_, name.c_str());
    names_.clear();
  }

 private:
  HKEY key_ = nullptr;
  std::vector<std::string> names_;
};

bool inOrder(const std::string& text, std::initializer_list<const char*> parts) {
  std::size_t at = 0;
  for (const char* part : parts) {
    at = text.find(part, at);
    if (at == std::string::npos) return false;
  }
  return true;
}

// The trace file, read by a ReportStatus that cancels once the handshake
// has begun: only the handshake's own polls cancel.
std::string gTraceFile;
std::int32_t ZELWIRE_CALL cancelInHandshake(ZoCoStatus* status) {
  record(status);
  return readFile(gTraceFile).find("TLS handshake: Entry") != std::string::npos ? 1 : 0;
}

class SecureTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    caFile_ = environment("ZW_TEST_CA_FILE");
    simLog_ = environment("ZW_TEST_HOSTSIM_LOG");
    ASSERT_FALSE(caFile_.empty()) << "run through with-hostsim with the certificates";
    // The trace of each conversation, in a folder of the test's own.
    ASSERT_TRUE(trace_.set("trace", 1));
    ::SetEnvironmentVariableA("ZELWIRE_HOME", home_.path().c_str());
  }
  void TearDown() override {
    ::SetEnvironmentVariableA("ZELWIRE_HOME", nullptr);
    HostTest::TearDown();
  }

  // Secure, the run's authority trusted, and more values.
  void secure(Values* values, const char* hostName = "HOSTW") {
    ASSERT_TRUE(values->set("Secure", 1));
    ASSERT_TRUE(values->set("CAFile", caFile_));
    if (hostName) {
      ASSERT_TRUE(values->set("TLSHostName", std::string(hostName)));
    }
  }

  std::string traceText() const { return readFile(home_.file("qvxco.trc")); }

  // Whether the simulator saw the client end its latest connection to the
  // server: the socket was closed, not left open.  (A server that ends the
  // stream itself says nothing more, and is not asked.)
  bool clientClosed(const std::string& server) const {
    const std::string opened = "server " + server + " [";
    for (int i = 0; i < 300; ++i) {
      const std::string log = simLog();
      // The latest connection: its "connected" line names the client's port.
      std::string connection;
      std::size_t from = 0;
      for (std::size_t at = log.find(opened); at != std::string::npos;
           at = log.find(opened, at + 1)) {
        const std::size_t peerEnd = log.find("]: ", at);
        if (peerEnd != std::string::npos && log.compare(peerEnd + 3, 9, "connected") == 0) {
          connection = log.substr(at, peerEnd + 3 - at);
          from = peerEnd;
        }
      }
      for (std::size_t line = connection.empty() ? std::string::npos : log.find(connection, from);
           line != std::string::npos; line = log.find(connection, line + 1)) {
        const std::size_t start = line + connection.size();
        const std::string text = log.substr(start, log.find('\n', start) - start);
        if (text.find("closed") != std::string::npos || text.find("failed") != std::string::npos)
          return true;
      }
      ::Sleep(10);
    }
    return false;
  }
  std::string simLog() const { return readFile(simLog_); }
  bool waitForLog(const char* text) const {
    for (int i = 0; i < 200; ++i) {
      if (simLog().find(text) != std::string::npos) return true;
      ::Sleep(10);
    }
    return false;
  }

  // Reads exactly size bytes (or what comes before a failure).
  std::string receiveExactly(ZoCoHandle h, std::size_t size) {
    std::string back;
    std::vector<char> buffer(65536);
    while (back.size() < size) {
      std::int32_t count = 0;
      if (receive_(h, buffer.data(), static_cast<std::int32_t>(buffer.size()), &count) != 0 ||
          count <= 0)
        break;
      back.append(buffer.data(), static_cast<std::size_t>(count));
    }
    return back;
  }

  // Connects a new conversation; the handle is kept for destroy() either way.
  std::int32_t connectNew(ZoCoConnDesc* d) {
    h_ = create_();
    EXPECT_NE(h_, nullptr);
    return connect_(h_, d);
  }
  void destroy() {
    if (h_) destroy_(h_);
    h_ = nullptr;
  }

  // Why Wine's TLS could not connect the good host at all, or "".
  std::string goodHostRefusal() {
    Values values(kSystemKey);
    secure(&values);
    seen_.clear();
    ZoCoConnDesc d = desc("as-echo");
    const std::int32_t rc = connectNew(&d);
    destroy();
    if (rc == 0) return "";
    return seen_.empty() ? "connect answered " + std::to_string(rc) : seen_.back().text;
  }

  TempDir home_;
  Values trace_{kCommKey};
  std::string caFile_;
  std::string simLog_;
  ZoCoHandle h_ = nullptr;
};

// Signed on through the protection, datastreams of every size (one byte,
// exactly one record, one byte more, several records) go there and back
// byte for byte; the trace tells the protocol, the cipher and the host's
// certificate.
TEST_F(SecureTest, SignedOnConversationCarriesDatastreamsExactly) {
  Values values(kSystemKey);
  secure(&values);
  ZoCoConnDesc d = desc("as-signon", "ALICE", "SECRET");
  ASSERT_EQ(connectNew(&d), 0) << (seen_.empty() ? "" : seen_.back().text);
  EXPECT_EQ(alive_(h_), 1);
  for (std::size_t size : {1u, 100u, 16384u, 16385u, 70000u}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + size) & 0xFF);
    ASSERT_EQ(send_(h_, data.data(), static_cast<std::int32_t>(size)), 0);
    ASSERT_EQ(flush_(h_), 0);
    EXPECT_EQ(receiveExactly(h_, size), data);
  }
  EXPECT_EQ(disconnect_(h_), 0);
  destroy();
  // The sign-on went inside the protection: the host heard it on its TLS
  // server only after the handshake.
  EXPECT_TRUE(inOrder(simLog(), {"server as-signon-s [", "connected, TLS handshake expected",
                                 "TLS handshake done", "ALICE signed on"}))
      << simLog();
  const std::string trace = traceText();
  EXPECT_TRUE(inOrder(trace, {"TLS: TLSv1.", ", cipher ",
                              "TLS host certificate: CN=good,O=zelwire tests, expires 20",
                              " UTC"}))
      << trace;
  EXPECT_EQ(trace.find("SECRET"), std::string::npos);
  // The cipher by its whole standard name.
  const std::size_t cipher = trace.find(", cipher TLS_");
  ASSERT_NE(cipher, std::string::npos) << trace;
  const std::string name = trace.substr(cipher + 9, trace.find('\r', cipher) - cipher - 9);
  EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"), std::string::npos)
      << name;
}

// The name the certificate must carry: by default the system's name as
// given, here an address, which must be one of the certificate's
// addresses; or the configured name.  Both connect to the good host.
TEST_F(SecureTest, TheHostIsCheckedByAddressOrByName) {
  for (const char* name : {static_cast<const char*>(nullptr), "HOSTW", "hostw"}) {
    SCOPED_TRACE(name ? name : "the system name, 127.0.0.9");
    Values values(kSystemKey);
    secure(&values, name);
    ZoCoConnDesc d = desc("as-echo");
    EXPECT_EQ(connectNew(&d), 0) << (seen_.empty() ? "" : seen_.back().text);
    EXPECT_EQ(echo(h_, "checked"), "checked");
    destroy();
  }
}

// TLS 1.3 when it is the lowest version allowed.
TEST_F(SecureTest, TheLowestVersionCanBeTls13) {
  Values values(kSystemKey);
  secure(&values);
  ASSERT_TRUE(values.set("MinTLSVersion", std::string("1.3")));
  ZoCoConnDesc d = desc("as-echo");
  const std::int32_t rc = connectNew(&d);
  const std::string why = seen_.empty() ? "" : seen_.back().text;
  destroy();
  if (rc != 0 && saw(QVXCO_TLS_PROTOCOL_REFUSED)) {
    // Wine's TLS may not offer 1.3; the good host must then still connect
    // with 1.2, or the failure is ours.
    values.clear();
    EXPECT_EQ(goodHostRefusal(), "");
    GTEST_SKIP() << "this system's TLS does not offer TLS 1.3: " << why;
  }
  ASSERT_EQ(rc, 0) << why;
  EXPECT_NE(traceText().find("TLS: TLSv1.3, cipher TLS_"), std::string::npos) << traceText();
}

// Each certificate or protocol that must be refused fails the connect with
// 23 and its own message, and leaves nothing open.
TEST_F(SecureTest, RefusedHostsFailWithTheirOwnMessage) {
  const std::string missing = caFile_.substr(0, caFile_.find_last_of('\\')) + "\\missing.pem";
  const std::string empty = caFile_.substr(0, caFile_.find_last_of('\\')) + "\\empty.pem";
  struct Case {
    const char* what;
    const char* program;
    const char* hostName;   // TLSHostName, or null for the system name
    std::string caFile;     // "" for none: the system's trusted roots
    std::uint32_t message;
    const char* inText;     // a part of the message's text
  } cases[] = {
      {"wrong name", "wrong-name", "HOSTW", caFile_, QVXCO_TLS_NAME_MISMATCH, "HOSTW"},
      {"wrong address", "wrong-name", nullptr, caFile_, QVXCO_TLS_NAME_MISMATCH, "127.0.0.9"},
      {"another name configured", "as-echo", "HOSTB", caFile_, QVXCO_TLS_NAME_MISMATCH,
       "does not carry the name HOSTB"},
      {"expired", "expired", "HOSTW", caFile_, QVXCO_TLS_EXPIRED, "expired"},
      {"self-signed", "self-signed", "HOSTW", caFile_, QVXCO_TLS_UNTRUSTED_ISSUER, "trusted"},
      {"the issuer's name and serial number on a stranger's key", "impostor", "HOSTW", caFile_,
       QVXCO_TLS_UNTRUSTED_ISSUER, "trusted"},
      {"issuer not among the system's roots", "as-echo", "HOSTW", "", QVXCO_TLS_UNTRUSTED_ISSUER,
       "trusted"},
      {"old protocol only", "old", "HOSTW", caFile_, QVXCO_TLS_PROTOCOL_REFUSED, "TLS 1.2"},
      {"plaintext on the secure port", "plain", "HOSTW", caFile_, QVXCO_TLS_NOT_TLS, "no TLS"},
      {"the host closes at once", "closing", "HOSTW", caFile_, QVXCO_TLS_FAILED, "closed"},
      {"the host closes in a record header", "cut3", "HOSTW", caFile_, QVXCO_TLS_FAILED, "closed"},
      {"the host closes in its hello", "cut60", "HOSTW", caFile_, QVXCO_TLS_FAILED, "closed"},
      {"the host closes in its certificate", "cut700", "HOSTW", caFile_, QVXCO_TLS_FAILED,
       "closed"},
      {"unreadable CA file", "as-echo", "HOSTW", missing, QVXCO_TLS_FAILED, "missing.pem"},
      {"CA file without a certificate", "as-echo", "HOSTW", empty, QVXCO_TLS_FAILED,
       "no certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Values values(kSystemKey);
    ASSERT_TRUE(values.set("Secure", 1));
    if (!c.caFile.empty()) {
      ASSERT_TRUE(values.set("CAFile", c.caFile));
    }
    if (c.hostName) {
      ASSERT_TRUE(values.set("TLSHostName", std::string(c.hostName)));
    }
    seen_.clear();
    ZoCoConnDesc d = desc(c.program);
    const std::int32_t rc = connectNew(&d);
    EXPECT_EQ(rc, ZOCO_RC_FAILED);
    if (rc != ZOCO_RC_FAILED) {
      destroy();
      continue;
    }
    ASSERT_FALSE(seen_.empty());
    EXPECT_EQ(seen_.back().number, c.message) << seen_.back().text;
    EXPECT_NE(seen_.back().text.find(c.inText), std::string::npos) << seen_.back().text;
    EXPECT_NE(seen_.back().text.find(std::string(c.program) + "-s"), std::string::npos)
        << seen_.back().text;
    // Not connected: nothing of the connection is left, and the host saw
    // the socket closed.
    char b;
    std::int32_t count = 0;
    EXPECT_EQ(receive_(h_, &b, 1, &count), ZOCO_RC_FAILED);
    destroy();
    if (std::strcmp(c.program, "closing") != 0 && std::strncmp(c.program, "cut", 3) != 0) {
      EXPECT_TRUE(clientClosed(std::string(c.program) + "-s")) << simLog();
    }
  }
  // And the good host itself is fine with its issuer trusted.
  EXPECT_EQ(goodHostRefusal(), "");
}

// Send buffering, peek and liveness keep their meaning over TLS: gathered
// sends leave at a receive, a peek sees decrypted data or none, and a host
// that ends the session ends the conversation.
TEST_F(SecureTest, BufferingPeekAndLiveness) {
  Values values(kSystemKey);
  secure(&values);
  ZoCoConnDesc d = desc("as-echo");
  d.nBytesThold = 10;
  d.bufferBufLen = 100;
  ASSERT_EQ(connectNew(&d), 0) << (seen_.empty() ? "" : seen_.back().text);
  char buffer[64];
  std::int32_t count = -1;
  EXPECT_EQ(peek_(h_, buffer, sizeof buffer, &count), ZOCO_RC_NO_DATA);
  EXPECT_EQ(count, 0);
  ASSERT_EQ(send_(h_, "abc", 3), 0);
  ASSERT_EQ(send_(h_, "def", 3), 0);
  EXPECT_EQ(alive_(h_), 1);
  // The receive sends what is gathered first.
  EXPECT_EQ(receiveExactly(h_, 6), "abcdef");
  ASSERT_EQ(send_(h_, "0123456789xyz", 13), 0);
  std::string seen;
  for (int i = 0; i < 5000 && seen.size() < 13; ++i) {
    const std::int32_t rc = peek_(h_, buffer, sizeof buffer, &count);
    ASSERT_TRUE(rc == ZOCO_RC_OK || rc == ZOCO_RC_NO_DATA) << rc;
    seen.append(buffer, static_cast<std::size_t>(count));
    if (rc == ZOCO_RC_NO_DATA) ::Sleep(1);
  }
  EXPECT_EQ(seen, "0123456789xyz");
  EXPECT_EQ(alive_(h_), 1);
  // Data waiting keeps the conversation alive and stays to be read.
  ASSERT_EQ(send_(h_, "kept", 4), 0);
  ASSERT_EQ(flush_(h_), 0);
  ::Sleep(100);
  EXPECT_EQ(alive_(h_), 1);
  EXPECT_EQ(receiveExactly(h_, 4), "kept");
  destroy();

  // A host that ends the session after the sign-on.
  ZoCoConnDesc e = desc("as-gone", "ALICE", "SECRET");
  ASSERT_EQ(connectNew(&e), 0) << (seen_.empty() ? "" : seen_.back().text);
  std::int32_t alive = 1;
  for (int i = 0; i < 500 && alive == 1; ++i) {
    alive = alive_(h_);
    if (alive == 1) ::Sleep(10);
  }
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(receive_(h_, buffer, sizeof buffer, &count), ZOCO_RC_FAILED);
  destroy();
}

// A disconnect ends the session with the close notification before the
// socket closes.
TEST_F(SecureTest, DisconnectSendsTheCloseNotification) {
  Values values(kSystemKey);
  secure(&values);
  ZoCoConnDesc d = desc("as-echo");
  ASSERT_EQ(connectNew(&d), 0) << (seen_.empty() ? "" : seen_.back().text);
  EXPECT_EQ(echo(h_, "bye"), "bye");
  EXPECT_EQ(disconnect_(h_), 0);
  destroy();
  const bool notified = waitForLog("TLS close notification received");
  const std::string trace = traceText();
  if (!notified && trace.find("TLS close notification rc = ") != std::string::npos)
    GTEST_SKIP() << "this system's TLS cannot make the close notification: "
                 << trace.substr(trace.find("TLS close notification rc = "), 40);
  EXPECT_TRUE(notified) << simLog();
}

// A host that never answers the hello fails the connect at the reply
// limit, and a caller may cancel the wait; nothing stays open.
TEST_F(SecureTest, SilentHostsTimeOutOrAreCancelled) {
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "timed out");
    Values values(kSystemKey);
    secure(&values);
    if (!cancel) {
      ASSERT_TRUE(values.set("ReplyTimeout", 300));
    }
    seen_.clear();
    ZoCoConnDesc d = desc("silent");
    if (cancel) {
      d.checkCancel = 1;
      d.ReportStatus = cancelInHandshake;
      // The trace of this conversation alone.
      gTraceFile = home_.file("qvxco.trc");
      ::DeleteFileA(gTraceFile.c_str());
    }
    const DWORD start = ::GetTickCount();
    EXPECT_EQ(connectNew(&d), cancel ? ZOCO_RC_CANCELLED : ZOCO_RC_FAILED);
    const DWORD elapsed = ::GetTickCount() - start;
    EXPECT_LT(elapsed, 10000u);
    if (cancel) {
      EXPECT_NE(traceText().find("TLS handshake failed: cancelled"), std::string::npos);
    } else {
      EXPECT_GE(elapsed, 250u);
      ASSERT_GE(seen_.size(), 2u);
      EXPECT_EQ(seen_[seen_.size() - 2].number, static_cast<std::uint32_t>(QVXCO_SOCKET_CALL_FAILED));
      EXPECT_NE(seen_[seen_.size() - 2].text.find("10060"), std::string::npos);
      EXPECT_EQ(seen_.back().number, static_cast<std::uint32_t>(QVXCO_TLS_FAILED));
    }
    destroy();
    EXPECT_TRUE(clientClosed("silent-s")) << simLog();
  }
}

}  // namespace
}  // namespace zw::wintest
