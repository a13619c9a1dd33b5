// The win32 backend's Windows Sockets calls on real loopback sockets.
#include <cstring>
#include <functional>
#include <vector>

#include "platform/platform.h"
#include "tests/windows/wine_support.h"

namespace zw::wintest {
namespace {

namespace fault = plat::fault;

// A sockaddr_in in the seam's layout.
struct InetAddress {
  // Every byte starts at zero, so whatever the constructor does not write (the bytes after the
  // address) stays zero in what bind and connect receive.
  std::uint8_t bytes[plat::kSockAddrInLen] = {};
  // Family goes in native byte order and the port goes high byte first: port 8080 = 0x1F90 gives
  // bytes[2] = 0x1F and bytes[3] = 0x90. The address is copied unchanged, so it must already be in
  // network order, as inet_addr returns it.
  InetAddress(std::uint32_t networkAddress, std::uint16_t port) {
    std::uint16_t family = plat::kAfInet;
    std::memcpy(bytes, &family, 2);
    bytes[2] = static_cast<std::uint8_t>(port >> 8);
    bytes[3] = static_cast<std::uint8_t>(port);
    std::memcpy(bytes + 4, &networkAddress, 4);
  }
  // Rebuilds the port from the two big-endian bytes, undoing the constructor: 0x1F and 0x90 give
  // 8080. Used after getsockname to read the port the stack chose.
  std::uint16_t port() const { return static_cast<std::uint16_t>(bytes[2] << 8 | bytes[3]); }
};

// Each test starts Windows Sockets, and TearDown closes every socket still tracked before
// WSACleanup, so a failed expectation midway leaves no socket open for the next test.
class SocketTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    plat::WsaData data;
    // Asks for version 1.1 (major in the low byte, minor in the high byte). If this assertion
    // fails, SetUp returns before started_ is set, and TearDown then skips WSACleanup.
    ASSERT_EQ(plat::WSAStartup(0x0101, &data), 0);
    EXPECT_EQ(data.version, 0x0101);
    started_ = true;
  }
  void TearDown() override {
    // Tracked sockets are closed before WSACleanup; their results are not checked here.
    for (plat::Socket s : open_) plat::closesocket(s);
    if (started_) plat::WSACleanup();
    PlatformTest::TearDown();
  }

  // Only valid handles are recorded, so a failed socket or accept never reaches closesocket in
  // TearDown. The handle is passed back so calls can be wrapped inline.
  plat::Socket track(plat::Socket s) {
    if (s != plat::kInvalidSocket) open_.push_back(s);
    return s;
  }
  // Dropping the handle after closing it keeps TearDown from closing it a second time, which would
  // answer WSAENOTSOCK.
  void close(plat::Socket s) {
    EXPECT_EQ(plat::closesocket(s), 0);
    std::erase(open_, s);
  }

  // A listening socket on 127.0.0.1 and a free port.
  plat::Socket listener(InetAddress* where) {
    plat::Socket s = track(plat::socket(plat::kAfInet, plat::kSockStream, 0));
    EXPECT_NE(s, plat::kInvalidSocket);
    // Port 0 lets the stack choose a free port; getsockname then writes the chosen port into
    // *where, and callers connect to that.
    InetAddress any(plat::inet_addr("127.0.0.1"), 0);
    EXPECT_EQ(plat::bind(s, any.bytes, sizeof any.bytes), 0);
    EXPECT_EQ(plat::listen(s, 5), 0);
    // length is in and out: on the way in it is the buffer size, on the way out the bytes written,
    // which must be a full sockaddr_in.
    int length = sizeof where->bytes;
    EXPECT_EQ(plat::getsockname(s, where->bytes, &length), 0);
    EXPECT_EQ(length, plat::kSockAddrInLen);
    return s;
  }

  bool started_ = false;
  std::vector<plat::Socket> open_;
};

