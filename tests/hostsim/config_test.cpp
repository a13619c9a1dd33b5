// The configuration parser of hostsim, in process.
#include <gtest/gtest.h>

#include <string>

#include "tools/hostsim/config.h"

namespace zw::hostsim {
namespace {

// One text touching every key: a global pause-ms before any section, two systems whose server
// sections each attach to the system above them, and a second system header that follows a server
// key with no blank line between. The users key shows three shapes and a separate user key adds
// another entry, while the first system leaves ipx-network, spx-mapper and advertise at their
// defaults.
constexpr const char* kExample = R"(# two systems
pause-ms = 350

[system HOSTA]
address = 127.0.0.9
mapper = split
sap = answer

[server as-central]
port = 8470
fail = refuse

[server as-signon]
networks = tcpip
users = ALICE:SECRET, bob:p:w
user = CAROL:
signon = split-start

[system hostb]
address = 127.1.2.3
ipx-network = 0A010203
spx-mapper = close
advertise = no
[server as-file]
networks = ipx
fail = short
)";

TEST(HostSimConfig, ReadsEveryKeyOfTheFormat) {
  Config config;
  std::string error;
  // finishConfig works on the Config that parseConfig filled, so the two run in this order, and
  // the derived fields below are checked only after both.
  ASSERT_TRUE(parseConfig(kExample, &config, &error)) << error;
  ASSERT_TRUE(finishConfig(&config, &error)) << error;
  EXPECT_EQ(config.pauseMs, 350u);
  ASSERT_EQ(config.systems.size(), 2u);

  const SystemConfig& a = config.systems[0];
  EXPECT_EQ(a.name, "HOSTA");
  EXPECT_EQ(a.address, 0x7F000009u);
  // Worked: the low three bytes of 0x7F000009 are 00 00 09, with 00 as the network's first byte.
  EXPECT_EQ(a.ipxNetwork, 0x00000009u);  // derived from the address
  // Neither port key is given, so the two mappers sit at 449 and 8856.
  EXPECT_EQ(a.mapperPort, 449);
  EXPECT_EQ(a.spxMapperPort, 8856);
  EXPECT_EQ(a.mapper, MapperFault::kSplit);
  // The SPX mapper stays at kNone although mapper is split: the two keys are set independently.
  EXPECT_EQ(a.spxMapper, MapperFault::kNone);
  EXPECT_TRUE(a.advertise);
  ASSERT_EQ(a.servers.size(), 2u);
  EXPECT_EQ(a.servers[0].name, "as-central");
  EXPECT_EQ(a.servers[0].port, 8470);
  EXPECT_EQ(a.servers[0].fail, MapperFault::kRefuse);
  // With no networks key a server is reachable on both networks.
  EXPECT_TRUE(a.servers[0].tcpip && a.servers[0].ipx);
  const ServerConfig& signon = a.servers[1];
  EXPECT_TRUE(signon.tcpip);
  EXPECT_FALSE(signon.ipx);
  EXPECT_EQ(signon.signon, SignonFault::kSplitStart);
  // The users list gives two entries and the user key appends a third rather than replacing the
  // list.
  ASSERT_EQ(signon.users.size(), 3u);
  EXPECT_EQ(signon.users[0].id, "ALICE");
  EXPECT_EQ(signon.users[0].password, "SECRET");
  EXPECT_EQ(signon.users[1].id, "bob");
  // Only the first colon separates ID from password, so the password keeps the second colon.
  EXPECT_EQ(signon.users[1].password, "p:w");
  EXPECT_EQ(signon.users[2].id, "CAROL");
  // A trailing colon is accepted and yields an empty password.
  EXPECT_EQ(signon.users[2].password, "");

  const SystemConfig& b = config.systems[1];
  // Names keep the case they were written in; the duplicate check among the rejected cases ignores
  // case.
  EXPECT_EQ(b.name, "hostb");
  EXPECT_EQ(b.ipxNetwork, 0x0A010203u);
  EXPECT_EQ(b.spxMapper, MapperFault::kClose);
  EXPECT_FALSE(b.advertise);
  ASSERT_EQ(b.servers.size(), 1u);
  // networks = ipx turns the TCP/IP side off.
  EXPECT_FALSE(b.servers[0].tcpip);
  EXPECT_EQ(b.servers[0].fail, MapperFault::kShort);
}

// A secure server takes the global certificate and key unless it names
// its own; a plain one takes none.
TEST(HostSimConfig, SecureServersTakeTheirCertificates) {
  Config config;
  std::string error;
  // Global tls-cert and tls-key come before any section; the four servers then cover tls on with
  // no files of its own, old-protocol with its own pair, plaintext, and no tls key at all.
  ASSERT_TRUE(parseConfig("tls-cert = all.pem\ntls-key = all.key\n[system A]\n"
                          "address = 127.0.0.2\n[server a-s]\ntls = on\n[server b-s]\n"
                          "tls = old-protocol\ntls-cert = own.pem\ntls-key = own.key\n"
                          "[server c-s]\ntls = plaintext\n[server d]\n",
                          &config, &error))
      << error;
  ASSERT_TRUE(finishConfig(&config, &error)) << error;
  const std::vector<ServerConfig>& s = config.systems[0].servers;
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].tls, TlsMode::kOn);
  EXPECT_EQ(s[0].tlsCert + " " + s[0].tlsKey, "all.pem all.key");
  EXPECT_EQ(s[1].tls, TlsMode::kOldProtocol);
  EXPECT_EQ(s[1].tlsCert + " " + s[1].tlsKey, "own.pem own.key");
  EXPECT_EQ(s[2].tls, TlsMode::kPlaintext);
  // Plaintext mode ends with no certificate even though global files are set.
  EXPECT_EQ(s[2].tlsCert, "");
  EXPECT_EQ(s[3].tls, TlsMode::kNone);
}

