// Message reporting: actions, lastStatus, the callback, inserts, msgFrom.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "check/check.h"
#include "diag/report.h"
#include "outside/svclib.h"
#include "platform/fault.h"
#include "tests/support/support.h"

namespace zw::test {
namespace {

// One callback invocation as recordStatus captured it: the status value plus the message's number,
// class and text, with the text held in a std::string.
struct Seen {
  std::uint32_t status;
  std::uint32_t number;
  int messageClass;
  std::string text;
};

// Holds every callback invocation in call order. SetUp clears it, so an index such as gSeen[1]
// counts only the reports made by the current test.
std::vector<Seen> gSeen;
// Value that recordStatus hands back to the reporter. Tests set it to play the caller's answer;
// CancelRequestedOnlyForOne shows that only 1 is taken as a cancel.
std::int32_t gAnswer = 0;

// The callback installed in desc_. It checks that the reserved field is 0 on every call, copies
// out what it was given and answers gAnswer.
std::int32_t recordStatus(ZoCoStatus* status) {
  EXPECT_EQ(status->reserved, 0u);
  gSeen.push_back({status->statusValue, zelwireMessageNumber(status->message),
                   zelwireMessageClass(status->message), zelwireMessageText(status->message)});
  return gAnswer;
}

// Each test gets a fresh descriptor wired to recordStatus and a service trace opened under the
// test's home directory. TearDown closes the trace before the base teardown runs, reversing the
// order of SetUp.
class ReportTest : public HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    gSeen.clear();
    gAnswer = 0;
    // With 1, reporting calls the callback. SocketErrorWithoutCallReportStatus sets 0 and shows
    // that tracing and logging still happen without a call.
    desc_.callReportStatus = 1;
    desc_.ReportStatus = &recordStatus;
    desc_.owner = &desc_;
    servicePath_ = home() + "/service.trc";
    // If the trace cannot be opened the test stops here, so serviceTrace only ever reads a file
    // this fixture opened.
    ASSERT_TRUE(svc::openServiceTrace(servicePath_));
  }
  void TearDown() override {
    svc::closeServiceTrace();
    HomeTest::TearDown();
  }
  std::string serviceTrace() { return readFile(servicePath_); }
  // The service log is never opened by the fixture: it is the file the reporting code writes in
  // the home directory.
  std::string serviceLog() { return readFile(home() + "/service.log"); }

  ZoCoConnDesc desc_{};
  std::string servicePath_;
};

// toCaller does three things with status 40. It traces the text after " - ". It logs the text
// under a file and class heading ("Varnilo/Communication error 1004: ..."). It calls the callback,
// and the status becomes lastStatus. HOSTX fills the host placeholder of message 1004.
TEST_F(ReportTest, ActionOneTracesRecordsAndCalls) {
  svc::Message msg = buildMsg(1004, MsgFile::comm, ZOCO_MSG_ERROR, "HOSTX");
  EXPECT_EQ(reportMsg(&desc_, ReportAction::toCaller, 40, msg), 0);
  ASSERT_EQ(gSeen.size(), 1u);
  EXPECT_EQ(gSeen[0].status, 40u);
  EXPECT_EQ(gSeen[0].number, 1004u);
  EXPECT_EQ(gSeen[0].messageClass, ZOCO_MSG_ERROR);
  EXPECT_EQ(gSeen[0].text, "No TCP/IP address was found for host system HOSTX.");
  EXPECT_EQ(desc_.lastStatus, 40u);
  EXPECT_NE(serviceTrace().find(" - No TCP/IP address was found for host system HOSTX.\n"),
            std::string::npos);
  EXPECT_NE(serviceLog().find("Varnilo/Communication error 1004: No TCP/IP address"),
            std::string::npos);
}

// reportStatusValue(40) produces gSeen[0] and leaves lastStatus at 40. Passing status 0 to
// reportMsg then reports 40 again as gSeen[1].
TEST_F(ReportTest, StatusValueZeroRepeatsTheLastOne) {
  reportStatusValue(&desc_, 40);
  EXPECT_EQ(reportMsg(&desc_, ReportAction::toCaller, 0, buildMsg(1064, MsgFile::comm, ZOCO_MSG_INFO)), 0);
  ASSERT_EQ(gSeen.size(), 2u);
  EXPECT_EQ(gSeen[1].status, 40u);
  EXPECT_EQ(desc_.lastStatus, 40u);
}

