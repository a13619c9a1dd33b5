// The registry stand-in: its file format, reads, atomic writes, several writers.
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include "outside/commcore.h"
#include "platform/fault.h"

#include "platform/platform.h"
#include "platform/posix/paths.h"
#include "platform/posix/regfile.h"
#include "tests/support/support.h"

namespace zw::test {
namespace {

using plat::RegRoot;

class RegistryTest : public HomeTest {
 protected:
  std::uint32_t dword(const char* key, const char* name, long* rcOut = nullptr) {
    plat::RegKey k = nullptr;
    long rc = plat::regOpenKey(RegRoot::CurrentUser, key, &k);
    std::uint32_t type = 0, value = 0xDEAD, length = 4;
    if (rc == 0) {
      rc = plat::regQueryValue(k, name, &type, &value, &length);
      plat::regCloseKey(k);
      if (rc == 0 && type != plat::kRegDword) rc = -1;
    }
    if (rcOut) *rcOut = rc;
    return value;
  }
  std::string registryText() { return readFile(home() + "/registry.reg"); }
  void writeRaw(const std::string& text) {
    std::ofstream(home() + "/registry.reg", std::ios::binary | std::ios::trunc) << text;
  }
  long setText(const char* key, const char* name, const std::string& text) {
    plat::RegKey k = nullptr;
    long rc = plat::regCreateKey(RegRoot::CurrentUser, key, &k);
    if (rc) return rc;
    rc = plat::regSetValue(k, name, plat::kRegSz, text.c_str(),
                           static_cast<std::uint32_t>(text.size() + 1));
    plat::regCloseKey(k);
    return rc;
  }
  long setDword(const char* key, const char* name, std::uint32_t value) {
    plat::RegKey k = nullptr;
    long rc = plat::regCreateKey(RegRoot::CurrentUser, key, &k);
    if (rc) return rc;
    rc = plat::regSetValue(k, name, plat::kRegDword, &value, 4);
    plat::regCloseKey(k);
    return rc;
  }
};

TEST_F(RegistryTest, ParsesWhatRegeditExports) {
  plat::reg::Document doc = plat::reg::parse(
      "REGEDIT4\r\n\r\n"
      "[HKEY_CURRENT_USER\\Software\\A]\r\n"
      "\"n\"=dword:0000000a\r\n"
      "\"s\"=\"say \\\"hi\\\" \\\\ there\"\r\n"
      "@=\"default\"\r\n"
      "\"b\"=hex:01,02,\\\r\n  ff\r\n"
      "\"m\"=hex(7):61,00,00,00\r\n"
      "; comment\r\n"
      "\"bad\"=dword:xyz\r\n"
      "[HKEY_CURRENT_USER\\Software\\A\\Child]\r\n");
  plat::reg::Key* a = doc.find("hkey_current_user\\software\\a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->find("N")->data, (std::vector<std::uint8_t>{10, 0, 0, 0}));
  std::string s(a->find("s")->data.begin(), a->find("s")->data.end());
  EXPECT_EQ(s, std::string("say \"hi\" \\ there") + '\0');
  EXPECT_NE(a->find(""), nullptr);
  EXPECT_EQ(a->find("b")->data, (std::vector<std::uint8_t>{1, 2, 0xff}));
  EXPECT_EQ(a->find("m")->type, plat::kRegMultiSz);
  EXPECT_EQ(a->find("bad"), nullptr);
  EXPECT_EQ(doc.subkeys("HKEY_CURRENT_USER\\Software\\A"), std::vector<std::string>{"Child"});
  // What is formatted reads back the same.
  plat::reg::Document again = plat::reg::parse(plat::reg::format(doc));
  EXPECT_EQ(plat::reg::format(again), plat::reg::format(doc));
}

TEST_F(RegistryTest, MalformedFilesReadAsMissingValues) {
  const char* texts[] = {"", "garbage", "REGEDIT4\n[unterminated\n\"x\"=dword:1",
                         "\"x\"=dword:00000001\n", "REGEDIT4\n\"orphan\"=dword:00000001\n",
                         "REGEDIT4\n[HKEY_CURRENT_USER\\K]\n\"x\"=dword:123456789\n"};
  for (const char* text : texts) {
    std::ofstream(home() + "/registry.reg", std::ios::trunc) << text;
    long rc = 0;
    dword("K", "x", &rc);
    EXPECT_NE(rc, 0) << text;
  }
}

TEST_F(RegistryTest, ReadsSeeTheFileAsItIsNow) {
  long rc;
  dword("K", "x", &rc);
  EXPECT_EQ(rc, plat::kErrorFileNotFound);
  writeRegistry("[HKEY_CURRENT_USER\\K]\n\"x\"=dword:00000001\n");
  EXPECT_EQ(dword("k", "X"), 1u);
  writeRegistry("[HKEY_CURRENT_USER\\K]\n\"x\"=dword:00000002\n");
  EXPECT_EQ(dword("K", "x"), 2u);
}

// Under a hold a thread reads the file as it first looked at it: a change
// from outside the process waits for the next hold, a write through the
// seam is seen at once, and the file is looked at afresh once the hold ends.
TEST_F(RegistryTest, HeldViewSeesItsOwnWritesAndOthersAfterTheHold) {
  ASSERT_EQ(setDword("K", "x", 1), 0);
  auto writeOutside = [&](const char* value) {
    // A new file in the old one's place, as another process would leave it.
    const std::string file = home() + "/registry.reg", temp = file + ".outside";
    std::ofstream(temp, std::ios::trunc)
        << "REGEDIT4\n\n[HKEY_CURRENT_USER\\K]\n\"x\"=dword:" << value << "\n";
    ASSERT_EQ(std::rename(temp.c_str(), file.c_str()), 0);
  };
  {
    plat::RegistryReadHold hold;
    EXPECT_EQ(dword("K", "x"), 1u);
    writeOutside("00000002");
    EXPECT_EQ(dword("K", "x"), 1u);
    {
      plat::RegistryReadHold nested;
      EXPECT_EQ(dword("K", "x"), 1u);
    }
    EXPECT_EQ(dword("K", "x"), 1u);  // the inner hold's end keeps the view
    ASSERT_EQ(setDword("K", "y", 5), 0);
    EXPECT_EQ(dword("K", "y"), 5u);
    EXPECT_EQ(dword("K", "x"), 2u);  // the write read the file afresh
    writeOutside("00000003");
    EXPECT_EQ(dword("K", "x"), 2u);
  }
  EXPECT_EQ(dword("K", "x"), 3u);
  long rc = 0;
  dword("K", "y", &rc);
  EXPECT_EQ(rc, plat::kErrorFileNotFound);  // the outside file has no y
}

TEST_F(RegistryTest, SmallBufferAnswersMoreData) {
  writeRegistry("[HKEY_CURRENT_USER\\K]\n\"s\"=\"longer than four\"\n");
  plat::RegKey k;
  ASSERT_EQ(plat::regOpenKey(RegRoot::CurrentUser, "K", &k), 0);
  char buf[4];
  std::uint32_t type, length = sizeof buf;
  EXPECT_EQ(plat::regQueryValue(k, "s", &type, buf, &length), plat::kErrorMoreData);
  EXPECT_EQ(length, 17u);
  plat::regCloseKey(k);
}

// A value's size and then its bytes, read through one key, agree even when
// another writer replaces the file between the two queries; the next key
// opened sees the new file.  A write through the key is seen by its next
// query.
TEST_F(RegistryTest, QueriesOfOneKeyAgreeWithEachOther) {
  writeRegistry("[HKEY_CURRENT_USER\\K]\n\"s\"=\"short\"\n");
  plat::RegKey k;
  ASSERT_EQ(plat::regOpenKey(RegRoot::CurrentUser, "K", &k), 0);
  std::uint32_t type = 0, length = 0;
  ASSERT_EQ(plat::regQueryValue(k, "s", &type, nullptr, &length), 0);
  ASSERT_EQ(length, 6u);
  writeRegistry("[HKEY_CURRENT_USER\\K]\n\"s\"=\"a good deal longer\"\n");
  char buf[32] = {};
  EXPECT_EQ(plat::regQueryValue(k, "s", &type, buf, &length), 0);
  EXPECT_STREQ(buf, "short");
  plat::RegKey fresh;
  ASSERT_EQ(plat::regOpenKey(RegRoot::CurrentUser, "K", &fresh), 0);
  length = sizeof buf;
  EXPECT_EQ(plat::regQueryValue(fresh, "s", &type, buf, &length), 0);
  EXPECT_STREQ(buf, "a good deal longer");
  plat::regCloseKey(fresh);
  const std::uint32_t seven = 7;
  ASSERT_EQ(plat::regSetValue(k, "n", plat::kRegDword, &seven, 4), 0);
  std::uint32_t value = 0;
  length = 4;
  EXPECT_EQ(plat::regQueryValue(k, "n", &type, &value, &length), 0);
  EXPECT_EQ(value, 7u);
  plat::regCloseKey(k);
}

TEST_F(RegistryTest, WritesKeepOtherContentAndLeaveNoTemporaryFiles) {
  writeRegistry("[HKEY_CURRENT_USER\\Other]\n\"keep\"=\"me\"\n");
  ASSERT_EQ(setDword("New\\Deep", "v", 7), 0);
  EXPECT_EQ(dword("New\\Deep", "v"), 7u);
  std::string text = readFile(home() + "/registry.reg");
  EXPECT_NE(text.find("\"keep\"=\"me\""), std::string::npos);
  for (const auto& entry : std::filesystem::directory_iterator(home())) {
    std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "registry.reg" || name == "registry.reg.lock") << name;
  }
}

// A file the registry cannot read, or may not trust, is left byte for byte
// as it was: a write would replace what it holds with the little known here.
TEST_F(RegistryTest, FileItCannotReadOrTrustIsNeverWrittenOver) {
  const std::string file = home() + "/registry.reg";
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\K]"
                            "\r\n\"x\"=dword:00000001\r\n")) {
    utf16 += c;
    utf16 += '\0';
  }
  const std::string known = "REGEDIT4\n[HKEY_CURRENT_USER\\K]\n\"x\"=dword:00000001\n";
  struct Case {
    const char* what;
    std::string text;
    int mode;       // chmod after writing
    bool otherUser; // chown to nobody (needs root)
  } cases[] = {
      {"UTF-16 export", utf16, 0600, false},
      {"text without a registry header", "[HKEY_CURRENT_USER\\K]\n\"x\"=dword:1\n", 0600, false},
      {"writable by others", known, 0666, false},
      {"owned by another user", known, 0644, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(file);
    std::ofstream(file, std::ios::binary) << c.text;
    ASSERT_EQ(::chmod(file.c_str(), static_cast<mode_t>(c.mode)), 0);
    if (c.otherUser && (::geteuid() != 0 || ::chown(file.c_str(), 65534, 65534) != 0)) {
      std::cout << "[ SKIPPED  ] " << c.what << ": only root can give a file away\n";
      continue;
    }
    long rc = 0;
    dword("K", "x", &rc);
    EXPECT_NE(rc, 0) << "nothing is read from it";
    EXPECT_NE(setDword("K", "y", 2), 0);
    EXPECT_EQ(readFile(file), c.text);
  }
  // A FIFO in its place neither hangs the reader nor is replaced.
  std::filesystem::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_NE(setDword("K", "y", 2), 0);
  EXPECT_TRUE(std::filesystem::is_fifo(file));
}

