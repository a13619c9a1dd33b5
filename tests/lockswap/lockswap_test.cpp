// The lockswap program: its texts and exit codes, what it registers on each
// family of Windows, and the replacement a restart then carries out.  The
// program runs as a child process; cases that need a platform call to fail
// run it in process with the fault hooks armed.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lockswap/lockswap.h"
#include "platform/fault.h"
#include "platform/posix/restart.h"
#include "tests/lockswap/fixture.h"

namespace zw::test {
namespace {

namespace fault = plat::fault;

// The banner starts each expected output below; the usage text follows it only when the argument
// count is wrong.
const std::string kBanner = "Lockswap 2.0 - replace a locked file when NT/95/98 reboots\n\n";
const std::string kUsage =
    "Lockswap  sourceFile  targetFile\n\n"
    " where: \n"
    "   sourceFile - the new version of the file to be replaced\n"
    "   targetFile - the existing file\n\n"
    " example: \n"
    "   lockswap c:\\temp\\new.dll c:\\winnt\\system32\\new.dll\n \n"
    " notes: Both files must be on the same hard drive.\n"
    " notes: Must be System Administrator on NT.\n";

// Result of calling lockswap::run directly; exitCode is the raw 32-bit code, before any cut to a
// process exit status.
struct InProcessResult {
  std::uint32_t exitCode;
  std::string out;
};

// Runs lockswap in this process so that fault hooks armed by the test apply to it. argv[0] is
// fixed to "lockswap", and the output goes to an in-memory stream instead of a pipe.
InProcessResult runInProcess(const std::vector<std::string>& args) {
  char* data = nullptr;
  std::size_t size = 0;
  // open_memstream updates data and size only when the stream is flushed or closed, so they are
  // read after fclose.
  std::FILE* out = ::open_memstream(&data, &size);
  std::vector<const char*> argv{"lockswap"};
  // The pointers stay valid because args outlives the call to run.
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::uint32_t code = lockswap::run(static_cast<int>(argv.size()), argv.data(), out);
  std::fclose(out);
  InProcessResult result{code, std::string(data, size)};
  std::free(data);
  return result;
}

// Takes the string by value so the trailing newline can be dropped from a copy. For "a\nERROR! -
// x:5\n", the final newline is dropped, rfind finds the newline before "ERROR", and "ERROR! - x:5"
// is returned; text without a newline comes back whole.
std::string lastLine(std::string out) {
  if (!out.empty() && out.back() == '\n') out.pop_back();
  std::size_t start = out.rfind('\n');
  return start == std::string::npos ? out : out.substr(start + 1);
}

// Runs once for each family of Windows the version switch can report.
class LockswapFamilyTest : public LockswapTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // The switch is set in this process for in-process runs; child runs get it again through
  // lockswapChild's env.
  void SetUp() override {
    LockswapTest::SetUp();
    ::setenv("ZELWIRE_WINVER", GetParam(), 1);
  }
  // Only "nt" selects the NT family; "95" and "98" both take the 95/98 method.
  bool nt() const { return std::string(GetParam()) == "nt"; }
  // The NT family's list needs root; the 95/98 method needs nobody's leave.
  bool canRegister() const { return !nt() || isRoot(); }

  ProgramResult lockswapChild(const std::vector<std::string>& args, const std::string& cwd = "") {
    // Passes the family switch explicitly in the child's environment as well.
    return runProgram(LOCKSWAP_PATH, args, cwd, {{"ZELWIRE_WINVER", GetParam()}});
  }

  // The line the program prints right after the banner, naming the method it took.
  std::string methodLine() const { return nt() ? "Windows NT...\n\n" : "Windows 95/98...\n\n"; }
  // The exact success output: the delete entry is announced before the move entry, and the closing
  // line names the family.
  std::string successText(const std::string& source, const std::string& target) const {
    return "Adding delete entry for " + target + "\n\n" + "Adding move entry for " + source +
           "\n\n" + "Success! \n file " + source + "\n will replace " + target +
           (nt() ? "\n when NT reboots \n" : "\n when 95/98 reboots \n");
  }

