// TCP/IP address resolution: the four sources in their order, the cache,
// the reports the caller sees and its cancels.
#include <ifaddrs.h>
#include <net/if.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "addressing/addressing.h"
#include "outside/commcore.h"
#include "tests/addressing/fixture.h"

namespace zw::test {
namespace {

using plat::fault::Call;

// Setting lines in the form writeSystemSettings takes. kDnsOff turns the name service off for the
// system, so the later sources are reached. kMode3 sets lookup mode 3, under which the cases
// expect a cached text to be ignored. With no mode line, the held-configuration test below reads
// mode 5.
const std::string kDnsOff = "\"DisableDNSLookup\"=dword:00000001";
const std::string kMode3 = "\"IPAddrLookupMode\"=dword:00000003";
std::string cached(const char* text) { return std::string("\"IPAddr\"=\"") + text + "\""; }

// Name service failures are only tried where no query can leave the
// machine: inside a network namespace that has nothing but loopback.
bool onlyLoopback() {
  // A failing getifaddrs answers false, so the tests that need isolation are skipped rather than
  // run with a real network.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool only = true;
  // Any interface without IFF_LOOPBACK makes the answer false. An empty list leaves it true.
  for (ifaddrs* i = list; i; i = i->ifa_next)
    if (!(i->ifa_flags & IFF_LOOPBACK)) only = false;
  ::freeifaddrs(list);
  return only;
}

// One resolution scenario. settings are written for the system only when non-empty, and callerText
// is the third argument. messages is the exact sequence of status numbers. traces must all appear
// in the trace, and absentTraces must not.
struct IpCase {
  const char* label;
  const char* system;
  std::vector<std::string> settings;
  const char* callerText;
  std::int32_t rc;
  const char* address;  // the resolved address; null: hostAddress 0
  std::vector<std::uint32_t> messages;
  std::vector<std::string> traces;
  std::vector<std::string> absentTraces;
  const char* cachedAfter;  // null: not checked
};

// Lets gtest name a failing case by its label instead of dumping the struct.
void PrintTo(const IpCase& c, std::ostream* os) { *os << c.label; }

const IpCase kIpCases[] = {
    {"DottedName", "10.1.2.3", {}, nullptr, 0, "10.1.2.3", {1061}, {}, {"Using DNS"}, "10.1.2.3"},
    {"ShortDottedForm", "127.1", {}, nullptr, 0, "127.0.0.1", {1061}, {}, {"Using DNS"},
     "127.0.0.1"},
    {"AllZerosResolvesToNothing", "0.0.0.0", {}, nullptr, 12, nullptr, {1061, 1004}, {}, {},
     "0.0.0.0"},
    {"LocalhostByNameService", "localhost", {}, nullptr, 0, "127.0.0.1", {1061},
     {" - Using DNS to retrieve IP address."}, {}, "127.0.0.1"},
    {"AllOnesIsTreatedAsAName", "255.255.255.255", {kDnsOff}, nullptr, 12, nullptr, {1004},
     {" - DNS disabled for system 255.255.255.255"}, {}, nullptr},
    {"NoSourceLeft", "HOSTB", {kDnsOff}, nullptr, 12, nullptr, {1004},
     {" - DNS disabled for system HOSTB", " - getHostIPAddr could not find addr for host HOSTB"},
     {}, nullptr},
    {"CacheUsedInMode5", "HOSTC", {kDnsOff, cached("10.4.4.4")}, nullptr, 0, "10.4.4.4", {1061},
     {}, {}, "10.4.4.4"},
    {"CacheIgnoredOutsideMode5", "HOSTD", {kDnsOff, kMode3, cached("10.4.4.4")}, nullptr, 12,
     nullptr, {1004}, {" - getHostIPAddr could not find addr for host HOSTD"}, {}, "10.4.4.4"},
    {"InvalidCachedText", "HOSTE", {kDnsOff, cached("ABC")}, nullptr, 12, nullptr, {1021, 1004},
     {" - getHostIPAddr, addr stored in reg is invalid: ABC"}, {}, nullptr},
    {"CallerTextBeatsCache", "HOSTF", {kDnsOff, cached("10.0.0.99")}, "10.9.8.7", 0, "10.9.8.7",
     {1061}, {" - DNS disabled for system HOSTF"}, {"Using DNS"}, "10.9.8.7"},
    {"CallerTextOutsideMode5", "HOSTG", {kDnsOff, kMode3}, "10.9.8.6", 0, "10.9.8.6", {1061}, {},
     {}, "10.9.8.6"},
    {"EmptyCallerTextCountsAsNone", "HOSTH", {kDnsOff, cached("10.6.6.6")}, "", 0, "10.6.6.6",
     {1061}, {}, {}, "10.6.6.6"},
    {"InvalidCallerText", "HOSTI", {kDnsOff, cached("10.6.6.6")}, "not-an-address", 12, nullptr,
     {1021, 1004}, {" - getHostIPAddr, addr stored in reg is invalid: not-an-address"}, {},
     nullptr},
    {"OverlongCallerText", "HOSTJ", {kDnsOff}, "10.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1",
     12, nullptr, {1021, 1004}, {}, {}, nullptr},
    // A caller's text is traced with its control characters escaped: its
    // line break cannot start a trace line of its own.
    {"ControlCharactersInCallerText", "HOSTO", {kDnsOff}, "not\r\n99 1 ZOCO - FORGED", 12,
     nullptr, {1021, 1004},
     {" - getHostIPAddr, addr stored in reg is invalid: not\\x0D\\x0A99 1 ZOCO - FORGED"},
     {"\n99 1 ZOCO - FORGED"}, nullptr},
    {"EmptySystemName", "", {}, nullptr, 12, nullptr, {1004}, {}, {}, nullptr},
    {"NullSystemName", nullptr, {}, nullptr, 12, nullptr, {1004}, {}, {}, nullptr},
};

class IpResolution : public AddressingTest, public ::testing::WithParamInterface<IpCase> {};

TEST_P(IpResolution, FindsTheAddressOfItsSource) {
  const IpCase& c = GetParam();
  // Only rows with settings write them, so the null-name row never writes under a null system
  // name.
  if (!c.settings.empty()) writeSystemSettings(c.system, c.settings);
  ZoCoConnDesc d = makeDesc(c.system);
  // Prefilled so that every failing row proves hostAddress is reset to 0 rather than left as it
  // was.
  d.hostAddress = 0xDEADBEEF;

  // No known IPX number is passed. The final 0 is the status value the bare report carries, as the
  // test with 7 below shows.
  EXPECT_EQ(resolveHostAddress(&d, nullptr, c.callerText, 0), c.rc);
  EXPECT_EQ(static_cast<std::uint32_t>(d.hostAddress), c.address ? ipv4(c.address) : 0u);
  if (c.address) {
    EXPECT_STREQ(d.addressText, c.address);
  }
  EXPECT_EQ(StatusLog::numbers(), c.messages);
  for (const std::string& t : c.traces) EXPECT_TRUE(traceHas(t)) << t;
  for (const std::string& t : c.absentTraces) EXPECT_FALSE(traceHas(t)) << t;
  if (c.cachedAfter) {
    // A fresh config object reads the empty scope, so this checks what the resolution wrote, not
    // something held in d.
    ZoCoSystemConfig config;
    EXPECT_EQ(config.getIPAddr(c.system, ""), c.cachedAfter);
  }
  // An empty name is never handed to the name service.
  if (!c.system || !*c.system) {
    // Checks the call counter, not just the result, so an empty name that reached gethostbyname
    // and failed there would still be caught.
    EXPECT_EQ(plat::fault::callCount(Call::gethostbyname), 0u);
  }
}

// gtest takes the label as the test name, so each label must be unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sources, IpResolution, ::testing::ValuesIn(kIpCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(AddressingTest, UnresolvableNameFailsAndFallsBack) {
  if (!onlyLoopback()) GTEST_SKIP() << "needs a namespace with nothing but loopback";
  ZoCoConnDesc d = makeDesc("zw-no-such-host.invalid");
  // The .invalid name cannot resolve, and with only loopback no query leaves the machine.
  EXPECT_EQ(resolveHostAddress(&d, nullptr, nullptr, 0), ZOCO_RC_NO_ADDRESS);
  EXPECT_EQ(StatusLog::numbers(), (std::vector<std::uint32_t>{1004}));
  EXPECT_TRUE(traceHas(" - Using DNS to retrieve IP address."));
  EXPECT_TRUE(traceHas(" - getHostIPAddr could not find addr for host zw-no-such-host.invalid"));

