// The hostsim binary, run as a child process on addresses of its own and
// spoken to over loopback sockets.  Port 449 needs a network namespace of
// the test's own: CTest runs this program through tests/netns-run.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/ipx.h"
#include "signon/datastreams.h"
#include "tests/support/sim_process.h"

namespace zw::hostsim::test {
namespace {

// The TCP/IP server mapper's default port, also the port the config tests forbid a server to take.
constexpr std::uint16_t kMapperPort = 449;
// The SPX mapper's default port, which advertised service entries also carry as their socket.
constexpr std::uint16_t kSpxMapperPort = 8856;
// 0x0452 is 1106, the port the ready file lists on its sap line; service queries go here over UDP.
constexpr std::uint16_t kSapPort = 0x0452;

// The six programs defaultConfig lists, in the same order, each holding the demo user.
const char* const kDefaultServers[] = {"as-central", "as-database", "as-file",
                                       "as-netprt",  "as-rmtcmd",   "as-signon"};

// An address no other test of this process uses, and unlikely to be used by
// another run of it outside a namespace.
std::string freshAddress() {
  // Static and atomic, so every call in this process gets its own number even from several
  // threads.
  static std::atomic<int> next{0};
  int n = next++;
  return "127." + std::to_string(20 + ::getpid() % 200) + "." + std::to_string(n / 200) + "." +
         std::to_string(n % 200 + 1);
}

std::string echoed(int fd, const std::string& data) {
  // An empty result marks a failed send; otherwise exactly as many bytes as were sent are read
  // back.
  if (!sendAll(fd, data)) return "";
  return recvExactly(fd, data.size());
}

// Each test owns a temporary directory and one simulator process; TearDown stops a still-running
// one with SIGTERM and expects exit status 0, so every test also checks a clean stop.
class HostSim : public ::testing::Test {
 protected:
  void TearDown() override {
    if (sim_.running()) {
      EXPECT_EQ(sim_.stop(SIGTERM), 0);
    }
  }

  // Starts hostsim on the configuration text, logging to a file.
  void start(const std::string& config, std::vector<std::string> extra = {}) {
    // The configuration file is rewritten on each start, so a later call replaces the earlier
    // text.
    dir_.write("hostsim.ini", config);
    // Log and ready file both go to the temporary directory, where log() and the ready checks read
    // them back.
    std::vector<std::string> args = {"--config", dir_.file("hostsim.ini"), "--log", logPath(),
                                     "--ready-file", dir_.file("ready")};
    args.insert(args.end(), extra.begin(), extra.end());
    // On failure the message carries the exit status and the log written so far.
    ASSERT_TRUE(sim_.start(args)) << "hostsim did not become ready (exit "
                                  << sim_.exitStatus() << "): " << readFile(logPath());
  }

  // One system at a fresh address with the given server sections.
  std::string startOne(const std::string& systemKeys, const std::string& servers,
                       const std::string& global = "") {
    std::string address = freshAddress();
    // Global keys go first, since keys ahead of any section are global; systemKeys land under
    // system T after its address, and the server sections come last so they attach to T. Each
    // string must bring its own closing newline.
    start(global + "[system T]\naddress = " + address + "\n" + systemKeys + servers);
    return address;
  }

  std::string logPath() const { return dir_.file("hostsim.log"); }
  std::string log() const { return readFile(logPath()); }