TEST_F(SocketTest, LoopbackStreamCarriesBytesBothWays) {
  InetAddress where(0, 0);
  plat::Socket server = listener(&where);
  EXPECT_NE(where.port(), 0);
  plat::Socket client = track(plat::socket(plat::kAfInet, plat::kSockStream, plat::kIpProtoTcp));
  ASSERT_EQ(plat::connect(client, where.bytes, sizeof where.bytes), 0);
  std::uint8_t peer[plat::kSockAddrInLen];
  int peerLength = sizeof peer;
  plat::Socket accepted = track(plat::accept(server, peer, &peerLength));
  ASSERT_NE(accepted, plat::kInvalidSocket);
  EXPECT_EQ(peerLength, plat::kSockAddrInLen);
  // Three sockets are open here: the listener, the client and the accepted one.
  EXPECT_EQ(fault::openSockets(), 3);

  EXPECT_EQ(plat::send(client, "ping", 4, 0), 4);
  // Sixteen zeroed bytes leave the four bytes of "ping" terminated for EXPECT_STREQ.
  char buffer[16] = {};
  EXPECT_EQ(plat::recv(accepted, buffer, sizeof buffer, 0), 4);
  EXPECT_STREQ(buffer, "ping");
  EXPECT_EQ(plat::send(accepted, "pong!", 5, 0), 5);
  // A peek leaves the bytes for the next read.
  EXPECT_EQ(plat::recv(client, buffer, sizeof buffer, 2), 5);
  // Zeroing after the peek shows that the second read really delivers the same five bytes, and
  // keeps the text terminated.
  std::memset(buffer, 0, sizeof buffer);
  EXPECT_EQ(plat::recv(client, buffer, sizeof buffer, 0), 5);
  EXPECT_STREQ(buffer, "pong!");

  close(accepted);
  EXPECT_EQ(plat::recv(client, buffer, sizeof buffer, 0), 0);  // the peer's close
  close(client);
  close(server);
  // Every socket went through close(), so the count is zero before TearDown runs.
  EXPECT_EQ(fault::openSockets(), 0);
}

TEST_F(SocketTest, OptionsAreSetAndReadInTheWindowsLayouts) {
  plat::Socket s = track(plat::socket(plat::kAfInet, plat::kSockStream, 0));
  ASSERT_NE(s, plat::kInvalidSocket);
  // Windows' linger layout is two 16-bit fields, on/off and then seconds, not two ints. Reading it
  // back checks the conversion both ways; back[0] only has to be nonzero.
  std::uint16_t linger[2] = {1, 7};
  EXPECT_EQ(plat::setsockopt(s, plat::kSolSocket, plat::kSoLinger, linger, sizeof linger), 0);
  std::uint16_t back[2] = {};
  int length = sizeof back;
  EXPECT_EQ(plat::getsockopt(s, plat::kSolSocket, plat::kSoLinger, back, &length), 0);
  EXPECT_NE(back[0], 0);
  EXPECT_EQ(back[1], 7);

  int on = 1;
  EXPECT_EQ(plat::setsockopt(s, plat::kIpProtoTcp, plat::kTcpNoDelay, &on, sizeof on), 0);
  int size = 32768;
  EXPECT_EQ(plat::setsockopt(s, plat::kSolSocket, plat::kSoSndBuf, &size, sizeof size), 0);
  int got = 0;
  length = sizeof got;
  EXPECT_EQ(plat::getsockopt(s, plat::kSolSocket, plat::kSoSndBuf, &got, &length), 0);
  // The send buffer may come back larger than requested, so only a lower bound is checked.
  EXPECT_GE(got, 32768);

  // A null value pointer, or a null length pointer, is refused with WSAEFAULT.
  EXPECT_EQ(plat::setsockopt(s, plat::kSolSocket, plat::kSoSndBuf, nullptr, 4), plat::kSocketError);
  EXPECT_EQ(plat::WSAGetLastError(), plat::kWsaEfault);
  EXPECT_EQ(plat::getsockopt(s, plat::kSolSocket, plat::kSoSndBuf, &got, nullptr), plat::kSocketError);
  EXPECT_EQ(plat::WSAGetLastError(), plat::kWsaEfault);
}