  // What both lists hold for the restart, in order: "delete T", "move S T".
  std::vector<std::string> registered() const {
    // Pending-list operations come first, then WININIT.INI entries. An empty target on the list
    // and a NUL key in the Rename section both mean a deletion, and a Rename entry's key is the
    // target while its value is the source.
    std::vector<std::string> lines;
    for (const auto& op : pending())
      lines.push_back(op.target.empty() ? "delete " + op.source
                                        : "move " + op.source + " " + op.target);
    for (const auto& e : renameEntries())
      lines.push_back(e.key == "NUL" ? "delete " + e.value : "move " + e.value + " " + e.key);
    return lines;
  }
};

// Test names get NT, Win95 and Win98 as suffixes instead of the raw parameter.
INSTANTIATE_TEST_SUITE_P(Families, LockswapFamilyTest, ::testing::Values("nt", "95", "98"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "nt" ? std::string("NT")
                                                                  : "Win" + std::string(info.param);
                         });

TEST_P(LockswapFamilyTest, WrongArgumentCountShowsTheUsageOnly) {
  std::string a = makeFile("a.dll", "a");
  std::string b = makeFile("b.dll", "b");
  // Zero, one and three arguments: each must print the banner plus usage and still exit 0.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {a}, {a, b, b}}) {
    ProgramResult r = lockswapChild(args);
    EXPECT_EQ(r.exitCode, 0) << args.size() << " arguments";
    EXPECT_EQ(r.out, kBanner + kUsage) << args.size() << " arguments";
  }
  // A usage-only run registers nothing on either list.
  EXPECT_TRUE(registered().empty());
  // It also creates no machine.reg in the home folder.
  EXPECT_FALSE(fileExists(home() + "/machine.reg"));
}

TEST_P(LockswapFamilyTest, MissingOrUnusableFileFailsWithTheSystemsCode) {
  std::string existing = makeFile("old.dll", "old");
  // Appends 60-character folder names until the path passes 600 characters, making a source path
  // that the program rejects with 206.
  std::string deep = home();
  while (deep.size() < 600) deep += "/" + std::string(60, 'd');
  // makeFile takes a path relative to home, so the home prefix and its slash are cut off first.
  std::string overlong = makeFile(deep.substr(home().size() + 1) + "/new.dll", "new");
  // Each case gives the failing check's text and the code that becomes both the exit code and the
  // number after the colon.
  struct Case {
    std::string source, target, text;
    int code;
  } cases[] = {
      {path("missing.dll"), existing, "problem with sourceFile (does it exist?)", 2},
      {existing, path("missing.dll"), "problem with targetFile (does it exist?)", 2},
      {path("nodir/new.dll"), existing, "problem with sourceFile (does it exist?)", 3},
      {existing, path("nodir/old.dll"), "problem with targetFile (does it exist?)", 3},
      {overlong, existing, "problem with sourceFile (does it exist?)", 206},
      {"", existing, "problem with sourceFile (does it exist?)", 123},
  };
  for (const Case& c : cases) {
    ProgramResult r = lockswapChild({c.source, c.target});
    EXPECT_EQ(r.exitCode, c.code) << c.source << " " << c.target;
    // The output is exactly the banner plus one error line, so no method line is printed when a
    // file check fails.
    EXPECT_EQ(r.out, kBanner + "ERROR! - " + c.text + ":" + std::to_string(c.code) + "\n");
  }
  EXPECT_TRUE(registered().empty());
}

TEST_P(LockswapFamilyTest, RegistersFullPathsWithTheDeleteBeforeTheMove) {
  if (!canRegister()) GTEST_SKIP() << "registering delayed operations on NT needs root";
  std::string target = makeFile("system32/old.dll", "old");
  std::string source = makeFile("new.dll", "new");
  // Relative arguments are resolved from system32 as the working directory; the output and the
  // registrations must show full paths.
  ProgramResult r = lockswapChild({"../new.dll", "./old.dll"}, path("system32"));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, kBanner + methodLine() + successText(source, target));
  EXPECT_EQ(registered(), (std::vector<std::string>{"delete " + target,
                                                    "move " + source + " " + target}));
  EXPECT_EQ(readFile(target), "old") << "nothing is replaced before the restart";
  EXPECT_EQ(readFile(source), "new");
}