  TempDir dir_;
  SimProcess sim_;
};

// --- the server mapper ------------------------------------------------------

TEST_F(HostSim, DefaultNeedsNoArgumentsAndServesTheCheckedServers) {
  // No arguments at all: the built-in configuration on 127.0.0.1.
  ASSERT_TRUE(sim_.start({}));
  for (const char* name : kDefaultServers) {
    SCOPED_TRACE(name);
    // The port comes from the simulator's own listing, and both mappers must agree with it.
    std::uint16_t listed = sim_.serverPort("127.0.0.1", name);
    ASSERT_NE(listed, 0);
    for (std::uint16_t mapper : {kMapperPort, kSpxMapperPort}) {
      MapperReply reply = askMapper("127.0.0.1", mapper, name);
      // A known name gets a five-byte reply: '+' followed by the port that replyPort reads.
      ASSERT_EQ(reply.bytes.size(), 5u);
      EXPECT_EQ(reply.bytes[0], '+');
      EXPECT_EQ(replyPort(reply.bytes), listed);
    }
    int fd = connectTo("127.0.0.1", listed);
    ASSERT_GE(fd, 0);
    // Every default program echoes plain data back.
    EXPECT_EQ(echoed(fd, std::string("ping ") + name), std::string("ping ") + name);
    ::close(fd);
  }
  // The default system's line gives its address, its IPX network as eight hex digits and its name.
  EXPECT_NE(sim_.output().find("system 127.0.0.1 00000001 LOCALHOST\n"), std::string::npos);
}

TEST_F(HostSim, ReadyFileListsWhereEverythingListens) {
  std::string address = startOne("", "[server one]\n[server two]\nport = 23456\n");
  std::string ready = readFile(dir_.file("ready"));
  // The ready file holds the same listing as the process output.
  EXPECT_EQ(ready, sim_.output());
  EXPECT_NE(ready.find("mapper " + address + " 449 tcpip\n"), std::string::npos) << ready;
  EXPECT_NE(ready.find("mapper " + address + " 8856 spx\n"), std::string::npos);
  // 1106 is kSapPort in decimal.
  EXPECT_NE(ready.find("sap " + address + " 1106\n"), std::string::npos);
  EXPECT_NE(ready.find("server " + address + " 23456 two\n"), std::string::npos);
  // Server one has no port key, yet it is still listed with a nonzero port.
  EXPECT_NE(sim_.serverPort(address, "one"), 0);
  // The listing ends with a ready line.
  EXPECT_EQ(ready.substr(ready.size() - 6), "ready\n");
}

// One mapper mode and what a client reading the whole reply should see.
struct MapperCase {
  const char* mode;
  // What the client sees: the bytes up to the mapper's close and the size
  // of the first piece.
  std::size_t total;
  std::size_t first;
  char firstByte;  // 0: not checked
  // Whether the bytes after the first should hold the target's listed port.
  bool carriesPort;
};

// answer sends five bytes at once; unknown sends five starting with '-'; bad-first-byte keeps the
// port behind a wrong first byte; short stops after three bytes; split sends all five, first three
// then two; close ends the connection with nothing sent.
const MapperCase kMapperCases[] = {
    {"answer", 5, 5, '+', true},      {"unknown", 5, 5, '-', false},
    {"bad-first-byte", 5, 5, '*', true}, {"short", 3, 3, '+', false},
    {"split", 5, 3, '+', true},       {"close", 0, 0, 0, false},
};

// The parameter pairs a mode with where it is set: true puts it on the system's two mappers, false
// on one server's fail key.
class HostSimMapperFault
    : public HostSim,
      public ::testing::WithParamInterface<std::tuple<MapperCase, bool>> {};

// Each misbehaviour, configured for the whole mapper or for one server
// program, seen from both mappers.
TEST_P(HostSimMapperFault, AnswersAsConfigured) {
  auto [c, wholeMapper] = GetParam();
  std::string mode = c.mode;
  std::string systemKeys, serverKeys;
  if (wholeMapper) {
    // Both keys, so the TCP/IP and the SPX mapper misbehave alike.
    systemKeys = "mapper = " + mode + "\nspx-mapper = " + mode + "\n";
  } else {
    // The fail key takes none where the system keys take answer.
    serverKeys = "fail = " + std::string(mode == "answer" ? "none" : mode) + "\n";
  }
  // A long pause, so the first piece of a split reply is read alone.
  std::string address = startOne(systemKeys, "[server target]\n" + serverKeys + "[server other]\n",
                                 "pause-ms = 1500\n");
  std::uint16_t port = sim_.serverPort(address, "target");
  for (std::uint16_t mapper : {kMapperPort, kSpxMapperPort}) {
    SCOPED_TRACE(mapper);
    // askMapper reports whether it connected, every byte up to the mapper's close, and the size of
    // the first read.
    MapperReply reply = askMapper(address, mapper, "target");
    ASSERT_TRUE(reply.connected);
    EXPECT_EQ(reply.bytes.size(), c.total);
    EXPECT_EQ(reply.firstPiece, c.first);
    // close sends no bytes, so there is no first byte to compare.
    if (c.firstByte && !reply.bytes.empty()) {
      EXPECT_EQ(reply.bytes[0], c.firstByte);
    }
    if (c.carriesPort) {
      EXPECT_EQ(replyPort(reply.bytes), port);
    }
    if (!wholeMapper) {
      // The fault belongs to that server program alone.
      MapperReply other = askMapper(address, mapper, "other");
      ASSERT_EQ(other.bytes.size(), 5u);
      EXPECT_EQ(other.bytes[0], '+');
    }
  }
  // The lookup of target is logged whatever the mode.
  EXPECT_TRUE(waitForText(logPath(), "'target' -> ")) << log();
}

INSTANTIATE_TEST_SUITE_P(Modes, HostSimMapperFault,
                         ::testing::Combine(::testing::ValuesIn(kMapperCases), ::testing::Bool()),
                         [](const auto& info) {
                           // gtest names allow only letters, digits and underscores, so dashes
                           // become underscores: bad-first-byte on both mappers becomes
                           // bad_first_byte_WholeMapper.
                           std::string name = std::get<0>(info.param).mode;
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name + (std::get<1>(info.param) ? "_WholeMapper" : "_OneServer");
                         });

TEST_F(HostSim, UnknownNameIsRefused) {
  std::string address = startOne("", "[server known]\n");
  // Names match exactly: another word, different case, an empty name and a trailing space all
  // miss.
  for (const char* name : {"unknown", "KNOWN", "", "known "}) {
    SCOPED_TRACE(name);
    MapperReply reply = askMapper(address, kMapperPort, name);
    // A miss is still a full five-byte reply, only not starting with '+'.
    ASSERT_EQ(reply.bytes.size(), 5u);
    EXPECT_NE(reply.bytes[0], '+');
  }
}

TEST_F(HostSim, MapperOffIsUnreachable) {
  std::string address = startOne("mapper = off\n", "[server s]\n");
  // With mapper = off nothing listens on port 449 at this address.
  EXPECT_TRUE(connectRefused(address, kMapperPort));
  // The other mapper and the server itself are still there.
  MapperReply reply = askMapper(address, kSpxMapperPort, "s");
  ASSERT_EQ(reply.bytes.size(), 5u);
  EXPECT_EQ(reply.bytes[0], '+');
}

TEST_F(HostSim, RefusingServerIsNamedButRefusesConnects) {
  std::string address = startOne("", "[server closed]\nfail = refuse\n[server open]\n");
  // A refusing server is still known to the mapper.
  MapperReply reply = askMapper(address, kMapperPort, "closed");
  ASSERT_EQ(reply.bytes.size(), 5u);
  EXPECT_EQ(reply.bytes[0], '+');
  std::uint32_t port = replyPort(reply.bytes);
  ASSERT_NE(port, 0u);
  // The port handed out is the listed one, yet connecting there is refused.
  EXPECT_EQ(port, sim_.serverPort(address, "closed"));
  EXPECT_TRUE(connectRefused(address, static_cast<std::uint16_t>(port)));
  // The other server on the same system accepts as usual.
  int fd = connectTo(address, sim_.serverPort(address, "open"));
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
}

TEST_F(HostSim, NameArrivingInPiecesIsAnswered) {
  std::string address = startOne("", "[server as-database]\n");
  int fd = connectTo(address, kMapperPort);
  ASSERT_GE(fd, 0);
  // The name arrives in three pieces 20 ms apart; the mapper must keep gathering until the zero
  // byte that ends it.
  for (const char* piece : {"as-", "data", "base"}) {
    ASSERT_TRUE(sendAll(fd, piece));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(sendAll(fd, std::string(1, '\0')));
  // recvToEnd reads until the mapper closes, so this also checks that it closes after the reply.
  std::string reply = recvToEnd(fd);
  ::close(fd);
  ASSERT_EQ(reply.size(), 5u);
  EXPECT_EQ(reply[0], '+');
  EXPECT_EQ(replyPort(reply), sim_.serverPort(address, "as-database"));
}

// A client that goes away mid-request, or sends garbage, costs the
// simulator nothing: the next client is served as usual.
TEST_F(HostSim, BadMapperClientsLeaveItServing) {
  std::string address = startOne("", "[server s]\n");
  {
    int fd = connectTo(address, kMapperPort);  // connects and leaves
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  {
    int fd = connectTo(address, kMapperPort);  // half a name, then leaves
    ASSERT_GE(fd, 0);
    // Three bytes, the count the log is expected to report for this client.
    ASSERT_TRUE(sendAll(fd, "hal"));
    ::close(fd);
  }
  {
    int fd = connectTo(address, kMapperPort);  // a name with no end
    ASSERT_GE(fd, 0);
    // No zero byte in 300 bytes; past 255 the mapper refuses with a five-byte reply.
    sendAll(fd, std::string(300, 'n'));
    std::string reply = recvToEnd(fd);
    ::close(fd);
    ASSERT_EQ(reply.size(), 5u);
    EXPECT_NE(reply[0], '+');
  }
  {
    int fd = connectTo(address, kMapperPort);  // extra bytes after the name
    ASSERT_GE(fd, 0);
    // Length 15 keeps the zero: one name byte, the zero, and 13 bytes of junk that leave the
    // answer unchanged.
    ASSERT_TRUE(sendAll(fd, std::string("s\0trailing junk", 15)));
    std::string reply = recvToEnd(fd);
    ::close(fd);
    ASSERT_EQ(reply.size(), 5u);
    EXPECT_EQ(reply[0], '+');
  }
  EXPECT_TRUE(waitForText(logPath(), "closed before sending a whole name (3 bytes)")) << log();
  EXPECT_TRUE(waitForText(logPath(), "name longer than 255 bytes, refused")) << log();
  // After all four clients, a normal query still succeeds.
  MapperReply reply = askMapper(address, kMapperPort, "s");
  ASSERT_EQ(reply.bytes.size(), 5u);
  EXPECT_EQ(reply.bytes[0], '+');
}

TEST_F(HostSim, ServersKnownToOneNetworkOnly) {
  // tcpip servers are known only to the mapper on 449 and ipx servers only to the one on 8856, as
  // the table below expects.
  std::string address =
      startOne("", "[server ip-only]\nnetworks = tcpip\n[server ipx-only]\nnetworks = ipx\n");
  struct {
    std::uint16_t mapper;
    const char* name;
    bool known;
  } const cases[] = {
      {kMapperPort, "ip-only", true},
      {kMapperPort, "ipx-only", false},
      {kSpxMapperPort, "ip-only", false},
      {kSpxMapperPort, "ipx-only", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mapper) + " " + c.name);
    MapperReply reply = askMapper(address, c.mapper, c.name);
    ASSERT_EQ(reply.bytes.size(), 5u);
    EXPECT_EQ(reply.bytes[0] == '+', c.known);
  }
}

TEST_F(HostSim, SeveralSystemsEachAnswerForTheirOwn) {
  // Two fresh addresses, one per system; each system has its own mappers on the standard ports.
  std::string a = freshAddress(), b = freshAddress();
  start("[system A]\naddress = " + a + "\n[server only-a]\n[server both]\n" +
        "[system B]\naddress = " + b + "\nmapper = split\n[server only-b]\n[server both]\n",
        {"--pause-ms", "0"});
  MapperReply reply = askMapper(a, kMapperPort, "only-a");
  ASSERT_EQ(reply.bytes.size(), 5u);
  EXPECT_EQ(reply.bytes[0], '+');
  // A does not know B's programs and answers '-'.
  reply = askMapper(a, kMapperPort, "only-b");
  ASSERT_EQ(reply.bytes.size(), 5u);
  EXPECT_EQ(reply.bytes[0], '-');
  reply = askMapper(b, kMapperPort, "only-b");
  ASSERT_EQ(reply.bytes.size(), 5u);
  // B's split mapper still delivers all five bytes when read to the end.
  EXPECT_EQ(replyPort(reply.bytes), sim_.serverPort(b, "only-b"));
  // Both systems define a server called both, each with its own listed port.
  EXPECT_NE(sim_.serverPort(a, "both"), 0);
  EXPECT_NE(sim_.serverPort(b, "both"), 0);
}

TEST_F(HostSim, CommandLineFaultsApply) {
  std::string address = freshAddress();
  start("[system T]\naddress = " + address + "\n[server s]\n[server t]\n",
        {"--fail", "s=unknown", "--spx-mapper", "off"});
  MapperReply reply = askMapper(address, kMapperPort, "s");
  ASSERT_EQ(reply.bytes.size(), 5u);
  EXPECT_NE(reply.bytes[0], '+');
  reply = askMapper(address, kMapperPort, "t");
  ASSERT_EQ(reply.bytes.size(), 5u);
  EXPECT_EQ(reply.bytes[0], '+');
  EXPECT_TRUE(connectRefused(address, kSpxMapperPort));
}

// --- host server ports --------------------------------------------------------

TEST_F(HostSim, EchoesLargeDatastreamsByteForByte) {
  std::string address = startOne("", "[server echo]\n");
  std::uint16_t port = sim_.serverPort(address, "echo");
  // 3 << 20 is 3145728 bytes; the pattern is built from the index so a shifted, dropped or
  // repeated block shows as a mismatch.
  std::string data(3 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>((i * 7919) ^ (i >> 11));
  int fd = connectTo(address, port);
  ASSERT_GE(fd, 0);
  // The writer runs beside the reader: the echo pushes back once its
  // backlog is full, so writing everything first would stall both sides.
  std::thread writer([&] { sendAll(fd, data); ::shutdown(fd, SHUT_WR); });
  bool clean = false;
  // clean is set when the connection ended in an orderly close.
  std::string back = recvToEnd(fd, &clean);
  writer.join();
  ::close(fd);
  EXPECT_TRUE(clean);
  ASSERT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);
  // The log reports the full byte count when the connection closes.
  EXPECT_TRUE(waitForText(logPath(), "closed, " + std::to_string(data.size()) + " bytes echoed"))
      << log();
}

TEST_F(HostSim, ServesManyConnectionsAtOnce) {
  std::string address = startOne("", "[server echo]\n");
  std::uint16_t port = sim_.serverPort(address, "echo");
  std::vector<int> fds;
  // All twenty connect before any data is sent.
  for (int i = 0; i < 20; ++i) {
    int fd = connectTo(address, port);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  // Answered in reverse order: no connection waits for another.
  for (int i = static_cast<int>(fds.size()) - 1; i >= 0; --i) {
    std::string text = "connection " + std::to_string(i);
    EXPECT_EQ(echoed(fds[i], text), text);
  }
  for (int fd : fds) ::close(fd);
}

// --- the IPX service query ---------------------------------------------------

std::string sapQuery(std::uint16_t serverType = 0x0899) {
  // Four bytes: 0, 1, then the server type, high byte first.
  return std::string{0, 1, static_cast<char>(serverType >> 8), static_cast<char>(serverType)};
}

// One decoded 64-byte entry of a service response.
struct SapEntry {
  std::uint16_t type;
  std::string name;
  std::uint32_t network;
  std::string node;
  std::uint16_t socket;
};

// After a two-byte header, entries of 64 bytes each: type at 0, a zero-padded 48-byte name at 2,
// network at 50, node at 54, socket at 60, and two bytes at 62 left unread. A tail shorter than 64
// bytes is skipped; numbers are big-endian.
std::vector<SapEntry> entriesOf(const std::string& d) {
  std::vector<SapEntry> entries;
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(d[at]) << 8) |
                                      static_cast<std::uint8_t>(d[at + 1]));
  };
  for (std::size_t at = 2; at + 64 <= d.size(); at += 64) {
    SapEntry e;
    e.type = u16(at);
    std::string field = d.substr(at + 2, 48);
    // The name stops at its first zero byte, or fills all 48 bytes.
    e.name = field.substr(0, field.find('\0'));
    e.network = (static_cast<std::uint32_t>(u16(at + 50)) << 16) | u16(at + 52);
    e.node = d.substr(at + 54, 6);
    e.socket = u16(at + 60);
    entries.push_back(e);
  }
  return entries;
}

TEST_F(HostSim, ServiceQueryNamesTheSystemsWithNetworksThatLeadBack) {
  // Nine systems: more than one datagram holds.  host4 does not advertise;
  // host5 has a first network byte of its own, which the mapping drops.
  std::string config;
  std::vector<std::string> addresses;
  for (int i = 0; i < 9; ++i) {
    addresses.push_back(freshAddress());
    config += "[system host" + std::to_string(i) + "]\naddress = " + addresses.back() + "\n";
    // host4 opts out of the response.
    if (i == 4) config += "advertise = no\n";
    if (i == 5) {
      in_addr a{};
      ::inet_pton(AF_INET, addresses.back().c_str(), &a);
      char network[16];
      // host5's network is 7F followed by the low three bytes of its address, so it differs from
      // the derived one only in the first byte.
      std::snprintf(network, sizeof network, "7F%06X",
                    static_cast<unsigned>(ntohl(a.s_addr) & 0x00FFFFFF));
      config += std::string("ipx-network = ") + network + "\n";
    }
  }
  start(config);

  // The query goes to host2's address alone, yet the response must list every advertising system.
  int fd = udpConnected(addresses[2], kSapPort);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, sapQuery()));
  std::vector<SapEntry> entries;
  std::vector<std::size_t> sizes;
  // Reads datagrams until eight entries arrive; 1000 caps each read, and each read must return
  // data.
  while (entries.size() < 8) {
    int status = 0;
    std::string d = recvOnce(fd, 1000, &status);
    ASSERT_EQ(status, 1) << "expected more datagrams";
    sizes.push_back(d.size());
    ASSERT_GE(d.size(), 2u);
    EXPECT_EQ(d[0], 0);
    EXPECT_EQ(d[1], 2);  // general service response
    for (const SapEntry& e : entriesOf(d)) entries.push_back(e);
  }
  ::close(fd);
  // 450 is 2 + 7 × 64, so seven entries fill the first datagram and the eighth comes alone in a
  // 66-byte second one.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{450, 2 + 64}));
  ASSERT_EQ(entries.size(), 8u);
  std::size_t k = 0;
  // Entries come in system order with host4 skipped.
  for (int i = 0; i < 9; ++i) {
    if (i == 4) continue;  // not advertised
    const SapEntry& e = entries[k++];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.name, "host" + std::to_string(i));
    EXPECT_EQ(e.type, 0x0899);
    EXPECT_EQ(e.node, std::string("\0\0\0\0\0\1", 6));
    EXPECT_EQ(e.socket, kSpxMapperPort);
    // The library's stand-in takes the network number back to the system.
    std::uint8_t ipx[14] = {};
    for (int b = 0; b < 4; ++b) ipx[2 + b] = static_cast<std::uint8_t>(e.network >> (24 - 8 * b));
    ipx[12] = static_cast<std::uint8_t>(kSpxMapperPort >> 8);
    ipx[13] = static_cast<std::uint8_t>(kSpxMapperPort & 0xFF);
    sockaddr_in mapped{};
    plat::ipx::toInet(ipx, &mapped);
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &mapped.sin_addr, text, sizeof text);
    // Every entry maps back to its own system's address, host5 included despite its first byte.
    EXPECT_EQ(text, addresses[i]);
    if (i == 5) {
      EXPECT_EQ(e.network >> 24, 0x7Fu);
    }
  }
  // And the SPX mapper is where the number leads.
  MapperReply reply = askMapper(addresses[5], kSpxMapperPort, "nothing");
  EXPECT_EQ(reply.bytes.size(), 5u);
}