TEST(HostSimConfig, DefaultListsTheServersOfAConnectionCheck) {
  // defaultConfig still goes through finishConfig before its derived fields are read.
  Config config = defaultConfig();
  std::string error;
  ASSERT_TRUE(finishConfig(&config, &error)) << error;
  ASSERT_EQ(config.systems.size(), 1u);
  EXPECT_EQ(config.systems[0].address, 0x7F000001u);
  EXPECT_EQ(config.systems[0].ipxNetwork, 1u);
  std::string names;
  for (const ServerConfig& s : config.systems[0].servers) {
    names += s.name + " ";
    EXPECT_TRUE(s.tcpip && s.ipx);
    ASSERT_EQ(s.users.size(), 1u);  // the documented demo user
    EXPECT_EQ(s.users[0].id, "ALICE");
    EXPECT_EQ(s.users[0].password, "SECRET");
  }
  // The order is the order defaultConfig lists them; the loop puts a space after each name, hence
  // the trailing one.
  EXPECT_EQ(names, "as-central as-database as-file as-netprt as-rmtcmd as-signon ");
}

// One rejected text and a piece of the message parseConfig must report for it.
struct BadText {
  const char* text;
  const char* error;  // expected within the message
};

class HostSimConfigRejects : public ::testing::TestWithParam<BadText> {};

