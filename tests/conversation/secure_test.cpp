// Secure conversations against the simulator's TLS servers, with
// certificates made for each test: the whole conversation inside the
// protection, every certificate or protocol the library must refuse, and
// the switch off leaving everything as it was.  Verification is never
// turned off: a test passes only with the trust it configures.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "tests/conversation/certificates.h"
#include "tests/conversation/host_fixture.h"

namespace zw::test {
namespace {

constexpr const char* kSystemKey =
    "HKEY_CURRENT_USER\\Software\\Morvex\\Varnilo\\CurrentVersion\\Systems\\127.0.0.9";

// The conversation's trace file, and a ReportStatus that cancels once the
// trace shows the handshake begun: only the handshake's own polls cancel.
std::string gTraceFile;
std::int32_t cancelInHandshake(ZoCoStatus* status) {
  logStatus(status);
  return readFile(gTraceFile).find("TLS handshake: Entry") != std::string::npos ? 1 : 0;
}

// Every frame that crosses the loopback interface from start() on, as a
// packet capture sees it: the kernel keeps the frames until take() reads
// them, so a short conversation needs no reading thread.
class LoopbackCapture {
 public:
  ~LoopbackCapture() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Empty, or why no capture can be made here.
  std::string start() {
    fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd_ < 0) return std::string("no packet socket: ") + std::strerror(errno);
    sockaddr_ll where{};
    where.sll_family = AF_PACKET;
    where.sll_protocol = htons(ETH_P_ALL);
    where.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0)
      return std::string("cannot capture on lo: ") + std::strerror(errno);
    return "";
  }
  std::string take() {
    std::string frames;
    char frame[70000];
    long n;
    while ((n = ::recv(fd_, frame, sizeof frame, MSG_DONTWAIT)) > 0) frames.append(frame, n);
    return frames;
  }

 private:
  int fd_ = -1;
};

bool holds(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

class SecureTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    authority_ = std::make_unique<TestAuthority>(dir_.path());
    good_ = authority_->issue("good", "IP:127.0.0.9,DNS:HOSTA");
  }
  void TearDown() override {
    HostTest::TearDown();
    EXPECT_EQ(plat::fault::openTlsSessions(), 0);
  }

  // HOSTA's values, with the trace switch on.
  void configure(const std::string& values) {
    char trace[300];
    std::snprintf(trace, sizeof trace, "[%s]\n\"trace\"=dword:00000001\n\n", kCommKey);
    writeRegistry(trace + std::string("[") + kSystemKey + "]\n" + values);
  }
  std::string secureValues(const std::string& more = "") const {
    return "\"Secure\"=dword:00000001\n\"CAFile\"=\"" + authority_->certificateFile() + "\"\n" +
           more;
  }
  // A server section for the simulator.
  static std::string server(const std::string& name, const std::string& mode,
                            const CertificateFiles& files, const std::string& more = "") {
    std::string text = "\n[server " + name + "]\ntls = " + mode + "\n";
    if (!files.certificate.empty())
      text += "tls-cert = " + files.certificate + "\ntls-key = " + files.key + "\n";
    return text + more;
  }
  std::string simLog() const { return readFile(dir_.file("log")); }

  std::unique_ptr<TestAuthority> authority_;
  CertificateFiles good_;
};

// Signed on through the protection, datastreams of every size go there and
// back byte for byte; no byte of them, of the user ID or of the substitute
// reaches a plain socket send.
TEST_F(SecureTest, SignedOnConversationCarriesDatastreamsExactly) {
  startHost(server("signon-s", "on", good_, "users = ALICE:SECRET\n"));
  configure(secureValues());
  std::vector<std::intptr_t> plainSends;
  plat::fault::setObserver(
      [](plat::fault::Call call, std::intptr_t arg, std::intptr_t, void* ctx) {
        if (call == plat::fault::Call::send)
          static_cast<std::vector<std::intptr_t>*>(ctx)->push_back(arg);
      },
      &plainSends);
  ZoCoConnDesc d = signingOn(desc("signon"));
  ASSERT_EQ(connectNew(&d), 0) << simLog();
  EXPECT_TRUE(conversation().secure());
  for (std::size_t size : {1u, 100u, 16384u, 16385u, 70000u}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + size) & 0xFF);
    ASSERT_EQ(zoSend(handle_, data.data(), static_cast<std::int32_t>(size)), 0);
    EXPECT_EQ(receiveExactly(size), data);
  }
  // The only plain send is the mapper's request for "signon-s" and its zero.
  EXPECT_EQ(plainSends, std::vector<std::intptr_t>{9});
  plat::fault::setObserver(nullptr, nullptr);

  EXPECT_EQ(zoDisconnect(handle_), 0);
  EXPECT_EQ(plat::fault::openTlsSessions(), 0);
  // The host heard the sign-on inside the protection, then the close notification.
  EXPECT_TRUE(hostsim::test::waitForText(dir_.file("log"), "TLS close notification"));
  EXPECT_TRUE(inOrder(simLog(), {"signon-s", "TLS handshake done", "user ALICE signed on",
                                 "TLS close notification"}));
  // The trace tells the negotiated protocol and the host's certificate.
  EXPECT_TRUE(inOrder(traceText(), {"TLS: TLSv1.3, cipher ",
                                    "TLS host certificate: CN=good,O=zelwire tests, expires "}));
}