TEST_F(HostSim, ServiceQueryOtherDatagramsAreIgnored) {
  std::string address = startOne("", "");
  int fd = udpConnected(address, kSapPort);
  ASSERT_GE(fd, 0);
  for (const std::string& junk :
       {std::string("\0\3\x08\x99", 4), sapQuery(0x0004), std::string("\0\1\x08\x99\0", 5),
        std::string("x")}) {
    ASSERT_TRUE(sendAll(fd, junk));
  }
  ASSERT_TRUE(sendAll(fd, sapQuery(0xFFFF)));  // any server type includes ours
  int status = 0;
  std::string d = recvOnce(fd, 1000, &status);
  ::close(fd);
  ASSERT_EQ(status, 1);
  // 66 bytes: the header and a single entry, for T, the only system.
  EXPECT_EQ(d.size(), 66u);
  EXPECT_EQ(entriesOf(d).at(0).name, "T");
  // Ignored datagrams are logged with their size.
  EXPECT_TRUE(waitForText(logPath(), "ignored a datagram of 1 bytes")) << log();
}

TEST_F(HostSim, ServiceQueryModes) {
  struct Case {
    const char* mode;
    int status;         // of the first receive
    std::size_t bytes;  // its size
  } const cases[] = {{"short", 1, 40}, {"empty", 1, 0}, {"off", -1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // A process of its own per mode, started without a ready file and stopped before the next
    // mode; all share the fixture's log path.
    SimProcess sim;
    std::string address = freshAddress();
    dir_.write("sap.ini", "[system SAPTEST]\naddress = " + address + "\nsap = " + c.mode + "\n");
    ASSERT_TRUE(sim.start({"--config", dir_.file("sap.ini"), "--log", logPath()}));
    int fd = udpConnected(address, kSapPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, sapQuery()));
    int status = 0;
    std::string d = recvOnce(fd, 1000, &status);
    ::close(fd);
    if (c.status < 0) {
      EXPECT_EQ(status, -1);
      EXPECT_EQ(errno, ECONNREFUSED);  // nothing listens at the port
    } else {
      // A datagram of 0 bytes reads as 0: "status" 0 here.
      EXPECT_EQ(status, c.bytes ? 1 : 0);
      EXPECT_EQ(d.size(), c.bytes);
    }
    EXPECT_EQ(sim.stop(SIGTERM), 0);
  }
}