  // The caller's text is the next source when the name service has nothing.
  StatusLog::reset();
  EXPECT_EQ(resolveHostAddress(&d, nullptr, "10.3.3.3", 0), ZOCO_RC_OK);
  EXPECT_EQ(static_cast<std::uint32_t>(d.hostAddress), ipv4("10.3.3.3"));
}

TEST_F(AddressingTest, FoundAddressIsReportedInNetworkOrder) {
  ZoCoConnDesc d = makeDesc("10.1.2.3");
  // Cancel queries are enabled, yet exactly two reports follow, so none was made for a dotted
  // name.
  d.checkCancel = 1;
  ASSERT_EQ(resolveHostAddress(&d, nullptr, nullptr, 0), ZOCO_RC_OK);
  EXPECT_EQ(bytesOf(d.hostAddress), "0A 01 02 03");
  // A dotted name needs neither the name service nor a cancel query: the
  // caller sees 1061 and the bare status report only.
  std::vector<Report> reports = StatusLog::reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].number, 1061u);
  EXPECT_EQ(reports[0].messageClass, ZOCO_MSG_INFO);
  EXPECT_NE(reports[0].text.find("10.1.2.3"), std::string::npos);
  // Number 0 marks the bare status report, which follows the 1061 report.
  EXPECT_EQ(reports[1].number, 0u);
  EXPECT_EQ(plat::fault::callCount(Call::gethostbyname), 0u);

  StatusLog::reset();
  ZoCoConnDesc byName = makeDesc("localhost");
  // Status value 7 is passed here and must come back in the bare report.
  ASSERT_EQ(resolveHostAddress(&byName, nullptr, nullptr, 7), ZOCO_RC_OK);
  std::optional<Report> found = StatusLog::find(1061);
  ASSERT_TRUE(found);
  EXPECT_NE(found->text.find("127.0.0.1"), std::string::npos);
  EXPECT_NE(found->text.find("localhost"), std::string::npos);
  // The bare report carries the caller's status value.
  EXPECT_EQ(StatusLog::bareStatusValues(), (std::vector<std::uint32_t>{7}));
}