// A link planted where a file of ours goes changes nothing it points to.
TEST_F(RegistryTest, PlantedLinksChangeNoOtherFile) {
  const std::string victim = home() + "-victim";
  for (const char* name : {"registry.reg", "registry.reg.lock", "qvxco.trc", "service.log"}) {
    SCOPED_TRACE(name);
    std::ofstream(victim, std::ios::trunc) << "precious";
    std::filesystem::remove(home() + "/" + name);
    std::filesystem::create_symlink(victim, home() + "/" + name);
    if (std::string(name).rfind("registry", 0) == 0) {
      EXPECT_NE(setDword("K", "y", 2), 0);
    }
    plat::File f = plat::fileOpenAppend((home() + "/" + name).c_str());
    EXPECT_EQ(f, nullptr);
    if (f) plat::fileClose(f);
    EXPECT_EQ(readFile(victim), "precious");
    std::filesystem::remove(home() + "/" + name);
  }
  std::filesystem::remove(victim);
}

// A configuration folder someone else owns or may write is not used.
TEST_F(RegistryTest, FolderOfAnotherUserOrWritableByOthersIsRefused) {
  const std::string folder = home() + "/conf";
  struct Case {
    const char* what;
    int mode;
    bool otherUser;
  } cases[] = {{"writable by others", 0777, false},
               {"writable by the group", 0770, false},
               {"owned by another user", 0755, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(folder);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), static_cast<mode_t>(c.mode)), 0);
    if (c.otherUser && (::geteuid() != 0 || ::chown(folder.c_str(), 65534, 65534) != 0)) {
      std::cout << "[ SKIPPED  ] " << c.what << ": only root can give a folder away\n";
      continue;
    }
    ::setenv("ZELWIRE_HOME", folder.c_str(), 1);
    EXPECT_NE(setDword("K", "y", 2), 0);
    EXPECT_EQ(plat::traceDirectory(), "");
    ::setenv("ZELWIRE_HOME", home().c_str(), 1);
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << "nothing is created in it";
  }
}