TEST_F(SocketTest, NonBlockingReadsAndRefusedConnectsAnswerWsaCodes) {
  InetAddress where(0, 0);
  plat::Socket server = listener(&where);
  plat::Socket client = track(plat::socket(plat::kAfInet, plat::kSockStream, 0));
  ASSERT_EQ(plat::connect(client, where.bytes, sizeof where.bytes), 0);
  std::uint32_t on = 1;
  // A nonzero FIONBIO argument makes the client non-blocking, so recv with no data pending fails
  // with WSAEWOULDBLOCK instead of waiting.
  EXPECT_EQ(plat::ioctlsocket(client, plat::kFionbio, &on), 0);
  char c;
  EXPECT_EQ(plat::recv(client, &c, 1, 0), plat::kSocketError);
  EXPECT_EQ(plat::WSAGetLastError(), plat::kWsaEwouldblock);

  // Nothing listens on the port of a closed listener.
  close(server);
  // This fresh socket stays blocking, so the refusal comes back from connect itself.
  plat::Socket other = track(plat::socket(plat::kAfInet, plat::kSockStream, 0));
  EXPECT_EQ(plat::connect(other, where.bytes, sizeof where.bytes), plat::kSocketError);
  EXPECT_EQ(plat::WSAGetLastError(), plat::kWsaEconnrefused);
}

// select as the cancellable connect uses it: a non-blocking connect that
// succeeds shows as writable, one that is refused as an exception with the
// reason in SO_ERROR, and nothing ready lets the time-out pass.
TEST_F(SocketTest, SelectTellsHowANonBlockingConnectEnded) {
  InetAddress where(0, 0);
  plat::Socket server = listener(&where);
  plat::Socket client = track(plat::socket(plat::kAfInet, plat::kSockStream, 0));
  std::uint32_t on = 1;
  ASSERT_EQ(plat::ioctlsocket(client, plat::kFionbio, &on), 0);
  // A loopback connect may finish at once or still be in progress. Both are accepted, but a
  // failure with any code other than WSAEWOULDBLOCK is not.
  if (plat::connect(client, where.bytes, sizeof where.bytes) != 0) {
    EXPECT_EQ(plat::WSAGetLastError(), plat::kWsaEwouldblock);
  }
  plat::FdSet writable, failed;
  plat::fdSet(client, &writable);
  plat::fdSet(client, &failed);
  const plat::TimeVal second{1, 0};
  // This select takes the read, write and exception sets and a time-out, with no count argument.
  // It answers how many sockets are ready, here 1.
  EXPECT_EQ(plat::select(nullptr, &writable, &failed, &second), 1);
  EXPECT_TRUE(plat::fdIsSet(client, &writable));
  EXPECT_FALSE(plat::fdIsSet(client, &failed));

  // Nothing to read on the connected socket: the time runs out.
  plat::FdSet readable;
  plat::fdSet(client, &readable);
  const plat::TimeVal short_{0, 50 * 1000};
  EXPECT_EQ(plat::select(&readable, nullptr, nullptr, &short_), 0);
  // On time-out the set is emptied (count drops to zero), so a set has to be filled again before
  // the next select.
  EXPECT_EQ(readable.count, 0u);

  close(server);
  plat::Socket refused = track(plat::socket(plat::kAfInet, plat::kSockStream, 0));
  ASSERT_EQ(plat::ioctlsocket(refused, plat::kFionbio, &on), 0);
  // Unlike the first client, this connect must report that it is in progress, so the refusal has
  // to be seen through select.
  ASSERT_EQ(plat::connect(refused, where.bytes, sizeof where.bytes), plat::kSocketError);
  ASSERT_EQ(plat::WSAGetLastError(), plat::kWsaEwouldblock);
  // The sets still hold what the earlier select left in them; they are cleared before the refused
  // socket goes in.
  plat::fdZero(&writable);
  plat::fdZero(&failed);
  plat::fdSet(refused, &writable);
  plat::fdSet(refused, &failed);
  // The ten seconds only bound the wait in case no refusal is reported.
  const plat::TimeVal tenSeconds{10, 0};
  EXPECT_EQ(plat::select(nullptr, &writable, &failed, &tenSeconds), 1);
  EXPECT_FALSE(plat::fdIsSet(refused, &writable));
  EXPECT_TRUE(plat::fdIsSet(refused, &failed));
  std::int32_t pending = 0;
  int length = sizeof pending;
  // The reason the connect failed is read back from SO_ERROR as a Windows Sockets code.
  EXPECT_EQ(plat::getsockopt(refused, plat::kSolSocket, plat::kSoError, &pending, &length), 0);
  EXPECT_EQ(pending, plat::kWsaEconnrefused);

  // The armed fault makes the next select fail with the armed code.
  fault::failCall(fault::Call::select, plat::kWsaEnetdown);
  EXPECT_EQ(plat::select(nullptr, &writable, nullptr, &second), plat::kSocketError);
  EXPECT_EQ(plat::WSAGetLastError(), plat::kWsaEnetdown);
}