TEST_P(LockswapFamilyTest, RestartReplacesTheTarget) {
  if (!canRegister()) GTEST_SKIP() << "registering delayed operations on NT needs root";
  std::string target = makeFile("system32/old.dll", "old");
  std::string source = makeFile("new.dll", "new");
  ASSERT_EQ(lockswapChild({source, target}).exitCode, 0);

  // Runs the restart as a child; each finished step is printed with a prefix naming the list it
  // came from.
  ProgramResult restart = runProgram(ZWRESTART_PATH, {});
  EXPECT_EQ(restart.exitCode, 0);
  std::string from = nt() ? "pending: " : "wininit: ";
  EXPECT_EQ(restart.out, from + "deleted " + target + "\n" + from + "moved " + source + " to " +
                             target + "\n");
  EXPECT_EQ(readFile(target), "new");
  EXPECT_FALSE(fileExists(source));
  EXPECT_TRUE(registered().empty());

  // A second restart finds nothing left, which shows the first one cleared what it carried out.
  restart = runProgram(ZWRESTART_PATH, {});
  EXPECT_EQ(restart.exitCode, 0);
  EXPECT_EQ(restart.out, "nothing pending\n");
}

TEST_P(LockswapFamilyTest, SeveralRegistrationsAllTakeEffect) {
  if (!canRegister()) GTEST_SKIP() << "registering delayed operations on NT needs root";
  std::string t1 = makeFile("sys/one.dll", "old one");
  std::string t2 = makeFile("sys/two.dll", "old two");
  std::string first = makeFile("first.dll", "first one");
  std::string second = makeFile("second.dll", "new two");
  std::string later = makeFile("later.dll", "later one");
  std::vector<std::pair<std::string, std::string>> runs{{first, t1}, {second, t2}, {later, t1}};
  // In-process runs, one after another; t1 is registered twice, first with first.dll and then with
  // later.dll.
  for (const auto& [s, t] : runs) ASSERT_EQ(runInProcess({s, t}).exitCode, 0u) << s;
  // Two entries per run over three runs gives 6.
  EXPECT_EQ(registered().size(), 6u) << "no entry overwrites another";

  // The six entries run in registration order: delete t1, move first, delete t2, move second,
  // delete t1, move later. The second deletion of t1 removes "first one", and later.dll moves in
  // last.
  EXPECT_TRUE(plat::restart::simulateRestart().allDone());
  EXPECT_EQ(readFile(t1), "later one") << "the latest registration for a target wins";
  EXPECT_EQ(readFile(t2), "new two");
}

// Many lockswaps at once, each a process of its own: every one of them
// takes effect at the restart.
TEST_P(LockswapFamilyTest, SimultaneousRunsLoseNoReplacement) {
  if (!canRegister()) GTEST_SKIP() << "registering delayed operations on NT needs root";
  // Forty child processes register at once; an update lost on either list would show as fewer than
  // 80 entries.
  constexpr int kRuns = 40;
  std::vector<std::pair<std::string, std::string>> runs;
  for (int i = 0; i < kRuns; ++i) {
    std::string n = std::to_string(i);
    runs.emplace_back(makeFile("new" + n + ".dll", "new " + n),
                      makeFile("sys/old" + n + ".dll", "old " + n));
  }
  std::vector<ProgramResult> results(kRuns);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kRuns; ++i)
      threads.emplace_back([&, i] { results[i] = lockswapChild({runs[i].first, runs[i].second}); });
    for (std::thread& t : threads) t.join();
  }
  for (int i = 0; i < kRuns; ++i) ASSERT_EQ(results[i].exitCode, 0) << results[i].out;
  EXPECT_EQ(registered().size(), 2u * kRuns);

  ProgramResult restart = runProgram(ZWRESTART_PATH, {});
  EXPECT_EQ(restart.exitCode, 0) << restart.out;
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_EQ(readFile(runs[i].second), "new " + std::to_string(i)) << runs[i].second;
    EXPECT_FALSE(fileExists(runs[i].first)) << runs[i].first;
  }
  EXPECT_TRUE(registered().empty());
}