TEST_F(ReportTest, ActionZeroResetsAndDoesNothingElse) {
  desc_.lastStatus = 77;
  // resetLastStatus clears lastStatus from 77 to 0, whatever status is passed (5). The message is
  // neither traced nor logged, and no callback is made.
  EXPECT_EQ(reportMsg(&desc_, ReportAction::resetLastStatus, 5, buildMsg(1004, MsgFile::comm, ZOCO_MSG_ERROR, "X")), 0);
  EXPECT_EQ(desc_.lastStatus, 0u);
  EXPECT_TRUE(gSeen.empty());
  EXPECT_EQ(serviceTrace().find("No TCP/IP"), std::string::npos);
  EXPECT_EQ(serviceLog(), "");
}

TEST_F(ReportTest, ActionTwoTracesAndRecordsWithoutCalling) {
  desc_.lastStatus = 3;
  // recordOnly logs the message but makes no call. lastStatus stays 3 even though 9 is passed.
  EXPECT_EQ(reportMsg(&desc_, ReportAction::recordOnly, 9, buildMsg(1064, MsgFile::comm, ZOCO_MSG_INFO)), 0);
  EXPECT_TRUE(gSeen.empty());
  EXPECT_EQ(desc_.lastStatus, 3u);
  EXPECT_NE(serviceLog().find("information 1064"), std::string::npos);
}

TEST_F(ReportTest, SocketErrorWithoutCallReportStatus) {
  desc_.callReportStatus = 0;
  // Even with no callback, the report traces an entry line for reportCommErr and the text, and
  // logs it as error 1003 with the call name and error code as inserts.
  reportSocketError("send", -1, 0, &desc_);
  EXPECT_TRUE(gSeen.empty());
  std::string trace = serviceTrace();
  EXPECT_NE(trace.find("ZOCO - reportCommErr\n"), std::string::npos);
  EXPECT_NE(trace.find("The socket call send failed with error -1."), std::string::npos);
  EXPECT_NE(serviceLog().find("error 1003: The socket call send failed with error -1."),
            std::string::npos);
}

TEST_F(ReportTest, SocketErrorAnswerIsDropped) {
  gAnswer = 1;  // a cancel in answer to an error report has no effect
  // The given status (7) reaches the callback unchanged. reportSocketError returns nothing, so the
  // answer 1 has nowhere to go.
  reportSocketError("recv", 10054, 7, &desc_);
  ASSERT_EQ(gSeen.size(), 1u);
  EXPECT_EQ(gSeen[0].number, 1003u);
  EXPECT_EQ(gSeen[0].text, "The socket call recv failed with error 10054.");
  EXPECT_EQ(gSeen[0].status, 7u);
}

TEST_F(ReportTest, CancelRequestedOnlyForOne) {
  // Only an answer of exactly 1 counts as a cancel; 0, 2 and -1 do not.
  for (std::int32_t answer : {0, 1, 2, -1}) {
    gAnswer = answer;
    EXPECT_EQ(cancelRequested(&desc_), answer == 1) << answer;
  }
  desc_.lastStatus = 12;
  gSeen.clear();
  // pollStatus reports the current lastStatus (12) with an empty text and class INFO.
  pollStatus(&desc_);
  ASSERT_EQ(gSeen.size(), 1u);
  EXPECT_EQ(gSeen[0].status, 12u);
  EXPECT_EQ(gSeen[0].text, "");
  EXPECT_EQ(gSeen[0].messageClass, ZOCO_MSG_INFO);
}

TEST_F(ReportTest, NullCallbackCannotCancel) {
  // With no callback, reportStatusValue answers 0 and cancelRequested is false. The trace records
  // that the call could not be made.
  desc_.ReportStatus = nullptr;
  EXPECT_EQ(reportStatusValue(&desc_, 5), 0);
  EXPECT_FALSE(cancelRequested(&desc_));
  EXPECT_NE(serviceTrace().find(" - ReportStatus being called; it is NULL; cannot cancel.\n"),
            std::string::npos);
}

