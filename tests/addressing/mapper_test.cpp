// The server mapper exchange and the connect to the server it names, against
// mapper and server listeners on loopback.
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "addressing/internal.h"
#include "tests/addressing/fixture.h"

namespace zw::test {
namespace {

using plat::fault::Call;
using Bytes = std::vector<std::uint8_t>;

// 0x22B8 is 8888.
const Bytes kGoodReply = {0x2B, 0x00, 0x00, 0x22, 0xB8};  // "+", port 8888

class MapperTest : public AddressingTest {
 protected:
  // The address is set directly, so the lookup goes straight to the mapper without resolving the
  // system name.
  ZoCoConnDesc mapperDesc(const char* address) {
    ZoCoConnDesc d = makeDesc("HOSTM");
    d.hostAddress = ipv4(address);
    return d;
  }
};

// rc and port are what lookupServerPort must return and leave in the description. recvResults
// lists the result of each recv the lookup makes, in order.
struct ReplyCase {
  const char* label;
  const char* address;
  std::vector<Bytes> pieces;
  std::int32_t rc;
  std::uint32_t port;
  std::vector<std::intptr_t> recvResults;
  const char* trace;  // null: no failure trace expected
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.label; }

// Each case has its own loopback address, so its port 449 listener binds separately from the
// others. A rejected reply leaves port at 449. 00 01 08 AE is 67758, which does not fit in 16
// bits; in LongerThanNeeded, FF FF gives 65535 and the two extra bytes are ignored.
const ReplyCase kReplies[] = {
    {"Good", "127.20.0.1", {kGoodReply}, 0, 8888, {5}, nullptr},
    {"LongerThanNeeded", "127.20.0.2", {{0x2B, 0x00, 0x00, 0xFF, 0xFF, 0x7E, 0x7E}}, 0, 65535,
     {5}, nullptr},
    {"PortBeyondSixteenBits", "127.20.0.8", {{0x2B, 0x00, 0x01, 0x08, 0xAE}}, 21, 449, {5},
     " - pinged server, sys=HOSTM, TP=as-signon; rsplen=5; rsp[]=2B 00 01 08 AE \n"},
    {"PortZero", "127.20.0.10", {{0x2B, 0x00, 0x00, 0x00, 0x00}}, 21, 449, {5},
     " - pinged server, sys=HOSTM, TP=as-signon; rsplen=5; rsp[]=2B 00 00 00 00 \n"},
    {"PortAtTheTopOfTheWord", "127.20.0.11", {{0x2B, 0xFF, 0xFF, 0x22, 0xB8}}, 21, 449, {5},
     " - pinged server, sys=HOSTM, TP=as-signon; rsplen=5; rsp[]=2B FF FF 22 B8 \n"},
    {"OtherFirstByte", "127.20.0.3", {{0x2D, 0x00, 0x00, 0x22, 0xB8}}, 21, 449, {5},
     " - pinged server, sys=HOSTM, TP=as-signon; rsplen=5; rsp[]=2D 00 00 22 B8 \n"},
    {"ShortThenClosed", "127.20.0.4", {{0x2B, 0x00, 0x00}}, 21, 449, {3, 0},
     " - pinged server, sys=HOSTM, TP=as-signon; rsplen=3; rsp[]=2B 00 00 \n"},
    {"ClosedWithoutReply", "127.20.0.5", {}, 21, 449, {0},
     " - pinged server, sys=HOSTM, TP=as-signon; rsplen=0; rsp[]=\n"},
    {"SplitInTwo", "127.20.0.6", {{0x2B, 0x00, 0x00}, {0x22, 0xB8}}, 0, 8888, {3, 2}, nullptr},
    {"SplitInFive", "127.20.0.7", {{0x2B}, {0x00}, {0x00}, {0x22}, {0xB8}}, 0, 8888,
     {1, 1, 1, 1, 1}, nullptr},
};

class MapperReplies : public MapperTest, public ::testing::WithParamInterface<ReplyCase> {};

// Checks that the mapper saw one request, the service name with its zero byte. A success logs 1064
// alone, and a rejected reply adds 1007, whose text names both service and system. Every case
// closes exactly one socket.
TEST_P(MapperReplies, AreJudgedWhenComplete) {
  const ReplyCase& c = GetParam();
  MapperServer mapper(c.address, 449, {c.pieces});
  ASSERT_TRUE(mapper.listening());
  CallRecorder calls;
  calls.attach();
  ZoCoConnDesc d = mapperDesc(c.address);

  EXPECT_EQ(lookupServerPort(&d, 0), c.rc);
  EXPECT_EQ(static_cast<std::uint32_t>(d.port), c.port);
  EXPECT_EQ(calls.results(Call::recv), c.recvResults);
  ASSERT_EQ(mapper.requests().size(), 1u);
  // The explicit length of 10 keeps the terminating zero byte in the expected string.
  EXPECT_EQ(mapper.requests()[0], std::string("as-signon\0", 10));
  if (c.rc == 0) {
    EXPECT_EQ(StatusLog::numbers(), (std::vector<std::uint32_t>{1064}));
  } else {
    EXPECT_EQ(StatusLog::numbers(), (std::vector<std::uint32_t>{1064, 1007}));
    std::optional<Report> failed = StatusLog::find(1007);
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->text.find("as-signon"), std::string::npos);
    EXPECT_NE(failed->text.find("HOSTM"), std::string::npos);
  }
  if (c.trace) {
    EXPECT_TRUE(traceHas(c.trace)) << serviceTrace();
  }
  EXPECT_EQ(plat::fault::callCount(Call::closesocket), 1u);
}

INSTANTIATE_TEST_SUITE_P(Replies, MapperReplies, ::testing::ValuesIn(kReplies),
                         [](const auto& info) { return std::string(info.param.label); });

struct ExchangeFailure {
  const char* label;
  const char* address;
  Call call;
  int error;
  std::string expectedText;
};

void PrintTo(const ExchangeFailure& c, std::ostream* os) { *os << c.label; }

class MapperExchangeFailures : public MapperTest,
                               public ::testing::WithParamInterface<ExchangeFailure> {};

// The status value 5 passed to lookupServerPort must come back in the 1003 report, whose text
// names the failed call and its error.
TEST_P(MapperExchangeFailures, ReportTheCallThen1007) {
  const ExchangeFailure& c = GetParam();
  MapperServer mapper(c.address, 449, {{kGoodReply}});
  ASSERT_TRUE(mapper.listening());
  plat::fault::failCall(c.call, c.error, 1);
  ZoCoConnDesc d = mapperDesc(c.address);
  EXPECT_EQ(lookupServerPort(&d, 5), ZOCO_RC_MAPPER_FAILED);
  EXPECT_EQ(StatusLog::numbers(), (std::vector<std::uint32_t>{1064, 1003, 1007}));
  std::optional<Report> error = StatusLog::find(1003);
  ASSERT_TRUE(error);
  EXPECT_NE(error->text.find(c.expectedText), std::string::npos) << error->text;
  EXPECT_EQ(error->statusValue, 5u);
  EXPECT_EQ(plat::fault::callCount(Call::closesocket), 1u);
}

const ExchangeFailure kExchangeFailures[] = {
    {"Send", "127.20.1.1", Call::send, 10054, "send failed with error 10054"},
    {"Receive", "127.20.1.2", Call::recv, 10053, "recv failed with error 10053"},
};
INSTANTIATE_TEST_SUITE_P(Calls, MapperExchangeFailures, ::testing::ValuesIn(kExchangeFailures),
                         [](const auto& info) { return std::string(info.param.label); });

// With no listener the connect is refused, so 1003 carries the connect error and 1006 names mapper
// port 449. The port is left at 449.
TEST_F(MapperTest, RefusedMapperConnectReports1006) {
  ZoCoConnDesc d = mapperDesc("127.20.2.1");  // nobody listens there
  EXPECT_EQ(lookupServerPort(&d, 0), ZOCO_RC_FAILED);
  EXPECT_EQ(StatusLog::numbers(), (std::vector<std::uint32_t>{1003, 1006}));
  std::optional<Report> mapper = StatusLog::find(1006);
  ASSERT_TRUE(mapper);
  EXPECT_NE(mapper->text.find("port 449 of host system HOSTM"), std::string::npos)
      << mapper->text;
  EXPECT_NE(StatusLog::textOf(1003).find("connect failed with error 10061"),
            std::string::npos);
  EXPECT_EQ(static_cast<std::uint32_t>(d.port), 449u);
}

// The socket call itself fails, before any connect, and still yields 1003 then 1006.
TEST_F(MapperTest, SocketFailureReports1006) {
  plat::fault::failCall(Call::socket, 10024, 1);
  ZoCoConnDesc d = mapperDesc("127.20.2.2");
  EXPECT_EQ(lookupServerPort(&d, 0), ZOCO_RC_FAILED);
  EXPECT_EQ(StatusLog::numbers(), (std::vector<std::uint32_t>{1003, 1006}));
}

// The log is reset on each pass because both passes expect 1007 alone. No socket is ever created
// for either name.
TEST_F(MapperTest, EmptyServiceNamesAskNoMapper) {
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    StatusLog::reset();
    ZoCoConnDesc d = mapperDesc("127.20.2.3");
    d.serviceName = name;
    EXPECT_EQ(lookupServerPort(&d, 0), ZOCO_RC_MAPPER_FAILED);
    EXPECT_EQ(StatusLog::numbers(), (std::vector<std::uint32_t>{1007}));
  }
  EXPECT_EQ(plat::fault::callCount(Call::socket), 0u);
}