TEST_P(LockswapFamilyTest, SourceOnAnotherFileSystemIsRefused) {
  if (!canRegister()) GTEST_SKIP() << "registering delayed operations on NT needs root";
  // Skips the test when no candidate base lies on a different device from home.
  std::string other = folderOnAnotherFileSystem(home());
  if (other.empty()) GTEST_SKIP() << "no second file system to move across";
  std::string source = other + "/new.dll";
  std::ofstream(source) << "new";
  std::string target = makeFile("sys/old.dll", "old");
  ProgramResult r = lockswapChild({source, target});
  std::filesystem::remove_all(other);
  // The delete entry was registered before the move was refused, so the empty lists below show it
  // was withdrawn.
  EXPECT_EQ(r.exitCode, 17);
  // Only the last line is compared, because lines about the delete entry come before it.
  EXPECT_EQ(lastLine(r.out), std::string("ERROR! - ") + (nt() ? "NT MoveFileEx(move)" : "move") +
                                 ":17");
  EXPECT_TRUE(registered().empty()) << "the delete entry is withdrawn";
  EXPECT_EQ(readFile(target), "old");
}

// root schedules a replacement in a folder a user owns; the user then puts a
// link to a folder of root's in its place.  The restart follows no link.
TEST_P(LockswapFamilyTest, FolderSwappedForALinkBeforeTheRestartIsRefused) {
  if (!canRegister()) GTEST_SKIP() << "registering delayed operations on NT needs root";
  std::string target = makeFile("user/lib.so", "user's old");
  std::string source = makeFile("user-new.so", "user's new");
  std::string guarded = makeFile("rootonly/lib.so", "root's");
  ASSERT_EQ(lockswapChild({source, target}).exitCode, 0);
  // The real folder is moved aside, not deleted, and a directory link with its name points at
  // rootonly, whose lib.so must survive.
  std::filesystem::rename(path("user"), path("user-moved"));
  std::filesystem::create_directory_symlink(path("rootonly"), path("user"));

  ProgramResult restart = runProgram(ZWRESTART_PATH, {});
  EXPECT_EQ(restart.exitCode, 1);
  std::string from = nt() ? "pending: " : "wininit: ";
  // The delete is skipped because its move cannot follow, then the move is refused because of the
  // link; the restart exits 1.
  EXPECT_EQ(restart.out, from + "kept " + target +
                             ": the file meant to replace it could not be moved in\n" + from +
                             "refused to move " + source + " to " + target +
                             ": a folder on the way is now a symbolic link: error 681\n");
  EXPECT_EQ(readFile(guarded), "root's");
  EXPECT_EQ(readFile(source), "user's new");
  EXPECT_TRUE(registered().empty());
}

// A path that runs through a link when it is scheduled is recorded as the
// restart will find it, and carried out.
TEST_P(LockswapFamilyTest, LinkOnThePathWhenScheduledIsRecordedResolved) {
  if (!canRegister()) GTEST_SKIP() << "registering delayed operations on NT needs root";
  std::string target = makeFile("real/old.dll", "old");
  std::string source = makeFile("new.dll", "new");
  // link points at real, so link/old.dll is the same file as target, and the registration must
  // hold the real path.
  std::filesystem::create_directory_symlink(path("real"), path("link"));
  ProgramResult r = lockswapChild({source, path("link/old.dll")});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(registered(), (std::vector<std::string>{"delete " + target,
                                                    "move " + source + " " + target}));
  EXPECT_EQ(runProgram(ZWRESTART_PATH, {}).exitCode, 0);
  EXPECT_EQ(readFile(target), "new");
}