// What crosses the wire: the same signed-on conversation, captured on the
// loopback interface, shows the user ID, the substitute's field and the
// datastream in the clear when plain, and none of them when secure.
TEST_F(SecureTest, NothingOfTheConversationCrossesTheWireInTheClear) {
  startHost(server("signon-s", "on", good_, "users = ALICE:SECRET\n") +
            "\n[server signon]\nusers = ALICE:SECRET\n");
  const std::string userId("\xC1\xD3\xC9\xC3\xC5", 5);  // ALICE in the host's code page
  // The substitute's field: its length (4 + 2 + 8) and code point.
  const std::string substituteField("\x00\x00\x00\x0E\x11\x05", 6);
  const std::string datastream = "a datastream that must not be seen on the wire, 0123456789";
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "secure" : "plain");
    configure(secure ? secureValues() : "\"Secure\"=dword:00000000\n");
    LoopbackCapture capture;
    const std::string why = capture.start();
    if (!why.empty()) GTEST_SKIP() << why;
    ZoCoConnDesc d = signingOn(desc("signon"));
    ASSERT_EQ(connectNew(&d), 0) << simLog();
    ASSERT_EQ(zoSend(handle_, datastream.data(), static_cast<std::int32_t>(datastream.size())), 0);
    EXPECT_EQ(receiveExactly(datastream.size()), datastream);
    EXPECT_EQ(zoDisconnect(handle_), 0);
    zoDestroyConversation(handle_);
    handle_ = nullptr;
    const std::string wire = capture.take();
    EXPECT_TRUE(holds(wire, secure ? "signon-s" : "signon"));  // the mapper request
    EXPECT_EQ(holds(wire, userId), !secure);
    EXPECT_EQ(holds(wire, substituteField), !secure);
    EXPECT_EQ(holds(wire, datastream), !secure);
  }
}