TEST_P(HostSimConfigRejects, WithALineAndAReason) {
  Config config;
  std::string error;
  EXPECT_FALSE(parseConfig(GetParam().text, &config, &error));
  // A substring match pins the line and the start of the reason while leaving the rest of each
  // message free.
  EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostSimConfigRejects,
    ::testing::Values(
        BadText{"[system A]\naddress = 10.0.0.1\n", "line 2: address is a dotted address"},
        BadText{"[system A]\naddress = 127.0.0\n", "line 2: address"},
        BadText{"[system A]\naddress = 127.0.0.256\n", "line 2: address"},
        BadText{"[system A]\naddress = 127.0.0.1.5\n", "line 2: address"},
        BadText{"[system A]\naddress = 127.0.0.+1\n", "line 2: address"},
        BadText{"[system A]\nprot = 1\n", "line 2: unknown key 'prot'"},
        BadText{"[server x]\n", "line 1: a [server] section belongs under a [system]"},
        BadText{"[system A]\n[system a]\n", "line 2: system 'a' twice"},
        BadText{"[system A]\n[server s]\n[server s]\n", "line 3: server 's' twice"},
        BadText{"[system]\n", "line 1: a system name"},
        BadText{"[system 012345678901234567890123456789012345678901234567]\n",
                "line 1: a system name has 1 to 47"},
        BadText{"[system A\n", "line 1: a section header ends with ']'"},
        BadText{"[host A]\n", "line 1: unknown section 'host'"},
        BadText{"just words\n", "line 1: expected KEY = VALUE"},
        BadText{"colour = red\n", "line 1: unknown key 'colour' before any section"},
        BadText{"pause-ms = 60001\n", "line 1: pause-ms"},
        BadText{"pause-ms = -1\n", "line 1: pause-ms"},
        BadText{"pause-ms = 99999999999999999999999\n", "line 1: pause-ms"},
        BadText{"[system A]\nmapper = refuse\n", "line 2: mapper is"},
        BadText{"[system A]\n[server s]\nfail = off\n", "line 3: fail is"},
        BadText{"[system A]\n[server s]\nport = 65536\n", "line 3: port"},
        BadText{"[system A]\n[server s]\nport = 12x\n", "line 3: port"},
        BadText{"[system A]\n[server s]\nnetworks = decnet\n", "line 3: networks"},
        BadText{"[system A]\n[server s]\nnetworks =\n", "line 3: networks"},
        BadText{"[system A]\n[server s]\nsignon = maybe\n", "line 3: signon is"},
        BadText{"[system A]\nsap = loud\n", "line 2: sap is"},
        BadText{"[system A]\nadvertise = perhaps\n", "line 2: advertise"},
        BadText{"[system A]\nipx-network = 0\n", "line 2: ipx-network"},
        BadText{"[system A]\nipx-network = 123456789\n", "line 2: ipx-network"},
        BadText{"[system A]\nipx-network = 12G4\n", "line 2: ipx-network"},
        BadText{"[system A]\nmapper-port = 0\n", "line 2: mapper-port"},
        BadText{"[system A]\n[server s]\nuser = NOPASSWORD\n", "line 3: a user is written"},
        BadText{"[system A]\n[server s]\nuser = :pw\n", "line 3: a user ID has 1 to 10"},
        BadText{"[system A]\n[server s]\nuser = ELEVENCHARS:pw\n", "line 3: a user ID"},
        BadText{"[system A]\n[server s]\nuser = A:ELEVENCHARSX\n", "line 3: a password has"},
        BadText{"[system A]\n[server s]\nusers = A:1, A:2\n", "line 3: user A twice"},
        BadText{"[system A]\n[server s]\nuser = A:p\x01w\n", "line 3: a password"},
        BadText{"[system A]\n[server s]\ntls = maybe\n", "line 3: tls is none, on"},
        BadText{"[system A]\n[server s]\ntls = On\n", "line 3: tls is none, on"},
        BadText{"[system A]\n[server s]\ntls-cert =\n", "line 3: tls-cert names a file"},
        BadText{"tls-key =\n", "line 1: tls-key names a file"}));

TEST(HostSimConfig, ZeroByteInsideALineIsRefused) {
  Config config;
  std::string error;
  // The length 32 keeps the embedded zero byte: 11 bytes of header, 13 up to 127, the zero, then 7
  // more; built from the pointer alone the string would end at the zero.
  std::string text("[system A]\naddress = 127\0.0.0.1\n", 32);
  EXPECT_FALSE(parseConfig(text, &config, &error));
  EXPECT_NE(error.find("line 2: zero byte"), std::string::npos) << error;
}