TEST_P(LockswapFamilyTest, FailedMoveEntryWithdrawsItsDeleteEntry) {
  if (!canRegister()) GTEST_SKIP() << "registering delayed operations on NT needs root";
  std::string keptTarget = makeFile("sys/kept.dll", "old kept");
  std::string keptSource = makeFile("kept-new.dll", "new kept");
  std::string target = makeFile("sys/old.dll", "old");
  std::string source = makeFile("new.dll", "new");
  // A first, successful registration whose two entries must survive the failing run.
  ASSERT_EQ(runInProcess({keptSource, keptTarget}).exitCode, 0u);

  // Fails the second call after arming of the family's registering function with 32: the first
  // call adds the delete entry, and the second would add the move.
  fault::failCall(nt() ? fault::Call::moveFileEx : fault::Call::writePrivateProfileString, 32, 2);
  InProcessResult r = runInProcess({source, target});
  EXPECT_EQ(r.exitCode, 32u);
  EXPECT_EQ(r.out, kBanner + methodLine() + "Adding delete entry for " + target + "\n\n" +
                       "Adding move entry for " + source + "\n\n" + "ERROR! - " +
                       (nt() ? "NT MoveFileEx(move)" : "move") + ":32\n");
  EXPECT_EQ(registered(), (std::vector<std::string>{"delete " + keptTarget,
                                                    "move " + keptSource + " " + keptTarget}))
      << "only this run's delete entry is withdrawn";

  // Only the kept pair takes effect; with its delete withdrawn, target stays in place.
  EXPECT_TRUE(plat::restart::simulateRestart().allDone());
  EXPECT_EQ(readFile(target), "old") << "the target outlives the restart";
  EXPECT_EQ(readFile(keptTarget), "new kept");
}

// Matches the observer signature that setObserver takes; only the kind of call is looked at.
void failEveryLaterCall(fault::Call call, std::intptr_t, std::intptr_t, void*) {
  // From the first completed write on, every write fails: the move entry and
  // the withdrawal of the delete entry.
  if (call == fault::Call::writePrivateProfileString)
    fault::failCall(fault::Call::writePrivateProfileString, 5, 0);
}

TEST_P(LockswapFamilyTest, FailedWithdrawalIsReported) {
  if (!canRegister()) GTEST_SKIP() << "registering delayed operations on NT needs root";
  std::string target = makeFile("old.dll", "old");
  std::string source = makeFile("new.dll", "new");
  if (nt()) {
    // On NT the move fails with 32, and the first cancelDelayedMove, which is the withdrawal,
    // fails with 5.
    fault::failCall(fault::Call::moveFileEx, 32, 2);
    fault::failCall(fault::Call::cancelDelayedMove, 5, 1);
  } else {
    // On 95/98 the delete entry's write succeeds, then the observer makes the move entry and the
    // withdrawal fail with 5.
    fault::setObserver(failEveryLaterCall, nullptr);
  }
  InProcessResult r = runInProcess({source, target});
  // Cleared right after the run so the observer affects nothing that follows.
  fault::setObserver(nullptr, nullptr);
  // The run's code is the failed move's: 32 on NT and 5 on 95/98.
  std::uint32_t moveCode = nt() ? 32 : 5;
  EXPECT_EQ(r.exitCode, moveCode) << "the move's code, not the withdrawal's";
  std::string move = nt() ? "NT MoveFileEx(move)" : "move";
  std::string withdraw = nt() ? "NT MoveFileEx(withdraw delete)" : "withdraw delete";
  std::string tail = "ERROR! - " + move + ":" + std::to_string(moveCode) + "\nERROR! - " +
                     withdraw + ":5\n";
  // Guards substr against an output shorter than the expected tail.
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  // The delete entry stays registered because its withdrawal failed.
  EXPECT_EQ(registered(), std::vector<std::string>{"delete " + target});
}