TEST_F(ReportTest, MessageNumberZeroIsABareStatusReport) {
  // Message number 0 reports the status alone. The callback gets an empty text, nothing is logged
  // and no empty " - " line is traced.
  EXPECT_EQ(reportMsgId(&desc_, ReportAction::toCaller, 14, 0, ZOCO_MSG_INFO), 0);
  ASSERT_EQ(gSeen.size(), 1u);
  EXPECT_EQ(gSeen[0].text, "");
  EXPECT_EQ(gSeen[0].status, 14u);
  EXPECT_EQ(serviceLog(), "");
  EXPECT_EQ(serviceTrace().find(" - \n"), std::string::npos);
}

TEST_F(ReportTest, InvalidMsgFromFallsBackToFileZero) {
  // 3 is not a message file that buildMsg accepts. It traces a "BUG?" line and looks the number up
  // in file zero, whose text for 1064 is checked below.
  svc::Message msg = buildMsg(1064, static_cast<MsgFile>(3), ZOCO_MSG_INFO);
  EXPECT_EQ(msg.text(), "Connected to the server mapper.");
  EXPECT_NE(serviceTrace().find("ZOCO - BUG?: buildMsg called with invalid msgFrom parm of 3\n"),
            std::string::npos);
  // rfind with position 0 tests only whether the text starts with the given words.
  EXPECT_EQ(buildMsg(QVX_NO_LOCAL_PORT, MsgFile::general, ZOCO_MSG_ERROR).text().rfind("No local port could be bound", 0), 0u);
}

TEST_F(ReportTest, InsertsReplaceOnlyGivenPlaceholders) {
  // Each placeholder with a non-null insert is replaced at every occurrence, so both %1 become
  // "one". The null second insert leaves %2 as it stands.
  svc::Message m = buildTextMsg("a=%1 b=%2 c=%3 a=%1", ZOCO_MSG_WARNING, "one", nullptr, "three");
  EXPECT_EQ(m.text(), "a=one b=%2 c=three a=one");
  EXPECT_EQ(m.messageClass(), static_cast<std::uint32_t>(ZOCO_MSG_WARNING));
  // An insert that itself looks like a placeholder is not replaced again.
  svc::Message n = buildTextMsg("%1 and %2", ZOCO_MSG_INFO, "%2", "two");
  EXPECT_EQ(n.text(), "%2 and two");
  // A 5000-character insert is not cut short. The expected size is the text built with an empty
  // first insert (hence the double space) plus 5000.
  svc::Message big = buildMsg(1008, MsgFile::comm, ZOCO_MSG_ERROR, std::string(5000, 's').c_str(), "449",
                              "SYS");
  EXPECT_EQ(big.text().size(), 5000 + std::string("Could not connect to host server  at port 449 of host system SYS.").size());
}

TEST_F(ReportTest, CheckResultMessages) {
  struct Case {
    std::int32_t result;
    std::uint32_t number;
    int messageClass;
    std::uint32_t status;
  } cases[] = {{0, 1062, ZOCO_MSG_INFO, 100},
               {1, 1015, ZOCO_MSG_WARNING, 100},
               {22, 1017, ZOCO_MSG_INFO, 55},
               {23, 1016, ZOCO_MSG_ERROR, 55},
               {12, 1016, ZOCO_MSG_ERROR, 55}};
  for (const Case& c : cases) {
    gSeen.clear();
    // Reset before every case, so an expected status of 55 shows the report kept lastStatus rather
    // than setting a new one.
    desc_.lastStatus = 55;
    reportCheckResult(&desc_, c.result);
    ASSERT_EQ(gSeen.size(), 1u);
    EXPECT_EQ(gSeen[0].number, c.number);
    EXPECT_EQ(gSeen[0].messageClass, c.messageClass);
    EXPECT_EQ(gSeen[0].status, c.status);
  }
}