// Each certificate or protocol that must be refused fails the connect with
// 23 and its own message, and leaves no socket and no session behind.
TEST_F(SecureTest, RefusedHostsFailWithTheirOwnMessage) {
  const CertificateFiles wrongName = authority_->issue("wrong-name", "IP:127.0.0.10,DNS:HOSTB");
  const CertificateFiles expired = authority_->issue("expired", "IP:127.0.0.9", -30, -1);
  const CertificateFiles selfSigned =
      authority_->issue("self-signed", "IP:127.0.0.9", -1, 30, true);
  const CertificateFiles impostor = authority_->impostor("impostor", "IP:127.0.0.9");
  startHost(server("good-s", "on", good_) + server("wrong-name-s", "on", wrongName) +
            server("expired-s", "on", expired) + server("self-signed-s", "on", selfSigned) +
            server("impostor-s", "on", impostor) +
            server("old-s", "old-protocol", good_) + server("plain-s", "plaintext", {}));
  struct Case {
    const char* what;
    const char* program;
    std::string values;
    std::uint32_t message;
    const char* inText;  // a part of the message's text
  } cases[] = {
      {"wrong name", "wrong-name", secureValues(), QVXCO_TLS_NAME_MISMATCH, "127.0.0.9"},
      {"another name configured", "good", secureValues("\"TLSHostName\"=\"HOSTB\"\n"),
       QVXCO_TLS_NAME_MISMATCH, "does not carry the name HOSTB"},
      {"expired", "expired", secureValues(), QVXCO_TLS_EXPIRED, "expired"},
      {"self-signed", "self-signed", secureValues(), QVXCO_TLS_UNTRUSTED_ISSUER, "trusted"},
      {"the issuer's name and serial number on a stranger's key", "impostor", secureValues(),
       QVXCO_TLS_UNTRUSTED_ISSUER, "trusted"},
      {"issuer not in the platform's store", "good", "\"Secure\"=dword:00000001\n",
       QVXCO_TLS_UNTRUSTED_ISSUER, "trusted"},
      {"old protocol only", "old", secureValues(), QVXCO_TLS_PROTOCOL_REFUSED, "TLS 1.2"},
      {"plaintext on the secure port", "plain", secureValues(), QVXCO_TLS_NOT_TLS, "no TLS"},
      {"unreadable CA file", "good",
       "\"Secure\"=dword:00000001\n\"CAFile\"=\"" + dir_.file("missing.pem") + "\"\n",
       QVXCO_TLS_FAILED, "missing.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    configure(c.values);
    StatusLog log;
    gStatusLog = &log;
    ZoCoConnDesc d = desc(c.program);
    d.callReportStatus = 1;
    d.ReportStatus = &logStatus;
    EXPECT_EQ(connectNew(&d), ZOCO_RC_FAILED);
    gStatusLog = nullptr;
    EXPECT_FALSE(conversation().secure());
    ASSERT_FALSE(log.numbers().empty());
    EXPECT_EQ(log.numbers().back(), c.message);
    EXPECT_NE(log.entries.back().text.find(c.inText), std::string::npos) << log.entries.back().text;
    EXPECT_NE(log.entries.back().text.find(std::string(c.program) + "-s"), std::string::npos);
    EXPECT_EQ(plat::fault::openSockets(), 0);
    EXPECT_EQ(plat::fault::openTlsSessions(), 0);
    zoDestroyConversation(handle_);
    handle_ = nullptr;
  }
  // The good host itself is fine with its issuer trusted.
  configure(secureValues("\"TLSHostName\"=\"HOSTA\"\n\"MinTLSVersion\"=\"1.3\"\n"));
  ZoCoConnDesc d = desc("good");
  EXPECT_EQ(connectNew(&d), 0);
}

// The trusted issuers are those the file holds at each connect: a file
// rewritten in place between two connects is read again.
TEST_F(SecureTest, TrustFollowsTheFileAsItIsNow) {
  startHost(server("good-s", "on", good_));
  TestAuthority other(dir_.path(), "other");
  const std::string trust = dir_.file("trust.pem");
  const std::string ours = readFile(authority_->certificateFile());
  const std::string theirs = readFile(other.certificateFile());
  configure("\"Secure\"=dword:00000001\n\"CAFile\"=\"" + trust + "\"\n");
  for (const std::string* issuer : {&ours, &theirs, &ours}) {
    {
      std::FILE* f = std::fopen(trust.c_str(), "r+b");
      if (!f) f = std::fopen(trust.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fwrite(issuer->data(), 1, issuer->size(), f);
      std::fclose(f);
    }
    ASSERT_EQ(::truncate(trust.c_str(), static_cast<off_t>(issuer->size())), 0);
    StatusLog log;
    gStatusLog = &log;
    ZoCoConnDesc d = desc("good");
    d.callReportStatus = 1;
    d.ReportStatus = &logStatus;
    const bool trusted = issuer == &ours;
    EXPECT_EQ(connectNew(&d), trusted ? 0 : ZOCO_RC_FAILED);
    gStatusLog = nullptr;
    if (!trusted) {
      EXPECT_EQ(log.numbers().back(), QVXCO_TLS_UNTRUSTED_ISSUER);
    }
    zoDestroyConversation(handle_);
    handle_ = nullptr;
  }
}

// Send buffering, peek and liveness keep their meaning over TLS: gathered
// sends leave at the threshold, a peek sees decrypted data or none, and the
// host's end of the session ends the conversation.
TEST_F(SecureTest, BufferingPeekAndLiveness) {
  startHost(server("echo-s", "on", good_) +
            server("ending-s", "on", good_, "users = ALICE:SECRET\nsignon = end-after-start\n"));
  configure(secureValues());
  ZoCoConnDesc d = desc("echo");
  d.nBytesThold = 10;
  d.bufferBufLen = 100;
  ASSERT_EQ(connectNew(&d), 0);
  char buffer[64];
  std::int32_t count = -1;
  EXPECT_EQ(zoPeek(handle_, buffer, sizeof buffer, &count), ZOCO_RC_NO_DATA);
  EXPECT_EQ(count, 0);
  ASSERT_EQ(zoSend(handle_, "abc", 3), 0);
  ASSERT_EQ(zoSend(handle_, "def", 3), 0);
  EXPECT_TRUE(conversation().hasSendBuffer());
  EXPECT_EQ(zoConversationAlive(handle_), 1);
  // The receive flushes what is gathered first.
  EXPECT_EQ(receiveExactly(6), "abcdef");
  ASSERT_EQ(zoSend(handle_, "0123456789xyz", 13), 0);
  // A peek flushes nothing further and takes what has come back, once it is here.
  std::string seen;
  for (int i = 0; i < 5000 && seen.size() < 13; ++i) {
    std::int32_t rc = zoPeek(handle_, buffer, sizeof buffer, &count);
    ASSERT_TRUE(rc == ZOCO_RC_OK || rc == ZOCO_RC_NO_DATA) << rc;
    seen.append(buffer, static_cast<std::size_t>(count));
    if (rc == ZOCO_RC_NO_DATA) plat::sleep(1);
  }
  EXPECT_EQ(seen, "0123456789xyz");
  EXPECT_EQ(zoConversationAlive(handle_), 1);

  // A host that ends the session after the sign-on.
  ZoCoConnDesc e = signingOn(desc("ending"));
  ASSERT_EQ(connectNew(&e), 0);
  ASSERT_TRUE(hostsim::test::waitForText(dir_.file("log"), "signed on"));
  std::int32_t alive = 1;
  for (int i = 0; i < 500 && alive == 1; ++i) {
    alive = zoConversationAlive(handle_);
    if (alive == 1) plat::sleep(10);
  }
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(zoReceive(handle_, buffer, sizeof buffer, &count), ZOCO_RC_FAILED);
}

// A host that never answers the hello, or ends the stream instead, fails
// the connect (by the reply limit for the silent one), and a caller may
// cancel the wait; either way nothing stays open.
TEST_F(SecureTest, SilentOrClosingHostsAndCancels) {
  // Hosts that close part-way through their first flight: before it, in a
  // record header, in the server hello, in the encrypted rest (the flight is
  // some 800 bytes with the tests' certificates).
  startHost(server("silent-s", "silent", {}) + server("closing-s", "close", {}) +
            server("cut0-s", "cut-at:0", good_) + server("cut3-s", "cut-at:3", good_) +
            server("cut60-s", "cut-at:60", good_) + server("cut700-s", "cut-at:700", good_));
  struct Case {
    const char* program;
    bool cancel;
    std::int32_t rc;
    std::vector<std::uint32_t> messages;  // the last ones reported
  } cases[] = {
      // First: the trace holds no handshake yet.
      {"silent", true, ZOCO_RC_CANCELLED, {}},
      {"silent", false, ZOCO_RC_FAILED, {QVXCO_SOCKET_CALL_FAILED, QVXCO_TLS_FAILED}},
      {"closing", false, ZOCO_RC_FAILED, {QVXCO_TLS_FAILED}},
      {"cut0", false, ZOCO_RC_FAILED, {QVXCO_TLS_FAILED}},
      {"cut3", false, ZOCO_RC_FAILED, {QVXCO_TLS_FAILED}},
      {"cut60", false, ZOCO_RC_FAILED, {QVXCO_TLS_FAILED}},
      {"cut700", false, ZOCO_RC_FAILED, {QVXCO_TLS_FAILED}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + (c.cancel ? ", cancelled" : ""));
    StatusLog log;
    gStatusLog = &log;
    ZoCoConnDesc d = desc(c.program);
    d.callReportStatus = 1;
    d.ReportStatus = &logStatus;
    if (c.cancel) {
      d.checkCancel = 1;
      d.ReportStatus = &cancelInHandshake;
      gTraceFile = tracePath();
      configure(secureValues());  // the reply limit of 30 s is not reached
    } else {
      configure(secureValues("\"ReplyTimeout\"=dword:0000012c\n"));  // 300 ms
    }
    handle_ = zoCreateConversation();
    EXPECT_EQ(zoConnect(handle_, &d), c.rc);
    gStatusLog = nullptr;
    std::vector<std::uint32_t> numbers = log.numbers();
    ASSERT_GE(numbers.size(), c.messages.size());
    EXPECT_EQ(std::vector<std::uint32_t>(numbers.end() - c.messages.size(), numbers.end()),
              c.messages);
    if (!c.messages.empty()) {
      EXPECT_NE(log.entries.back().text.find(c.program), std::string::npos);
    }
    if (c.messages == std::vector<std::uint32_t>{QVXCO_TLS_FAILED}) {
      // Said at once, not at the reply limit.
      EXPECT_NE(log.entries.back().text.find("closed the connection"), std::string::npos)
          << log.entries.back().text;
    }
    if (c.cancel) {
      // The cancel came in the handshake, not before it.
      EXPECT_NE(traceText().find("TLS handshake failed: cancelled"), std::string::npos);
    }
    EXPECT_EQ(plat::fault::openSockets(), 0);
    EXPECT_EQ(plat::fault::openTlsSessions(), 0);
    zoDestroyConversation(handle_);
    handle_ = nullptr;
  }
}

// A host that sends its handshake a byte at a time, faster than the
// 100 ms slice of a wait, never lets a wait run out: the cancel is asked on
// the clock all the same, and ends the handshake at once though it has no
// time limit.
TEST_F(SecureTest, CancelWhileTheHostTricklesItsHandshake) {
  dir_.write("hostsim.ini", "[system HOSTA]\naddress = " + std::string(kHostAddress) + "\n" +
                                server("drip-s", "drip", good_));
  ASSERT_TRUE(sim_.start({"--config", dir_.file("hostsim.ini"), "--log", dir_.file("log"),
                          "--pause-ms", "20"}))
      << sim_.output();
  configure(secureValues("\"ReplyTimeout\"=dword:00000000\n"));
  gTraceFile = tracePath();
  ZoCoConnDesc d = desc("drip");
  d.checkCancel = 1;
  d.callReportStatus = 1;
  d.ReportStatus = &cancelInHandshake;
  handle_ = zoCreateConversation();
  // Not cancelled, the handshake's some 800 bytes would go through in 16 s
  // and the connect answer 0.
  EXPECT_EQ(zoConnect(handle_, &d), ZOCO_RC_CANCELLED);
  EXPECT_NE(traceText().find("TLS handshake failed: cancelled"), std::string::npos);
  EXPECT_EQ(plat::fault::openSockets(), 0);
  zoDestroyConversation(handle_);
  handle_ = nullptr;
}

// A TLS call that fails at any step of a signed-on connect fails the
// connect with 23 and leaves no socket and no session behind.
TEST_F(SecureTest, FailedTlsCallsLeaveNothingOpen) {
  startHost(server("signon-s", "on", good_, "users = ALICE:SECRET\n"));
  configure(secureValues());
  struct Case {
    plat::fault::Call call;
    unsigned nth;
  } cases[] = {{plat::fault::Call::tlsHandshake, 1},
               {plat::fault::Call::tlsSend, 1},   // the seed exchange
               {plat::fault::Call::tlsSend, 2},   // the start-server request
               {plat::fault::Call::tlsRecv, 1}};  // the seed exchange's reply
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(plat::fault::callName(c.call)) + " " + std::to_string(c.nth));
    plat::fault::failCall(c.call, plat::kWsaEconnreset, c.nth);
    ZoCoConnDesc d = signingOn(desc("signon"));
    EXPECT_EQ(connectNew(&d), ZOCO_RC_FAILED);
    plat::fault::reset();
    EXPECT_FALSE(conversation().secure());
    EXPECT_EQ(plat::fault::openSockets(), 0);
    EXPECT_EQ(plat::fault::openTlsSessions(), 0);
  }
  // And the same conversation connects once nothing fails.
  ZoCoConnDesc d = signingOn(desc("signon"));
  EXPECT_EQ(connectNew(&d), 0);
}

// With the switch off (or 0) nothing of the above happens: the plain
// program is asked for and the trace has no line of TLS.
TEST_F(SecureTest, SwitchOffIsThePlainConversation) {
  startHost(server("echo-s", "on", good_));
  for (const char* values : {"", "\"Secure\"=dword:00000000\n\"CAFile\"=\"/nonexistent\"\n"}) {
    SCOPED_TRACE(values);
    configure(values);
    ZoCoConnDesc d = desc("echo");
    ASSERT_EQ(connectNew(&d), 0);
    EXPECT_FALSE(conversation().secure());
    ASSERT_EQ(zoSend(handle_, "plain", 5), 0);
    EXPECT_EQ(receiveExactly(5), "plain");
    zoDestroyConversation(handle_);
    handle_ = nullptr;
    EXPECT_EQ(traceText().find("TLS"), std::string::npos);
  }
  EXPECT_EQ(simLog().find("TLS handshake"), std::string::npos);
}

}  // namespace
}  // namespace zw::test