TEST_F(HostSim, ServiceQuerySilentReadsAndDoesNotAnswer) {
  std::string address = startOne("sap = silent\n", "");
  int fd = udpConnected(address, kSapPort, 300);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, sapQuery()));
  // Waiting for the log first shows the query was read before the missing reply is checked.
  EXPECT_TRUE(waitForText(logPath(), "left unanswered (sap silent)")) << log();
  int status = 0;
  recvOnce(fd, 1000, &status);
  // The receive fails with EAGAIN or EWOULDBLOCK, as a timed-out read does, instead of returning
  // data.
  EXPECT_EQ(status, -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  ::close(fd);
}

// --- sign-on -----------------------------------------------------------------

class HostSimSignon : public HostSim {
 protected:
  struct Exchange {
    std::string seedReply;
    std::string startReply;
    std::uint8_t hostSeed[8] = {};
  };

  std::string startSignon(const std::string& mode) {
    // as-signon holds two users and the mode under test; open has no users; the long pause keeps
    // the pieces of a split reply apart.
    std::string address =
        startOne("", "[server as-signon]\nusers = ALICE:Secret1, bob:pw\nsignon = " + mode +
                         "\n[server open]\n",
                 "pause-ms = 1500\n");
    port_ = sim_.serverPort(address, "as-signon");
    return address;
  }