// 67758 is 2222 modulo 65536: a server listening there must see nothing.
TEST_F(MapperTest, PortBeyondSixteenBitsConnectsNowhere) {
  // The reply's port is 67758, and a second listener waits on 2222, where a port cut to 16 bits
  // would land.
  MapperServer mapper("127.20.3.2", 449, {{{0x2B, 0x00, 0x01, 0x08, 0xAE}}});
  MapperServer server("127.20.3.2", 2222, {{kGoodReply}});
  ASSERT_TRUE(mapper.listening());
  ASSERT_TRUE(server.listening());
  ZoCoConnDesc d = mapperDesc("127.20.3.2");
  EXPECT_EQ(lookupServerPort(&d, 0), ZOCO_RC_MAPPER_FAILED);
  EXPECT_EQ(StatusLog::numbers(), (std::vector<std::uint32_t>{1064, 1007}));
  // Nor does a caller that sets such a port itself reach 2222.
  d.port = 67758;
  plat::Socket s = plat::kInvalidSocket;
  // The lookup left the port unusable, and a port set by hand is rejected with ZOCO_RC_INVALID
  // before any connect, with the socket left invalid.
  EXPECT_EQ(connectToPort(&d, &s, 0), ZOCO_RC_INVALID);
  EXPECT_EQ(s, plat::kInvalidSocket);
  EXPECT_EQ(plat::fault::callCount(Call::connect), 1u) << "the mapper's connect only";
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(MapperTest, MapperIsReportedOncePerDescription) {
  // The listener accepts two connections because each lookup below asks the mapper anew.
  MapperServer mapper("127.20.3.1", 449, {{kGoodReply}}, 2);
  ASSERT_TRUE(mapper.listening());
  ZoCoConnDesc d = mapperDesc("127.20.3.1");
  EXPECT_EQ(lookupServerPort(&d, 0), ZOCO_RC_OK);
  // Clearing the port makes the second call ask the mapper again; 1064 must still appear only
  // once, with mapperReported set to 1.
  d.port = 0;
  EXPECT_EQ(lookupServerPort(&d, 0), ZOCO_RC_OK);
  EXPECT_EQ(static_cast<std::uint32_t>(d.port), 8888u);
  EXPECT_EQ(StatusLog::numbers(), (std::vector<std::uint32_t>{1064}));
  EXPECT_EQ(static_cast<std::uint32_t>(d.mapperReported), 1u);
}

TEST_F(MapperTest, IpxMapperListensOnTheSpxSocket) {
  // Network 00 14 00 09 is carried on 127.20.0.9; the mapper is at 8856.
  MapperServer mapper("127.20.0.9", 8856, {{kGoodReply}});
  ASSERT_TRUE(mapper.listening());
  ZoCoConnDesc d = makeDesc("HOSTX", ZOCO_NET_IPX);
  // The network number is copied into hostAddress in this byte order, so the lookup reaches the
  // listener at 127.20.0.9.
  const std::uint8_t network[4] = {0x00, 0x14, 0x00, 0x09};
  std::memcpy(&d.hostAddress, network, 4);
  EXPECT_EQ(lookupServerPort(&d, 0), ZOCO_RC_OK);
  EXPECT_EQ(static_cast<std::uint32_t>(d.port), 8888u);
  EXPECT_EQ(plat::fault::callCount(Call::setsockopt), 0u);  // IPX sockets get no options
}

// Which cancel query answers 1: counted among the polls after 1064.
struct CancelStep {
  const char* label;
  const char* address;
  int poll;
  std::uint64_t sends;
  std::uint64_t recvs;
};

void PrintTo(const CancelStep& c, std::ostream* os) { *os << c.label; }

class MapperCancel : public MapperTest, public ::testing::WithParamInterface<CancelStep> {};

// The answer counts bare reports logged after the first 1064 and returns 1 once that count reaches
// c.poll. The send and recv counts then show how far the exchange got, and the port stays at 449.
TEST_P(MapperCancel, ClosesTheMapperSocket) {
  const CancelStep& c = GetParam();
  MapperServer mapper(c.address, 449, {{kGoodReply}});
  ASSERT_TRUE(mapper.listening());
  ZoCoConnDesc d = mapperDesc(c.address);
  d.checkCancel = 1;
  const int at = c.poll;
  StatusLog::answerWith([at](const std::vector<Report>& reports) {
    int polls = 0;
    bool connected = false;
    for (const Report& r : reports) {
      if (r.number == 1064) connected = true;
      if (connected && r.number == 0) ++polls;
    }
    return polls >= at ? 1 : 0;
  });
  EXPECT_EQ(lookupServerPort(&d, 0), ZOCO_RC_CANCELLED);
  EXPECT_EQ(plat::fault::callCount(Call::send), c.sends);
  EXPECT_EQ(plat::fault::callCount(Call::recv), c.recvs);
  EXPECT_EQ(static_cast<std::uint32_t>(d.port), 449u);
  EXPECT_EQ(StatusLog::numbers(), (std::vector<std::uint32_t>{1064}));
}

// Cancelling at the first poll stops before any send, at the second after one send, and at the
// third after one send and one recv.
const CancelStep kCancelSteps[] = {
    {"AfterTheConnect", "127.20.4.1", 1, 0, 0},
    {"AfterTheSend", "127.20.4.2", 2, 1, 0},
    {"AfterTheReply", "127.20.4.3", 3, 1, 1},
};
INSTANTIATE_TEST_SUITE_P(Queries, MapperCancel, ::testing::ValuesIn(kCancelSteps),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(MapperTest, ServerConnectHandsBackTheSocket) {
  // With no handler, each connection is accepted and closed at once.
  TcpServer server("127.20.5.1", 8888, nullptr);
  ASSERT_TRUE(server.listening());
  ZoCoConnDesc d = mapperDesc("127.20.5.1");
  d.port = 8888;
  plat::Socket s = plat::kInvalidSocket;
  ASSERT_EQ(connectToServer(&d, &s, 0), ZOCO_RC_OK);
  ASSERT_NE(s, plat::kInvalidSocket);
  std::uint8_t peer[16] = {};
  int length = sizeof peer;
  // getsockname succeeding shows that the handed-back handle is a live socket.
  EXPECT_EQ(plat::getsockname(s, peer, &length), 0);
  EXPECT_EQ(closeSocket(&d, s, 0), ZOCO_RC_OK);
  EXPECT_TRUE(StatusLog::numbers().empty());
}

TEST_F(MapperTest, RefusedServerConnectReports1008) {
  ZoCoConnDesc d = mapperDesc("127.20.5.2");
  d.port = 8888;
  // A non-invalid starting value shows that a failed connect resets the handle to kInvalidSocket.
  plat::Socket s = 12345;
  EXPECT_EQ(connectToServer(&d, &s, 3), ZOCO_RC_FAILED);
  EXPECT_EQ(s, plat::kInvalidSocket);
  EXPECT_EQ(StatusLog::numbers(), (std::vector<std::uint32_t>{1003, 1008}));
  std::optional<Report> server = StatusLog::find(1008);
  ASSERT_TRUE(server);
  EXPECT_NE(server->text.find("host server as-signon at port 8888 of host system HOSTM"),
            std::string::npos)
      << server->text;
  EXPECT_EQ(server->statusValue, 3u);
}

TEST_F(MapperTest, LookupThenConnectReachesTheServer) {
  MapperServer mapper("127.20.6.1", 449, {{kGoodReply}});
  std::atomic<int> greeted{0};
  // The six bytes of "hello" include its zero byte, which lets readRequest stop.
  TcpServer server("127.20.6.1", 8888, [&](int fd) {
    if (readRequest(fd) == std::string("hello", 6)) greeted.fetch_add(1);
  });
  ASSERT_TRUE(mapper.listening() && server.listening());

  // Here the system name is the dotted address itself, and resolving it logs 1061 before the
  // lookup's 1064.
  ZoCoConnDesc d = makeDesc("127.20.6.1");
  ASSERT_EQ(resolveHostAddress(&d, nullptr, nullptr, 0), ZOCO_RC_OK);
  ASSERT_EQ(lookupServerPort(&d, 0), ZOCO_RC_OK);
  plat::Socket s = plat::kInvalidSocket;
  ASSERT_EQ(connectToServer(&d, &s, 0), ZOCO_RC_OK);
  EXPECT_EQ(plat::send(s, "hello", 6, 0), 6);
  std::uint8_t byte;
  EXPECT_EQ(plat::recv(s, &byte, 1, 0), 0);  // the server closes after the greeting
  EXPECT_EQ(closeSocket(&d, s, 0), ZOCO_RC_OK);
  EXPECT_EQ(greeted.load(), 1);
  EXPECT_EQ(StatusLog::numbers(), (std::vector<std::uint32_t>{1061, 1064}));
}

TEST_F(MapperTest, ClosingAClosedSocketIsTraced) {
  // Set so TearDown skips its check for closesocket failure lines in the trace.
  closeFailureExpected_ = true;
  ZoCoConnDesc d = makeDesc("HOSTM");
  plat::Socket s = plat::socket(plat::kAfInet, plat::kSockStream, 0);
  ASSERT_NE(s, plat::kInvalidSocket);
  EXPECT_EQ(closeSocket(&d, s, 0), ZOCO_RC_OK);
  EXPECT_EQ(closeSocket(&d, s, 0), ZOCO_RC_FAILED);
  EXPECT_TRUE(traceHas(" - disconnect; closesocket rc=10038\n"));
}

}  // namespace
}  // namespace zw::test
