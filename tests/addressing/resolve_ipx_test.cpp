// IPX network numbers: the text forms, the sources in their order, and the
// SAP general service query against a responder on loopback.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "addressing/internal.h"
#include "outside/commcore.h"
#include "tests/addressing/fixture.h"

namespace zw::test {
namespace {

using plat::fault::Call;

// One text to parse. prefixed selects the 0x form. result is compared after starting from the
// 0x5EED marker.
struct ParseCase {
  const char* text;
  bool prefixed;
  std::int32_t rc;
  std::uint32_t result;  // 0x5EED: left untouched
};

TEST(IpxText, ParsesPrefixedAndPlainForms) {
  // The prefixed form needs 0x or 0X followed by exactly eight hex digits. Its failures leave the
  // result untouched, except value 0, which is stored and then refused. The plain form skips
  // leading spaces, takes a sign and an optional prefix, and stops at the first non-hex character.
  // Its failures store 0, except overflow, which stores all bits set. Leading zeros never
  // overflow: 29 digits ending in 1 give 1.
  const ParseCase cases[] = {
      {"0x0000ABCD", true, 0, 0xABCD},
      {"0X0000abcd", true, 0, 0xABCD},
      {"0xFFFFFFFF", true, 0, 0xFFFFFFFF},
      {"0x0000ABC", true, 23, 0x5EED},     // seven digits
      {"0x0000ABCDE", true, 23, 0x5EED},   // nine digits
      {"0x0000ABCG", true, 23, 0x5EED},    // not a digit
      {"0y0000ABCD", true, 23, 0x5EED},
      {"x0000ABCD", true, 23, 0x5EED},
      {"0x 000ABCD", true, 23, 0x5EED},
      {"0x00000000", true, 23, 0},         // value 0 is refused, after being stored
      {"", true, 23, 0x5EED},
      {"1234ZZ", false, 0, 0x1234},        // stops at the first other character
      {"ABCD", false, 0, 0xABCD},
      {"0xabcd", false, 0, 0xABCD},        // may carry its own prefix
      {"  +ff", false, 0, 0xFF},
      {"-1", false, 0, 0xFFFFFFFF},        // the conversion negates in 32 bits
      {"ZZ", false, 23, 0},
      {"0x", false, 23, 0},
      {"", false, 23, 0},
      {"FFFFFFFF", false, 0, 0xFFFFFFFF},
      {"123456789", false, 23, 0xFFFFFFFF},  // overflow leaves all bits set
      {"00000000000000000000000000001", false, 0, 1},
  };
  for (const ParseCase& c : cases) {
    // Labels each failure with its text and form. The empty text still shows the form.
    SCOPED_TRACE(std::string(c.text) + (c.prefixed ? " prefixed" : " plain"));
    std::uint32_t result = 0x5EED;
    EXPECT_EQ(parseIPXAddress(c.text, c.prefixed, &result), c.rc);
    EXPECT_EQ(result, c.result);
  }
  std::uint32_t result = 0x5EED;
  // A null text is refused in both forms and, unlike the empty plain text, writes no 0. A null
  // result pointer is refused as well.
  EXPECT_EQ(parseIPXAddress(nullptr, true, &result), 23);
  EXPECT_EQ(parseIPXAddress(nullptr, false, &result), 23);
  EXPECT_EQ(result, 0x5EEDu);
  EXPECT_EQ(parseIPXAddress("ABCD", false, nullptr), 23);
}

TEST(IpxText, FormatsSocketAddressesAndBytes) {
  // Bytes 2 to 5 are printed as the network and 6 to 11 as the node, joined by a dot. The leading
  // 6, 0 and the trailing 22 98 are not shown. That gives 8 + 1 + 12 = 21 characters.
  const std::uint8_t address[14] = {6, 0, 0x00, 0x00, 0xAB, 0xCD, 0x00, 0xA0,
                                    0x24, 0x1B, 0x2C, 0x3D, 0x22, 0x98};
  const ZoNlString text = formatIPXAddress(address);
  EXPECT_EQ(text, "0000ABCD.00A0241B2C3D");
  EXPECT_EQ(text.size(), 21u);
  EXPECT_EQ(formatIPXAddress(nullptr), "");

  const std::uint8_t bytes[] = {0x00, 0x09, 0x0A, 0x7F, 0x80, 0xFF};
  char out[13];
  // The buffer is filled with 'x' so that STREQ proves a terminator is written. Six bytes give
  // twelve characters plus the NUL. Zero bytes give just the NUL.
  std::memset(out, 'x', sizeof out);
  bytesToHex(bytes, sizeof bytes, out);
  EXPECT_STREQ(out, "00090A7F80FF");
  bytesToHex(bytes, 0, out);
  EXPECT_STREQ(out, "");
}

// One IPX source scenario. known, when present, is passed as a pointer to its bytes. hostBytes is
// compared in memory order. asksCaller checks whether the first bare status value is 6.
struct SourceCase {
  const char* label;
  const char* system;
  std::vector<std::string> settings;
  const char* callerText;
  std::optional<std::vector<std::uint8_t>> known;
  std::int32_t rc;
  std::string hostBytes;    // hostAddress in memory order
  const char* addressText;  // null: not checked
  std::vector<std::uint32_t> messages;
  bool asksCaller;          // status value 6 reported
  std::optional<std::uint32_t> cachedAfter;
  const char* trace;
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.label; }

// The known-number rows expect these bytes to become 0x12345678, stored as 12 34 56 78 and shown
// as "12345678".
const std::vector<std::uint8_t> kKnown = {0x78, 0x56, 0x34, 0x12};

// The sources run in this order: a prefixed system name, the caller's text, the known number, then
// the cached IPXAddr. A malformed caller text ends with rc 12 and 1005 without trying the known
// number. An overflowing one ends with rc 19, all bits set and no message. A bad prefixed name
// falls through to the known number. The cached dword 0000abcd is 43981, i.e. 0xABCD.
const SourceCase kSourceCases[] = {
    {"PrefixedName", "0x0000ABCD", {}, nullptr, std::nullopt, 0, "00 00 AB CD", "0000ABCD", {},
     false, 43981, nullptr},
    {"PrefixedNameAnyCase", "0X0000abcd", {}, nullptr, std::nullopt, 0, "00 00 AB CD", "0000ABCD",
     {}, false, 43981, nullptr},
    {"CallerText", "HOSTP", {}, "1234ZZ", std::nullopt, 0, "00 00 12 34", "00001234", {}, false,
     4660, nullptr},
    {"CallerTextBeatsKnownNumber", "HOSTQ", {}, "ABCD", kKnown, 0, "00 00 AB CD", "0000ABCD", {},
     false, std::nullopt, nullptr},
    {"MalformedCallerText", "HOSTR", {}, "ZZ", kKnown, 12, "00 00 00 00", nullptr, {1005}, false,
     std::nullopt, " - Non-prefixed IPX address passed is incorrect fmt: ZZ"},
    {"OverflowingCallerText", "HOSTS", {}, "123456789", std::nullopt, 19, "FF FF FF FF", nullptr,
     {}, false, std::nullopt, " - Non-prefixed IPX address passed is incorrect fmt: 123456789"},
    {"KnownNumber", "HOSTT", {}, nullptr, kKnown, 0, "12 34 56 78", "12345678", {}, true,
     0x12345678, nullptr},
    {"EmptyCallerTextCountsAsNone", "HOSTU", {}, "", kKnown, 0, "12 34 56 78", "12345678", {},
     true, std::nullopt, nullptr},
    {"ShortPrefixedFormGoesOn", "0x0000ABC", {}, nullptr, kKnown, 0, "12 34 56 78", nullptr, {},
     true, std::nullopt, nullptr},
    {"BadDigitPrefixedFormGoesOn", "0x0000ABCG", {}, nullptr, kKnown, 0, "12 34 56 78", nullptr,
     {}, true, std::nullopt, nullptr},
    {"ZeroPrefixedFormGoesOn", "0x00000000", {}, nullptr, kKnown, 0, "12 34 56 78", nullptr, {},
     true, std::nullopt, nullptr},
    {"CachedNumber", "HOSTV", {"\"IPXAddr\"=dword:0000abcd"}, nullptr, std::nullopt, 0,
     "00 00 AB CD", "0000ABCD", {}, true, 43981, " - IPX address retrieved from reg cache: 43981"},
    {"KnownNumberZero", "HOSTW", {}, nullptr, std::vector<std::uint8_t>{0, 0, 0, 0}, 12,
     "00 00 00 00", nullptr, {1005}, true, std::nullopt, nullptr},
    {"NullSystemName", nullptr, {}, nullptr, std::nullopt, 12, "00 00 00 00", nullptr, {1005},
     true, std::nullopt, nullptr},
};

class IpxSources : public AddressingTest, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(IpxSources, TakesTheFirstSourceThatGivesANumber) {
  const SourceCase& c = GetParam();
  if (!c.settings.empty()) writeSystemSettings(c.system, c.settings);
  ZoCoConnDesc d = makeDesc(c.system, ZOCO_NET_IPX);
  d.hostAddress = 0xDEADBEEF;
  // known outlives the call, and its data is passed only when the row has bytes, so an empty
  // vector is never passed for "none".
  std::vector<std::uint8_t> known = c.known.value_or(std::vector<std::uint8_t>{});

