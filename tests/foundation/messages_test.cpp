// The message-compiler source reader.
#include "outside/mcfile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace zw::test {
namespace {

TEST(McFileTest, ReadsMessagesWithHeadersAndComments) {
  // Covers a comment line, a header whose value continues onto the next line, a decimal id, an
  // empty MessageId that takes the previous id plus one (1001 gives 1002), a hexadecimal id (0x10
  // gives 16), and a body with no lines.
  mc::ParseResult r = mc::parse(
      "; comment\r\nMessageIdTypedef=DWORD\r\nLanguageNames=(English=0x409:MSG00409\r\n"
      "  German=0x407:MSG00407)\r\n\r\n"
      "MessageId=1001\r\nSymbolicName=A\r\nSeverity=Error\r\nLanguage=English\r\n"
      "First %1 line.\r\nSecond line.\r\n.\r\n"
      "MessageId=\r\nLanguage=English\r\nNext number.\r\n.\r\n"
      "MessageId=0x10\r\nLanguage=English\r\n.\r\n");
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.messages.size(), 3u);
  EXPECT_EQ(r.messages[0].id, 1001u);
  EXPECT_EQ(r.messages[0].symbolicName, "A");
  // CRLF line ends become "\n" in the text, and the closing "." line is left out.
  EXPECT_EQ(r.messages[0].text, "First %1 line.\nSecond line.");
  EXPECT_EQ(r.messages[1].id, 1002u);
  EXPECT_EQ(r.messages[2].id, 16u);
  EXPECT_EQ(r.messages[2].text, "");
}

TEST(McFileTest, RefusesBrokenSources) {
  struct Case {
    const char* source;
    // The 1-based line the error must name.
    int line;
  } cases[] = {
      {"MessageId=1\nLanguage=English\nno end\n", 2},
      {"MessageId=1\nMessageId=2\n", 2},
      {"Language=English\nx\n.\n", 1},
      {"MessageId=zz\n", 1},
      {"MessageId=1\nLanguage=English\na\n.\nMessageId=1\nLanguage=English\nb\n.\n", 6},
      {"just text\n", 1},
  };
  // The error line is not always the last line: an unclosed body is named at its Language line
  // (2), and a repeated id at its second MessageId line (5).
  for (const Case& c : cases) {
    mc::ParseResult r = mc::parse(c.source);
    EXPECT_NE(r.error, "") << c.source;
    EXPECT_EQ(r.errorLine, c.line) << c.source;
  }
}

// The public header names every message the message files hold, with the
// same number: a message added to a file, or renumbered, must reach callers.
TEST(McFileTest, PublicHeaderNamesEveryMessage) {
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  std::map<std::string, std::uint32_t> named;
  const std::string header = read(ZW_SOURCE_DIR "/include/zelwire/zelwire.h");
  // Matches names beginning with QVX, followed by " = " and a decimal number.
  const std::regex entry(R"(\b(QVX\w+) = (\d+)\b)");
  for (auto it = std::sregex_iterator(header.begin(), header.end(), entry);
       it != std::sregex_iterator(); ++it)
    named[(*it)[1]] = static_cast<std::uint32_t>(std::stoul((*it)[2]));
  std::size_t inFiles = 0;
  for (const char* file : {"qvxcomsg.mc", "qvxmsg.mc", "qvxlinkw.mc"}) {
    mc::ParseResult r = mc::parse(read(std::string(ZW_SOURCE_DIR "/messages/") + file));
    ASSERT_EQ(r.error, "") << file;
    for (const mc::Message& m : r.messages) {
      ++inFiles;
      auto found = named.find(m.symbolicName);
      ASSERT_NE(found, named.end()) << m.symbolicName << " is not in the header";
      EXPECT_EQ(found->second, m.id) << m.symbolicName;
    }
  }
  // Every message in the files was found in the header, so equal sizes mean the header names none
  // beyond them; the same name in two files counts twice in inFiles but once in named.
  EXPECT_EQ(named.size(), inFiles) << "the header names a message no file holds";
}

}  // namespace
}  // namespace zw::test