TEST_F(AddressingTest, CancelAfterSuccessKeepsTheNewAddress) {
  ZoCoConnDesc d = makeDesc("10.2.2.2");
  // Cancels on the bare report, which comes after the address is stored. The lookup returns
  // cancelled, yet hostAddress, addressText and the cache all keep 10.2.2.2.
  StatusLog::answerWith(cancelOnceSeen([](const Report& r) { return r.number == 0; }));
  EXPECT_EQ(resolveHostAddress(&d, nullptr, nullptr, 0), ZOCO_RC_CANCELLED);
  EXPECT_EQ(static_cast<std::uint32_t>(d.hostAddress), ipv4("10.2.2.2"));
  EXPECT_STREQ(d.addressText, "10.2.2.2");
  ZoCoSystemConfig config;
  EXPECT_EQ(config.getIPAddr("10.2.2.2", ""), "10.2.2.2");
}

TEST_F(AddressingTest, ReportsOffNeverCancelASuccess) {
  ZoCoConnDesc d = makeDesc("10.2.2.3");
  // With reports off, the always-cancel answer hook is never asked, so the result stays OK.
  d.callReportStatus = 0;
  StatusLog::answerWith([](const std::vector<Report>&) { return 1; });
  EXPECT_EQ(resolveHostAddress(&d, nullptr, nullptr, 0), ZOCO_RC_OK);
  EXPECT_TRUE(StatusLog::reports().empty());
  // The message is still traced.
  EXPECT_TRUE(traceHas("10.2.2.3"));
}

// One cancel scenario. expectedAddress is compared after hostAddress is zeroed, so 0 means nothing
// was stored before the cancel.
struct CancelCase {
  const char* label;
  const char* system;
  std::vector<std::string> settings;
  const char* callerText;
  int cancelAtPoll;               // the cancel query that answers 1, counted from 1
  std::uint32_t expectedAddress;  // as far as found when the cancel came
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.label; }