TEST(HostSimConfig, CommentsBlanksAndCrLfAreIgnored) {
  Config config;
  std::string error;
  // CR LF endings, a comment of each style, an indented comment, spaces inside the brackets and no
  // spaces around the equals sign.
  ASSERT_TRUE(parseConfig("; comment\r\n\r\n  # another\r\n[system  A ]\r\n"
                          "address=127.0.0.5\r\n",
                          &config, &error))
      << error;
  ASSERT_EQ(config.systems.size(), 1u);
  // The padding inside the brackets is trimmed from the name.
  EXPECT_EQ(config.systems[0].name, "A");
  EXPECT_EQ(config.systems[0].address, 0x7F000005u);
}

// Same shape as BadText, for faults finishConfig finds across the whole configuration.
struct BadWhole {
  const char* text;
  const char* error;
};

class HostSimConfigFinishRejects : public ::testing::TestWithParam<BadWhole> {};

TEST_P(HostSimConfigFinishRejects, WhatNoSingleSectionShows) {
  Config config;
  std::string error;
  // Each text must parse, so the failure comes from finishConfig.
  ASSERT_TRUE(parseConfig(GetParam().text, &config, &error)) << error;
  EXPECT_FALSE(finishConfig(&config, &error));
  EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostSimConfigFinishRejects,
    ::testing::Values(
        BadWhole{"pause-ms = 5\n", "no [system] section"},
        BadWhole{"[system A]\n", "system A (line 1): no address"},
        BadWhole{"[system A]\naddress = 127.0.0.2\n[system B]\naddress = 127.0.0.2\n",
                 "address 127.0.0.2 is taken by system A"},
        BadWhole{"[system A]\naddress = 127.0.0.2\nipx-network = 00000003\n",
                 "IPX network 00000003 does not map to address 127.0.0.2"},
        BadWhole{"[system A]\naddress = 127.0.0.0\n", "IPX network 00000000 does not map"},
        BadWhole{"[system A]\naddress = 127.0.0.2\n[server s]\nport = 7000\n[server t]\n"
                 "port = 7000\n",
                 "port 7000 of server t is taken"},
        BadWhole{"[system A]\naddress = 127.0.0.2\n[server s]\nport = 449\n",
                 "port 449 of server s is taken"},
        BadWhole{"[system A]\naddress = 127.0.0.2\nmapper-port = 8856\n",
                 "mapper-port and spx-mapper-port are the same"},
        BadWhole{"tls-cert = c.pem\n[system A]\naddress = 127.0.0.2\n[server s-s]\ntls = on\n",
                 "server s-s serves TLS without tls-cert and tls-key"},
        BadWhole{"[system A]\naddress = 127.0.0.2\n[server s-s]\ntls = old-protocol\n"
                 "tls-key = k.pem\n",
                 "server s-s serves TLS without tls-cert and tls-key"}));

TEST(HostSimConfig, SameNetworkTailWithAnotherFirstByteMapsBack) {
  // Only the last three bytes of a network reach the loopback address.
  Config config;
  std::string error;
  ASSERT_TRUE(parseConfig("[system A]\naddress = 127.4.5.6\nipx-network = 0xFF040506\n",
                          &config, &error))
      << error;
  EXPECT_TRUE(finishConfig(&config, &error)) << error;
  // The network is kept as written, not reduced to its low three bytes.
  EXPECT_EQ(config.systems[0].ipxNetwork, 0xFF040506u);
}

TEST(HostSimConfig, ArbitraryBytesNeverBreakTheParser) {
  // Not a fuzzer: a few shapes that have tripped INI parsers before.
  const std::string shapes[] = {
      "",      "[",    "]",     "=",      "[]",          "[ ]",        "[system",
      "==\n=", "\n\n", "[system A]\n=", "[system A]\n[server ]", std::string(100000, 'x'),
      std::string(5000, '['), "[system A]\nusers = ,,,", "\xff\xfe\x00\x01",
  };
  // The shapes include an empty text, unterminated headers, bare equals signs, a 100000-byte line
  // and 5000 opening brackets.
  for (const std::string& text : shapes) {
    Config config;
    std::string error;
    // Results are ignored: each call only has to return; finishConfig runs only on text that
    // parsed, as in the other tests.
    if (parseConfig(text, &config, &error)) finishConfig(&config, &error);
  }
}

}  // namespace
}  // namespace zw::hostsim