TEST_F(SocketTest, BadArgumentsAreRefusedWithoutTouchingTheSocket) {
  plat::Socket s = track(plat::socket(plat::kAfInet, plat::kSockStream, 0));
  ASSERT_NE(s, plat::kInvalidSocket);
  struct Case {
    const char* what;
    int result;
  } cases[] = {
      {"connect null", plat::connect(s, nullptr, 16)},
      {"bind null", plat::bind(s, nullptr, 16)},
      {"send negative", plat::send(s, "x", -1, 0)},
      {"send null", plat::send(s, nullptr, 4, 0)},
      {"recv negative", [&] { char b[4]; return plat::recv(s, b, -5, 0); }()},
      {"recv null", plat::recv(s, nullptr, 4, 0)},
      {"getsockname null", plat::getsockname(s, nullptr, nullptr)},
      {"ioctlsocket null", plat::ioctlsocket(s, plat::kFionbio, nullptr)},
  };
  // The array's initializers run in order while it is built, so every call has happened before
  // this loop. WSAGetLastError then shows only the code the last case, ioctlsocket, left.
  for (const Case& c : cases) EXPECT_EQ(c.result, plat::kSocketError) << c.what;
  EXPECT_EQ(plat::WSAGetLastError(), plat::kWsaEfault);

  // An unbound socket has no name; a closed one is no socket.
  std::uint8_t name[plat::kSockAddrInLen];
  int length = sizeof name;
  // s was never bound, so it has no name and getsockname answers WSAEINVAL.
  EXPECT_EQ(plat::getsockname(s, name, &length), plat::kSocketError);
  EXPECT_EQ(plat::WSAGetLastError(), plat::kWsaEinval);
  close(s);
  // The first close removed the socket, so a second closesocket on the handle is rejected with
  // WSAENOTSOCK.
  EXPECT_EQ(plat::closesocket(s), plat::kSocketError);
  EXPECT_EQ(plat::WSAGetLastError(), plat::kWsaEnotsock);
  EXPECT_EQ(fault::openSockets(), 0);
  // Address family 99 is not supported, so the call answers kInvalidSocket.
  EXPECT_EQ(plat::socket(99, plat::kSockStream, 0), plat::kInvalidSocket);
  EXPECT_EQ(plat::WSAGetLastError(), plat::kWsaEafnosupport);
}