class IpCancel : public AddressingTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(IpCancel, EndsTheLookupWith22) {
  const CancelCase& c = GetParam();
  if (!c.settings.empty()) writeSystemSettings(c.system, c.settings);
  ZoCoConnDesc d = makeDesc(c.system);
  d.checkCancel = 1;
  d.hostAddress = 0;
  const int at = c.cancelAtPoll;
  // Counts the bare reports (number 0) made so far and answers cancel from the at-th one on. With
  // at = 2, the first poll answers 0 and the second answers 1.
  StatusLog::answerWith([at](const std::vector<Report>& reports) {
    int polls = 0;
    for (const Report& r : reports) polls += r.number == 0;
    return polls >= at ? 1 : 0;
  });
  EXPECT_EQ(resolveHostAddress(&d, nullptr, c.callerText, 0), ZOCO_RC_CANCELLED);
  EXPECT_EQ(static_cast<std::uint32_t>(d.hostAddress), c.expectedAddress);
  // A cancelled lookup reports no address found and no address missing.
  EXPECT_TRUE(StatusLog::numbers().empty());
}

// With the name service off, HOSTK is cancelled at the first poll before the caller's text is used
// (address 0). HOSTL, cancelled at the second, already holds 10.8.8.8. The cached text, like the
// caller's, is stored before its poll.
const CancelCase kCancelCases[] = {
    {"AfterTheNameService", "localhost", {}, nullptr, 1, ipv4("127.0.0.1")},
    {"BeforeTheCallerText", "HOSTK", {kDnsOff}, "10.8.8.8", 1, 0},
    {"AfterTheCallerText", "HOSTL", {kDnsOff}, "10.8.8.8", 2, ipv4("10.8.8.8")},
    {"AfterTheCachedText", "HOSTN", {kDnsOff, cached("10.8.8.9")}, nullptr, 2, ipv4("10.8.8.9")},
};
INSTANTIATE_TEST_SUITE_P(Queries, IpCancel, ::testing::ValuesIn(kCancelCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(AddressingTest, CancelAnsweredToInvalidTextMessage) {
  writeSystemSettings("HOSTM", {kDnsOff, cached("bogus")});
  ZoCoConnDesc d = makeDesc("HOSTM");
  // Cancelling in answer to the 1021 report ends the lookup with no address and no 1004 after it.
  StatusLog::answerWith(cancelOnceSeen([](const Report& r) { return r.number == 1021; }));
  EXPECT_EQ(resolveHostAddress(&d, nullptr, nullptr, 0), ZOCO_RC_CANCELLED);
  EXPECT_EQ(static_cast<std::uint32_t>(d.hostAddress), 0u);
  EXPECT_EQ(StatusLog::numbers(), (std::vector<std::uint32_t>{1021}));
}

TEST_F(AddressingTest, ControlCharactersInTheSystemNameAreEscapedInTracesAndMessages) {
  if (!onlyLoopback()) GTEST_SKIP() << "the name would go to the name service";
  ZoCoConnDesc d = makeDesc("BAD\n99 1 ZOCO - FORGED\x7F");
  EXPECT_EQ(resolveHostAddress(&d, nullptr, nullptr, 0), ZOCO_RC_NO_ADDRESS);
  // Each control byte becomes \x and two uppercase hex digits: "\n" gives \x0A and DEL gives \x7F.
  const std::string escaped = "BAD\\x0A99 1 ZOCO - FORGED\\x7F";
  EXPECT_TRUE(traceHas(" - getHostIPAddr could not find addr for host " + escaped));
  EXPECT_FALSE(traceHas("\n99 1 ZOCO - FORGED"));
  const std::string message = StatusLog::textOf(1004);
  EXPECT_NE(message.find(escaped), std::string::npos) << message;
  // The 1004 message must hold the escaped name and no raw line break.
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
}

TEST_F(AddressingTest, UnknownNetworkTypeFindsNoAddress) {
  ZoCoConnDesc d = makeDesc("10.1.2.3", 30);
  d.hostAddress = 0xDEADBEEF;
  // With 30 as the network type, the lookup fails with 1099 then 1005 and clears the prefilled
  // address.
  EXPECT_EQ(resolveHostAddress(&d, nullptr, nullptr, 0), ZOCO_RC_NO_ADDRESS);
  EXPECT_EQ(static_cast<std::uint32_t>(d.hostAddress), 0u);
  EXPECT_EQ(StatusLog::numbers(), (std::vector<std::uint32_t>{1099, 1005}));
}

TEST_F(AddressingTest, RefusedCacheWriteIsOnlyTraced) {
  // regSetValue is made to fail with error 5. Both lookups below still return OK, and the failed
  // cache write shows only in the trace, for IP and for IPX.
  plat::fault::failCall(Call::regSetValue, 5, 0);
  ZoCoConnDesc d = makeDesc("10.1.2.4");
  EXPECT_EQ(resolveHostAddress(&d, nullptr, nullptr, 0), ZOCO_RC_OK);
  EXPECT_TRUE(traceHas(" - Attempt to set IP address in reg failed, might be OK."));

  ZoCoConnDesc ipx = makeDesc("0x0000ABCD", ZOCO_NET_IPX);
  EXPECT_EQ(resolveHostAddress(&ipx, nullptr, nullptr, 0), ZOCO_RC_OK);
  EXPECT_TRUE(traceHas(" - Attempt to set IPX address in reg failed, might be OK."));
}

TEST_F(AddressingTest, CachedAddressIsKeptPerScope) {
  ZoCoConnDesc d = makeDesc("10.1.2.5");
  d.scopeName = "north";
  // With scope "north", the address is cached under that scope only, so the empty scope reads back
  // "".
  ASSERT_EQ(resolveHostAddress(&d, nullptr, nullptr, 0), ZOCO_RC_OK);
  ZoCoSystemConfig config;
  EXPECT_EQ(config.getIPAddr("10.1.2.5", "north"), "10.1.2.5");
  EXPECT_EQ(config.getIPAddr("10.1.2.5", ""), "");
}

// Under a hold the settings of a system come through one opening of its key,
// an address already stored costs no write, and a new one is written and
// read back at once.
TEST_F(AddressingTest, HeldConfigurationOpensTheKeyOnceAndSkipsSameWrites) {
  using plat::fault::callCount;
  ZoCoSystemConfig config;
  ASSERT_EQ(config.setIPAddr("HELD", "10.9.9.1", ""), 1u);
  // Counts are taken after the first write, so only the calls made under the hold are measured.
  const std::uint64_t opens = callCount(Call::regOpenKey), creates = callCount(Call::regCreateKey),
                      sets = callCount(Call::regSetValue);
  {
    // The hold lasts for this block. Its three reads and the same-value write share one key
    // opening, with no create and no set.
    ZoCoSystemConfig::Hold hold;
    EXPECT_EQ(config.getIPAddrLookupMode("HELD", ""), 5u);
    EXPECT_EQ(config.getConnectTimeout("HELD"), 20000u);
    EXPECT_EQ(config.getIPAddr("HELD", ""), "10.9.9.1");
    EXPECT_EQ(config.setIPAddr("HELD", "10.9.9.1", ""), 1u);
    EXPECT_EQ(callCount(Call::regOpenKey), opens + 1);
    EXPECT_EQ(callCount(Call::regCreateKey), creates);
    EXPECT_EQ(callCount(Call::regSetValue), sets);
    // A new value costs exactly one set and is read back at once. A system never written reads "".
    EXPECT_EQ(config.setIPAddr("HELD", "10.9.9.2", ""), 1u);
    EXPECT_EQ(callCount(Call::regSetValue), sets + 1);
    EXPECT_EQ(config.getIPAddr("HELD", ""), "10.9.9.2");
    EXPECT_EQ(config.getIPAddr("OTHER", ""), "");
  }
  // The value written under the hold is still there after the hold ends.
  EXPECT_EQ(config.getIPAddr("HELD", ""), "10.9.9.2");
}

TEST_F(AddressingTest, NullDescriptionIsRefused) {
  // A null description is refused by resolveHostAddress and getHostIPAddr. The two store calls
  // must simply return.
  EXPECT_EQ(resolveHostAddress(nullptr, nullptr, nullptr, 0), ZOCO_RC_INVALID);
  EXPECT_EQ(getHostIPAddr(nullptr, nullptr), ZOCO_RC_NO_ADDRESS);
  storeIPAddress(nullptr);
  storeIPXAddress(nullptr);
}

}  // namespace
}  // namespace zw::test