// Without HOME the home comes from the user database, never a shared folder.
TEST(ConfigurationFolder, WithoutHomeTheUserDatabaseNamesIt) {
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char* name : {"ZELWIRE_HOME", "HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
    if (const char* v = std::getenv(name)) saved.emplace_back(name, v);
    ::unsetenv(name);
  }
  struct passwd* entry = ::getpwuid(::geteuid());
  std::string expected =
      entry && entry->pw_dir && entry->pw_dir[0] == '/'
          ? std::string(entry->pw_dir) + "/.config/zelwire/registry.reg"
          : std::string();
  EXPECT_EQ(plat::paths::userRegistryFile(), expected);
  EXPECT_EQ(plat::paths::userRegistryFile().rfind("/tmp", 0), std::string::npos);
  for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
}

// Setting a value to what it holds leaves the file as it is (no rewrite, so
// the same inode); any difference in data, type or name's case is written.
TEST_F(RegistryTest, OnlyAChangedValueRewritesTheFile) {
  struct Case {
    const char* name;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
    bool rewritten;
  };
  const std::vector<std::uint8_t> seven = {7, 0, 0, 0};
  const Case cases[] = {
      {"v", plat::kRegDword, seven, false},
      {"v", plat::kRegDword, {8, 0, 0, 0}, true},
      {"v", plat::kRegBinary, seven, true},
      {"v", plat::kRegDword, {7, 0, 0}, true},
      {"V", plat::kRegDword, seven, true},
      {"w", plat::kRegDword, seven, true},
  };
  for (const Case& c : cases) {
    writeRegistry("[HKEY_CURRENT_USER\\K]\n\"v\"=dword:00000007\n");
    struct stat before;
    ASSERT_EQ(::stat((home() + "/registry.reg").c_str(), &before), 0);
    plat::RegKey k = nullptr;
    ASSERT_EQ(plat::regCreateKey(RegRoot::CurrentUser, "K", &k), 0);
    EXPECT_EQ(plat::regSetValue(k, c.name, c.type, c.data.data(),
                                static_cast<std::uint32_t>(c.data.size())),
              0);
    std::uint32_t type = 0, length = 8;
    std::uint8_t back[8] = {};
    EXPECT_EQ(plat::regQueryValue(k, c.name, &type, back, &length), 0);
    plat::regCloseKey(k);
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(std::vector<std::uint8_t>(back, back + length), c.data) << c.name;
    struct stat after;
    ASSERT_EQ(::stat((home() + "/registry.reg").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino != before.st_ino, c.rewritten) << c.name << " " << c.data.size();
  }
}

// A caller's text (a system name) becomes a key or value name: one holding
// a line end must not add lines of its own to the file.
TEST_F(RegistryTest, NamesWithLineEndsAreRefused) {
  plat::RegKey k = nullptr;
  EXPECT_EQ(plat::regCreateKey(RegRoot::CurrentUser, "Systems\\A\n[HKEY_CURRENT_USER\\X]", &k),
            plat::kErrorInvalidParameter);
  EXPECT_EQ(k, nullptr);
  ASSERT_EQ(plat::regCreateKey(RegRoot::CurrentUser, "Systems\\B", &k), 0);
  std::uint32_t v = 1;
  EXPECT_EQ(plat::regSetValue(k, "IPAddr\r\n\"trace\"=dword:00000001", plat::kRegDword, &v, 4),
            plat::kErrorInvalidParameter);
  plat::regCloseKey(k);
  EXPECT_EQ(readFile(home() + "/registry.reg").find("trace"), std::string::npos);
}

TEST_F(RegistryTest, InjectedFailuresAnswerTheirCode) {
  plat::fault::failCall(plat::fault::Call::regOpenKey, plat::kErrorAccessDenied);
  long rc;
  dword("K", "x", &rc);
  EXPECT_EQ(rc, plat::kErrorAccessDenied);
}

// A change rewrites the lines of what it changes and nothing else: comments,
// blank lines, values of types not known here, removal lines, the order of
// everything and each line's own end stay as they were.
TEST_F(RegistryTest, ChangesKeepEveryOtherLineByteForByte) {
  struct Case {
    const char* what;
    std::string before;
    const char* key;
    const char* name;
    std::uint32_t value;
    std::string after;
  } cases[] = {
      {"a value changed where it stands, LF",
       "REGEDIT4\n; my systems\n\n[HKEY_CURRENT_USER\\S]\n# the cached one\n"
       "\"b\"=qword:0000000000000001\n\"IPXAddr\"=dword:00000001\n\"a\"=\"x\"\n",
       "S", "IPXAddr", 9,
       "REGEDIT4\n; my systems\n\n[HKEY_CURRENT_USER\\S]\n# the cached one\n"
       "\"b\"=qword:0000000000000001\n\"IPXAddr\"=dword:00000009\n\"a\"=\"x\"\n"},
      {"a new value after the key's last one, CRLF",
       "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\S]\r\n\"a\"=\"x\"\r\n; about T\r\n\r\n"
       "[HKEY_CURRENT_USER\\T]\r\n\"t\"=hex:01,\\\r\n  02\r\n",
       "S", "n", 1,
       "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\S]\r\n\"a\"=\"x\"\r\n\"n\"=dword:00000001\r\n"
       "; about T\r\n\r\n[HKEY_CURRENT_USER\\T]\r\n\"t\"=hex:01,\\\r\n  02\r\n"},
      {"a value over two lines replaced by one, the other line ends kept",
       "REGEDIT4\r\n[HKEY_CURRENT_USER\\T]\n\"t\"=hex:01,\\\r\n  02\r\n\"u\"=dword:00000002",
       "T", "t", 3,
       "REGEDIT4\r\n[HKEY_CURRENT_USER\\T]\n\"t\"=dword:00000003\r\n\"u\"=dword:00000002"},
      {"a new key at the end of a file without a last line end",
       "REGEDIT4\n\n[-HKEY_CURRENT_USER\\Old]\n\"gone\"=-\n[HKEY_CURRENT_USER\\S]\n\"a\"=\"x\"",
       "New\\Deep", "v", 7,
       "REGEDIT4\n\n[-HKEY_CURRENT_USER\\Old]\n\"gone\"=-\n[HKEY_CURRENT_USER\\S]\n\"a\"=\"x\"\n"
       "\n[HKEY_CURRENT_USER\\New\\Deep]\n\"v\"=dword:00000007\n"},
      {"the key twice: the line that wins is changed",
       "REGEDIT4\n[HKEY_CURRENT_USER\\S]\n\"a\"=dword:00000001\n[HKEY_CURRENT_USER\\s]\n"
       "\"A\"=dword:00000002\n; end\n",
       "S", "a", 5,
       "REGEDIT4\n[HKEY_CURRENT_USER\\S]\n\"a\"=dword:00000001\n[HKEY_CURRENT_USER\\s]\n"
       "\"a\"=dword:00000005\n; end\n"},
      {"a value of a type not known here is the value being set",
       "REGEDIT4\n[HKEY_CURRENT_USER\\S]\n\"a\"=qword:01\n\"z\"=dword:00000000\n", "S", "a", 2,
       "REGEDIT4\n[HKEY_CURRENT_USER\\S]\n\"a\"=dword:00000002\n\"z\"=dword:00000000\n"},
      {"an empty file becomes a registry file", "", "S", "a", 1,
       "REGEDIT4\n\n[HKEY_CURRENT_USER\\S]\n\"a\"=dword:00000001\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeRaw(c.before);
    ASSERT_EQ(setDword(c.key, c.name, c.value), 0) << plat::regLastRefusal();
    EXPECT_EQ(registryText(), c.after);
    EXPECT_EQ(dword(c.key, c.name), c.value);
  }
}

// A file with a line it cannot read may hold a value someone meant: it is
// read for what it holds and never rewritten; the refusal names the line.
TEST_F(RegistryTest, FileWithALineItCannotReadIsNeverRewritten) {
  struct Case {
    const char* what;
    std::string text;
    const char* line;  // what the refusal names
  } cases[] = {
      {"a key line without its ']'",
       "REGEDIT4\n; hand made\n[HKEY_CURRENT_USER\\S]\n\"a\"=dword:00000001\n\n"
       "[HKEY_CURRENT_USER\\HOSTA\n\"TCPMaxSendAmt\"=dword:00000400\n",
       "line 6: a key line without its closing ']'"},
      {"a value name without quotes, CRLF",
       "REGEDIT4\r\n[HKEY_CURRENT_USER\\S]\r\n\"a\"=dword:00000001\r\ntrace=dword:00000001\r\n",
       "line 4: a value name without quotes: trace=dword:00000001"},
      {"a dword of nine digits",
       "REGEDIT4\n[HKEY_CURRENT_USER\\S]\n\"a\"=dword:00000001\n\"b\"=dword:123456789\n",
       "line 4: a dword that is not 1 to 8 hexadecimal digits"},
      {"a value before any key",
       "REGEDIT4\n\"x\"=dword:00000001\n[HKEY_CURRENT_USER\\S]\n\"a\"=dword:00000001\n",
       "line 2: a value before any key line"},
      {"a text without its closing quote",
       "REGEDIT4\n[HKEY_CURRENT_USER\\S]\n\"a\"=dword:00000001\n\"b\"=\"open\n",
       "line 4: a text without its closing quote"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeRaw(c.text);
    EXPECT_EQ(setDword("S", "new", 1), 1009);
    EXPECT_NE(plat::regLastRefusal().find(c.line), std::string::npos) << plat::regLastRefusal();
    EXPECT_EQ(registryText(), c.text);
    EXPECT_EQ(setText("Other", "a", "b"), 1009) << "a new key is refused as well";
    EXPECT_EQ(registryText(), c.text);
    long rc = 0;
    EXPECT_EQ(dword("S", "a", &rc), 1u) << "what it can read is read";
    EXPECT_EQ(rc, 0);
  }
  // Mended, the file is written again, and the refusal is forgotten.
  writeRaw("REGEDIT4\n; hand made\n[HKEY_CURRENT_USER\\S]\n");
  EXPECT_EQ(setDword("S", "new", 1), 0);
  EXPECT_EQ(plat::regLastRefusal(), "");
  EXPECT_EQ(registryText(), "REGEDIT4\n; hand made\n[HKEY_CURRENT_USER\\S]\n\"new\"=dword:00000001\n");
}

// The address cache on a hand-edited file that stops changes: the connect
// goes on, the file stays as it is, and the service log names the line.
TEST_F(RegistryTest, RefusedCacheWriteIsNamedInTheServiceLog) {
  const std::string text =
      "REGEDIT4\n\n; systems\n[HKEY_CURRENT_USER\\Software\\Morvex\\Varnilo\\CurrentVersion\\"
      "Systems\\HOSTA\n\"TCPMaxSendAmt\"=dword:00000400\n";
  writeRaw(text);
  ZoCoSystemConfig config;
  EXPECT_EQ(config.setIPAddr("HOSTA", "127.0.0.9", ""), 0u);
  EXPECT_EQ(registryText(), text);
  const std::string log = readFile(home() + "/service.log");
  EXPECT_NE(log.find("IPAddr was not stored (error 1009)"), std::string::npos) << log;
  EXPECT_NE(log.find("line 4: a key line without its closing ']'"), std::string::npos) << log;
}

// Several processes, each writing its own values many times: none is lost.
// The file is hand made, with comments and CR-LF line ends, and keeps them.
TEST_F(RegistryTest, ConcurrentWritersLoseNoUpdate) {
  constexpr int kProcesses = 4, kWrites = 25;
  writeRaw("REGEDIT4\r\n; shared by four\r\n\r\n[HKEY_CURRENT_USER\\Shared]\r\n"
           "\"odd\"=sz:kept\r\n; last line\r\n");
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kWrites; ++i) {
        std::string name = "p" + std::to_string(p) + "_" + std::to_string(i);
        if (setDword("Shared", name.c_str(), static_cast<std::uint32_t>(i)) != 0) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int p = 0; p < kProcesses; ++p)
    for (int i = 0; i < kWrites; ++i) {
      std::string name = "p" + std::to_string(p) + "_" + std::to_string(i);
      EXPECT_EQ(dword("Shared", name.c_str()), static_cast<std::uint32_t>(i)) << name;
    }
  const std::string text = registryText();
  EXPECT_EQ(text.rfind("REGEDIT4\r\n; shared by four\r\n\r\n[HKEY_CURRENT_USER\\Shared]\r\n"
                       "\"odd\"=sz:kept\r\n", 0), 0u);
  EXPECT_NE(text.find("\r\n; last line\r\n"), std::string::npos);
  std::size_t lineEnds = 0, crlf = 0;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') {
      ++lineEnds;
      crlf += i > 0 && text[i - 1] == '\r';
    }
  EXPECT_EQ(crlf, lineEnds) << "every new line took the file's CR-LF";
}

}  // namespace
}  // namespace zw::test