  static std::string seedRequest(const std::uint8_t clientSeed[8]) {
    std::uint8_t buffer[kSeedRequestLength];
    // Both builders receive the same 0xE009 value.
    std::size_t n = buildSeedRequest(buffer, sizeof buffer, 0xE009, clientSeed);
    return std::string(reinterpret_cast<char*>(buffer), n);
  }

  static std::string startRequest(const std::string& user, const std::string& password,
                                  const std::uint8_t clientSeed[8],
                                  const std::uint8_t hostSeed[8]) {
    // 100 bytes is room for a start request with these IDs and passwords.
    std::uint8_t buffer[100];
    std::size_t n =
        buildStartRequest(buffer, sizeof buffer, 0xE009, user, password, clientSeed, hostSeed);
    return std::string(reinterpret_cast<char*>(buffer), n);
  }

  // parseSeedReply's verdict goes to *result, the host seed into hostSeed, and the reply codes are
  // returned.
  static ReplyCodes seedCodes(const std::string& reply, std::uint8_t hostSeed[8], int* result) {
    ReplyCodes codes;
    *result = parseSeedReply(reinterpret_cast<const std::uint8_t*>(reply.data()),
                             static_cast<std::int64_t>(reply.size()), codes, hostSeed);
    return codes;
  }

  static ReplyCodes startCodes(const std::string& reply, int* result) {
    ReplyCodes codes;
    *result = parseStartReply(reinterpret_cast<const std::uint8_t*>(reply.data()),
                              static_cast<std::int64_t>(reply.size()), codes);
    return codes;
  }

  std::uint16_t port_ = 0;
};

// Fixed, so every request in these tests carries the same client seed.
constexpr std::uint8_t kClientSeed[8] = {0, 0, 0, 0, 0x5E, 0x12, 0x34, 0x56};

