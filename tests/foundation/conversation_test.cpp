// The conversation object on a real loopback connection made by accept():
// direct sends, receive, peek, liveness, disconnect, and the fixed results.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "conversation/zoco_sock.h"
#include "platform/fault.h"
#include "tests/support/support.h"

namespace zw::test {
namespace {

// Records the sizes of the socket sends the library makes, and the port of
// the socket it listens on.
struct Watch {
  // Guarded by mutex because the observer also runs on the thread that calls accept(), while the
  // test thread reads and clears the list.
  std::mutex mutex;
  // One entry per send call: the length asked for when the call returned 0 or more, and -1 when it
  // failed, so a failed chunk shows in its place in the sequence.
  std::vector<std::intptr_t> sends;
  // Zero until a listen succeeds; acceptPeer spins on it from another thread, so it is atomic
  // rather than kept under the mutex.
  std::atomic<int> listenPort{0};
};

// Observer for every socket call the fault layer sees: for send, arg is the length asked for; for
// listen, arg is the listening socket; result is the call's own return value.
void watchCalls(plat::fault::Call call, std::intptr_t arg, std::intptr_t result, void* context) {
  auto* w = static_cast<Watch*>(context);
  if (call == plat::fault::Call::send) {
    std::lock_guard<std::mutex> lock(w->mutex);
    w->sends.push_back(result >= 0 ? arg : -1);
  } else if (call == plat::fault::Call::listen && result == 0) {
    // Bytes 2 and 3 of the sockaddr_in layout hold the port in network order, so bytes 0x1F and
    // 0x90 give port 8080.
    std::uint8_t addr[16];
    int len = sizeof addr;
    if (plat::getsockname(arg, addr, &len) == 0) w->listenPort = addr[2] << 8 | addr[3];
  }
}

class ConversationTest : public HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    // From here on every socket call reports to watch_, including the listen made inside accept().
    plat::fault::setObserver(&watchCalls, &watch_);
  }
  void TearDown() override {
    // Tests that close the peer themselves set peer_ to -1 so it is not closed twice.
    if (peer_ >= 0) ::close(peer_);
    HomeTest::TearDown();
  }
  // Connects a peer to conversation_ through accept().
  void acceptPeer() {
    std::int32_t rc = -1;
    // accept() blocks until a peer connects, so it runs on its own thread while this thread
    // connects to it.
    std::thread t([&] { rc = conversation_->accept(); });
    while (watch_.listenPort == 0) std::this_thread::yield();
    // The port is known only after listen succeeded, which the loop above waits for.
    peer_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(watch_.listenPort.load()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(peer_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // rc is written by reference inside the thread, so it is read only after join.
    t.join();
    ASSERT_EQ(rc, 0);
    std::lock_guard<std::mutex> lock(watch_.mutex);
    // Each test then sees only the sends it makes itself.
    watch_.sends.clear();
  }
  // Stops early when recv returns 0 (the other end closed) or fails, so a shorter string means the
  // connection ended; peerRead(1) on a closed connection gives "".
  std::string peerRead(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(peer_, &out[got], n - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }
  std::vector<std::intptr_t> sends() {
    std::lock_guard<std::mutex> lock(watch_.mutex);
    return watch_.sends;
  }

  Watch watch_;
  std::unique_ptr<ZoCoSock> conversation_ = std::make_unique<ZoCoSock>();
  int peer_ = -1;
};

TEST_F(ConversationTest, FixedResultsBeforeAnyConnect) {
  setTraceSwitch(2);
  conversation_ = std::make_unique<ZoCoSock>();
  std::int32_t count = 0;
  // Gets 23 even with a null buffer and a negative length, and writes the first trace line checked
  // below.
  EXPECT_EQ(conversation_->receiveAsIs(nullptr, -3, &count), 23);
  EXPECT_EQ(conversation_->probe(), 1);
  EXPECT_EQ(conversation_->onIPX(), 99u);
  ZoCoConnDesc desc{};
  desc.networkType = 30;
  // A network type of 30 gets 19 without creating a socket, as the socket count below shows; onIPX
  // and probe give the same before and after.
  EXPECT_EQ(conversation_->connect(&desc), 19);
  EXPECT_EQ(conversation_->onIPX(), 99u);
  EXPECT_EQ(conversation_->probe(), 1);
  EXPECT_EQ(plat::fault::callCount(plat::fault::Call::socket), 0u);
  std::vector<std::string> lines = traceTexts(traceText());
  EXPECT_EQ(lines[0], "ZoCoSock::receiveAsIs() called; SHOULD NEVER BE CALLED!");
  EXPECT_EQ(lines[1], "WINSOCK connect: Entry");
}

TEST_F(ConversationTest, AcceptedConnectionCarriesData) {
  acceptPeer();
  // Never connected, so the IPX chunk limit of 576 applies.
  std::string data(1500, 'd');
  EXPECT_EQ(conversation_->send(data.data(), 1500), 0);
  // 1500 bytes in chunks of at most 576: 576 + 576 + 348 = 1500, each chunk its own successful
  // send.
  EXPECT_EQ(sends(), (std::vector<std::intptr_t>{576, 576, 348}));
  EXPECT_EQ(peerRead(1500), data);

  ASSERT_EQ(::send(peer_, "thirty bytes of reply data....", 30, 0), 30);
  char buf[100];
  std::int32_t count = -1;
  EXPECT_EQ(conversation_->receive(buf, 100, &count), 0);
  EXPECT_EQ(count, 30);
  EXPECT_EQ(std::string(buf, 30), "thirty bytes of reply data....");
}

TEST_F(ConversationTest, PeekTakesWhatIsThereWithoutWaiting) {
  acceptPeer();
  char buf[16];
  std::int32_t count = -1;
  // Nothing has arrived yet, so peek returns 2 with count 0 instead of waiting.
  EXPECT_EQ(conversation_->peek(buf, 16, &count), 2);
  EXPECT_EQ(count, 0);

  ASSERT_EQ(::send(peer_, "0123456789", 10, 0), 10);
  // Wait until the ten bytes are there (a blocking look that takes nothing).
  char look[10];
  while (plat::recv(conversation_->sock(), look, 10, 2) < 10) ::usleep(1000);
  // Unlike the look above, peek removes what it takes: 4 of the 10 bytes, which leaves "456789".
  EXPECT_EQ(conversation_->peek(buf, 4, &count), 0);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  // The rest is left for receive, which proves the socket blocks again.
  EXPECT_EQ(conversation_->receive(buf, 16, &count), 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(count)), "456789");
}

TEST_F(ConversationTest, ClosedPeer) {
  setTraceSwitch(2);
  conversation_ = std::make_unique<ZoCoSock>();
  acceptPeer();
  char buf[8];
  std::int32_t count = -1;
  // A peek that finds nothing leaves a would-block behind; the closed
  // connection found later is still reported with error 0, not with it.
  EXPECT_EQ(conversation_->peek(buf, 8, &count), 2);
  ::close(peer_);
  peer_ = -1;
  // After the peer closed, receive gets 23 with count 0, and a later peek gets 23 as well.
  EXPECT_EQ(conversation_->receive(buf, 8, &count), 23);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(conversation_->peek(buf, 8, &count), 23);
  std::string text = traceText();
  EXPECT_NE(text.find("] recv() rc = ; errRC = 0\r\n"), std::string::npos);
  EXPECT_NE(text.find("] nonblocking recv() rc = ; errRC = 0\r\n"), std::string::npos);
  EXPECT_EQ(text.find("10035"), std::string::npos);
}

TEST_F(ConversationTest, BadArgumentsMakeNoSocketCall) {
  acceptPeer();
  std::int32_t count = 0;
  char buf[4];
  // Taken after acceptPeer, so any socket call made by the bad-argument checks below would raise
  // it.
  std::uint64_t before = plat::fault::callCount();
  EXPECT_EQ(conversation_->send(buf, -1), 23);
  EXPECT_EQ(conversation_->send(nullptr, 5), 23);
  EXPECT_EQ(conversation_->receive(buf, -1, &count), 23);
  EXPECT_EQ(conversation_->receive(nullptr, 4, &count), 23);
  EXPECT_EQ(conversation_->receive(buf, 4, nullptr), 23);
  EXPECT_EQ(conversation_->peek(buf, -2, &count), 23);
  EXPECT_EQ(conversation_->peek(nullptr, 4, &count), 23);
  EXPECT_EQ(plat::fault::callCount(), before);
  // A direct send of length 0 makes no socket call and succeeds.
  EXPECT_EQ(conversation_->send(buf, 0), 0);
  EXPECT_TRUE(sends().empty());
}

TEST_F(ConversationTest, SendErrorsAreTracedAndReported) {
  setTraceSwitch(2);
  conversation_ = std::make_unique<ZoCoSock>();
  acceptPeer();
  // The next send fails with kWsaEconnreset, which shows as 10054 both in the trace and in the
  // service log.
  plat::fault::failCall(plat::fault::Call::send, plat::kWsaEconnreset);
  EXPECT_EQ(conversation_->send("abc", 3), 23);
  EXPECT_NE(traceText().find("] send() rc = ; errRC = 10054\r\n"), std::string::npos);
  EXPECT_NE(readFile(home() + "/service.log").find("The socket call send failed with error 10054"),
            std::string::npos);
}

TEST_F(ConversationTest, PeekRestoresBlockingModeWhenTheRecvFails) {
  acceptPeer();
  plat::fault::failCall(plat::fault::Call::recv, plat::kWsaEconnreset);
  char buf[4];
  std::int32_t count = 0;
  // Only the recv fails; the receive that follows still waits for the byte, which shows the socket
  // went back to blocking.
  EXPECT_EQ(conversation_->peek(buf, 4, &count), 23);
  ASSERT_EQ(::send(peer_, "z", 1, 0), 1);
  EXPECT_EQ(conversation_->receive(buf, 4, &count), 0);  // blocks until it arrives
  EXPECT_EQ(count, 1);

  plat::fault::failCall(plat::fault::Call::ioctlsocket, plat::kWsaEnotsock, 2);
  EXPECT_EQ(conversation_->peek(buf, 4, &count), 23);  // switching back failed
}

TEST_F(ConversationTest, AliveAndDisconnect) {
  setTraceSwitch(2);
  conversation_ = std::make_unique<ZoCoSock>();
  acceptPeer();
  EXPECT_EQ(conversation_->conversationAlive(), 1);  // onIPX 99: not tested
  EXPECT_EQ(conversation_->disconnect(), 0);
  EXPECT_EQ(conversation_->sock(), plat::kInvalidSocket);
  // A second disconnect, with the socket already gone, still returns 0.
  EXPECT_EQ(conversation_->disconnect(), 0);
  EXPECT_EQ(plat::fault::openSockets(), 0);
  EXPECT_EQ(peerRead(1), "");  // the peer sees the close
  std::string text = traceText();
  EXPECT_NE(text.find("] WINSOCK conversationActive: Entry\r\n\r\n"), std::string::npos);
  EXPECT_NE(text.find("] WINSOCK conversationAlive: Exit,  returning:  1\r\n"),
            std::string::npos);
}

TEST_F(ConversationTest, AcceptFailuresLeaveNothingOpen) {
  for (plat::fault::Call call : {plat::fault::Call::socket, plat::fault::Call::bind,
                                 plat::fault::Call::listen, plat::fault::Call::accept}) {
    // Clears the failure injected in the previous round, so only the current call fails.
    plat::fault::reset();
    plat::fault::failCall(call, plat::kWsaEnobufs);
    ZoCoSock c;
    // The call's name labels which step's failure broke an expectation.
    EXPECT_EQ(c.accept(), 23) << plat::fault::callName(call);
    EXPECT_EQ(plat::fault::openSockets(), 0) << plat::fault::callName(call);
  }
}

}  // namespace
}  // namespace zw::test