// Under a hold the lines of a call go to the log together when it ends, and
// the log still keeps what it promises: nothing is open while the call runs,
// a log deleted, moved away, rotated by another process or replaced by a link
// in the meantime is not written through (the lines go to the log now at its
// name, and a link is not followed), and rotation keeps the limit without
// losing or reordering a line.
TEST_F(ReportTest, HeldServiceLogKeepsItsGuarantees) {
  const std::string log = home() + "/service.log", moved = home() + "/moved.log",
                    victim = home() + "/victim";
  // Writes message 1004 straight to the service log, with no descriptor and no callback involved.
  auto record = [](const char* host) {
    buildMsg(1004, MsgFile::comm, ZOCO_MSG_ERROR, host).record();
  };
  using Change = void (*)(const std::string& log, const std::string& moved,
                          const std::string& victim);
  // Each case changes the log file between the two records made under the hold. linesInLog says
  // whether both held lines must then be found at the log's name.
  struct Case {
    const char* name;
    Change during;
    bool linesInLog;
  } cases[] = {
      {"unchanged", [](const std::string&, const std::string&, const std::string&) {}, true},
      {"deleted", [](const std::string& l, const std::string&, const std::string&) {
         std::remove(l.c_str());
       }, true},
      {"moved", [](const std::string& l, const std::string& m, const std::string&) {
         std::rename(l.c_str(), m.c_str());
       }, true},
      {"rotated by another process", [](const std::string& l, const std::string& m,
                                         const std::string&) {
         std::rename(l.c_str(), m.c_str());
         std::ofstream(l) << "a line of the other process\n";
       }, true},
      {"link in its place", [](const std::string& l, const std::string&, const std::string& v) {
         std::remove(l.c_str());
         // A failing ASSERT inside this void lambda returns only from the lambda; the failure is
         // recorded and the loop goes on.
         ASSERT_EQ(::symlink(v.c_str(), l.c_str()), 0);
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from nothing: a victim holding "precious", and a log with one older line
    // so the flushed lines must be appended after it.
    for (const std::string& f : {log, moved, victim}) std::remove(f.c_str());
    std::ofstream(victim, std::ios::trunc) << "precious";
    std::ofstream(log) << "an older line\n";
    // Counts files open through the fault layer. The same count during the hold shows the hold
    // keeps no file open while the call runs.
    const int filesBefore = plat::fault::openFiles();
    {
      svc::ServiceLogHold hold;
      record("FIRST");
      EXPECT_EQ(plat::fault::openFiles(), filesBefore);
      EXPECT_EQ(serviceLog().find("FIRST"), std::string::npos);  // not yet
      c.during(log, moved, victim);
      record("SECOND");
    }
    EXPECT_EQ(plat::fault::openFiles(), filesBefore);
    // The victim is untouched in every case, so the symlink case did not write through the link.
    EXPECT_EQ(readFile(victim), "precious");
    const std::string now = readFile(log);
    const std::size_t first = now.find("FIRST"), second = now.find("SECOND");
    if (c.linesInLog) {
      ASSERT_NE(first, std::string::npos);
      ASSERT_NE(second, std::string::npos);
      EXPECT_LT(first, second);
    } else {
      EXPECT_EQ(first, std::string::npos);
      EXPECT_EQ(second, std::string::npos);
    }
    // The moved file never receives FIRST: held lines go to whatever file now bears the log's
    // name, not to the file that was there when the hold began.
    EXPECT_EQ(readFile(moved).find("FIRST"), std::string::npos);
  }
  std::remove(log.c_str());

  // Rotation under a hold: both files under the limit, no line lost, the
  // lines in order across the two.
  ::setenv("ZELWIRE_SERVICE_LOG_LIMIT", "600", 1);
  {
    svc::ServiceLogHold hold;
    // With the limit at 600 bytes, these 60 lines are flushed together when the hold ends,
    // rotating into log + ".1" as they go.
    for (int n = 0; n < 60; ++n) record(("HOST" + std::to_string(n)).c_str());
  }
  ::unsetenv("ZELWIRE_SERVICE_LOG_LIMIT");
  const std::string newer = serviceLog(), older = readFile(log + ".1");
  EXPECT_LE(newer.size(), 600u);
  EXPECT_LE(older.size(), 600u);
  // The older file must hold more than 480 bytes, so it was rotated only when the next line would
  // not fit.
  EXPECT_GT(older.size(), 600u - 120u);  // rotated only when full
  std::vector<int> hosts;
  for (const std::string& text : {older, newer}) {
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    // "system HOST" is 11 characters, so atoi reads the number that follows: "system HOST42."
    // gives 42.
    for (std::size_t at = text.find("system HOST"); at != std::string::npos;
         at = text.find("system HOST", at + 1))
      hosts.push_back(std::atoi(text.c_str() + at + 11));
  }
  ASSERT_FALSE(hosts.empty());
  EXPECT_EQ(hosts.back(), 59);
  // Earlier lines may be gone with an earlier rotation. The kept ones, older file first, must form
  // a run without gaps or reordering that ends at the last host.
  for (std::size_t i = 1; i < hosts.size(); ++i) EXPECT_EQ(hosts[i], hosts[i - 1] + 1);
}

TEST_F(ReportTest, EveryReportedNumberHasAText) {
  const std::uint32_t numbers[] = {1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008,
                                   1014, 1015, 1016, 1017, 1019, 1021, 1060, 1061,
                                   1062, 1063, 1064, 1098, 1099};
  // The check expects text(n) to give a string for each listed number; an empty string would mean
  // the message has no text.
  for (std::uint32_t n : numbers) EXPECT_NE(messageFile(MsgFile::comm).text(n)[0], '\0') << n;
  EXPECT_NE(messageFile(MsgFile::general).text(QVX_NO_LOCAL_PORT)[0], '\0');
  EXPECT_TRUE(messageFile(MsgFile::link).isOpen());
}

// The service log is kept under its limit by one rotation, without losing or
// tearing a line at the rotation; a limit of 0 switches it off, and a value
// that is not a number of bytes leaves the default.
TEST_F(ReportTest, ServiceLogStaysUnderItsLimit) {
  const std::string log = home() + "/service.log";
  const std::string older = log + ".1";
  auto recordNumbered = [](int n) {
    buildMsg(1004, MsgFile::comm, ZOCO_MSG_ERROR, ("HOST" + std::to_string(n)).c_str()).record();
  };
  ::setenv("ZELWIRE_SERVICE_LOG_LIMIT", "600", 1);
  // With no hold, each of the 200 lines is written at once, so many rotations take place under the
  // 600-byte limit.
  for (int n = 0; n < 200; ++n) recordNumbered(n);
  const std::string newer = serviceLog(), before = readFile(older);
  EXPECT_LE(newer.size(), 600u);
  EXPECT_LE(before.size(), 600u);
  EXPECT_GT(before.size(), 600u - 120u);  // rotated only when full
  // The lines of both files are whole and run on without a gap.
  std::vector<int> hosts;
  for (const std::string& text : {before, newer}) {
    // Each file must end in a newline, so no line was torn at a rotation.
    ASSERT_EQ(text.back(), '\n');
    for (std::size_t at = text.find("system HOST"); at != std::string::npos;
         at = text.find("system HOST", at + 1))
      hosts.push_back(std::atoi(text.c_str() + at + 11));
  }
  ASSERT_FALSE(hosts.empty());
  EXPECT_EQ(hosts.back(), 199);
  for (std::size_t i = 1; i < hosts.size(); ++i) EXPECT_EQ(hosts[i], hosts[i - 1] + 1);

  struct Case {
    const char* limit;
    bool written;
  } cases[] = {{"0", false}, {"junk", true}, {"-5", true}, {"99999999999999999999999", true},
               {"1 MB", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    // Both files are removed, so fileExists reflects only what this case wrote.
    std::remove(log.c_str());
    std::remove(older.c_str());
    ::setenv("ZELWIRE_SERVICE_LOG_LIMIT", c.limit, 1);
    for (int n = 0; n < 20; ++n) recordNumbered(n);
    EXPECT_EQ(fileExists(log), c.written);
    // Twenty lines stay far below the default limit, so no rotated file appears.
    EXPECT_FALSE(fileExists(older));  // the default limit is far off
  }
  ::unsetenv("ZELWIRE_SERVICE_LOG_LIMIT");
}

}  // namespace
}  // namespace zw::test