TEST_P(LockswapFamilyTest, FailedStepEndsWithItsCodeAndRegistersNothing) {
  std::string target = makeFile("old.dll", "old");
  std::string source = makeFile("new.dll", "new");
  // Each case fails the nth call of one platform function with error. The failing check's text
  // plus that code form the last line, and code is the exit code; a getShortPathName failure with
  // 0 is still reported as 31.
  struct Case {
    fault::Call call;
    unsigned nth;
    int error;
    std::string line;  // "" where this family makes no such call
    std::uint32_t code;
  } cases[] = {
      {fault::Call::getFullPathName, 1, 1450, "problem with sourceFile (does it exist?):1450", 1450},
      {fault::Call::getFullPathName, 2, 1450, "problem with targetFile (does it exist?):1450", 1450},
      {fault::Call::getShortPathName, 1, 5, "problem with sourceFile (does it exist?):5", 5},
      {fault::Call::getShortPathName, 2, 5, "problem with targetFile (does it exist?):5", 5},
      {fault::Call::getShortPathName, 1, 0, "problem with sourceFile (does it exist?):31", 31},
      {fault::Call::getVersionEx, 1, 1450, "GetVersionEx:1450", 1450},
      {fault::Call::getWindowsDirectory, 1, 1450, nt() ? "" : "GetWindowsDirectory:1450", 1450},
      {fault::Call::writePrivateProfileString, 1, 112, nt() ? "" : "delete:112", 112},
      {fault::Call::moveFileEx, 1, 5, nt() ? "NT MoveFileEx(delete):5" : "", 5},
  };
  for (const Case& c : cases) {
    // Skips calls this family never makes, so one table serves all three families.
    if (c.line.empty()) continue;
    // Clears what the previous case armed before arming this one.
    fault::reset();
    fault::failCall(c.call, c.error, c.nth);
    InProcessResult r = runInProcess({source, target});
    EXPECT_EQ(r.exitCode, c.code) << c.line;
    EXPECT_EQ(lastLine(r.out), "ERROR! - " + c.line);
    EXPECT_TRUE(registered().empty()) << c.line;
  }
  // After all the cases, the target is untouched.
  EXPECT_EQ(readFile(target), "old");
}

TEST_F(LockswapTest, NtWithoutAdministratorIsAccessDenied) {
  std::string target = makeFile("old.dll", "old");
  std::string source = makeFile("new.dll", "new");
  std::string expected = kBanner + "Windows NT...\n\n" + "Adding delete entry for " + target +
                         "\n\n" + "ERROR! - NT MoveFileEx(delete):5\n";
  // Only an ordinary user meets the real refusal in the child process; root goes straight to the
  // armed case.
  if (!isRoot()) {
    ProgramResult r = runProgram(LOCKSWAP_PATH, {source, target});
    EXPECT_EQ(r.exitCode, 5);
    EXPECT_EQ(r.out, expected);
  }
  // As root, the refusal an ordinary user meets is armed.
  fault::failCall(fault::Call::moveFileEx, 5, 1);
  // In process, the armed moveFileEx fault gives the same output whether or not the test runs as
  // root.
  InProcessResult r = runInProcess({source, target});
  EXPECT_EQ(r.exitCode, 5u);
  EXPECT_EQ(r.out, expected);
  // The refused delete entry leaves no machine.reg in the home folder.
  EXPECT_FALSE(fileExists(home() + "/machine.reg"));
}

// A POSIX exit status keeps 8 bits: a code cut to them could read as 0.
TEST(LockswapExitStatusTest, CodesAboveTheStatusRangeNeverReadAsSuccess) {
  // Pairs of a run code and the exit status it must map to: codes up to 255 pass through
  // unchanged, and any larger code becomes 255.
  const std::pair<std::uint32_t, int> cases[] = {
      {0, 0}, {5, 5}, {255, 255}, {256, 255}, {512, 255}, {1314, 255}, {0xFFFFFFFFu, 255}};
  for (const auto& [code, status] : cases) EXPECT_EQ(lockswap::exitStatus(code), status) << code;
}

}  // namespace
}  // namespace zw::test