TEST_F(HostSimSignon, SignsOnThenEchoes) {
  std::string address = startSignon("none");
  // User IDs and passwords are compared after the sign-on's upper-casing.
  for (auto [user, password] : {std::pair{"ALICE", "Secret1"}, std::pair{"alice", "SECRET1"},
                                std::pair{"Bob", "pw"}}) {
    SCOPED_TRACE(user);
    int fd = connectTo(address, port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, seedRequest(kClientSeed)));
    std::string seedReply = recvExactly(fd, kSeedReplyLength);
    int result = -1;
    std::uint8_t hostSeed[8] = {};
    ReplyCodes codes = seedCodes(seedReply, hostSeed, &result);
    ASSERT_EQ(result, kReplyAccepted);
    EXPECT_EQ(codes.returnCode, 0);
    // Bytes 16 to 19 of the seed reply must match this fixed sequence.
    EXPECT_EQ(std::memcmp(seedReply.data() + 16, "\0\x0c\xf0\x01", 4), 0);
    // The start request is built from the host seed just parsed.
    ASSERT_TRUE(sendAll(fd, startRequest(user, password, kClientSeed, hostSeed)));
    std::string startReply = recvExactly(fd, kStartReplyLength);
    codes = startCodes(startReply, &result);
    ASSERT_EQ(result, kReplyAccepted);
    EXPECT_EQ(codes.returnCode, 0);
    EXPECT_EQ(std::memcmp(startReply.data() + 16, "\0\x04\xf0\x02", 4), 0);
    // After a successful start the connection turns into an echo.
    EXPECT_EQ(echoed(fd, "after sign-on"), "after sign-on");
    ::close(fd);
  }
  // The log shows IDs upper-cased, whatever case they arrived in.
  EXPECT_TRUE(waitForText(logPath(), "start-server user ALICE signed on")) << log();
  EXPECT_TRUE(waitForText(logPath(), "start-server user BOB signed on")) << log();
}

TEST_F(HostSimSignon, EachConnectionGetsAFreshHostSeed) {
  std::string address = startSignon("none");
  std::string seeds[2];
  for (std::string& seed : seeds) {
    int fd = connectTo(address, port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, seedRequest(kClientSeed)));
    // The host seed is the reply's last eight bytes, from offset 24 of 32.
    seed = recvExactly(fd, kSeedReplyLength).substr(24);
    ::close(fd);
  }
  EXPECT_EQ(seeds[0].size(), 8u);
  // Two connections must not share a seed.
  EXPECT_NE(seeds[0], seeds[1]);
}

TEST_F(HostSimSignon, RefusesWrongCredentialsAndEnds) {
  std::string address = startSignon("none");
  struct Case {
    const char* user;
    const char* password;
    std::uint16_t rc;
    const char* logged;
  } const cases[] = {
      {"ALICE", "wrong", 3, "start-server user ALICE refused (return code 3: wrong password)"},
      {"MALLORY", "Secret1", 2, "start-server refused (return code 2: unknown user)"},
      {"ALICE", "", 3, "wrong password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    int fd = connectTo(address, port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, seedRequest(kClientSeed)));
    std::uint8_t hostSeed[8] = {};
    int result = -1;
    seedCodes(recvExactly(fd, kSeedReplyLength), hostSeed, &result);
    ASSERT_EQ(result, kReplyAccepted);
    ASSERT_TRUE(sendAll(fd, startRequest(c.user, c.password, kClientSeed, hostSeed)));
    ReplyCodes codes = startCodes(recvExactly(fd, kStartReplyLength), &result);
    ASSERT_EQ(result, kReplyAccepted);
    EXPECT_EQ(codes.returnCode, c.rc);
    // Nothing is echoed after a refusal: the host ends the conversation.
    sendAll(fd, "more");
    // recvToEnd gets nothing: the host has closed.
    EXPECT_EQ(recvToEnd(fd), "");
    ::close(fd);
    // The log gives the user ID and the reason, and no password.
    EXPECT_TRUE(waitForText(logPath(), c.logged)) << log();
  }
}

TEST_F(HostSimSignon, MalformedStartRequestIsRefused) {
  std::string address = startSignon("none");
  std::uint8_t hostSeed[8] = {};
  // Runs a full seed exchange, lets spoil alter the start request, and returns the start reply's
  // return code; hostSeed is refilled on each call.
  auto signonWith = [&](const std::function<void(std::string&)>& spoil) {
    int fd = connectTo(address, port_);
    EXPECT_GE(fd, 0);
    sendAll(fd, seedRequest(kClientSeed));
    int result = -1;
    seedCodes(recvExactly(fd, kSeedReplyLength), hostSeed, &result);
    std::string request = startRequest("ALICE", "Secret1", kClientSeed, hostSeed);
    spoil(request);
    sendAll(fd, request);
    ReplyCodes codes = startCodes(recvExactly(fd, kStartReplyLength), &result);
    EXPECT_EQ(result, kReplyAccepted);
    ::close(fd);
    return codes.returnCode;
  };
  // Damage to the request's structure gives 4; a changed substitute that still parses gives 3, as
  // a wrong password does.
  EXPECT_EQ(signonWith([](std::string& r) { r[19] = 0x03; }), 4);        // another request ID
  EXPECT_EQ(signonWith([](std::string& r) { r[3] = 0x7F; }), 4);         // overlong
  EXPECT_EQ(signonWith([](std::string& r) { r[27] = 0x05; }), 4);        // user ID code point
  EXPECT_EQ(signonWith([](std::string& r) { r[r.size() - 9] = 0; }), 4);  // substitute code point
  EXPECT_EQ(signonWith([](std::string& r) { r.back() ^= 1; }), 3);       // substitute itself
  // The untouched request must still sign on, so the lambda itself is not what causes the refusals
  // above.
  EXPECT_EQ(signonWith([](std::string&) {}), 0);
}

TEST_F(HostSimSignon, DataThatIsNoSeedExchangeIsEchoed) {
  std::string address = startSignon("none");
  int fd = connectTo(address, port_);
  ASSERT_GE(fd, 0);
  // Data that is no seed request is echoed at once.
  EXPECT_EQ(echoed(fd, "plain data"), "plain data");
  ::close(fd);
  // Too short to tell whether it is a seed request: echoed once the client closes.
  fd = connectTo(address, port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, std::string("\0\0\0", 3)));
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(recvToEnd(fd), std::string("\0\0\0", 3));
  ::close(fd);
}