TEST_F(SocketTest, EveryArmedFaultFailsItsCallWithTheArmedCode) {
  InetAddress where(0, 0);
  plat::Socket server = listener(&where);
  plat::Socket s = track(plat::socket(plat::kAfInet, plat::kSockStream, 0));
  // These locals outlive the lambdas below, which capture them by reference.
  int opt = 1, length = 4;
  std::uint32_t arg = 1;
  char buffer[4];
  std::uint32_t address;
  struct Case {
    fault::Call call;
    std::function<bool()> failed;
  } cases[] = {
      {fault::Call::socket, [&] { return plat::socket(plat::kAfInet, plat::kSockStream, 0) == plat::kInvalidSocket; }},
      {fault::Call::connect, [&] { return plat::connect(s, where.bytes, 16) == plat::kSocketError; }},
      {fault::Call::bind, [&] { return plat::bind(s, where.bytes, 16) == plat::kSocketError; }},
      {fault::Call::listen, [&] { return plat::listen(s, 1) == plat::kSocketError; }},
      {fault::Call::accept, [&] { return plat::accept(server, nullptr, nullptr) == plat::kInvalidSocket; }},
      {fault::Call::send, [&] { return plat::send(s, "x", 1, 0) == plat::kSocketError; }},
      {fault::Call::recv, [&] { return plat::recv(s, buffer, 4, 0) == plat::kSocketError; }},
      {fault::Call::setsockopt, [&] { return plat::setsockopt(s, plat::kIpProtoTcp, plat::kTcpNoDelay, &opt, 4) == plat::kSocketError; }},
      {fault::Call::getsockopt, [&] { return plat::getsockopt(s, plat::kSolSocket, plat::kSoSndBuf, &opt, &length) == plat::kSocketError; }},
      {fault::Call::getsockname, [&] { std::uint8_t n[16]; int l = 16; return plat::getsockname(server, n, &l) == plat::kSocketError; }},
      {fault::Call::ioctlsocket, [&] { return plat::ioctlsocket(s, plat::kFionbio, &arg) == plat::kSocketError; }},
      {fault::Call::gethostbyname, [&] { return !plat::gethostbyname("localhost", &address); }},
      {fault::Call::closesocket, [&] { return plat::closesocket(s) == plat::kSocketError; }},
  };
  // Each fault is armed just before its call. openSockets staying at 2 (the listener and s) shows
  // that a failed socket or accept created nothing and a failed closesocket closed nothing.
  for (const Case& c : cases) {
    fault::failCall(c.call, plat::kWsaEnobufs);
    EXPECT_TRUE(c.failed()) << fault::callName(c.call);
    EXPECT_EQ(plat::WSAGetLastError(), plat::kWsaEnobufs) << fault::callName(c.call);
    EXPECT_EQ(fault::openSockets(), 2) << fault::callName(c.call);
  }
  // The armed closesocket touched nothing: the socket is still there.
  EXPECT_EQ(plat::listen(s, 1), plat::kSocketError);
  // listen on the unbound s still fails, but with an error other than WSAENOTSOCK, so the handle
  // is still a socket.
  EXPECT_NE(plat::WSAGetLastError(), plat::kWsaEnotsock);
  fault::failCall(fault::Call::WSAStartup, plat::kWsaSysNotReady);
  plat::WsaData data;
  // WSAStartup gives its error as its return value, not through WSAGetLastError.
  EXPECT_EQ(plat::WSAStartup(0x0101, &data), plat::kWsaSysNotReady);
}

TEST_F(SocketTest, NamesAndDottedTextsResolve) {
  std::uint32_t address = 0;
  ASSERT_TRUE(plat::gethostbyname("localhost", &address));
  EXPECT_EQ(address, plat::inet_addr("127.0.0.1"));
  EXPECT_FALSE(plat::gethostbyname(nullptr, &address));
  EXPECT_EQ(plat::WSAGetLastError(), plat::kWsaEfault);

  struct Case {
    const char* text;
    std::uint32_t expected;  // network order, as bytes a.b.c.d
  } cases[] = {
      {"127.0.0.9", 0x0900007Fu},
      {"10.1.2.3", 0x0302010Au},
      {"0x7f.1", 0x0100007Fu},
      {"not an address", 0xFFFFFFFFu},
      {"", 0xFFFFFFFFu},
      {nullptr, 0xFFFFFFFFu},
  };
  for (const Case& c : cases)
    EXPECT_EQ(plat::inet_addr(c.text), c.expected) << (c.text ? c.text : "(null)");
}

}  // namespace
}  // namespace zw::wintest