  EXPECT_EQ(resolveHostAddress(&d, c.known ? known.data() : nullptr, c.callerText, 0), c.rc);
  EXPECT_EQ(bytesOf(d.hostAddress), c.hostBytes);
  if (c.addressText) {
    EXPECT_STREQ(d.addressText, c.addressText);
  }
  EXPECT_EQ(StatusLog::numbers(), c.messages);
  const std::vector<std::uint32_t> bare = StatusLog::bareStatusValues();
  EXPECT_EQ(!bare.empty() && bare.front() == 6, c.asksCaller);
  if (c.cachedAfter) {
    ZoCoSystemConfig config;
    EXPECT_EQ(config.getIPXAddr(c.system, ""), *c.cachedAfter);
  }
  if (c.trace) {
    EXPECT_TRUE(traceHas(c.trace)) << c.trace;
  }
  // None of these sources needs the network query.
  EXPECT_EQ(plat::fault::callCount(Call::socket), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sources, IpxSources, ::testing::ValuesIn(kSourceCases),
                         [](const auto& info) { return std::string(info.param.label); });

// The SAP query: each test has a local IPX network of its own, and so a
// loopback address of its own for the responder.
class SapQuery : public AddressingTest {
 protected:
  // The network variable is set, overwriting any earlier value, before the responder is built on
  // its loopback address.
  void useNetwork(const char* network, const char* address) {
    ::setenv("ZELWIRE_IPX_NETWORK", network, 1);
    responder_.emplace(address);
    ASSERT_TRUE(responder_->bound());
  }
  SapResponder& responder() { return *responder_; }
  // Empty until useNetwork, because the responder's address differs per test.
  std::optional<SapResponder> responder_;
};

// One SAP response scenario. datagrams are sent in order. recvCalls is exact when positive and a
// minimum when negative.
struct SapCase {
  const char* label;
  const char* network;
  const char* address;
  const char* system;
  std::vector<std::vector<std::uint8_t>> datagrams;
  std::int32_t rc;
  std::uint32_t network_found;  // 0 when none
  int recvCalls;  // negative: at least that many
  std::vector<std::string> traces;
};

void PrintTo(const SapCase& c, std::ostream* os) { *os << c.label; }

// Filler of n 0x41 bytes, shorter than any real response, used to end a query.
std::vector<std::uint8_t> filler(std::size_t n) { return std::vector<std::uint8_t>(n, 0x41); }

// Six non-matching entries SYS0 to SYS5 (0x100 to 0x105), then last7 with 0x00C0FFEE as the
// seventh.
std::vector<std::uint8_t> sevenEntries() {
  std::vector<std::pair<std::string, std::uint32_t>> entries;
  for (int i = 0; i < 6; ++i) entries.push_back({"SYS" + std::to_string(i), 0x100u + i});
  entries.push_back({"last7", 0x00C0FFEE});
  return sapResponse(entries);
}

// Names match whole and without regard to case: "host1" matches HOST1, while HOST and HOST12 do
// not. The long row compares a 52-character system name with a 48-character advertised one. A
// 63-byte datagram ends the query, so the third is never read (two receives). Silence costs at
// least 1 + 10000 receives.
const SapCase kSapCases[] = {
    {"SecondOfTwoEntriesMatches", "000A0B01", "127.10.11.1", "HOST1",
     {sapResponse({{"OTHER", 0x111}, {"host1", 0xABCD}})}, 0, 0xABCD, 1,
     {" - IPX system query returned system: OTHER", " - IPX system query returned system: host1"}},
    {"LastOfSevenEntriesMatches", "000A0B02", "127.10.11.2", "LAST7", {sevenEntries()}, 0,
     0x00C0FFEE, 1, {" - IPX system query returned system: SYS5"}},
    {"MatchingDatagramAfterOthers", "000A0B03", "127.10.11.3", "HOST3",
     {sapResponse({{"A", 1}}), sapResponse({{"B", 2}, {"C", 3}}), sapResponse({{"Host3", 0x33}})},
     0, 0x33, 3, {}},
    {"WholeNameMustMatch", "000A0B04", "127.10.11.4", "HOST1",
     {sapResponse({{"HOST", 1}, {"HOST12", 2}, {"HOST1", 3}})}, 0, 3, 1, {}},
    {"LongNamesCompareOverTheFirst48", "000A0B05", "127.10.11.5",
     "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVwxyz",
     {sapResponse({{"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuv", 0x48}})}, 0, 0x48, 1,
     {" - IPX system query returned system: abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstu\n"}},
    // An advertised name is traced escaped: its line break starts no line.
    {"ControlCharactersInANameAreEscaped", "000A0B0A", "127.10.11.10", "HOST10",
     {sapResponse({{"EVIL\r\n99 1 ZOCO - FORGED", 1}, {"HOST10", 0x10}})}, 0, 0x10, 1,
     {" - IPX system query returned system: EVIL\\x0D\\x0A99 1 ZOCO - FORGED\n"}},
    {"ShortDatagramEndsTheQuery", "000A0B06", "127.10.11.6", "HOST6",
     {sapResponse({{"OTHER", 1}}), filler(63), sapResponse({{"HOST6", 6}})}, 23, 0, 2, {}},
    {"SilenceEndsTheQuery", "000A0B07", "127.10.11.7", "HOST7", {sapResponse({{"OTHER", 1}})}, 23,
     0, -(1 + 10000), {}},
    {"NoAnswerAtAll", "000A0B08", "127.10.11.8", "HOST8", {}, 23, 0, -10000, {}},
    {"EmptyDatagram", "000A0B09", "127.10.11.9", "HOST9", {{}}, 23, 0, 1,
     {" - rcvGenlSvcQry, socket closed unexpectedly"}},
};

class SapAnswers : public SapQuery, public ::testing::WithParamInterface<SapCase> {};

TEST_P(SapAnswers, MatchesTheSystemName) {
  const SapCase& c = GetParam();
  useNetwork(c.network, c.address);
  // The script is loaded before attach, so the responder has its datagrams ready when the query
  // arrives.
  responder().script(c.datagrams);
  responder().attach();
  ZoCoConnDesc d = makeDesc(c.system, ZOCO_NET_IPX);

  // Calls the IPX lookup directly with no known number or caller text, so the SAP query is the
  // only source.
  const std::int32_t rc = getHostIPXAddr(&d, nullptr, nullptr);
  EXPECT_EQ(rc, c.rc);
  // Every query the lookup sends must carry exactly these four bytes.
  EXPECT_EQ(responder().query(), (std::vector<std::uint8_t>{0x00, 0x01, 0x08, 0x99}));
  // A phase that gets nothing makes its 10000 polls and goes on, waiting,
  // until it has lasted its minimum time: a negative count is a minimum.
  if (c.recvCalls < 0) {
    EXPECT_GE(responder().recvCalls(), -c.recvCalls);
  } else {
    EXPECT_EQ(responder().recvCalls(), c.recvCalls);
  }
  EXPECT_EQ(static_cast<std::uint32_t>(d.hostAddress), c.network_found);
  for (const std::string& t : c.traces) EXPECT_TRUE(traceHas(t)) << t;
  if (rc == 0) {
    std::optional<Report> found = StatusLog::find(1061);
    ASSERT_TRUE(found);
    // Eight hex digits plus the NUL. For example, 0xABCD prints as "0000ABCD", the form the 1061
    // text must contain.
    char display[9];
    std::snprintf(display, sizeof display, "%08X", c.network_found);
    EXPECT_NE(found->text.find(display), std::string::npos) << found->text;
    EXPECT_EQ(StatusLog::numbers(), (std::vector<std::uint32_t>{1061}));
  } else {
    EXPECT_TRUE(StatusLog::numbers().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Responses, SapAnswers, ::testing::ValuesIn(kSapCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(SapQuery, FoundNumberIsCachedAndReported) {
  useNetwork("000A0C01", "127.10.12.1");
  // Name matching ignores case, so the advertised "host1" answers the system HOST1.
  responder().script({sapResponse({{"host1", 0xABCD}})});
  responder().attach();
  ZoCoConnDesc d = makeDesc("HOST1", ZOCO_NET_IPX);

  ASSERT_EQ(resolveHostAddress(&d, nullptr, nullptr, 0), ZOCO_RC_OK);
  EXPECT_EQ(bytesOf(d.hostAddress), "00 00 AB CD");
  EXPECT_STREQ(d.addressText, "0000ABCD");
  ZoCoSystemConfig config;
  EXPECT_EQ(config.getIPXAddr("HOST1", ""), 43981u);
  // The caller follows the query through its status values.
  EXPECT_EQ(StatusLog::bareStatusValues(),
            (std::vector<std::uint32_t>{6, 8, 10, 12, 14, 14, 14}));
  EXPECT_EQ(StatusLog::numbers(), (std::vector<std::uint32_t>{1061}));
}

TEST_F(SapQuery, UnansweredQueryEndsInNoAddress) {
  useNetwork("000A0C02", "127.10.12.2");
  // The 10-byte filler after the non-matching entry ends the query with no address, which leads to
  // 1005.
  responder().script({sapResponse({{"OTHER", 1}}), filler(10)});
  responder().attach();
  ZoCoConnDesc d = makeDesc("HOST2", ZOCO_NET_IPX);
  EXPECT_EQ(resolveHostAddress(&d, nullptr, nullptr, 0), ZOCO_RC_NO_ADDRESS);
  EXPECT_EQ(static_cast<std::uint32_t>(d.hostAddress), 0u);
  EXPECT_EQ(StatusLog::numbers(), (std::vector<std::uint32_t>{1005}));
}

// A socket call made to fail. statusValue is what the 1003 report must carry, e.g. 10 for a failed
// send and 12 for a failed recv.
struct SapFailure {
  const char* label;
  Call call;
  int error;
  const char* callName;
  std::uint32_t statusValue;  // what the caller sees with message 1003
};

void PrintTo(const SapFailure& c, std::ostream* os) { *os << c.label; }

class SapFailures : public SapQuery, public ::testing::WithParamInterface<SapFailure> {};

TEST_P(SapFailures, ReportTheSocketCall) {
  const SapFailure& c = GetParam();
  useNetwork("000A0D01", "127.10.13.1");
  responder().script({sapResponse({{"HOST1", 1}})});
  responder().attach();
  plat::fault::failCall(c.call, c.error, 1);
  ZoCoConnDesc d = makeDesc("HOST1", ZOCO_NET_IPX);

  EXPECT_EQ(resolveHostAddress(&d, nullptr, nullptr, 0), ZOCO_RC_NO_ADDRESS);
  // A failed call gives 1003 with the call name and error, then 1005 for the missing address.
  EXPECT_EQ(StatusLog::numbers(), (std::vector<std::uint32_t>{1003, 1005}));
  std::optional<Report> error = StatusLog::find(1003);
  ASSERT_TRUE(error);
  EXPECT_NE(error->text.find(std::string(c.callName) + " failed with error " +
                             std::to_string(c.error)),
            std::string::npos)
      << error->text;
  EXPECT_EQ(error->statusValue, c.statusValue);
}

const SapFailure kSapFailures[] = {
    {"Socket", Call::socket, 10024, "socket", 8},
    {"NonBlockingMode", Call::ioctlsocket, 10022, "ioctlsocket", 6},
    {"BroadcastConnect", Call::connect, 10051, "connect", 8},
    {"QuerySend", Call::send, 10055, "send", 10},
    {"Receive", Call::recv, 10054, "recv", 12},
};
INSTANTIATE_TEST_SUITE_P(Calls, SapFailures, ::testing::ValuesIn(kSapFailures),
                         [](const auto& info) { return std::string(info.param.label); });

// A datagram larger than the largest response is a failed receive
// (WSAEMSGSIZE, as on Windows), not the first 450 bytes of it.
TEST_F(SapQuery, OversizeDatagramIsAFailedReceive) {
  useNetwork("000A0D02", "127.10.13.2");
  std::vector<std::uint8_t> oversize = sapResponse({{"HOST1", 1}});
  // Pads a real response with 0x41 bytes to one byte past kSapResponseSize.
  oversize.resize(kSapResponseSize + 1, 0x41);
  responder().script({oversize});
  responder().attach();
  ZoCoConnDesc d = makeDesc("HOST1", ZOCO_NET_IPX);

  EXPECT_EQ(resolveHostAddress(&d, nullptr, nullptr, 0), ZOCO_RC_NO_ADDRESS);
  EXPECT_EQ(StatusLog::numbers(), (std::vector<std::uint32_t>{1003, 1005}));
  std::optional<Report> error = StatusLog::find(1003);
  ASSERT_TRUE(error);
  EXPECT_NE(error->text.find("recv failed with error 10040"), std::string::npos) << error->text;
}

// A responder that never stops sending entries that do not match: the
// query ends with "not found" on its own.  (The cancel only keeps a lookup
// without an end from hanging the test; it never comes into play when the
// query ends by itself.)
TEST_F(SapQuery, EndlessNonMatchingAnswersEndTheQuery) {
  useNetwork("000A0C03", "127.10.12.3");
  responder().script({sapResponse({{"OTHER", 1}})});
  // The last datagram is resent without end, so only the query's own deadline can end it.
  responder().repeatLast();
  responder().attach();
  const auto began = std::chrono::steady_clock::now();
  // Cancels only after two minutes. The query is expected to end well before, with the deadline
  // trace and 1005.
  StatusLog::answerWith([began](const std::vector<Report>&) {
    return std::chrono::steady_clock::now() - began > std::chrono::minutes(2) ? 1 : 0;
  });
  ZoCoConnDesc d = makeDesc("HOST3", ZOCO_NET_IPX);
  d.checkCancel = 1;
  EXPECT_EQ(resolveHostAddress(&d, nullptr, nullptr, 0), ZOCO_RC_NO_ADDRESS);
  EXPECT_EQ(static_cast<std::uint32_t>(d.hostAddress), 0u);
  EXPECT_GT(responder().recvCalls(), 1);
  EXPECT_TRUE(traceHas(" - IPX system query: no matching answer within " +
                       std::to_string(kSapQueryDeadlineMs) + " ms"));
  EXPECT_EQ(StatusLog::numbers(), (std::vector<std::uint32_t>{1005}));
  expectNothingLeft();
}

TEST_F(SapQuery, CancelBeforeTheQueryIsSent) {
  useNetwork("000A0E01", "127.10.14.1");
  responder().attach();
  ZoCoConnDesc d = makeDesc("HOST1", ZOCO_NET_IPX);
  d.checkCancel = 1;
  // Cancelling on the status value 10 report stops the lookup before anything is sent. The socket
  // is still closed exactly once.
  StatusLog::answerWith(cancelOnceSeen([](const Report& r) { return r.statusValue == 10; }));
  EXPECT_EQ(resolveHostAddress(&d, nullptr, nullptr, 0), ZOCO_RC_CANCELLED);
  EXPECT_EQ(plat::fault::callCount(Call::send), 0u);
  EXPECT_EQ(plat::fault::callCount(Call::closesocket), 1u);
  EXPECT_TRUE(StatusLog::numbers().empty());
}

TEST_F(SapQuery, CancelAfterAReceivePhase) {
  useNetwork("000A0E02", "127.10.14.2");
  responder().script({sapResponse({{"OTHER", 1}}), sapResponse({{"HOST1", 2}})});
  responder().attach();
  ZoCoConnDesc d = makeDesc("HOST1", ZOCO_NET_IPX);
  d.checkCancel = 1;
  // Cancelling on the status value 14 report leaves exactly one receive done and the received
  // entry never traced.
  StatusLog::answerWith(cancelOnceSeen([](const Report& r) { return r.statusValue == 14; }));
  EXPECT_EQ(resolveHostAddress(&d, nullptr, nullptr, 0), ZOCO_RC_CANCELLED);
  // The first datagram was read, the second never.
  EXPECT_EQ(responder().recvCalls(), 1);
  EXPECT_FALSE(traceHas(" - IPX system query returned system: OTHER"));
}

TEST_F(SapQuery, EmptySystemNameAsksNobody) {
  useNetwork("000A0E03", "127.10.14.3");
  responder().attach();
  // An empty system name opens no socket and ends in 1005.
  ZoCoConnDesc d = makeDesc("", ZOCO_NET_IPX);
  EXPECT_EQ(resolveHostAddress(&d, nullptr, nullptr, 0), ZOCO_RC_NO_ADDRESS);
  EXPECT_EQ(plat::fault::callCount(Call::socket), 0u);
  EXPECT_EQ(StatusLog::numbers(), (std::vector<std::uint32_t>{1005}));
}

}  // namespace
}  // namespace zw::test