// A program without users hears a seed-exchange request and refuses it
// with return code 2, whatever its sign-on mode, then ends; plain data is
// still echoed.  The default simulator's programs all sign on the demo user.
TEST_F(HostSimSignon, ProgramWithoutUsersRefusesTheSeedExchange) {
  std::string address = startSignon("refuse-start");
  // open has no users and no signon key of its own.
  std::uint16_t open = sim_.serverPort(address, "open");
  int fd = connectTo(address, open);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, seedRequest(kClientSeed)));
  std::uint8_t hostSeed[8] = {};
  int result = -1;
  ReplyCodes codes = seedCodes(recvExactly(fd, kSeedReplyLength), hostSeed, &result);
  EXPECT_EQ(result, kReplyAccepted);
  // Code 2 comes from the seed exchange itself, before any start request.
  EXPECT_EQ(codes.returnCode, 2);
  sendAll(fd, "more");
  EXPECT_EQ(recvToEnd(fd), "");
  ::close(fd);
  EXPECT_TRUE(waitForText(logPath(), "seed exchange refused (return code 2: no users)")) << log();
  fd = connectTo(address, open);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(echoed(fd, "plain data"), "plain data");
  ::close(fd);
}

TEST_F(HostSimSignon, DefaultSignsOnTheDemoUserOnEveryProgram) {
  ASSERT_TRUE(sim_.start({}));
  for (const char* name : kDefaultServers) {
    SCOPED_TRACE(name);
    // The port comes from the default listing on 127.0.0.1.
    int fd = connectTo("127.0.0.1", sim_.serverPort("127.0.0.1", name));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, seedRequest(kClientSeed)));
    std::uint8_t hostSeed[8] = {};
    int result = -1;
    ReplyCodes codes = seedCodes(recvExactly(fd, kSeedReplyLength), hostSeed, &result);
    ASSERT_EQ(result, kReplyAccepted);
    ASSERT_EQ(codes.returnCode, 0);
    ASSERT_TRUE(sendAll(fd, startRequest("ALICE", "SECRET", kClientSeed, hostSeed)));
    codes = startCodes(recvExactly(fd, kStartReplyLength), &result);
    EXPECT_EQ(codes.returnCode, 0);
    EXPECT_EQ(echoed(fd, "signed on"), "signed on");
    ::close(fd);
  }
}

struct SignonCase {
  const char* mode;
  int seedResult;             // parseSeedReply's answer
  std::uint16_t seedRc;       // its return code, when accepted
  std::size_t seedFirst;      // bytes of the first piece
  int startResult;            // -1: no start exchange follows
  std::uint16_t startRc;
  std::size_t startFirst;
};

// refuse-seed answers code 1 and ends; bad-seed-header gives a reply parseSeedReply calls
// unexpected, yet the exchange goes on; split-seed delivers 20 of 32 bytes first; refuse-start
// answers code 1 at start; bad-start-header gives a start reply parseStartReply calls unexpected;
// split-start delivers 20 of 24 bytes first.
const SignonCase kSignonCases[] = {
    {"refuse-seed", kReplyAccepted, 1, 32, -1, 0, 0},
    {"bad-seed-header", kReplyUnexpected, 0, 32, kReplyAccepted, 0, 24},
    {"split-seed", kReplyAccepted, 0, 20, kReplyAccepted, 0, 24},
    {"refuse-start", kReplyAccepted, 0, 32, kReplyAccepted, 1, 24},
    {"bad-start-header", kReplyAccepted, 0, 32, kReplyUnexpected, 0, 24},
    {"split-start", kReplyAccepted, 0, 32, kReplyAccepted, 0, 20},
};

class HostSimSignonMode : public HostSimSignon,
                          public ::testing::WithParamInterface<SignonCase> {};

TEST_P(HostSimSignonMode, AnswersAsConfigured) {
  const SignonCase& c = GetParam();
  std::string address = startSignon(c.mode);
  int fd = connectTo(address, port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, seedRequest(kClientSeed)));
  int status = 0;
  // The read is capped at one reply, so with the long pause it returns just the first piece.
  std::string first = recvOnce(fd, kSeedReplyLength, &status);
  EXPECT_EQ(first.size(), c.seedFirst);
  // The rest is read exactly, so every case ends with a full reply.
  std::string seedReply = first + recvExactly(fd, kSeedReplyLength - first.size());
  ASSERT_EQ(seedReply.size(), kSeedReplyLength);
  std::uint8_t hostSeed[8] = {};
  int result = -1;
  ReplyCodes codes = seedCodes(seedReply, hostSeed, &result);
  EXPECT_EQ(result, c.seedResult);
  if (result == kReplyAccepted) {
    EXPECT_EQ(codes.returnCode, c.seedRc);
  }
  if (c.startResult < 0) {
    EXPECT_EQ(recvToEnd(fd), "");  // the host ends the conversation
    ::close(fd);
    return;
  }
  std::memcpy(hostSeed, seedReply.data() + 24, 8);  // even past a bad header
  ASSERT_TRUE(sendAll(fd, startRequest("ALICE", "Secret1", kClientSeed, hostSeed)));
  first = recvOnce(fd, kStartReplyLength, &status);
  EXPECT_EQ(first.size(), c.startFirst);
  std::string startReply = first + recvExactly(fd, kStartReplyLength - first.size());
  ASSERT_EQ(startReply.size(), kStartReplyLength);
  codes = startCodes(startReply, &result);
  EXPECT_EQ(result, c.startResult);
  if (result == kReplyAccepted) {
    EXPECT_EQ(codes.returnCode, c.startRc);
  }
  // Every case with start code 0, bad-start-header included, then echoes.
  if (c.startRc == 0) {
    EXPECT_EQ(echoed(fd, "echo"), "echo");
  }
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Modes, HostSimSignonMode, ::testing::ValuesIn(kSignonCases),
                         [](const auto& info) {
                           // Dashes become underscores for gtest names, so split-seed becomes
                           // split_seed.
                           std::string name = info.param.mode;
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

TEST_F(HostSimSignon, PasswordsNeverReachTheLogOrTheCheckListing) {
  std::string address = startSignon("none");
  // One right and one wrong password, so both the success and the refusal paths write to the log.
  for (const char* password : {"Secret1", "Wrongpass"}) {
    int fd = connectTo(address, port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, seedRequest(kClientSeed)));
    std::uint8_t hostSeed[8] = {};
    int result = -1;
    seedCodes(recvExactly(fd, kSeedReplyLength), hostSeed, &result);
    ASSERT_TRUE(sendAll(fd, startRequest("ALICE", password, kClientSeed, hostSeed)));
    recvExactly(fd, kStartReplyLength);
    ::close(fd);
  }
  // Waiting for the refusal's log line makes sure both attempts are logged before the scan.
  ASSERT_TRUE(waitForText(logPath(), "wrong password")) << log();
  std::string out, err;
  // --check on the same file prints the configuration listing and exits 0.
  ASSERT_EQ(SimProcess::runToEnd({"--config", dir_.file("hostsim.ini"), "--check"}, &out, &err),
            0)
      << err;
  // Users appear in the listing by ID only.
  EXPECT_NE(out.find("# users: ALICE bob"), std::string::npos) << out;
  for (const std::string& text : {log(), out, err, sim_.output()}) {
    // Each password is searched for in both cases, and so is the ID:password form of the second
    // user, across log, listing, stderr and the process output.
    for (const char* secret : {"Secret1", "SECRET1", "Wrongpass", "WRONGPASS", ":pw"})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in: " << text;
  }
}

// --- the program ---------------------------------------------------------------

TEST_F(HostSim, StopsCleanlyOnEitherSignalAndFreesItsPorts) {
  // Both signals, each with a fresh system.
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    std::string address = startOne("", "[server s]\nport = 24680\n");
    // A fixed port, so the restart below binds the very same one.
    int open = connectTo(address, 24680);  // a connection still open at the stop
    ASSERT_GE(open, 0);
    EXPECT_EQ(sim_.stop(signal), 0);
    EXPECT_TRUE(waitForText(logPath(), "stopping"));
    // The ready file is gone after the stop.
    EXPECT_FALSE(std::filesystem::exists(dir_.file("ready")));
    bool clean = false;
    // The open connection sees an orderly close with no data.
    EXPECT_EQ(recvToEnd(open, &clean), "");
    EXPECT_TRUE(clean);
    ::close(open);
    // Every port can be bound again at once.
    dir_.write("again.ini", "[system T]\naddress = " + address + "\n[server s]\nport = 24680\n");
    SimProcess again;
    // A second process on the same address and port starts at once, so the first released every
    // port.
    ASSERT_TRUE(again.start({"--config", dir_.file("again.ini"), "--log", logPath()}));
    EXPECT_EQ(again.stop(SIGTERM), 0);
  }
}

TEST_F(HostSim, RefusesToStartWhereSomethingListens) {
  std::string address = startOne("", "[server s]\n");
  dir_.write("second.ini", "[system T]\naddress = " + address + "\n");
  std::string out, err;
  // The second instance exits 1 and names the mapper port it could not bind.
  EXPECT_EQ(SimProcess::runToEnd({"--config", dir_.file("second.ini")}, &out, &err), 1);
  EXPECT_NE(err.find("cannot bind " + address + ":449: Address already in use"),
            std::string::npos)
      << err;
  // It never reports ready.
  EXPECT_EQ(out.find("ready"), std::string::npos);
  // The first one goes on.
  MapperReply reply = askMapper(address, kMapperPort, "s");
  EXPECT_EQ(reply.bytes.size(), 5u);
}

TEST(HostSimProgram, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    // An empty expectation always matches, since find of an empty string returns 0.
    const char* out;  // expected in stdout
    const char* err;  // expected in stderr
  } const cases[] = {
      {{"--help"}, 0, "Usage: hostsim [OPTION]...", ""},
      {{"-h"}, 0, "--ready-file PATH", ""},
      {{"--bogus"}, 2, "", "unknown option '--bogus'"},
      {{"--config"}, 2, "", "option --config needs a value"},
      {{"--config", "/nonexistent/hostsim.ini"}, 2, "", "cannot read /nonexistent/hostsim.ini"},
      {{"--mapper", "sideways"}, 2, "", "unknown --mapper mode 'sideways'"},
      {{"--fail", "as-file"}, 2, "", "--fail takes NAME=MODE"},
      {{"--fail", "nosuch=close"}, 2, "", "no server program 'nosuch'"},
      {{"--address", "10.1.1.1"}, 2, "", "address is a dotted address in 127.0.0.0/8"},
      {{"--ipx-network", "00000007"}, 2, "", "does not map to address 127.0.0.1"},
      {{"--pause-ms", "x"}, 2, "", "--pause-ms is 0 to 60000"},
      {{"--address=127.0.0.7", "--name", "SEVEN", "--fail=as-file=split", "--check"},
       0,
       "[system SEVEN]\naddress = 127.0.0.7\nipx-network = 00000007",
       ""},
      {{"--check"}, 0, "[server as-file]\nport = 0\nnetworks = tcpip ipx\nfail = none", ""},
  };
  for (const Case& c : cases) {
    // The first argument names the case in failures.
    SCOPED_TRACE(c.args.front());
    std::string out, err;
    EXPECT_EQ(SimProcess::runToEnd(c.args, &out, &err), c.status) << err;
    EXPECT_NE(out.find(c.out), std::string::npos) << out;
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
  }
}

TEST_F(HostSim, BadConfigurationNamesItsLine) {
  // The blank line counts, so the fail key is reported on the fifth line of the file.
  dir_.write("bad.ini", "[system T]\naddress = 127.0.0.9\n\n[server s]\nfail = sometimes\n");
  std::string out, err;
  EXPECT_EQ(SimProcess::runToEnd({"--config", dir_.file("bad.ini")}, &out, &err), 2);
  // The message starts with the file name and the line.
  EXPECT_NE(err.find("bad.ini, line 5: fail is"), std::string::npos) << err;
}

}  // namespace
}  // namespace zw::hostsim::test
