// The restart simulator: what the next restart does with the registered
// file operations.
#include <filesystem>
#include <fstream>

#include "platform/fault.h"
#include "platform/posix/restart.h"
#include "tests/lockswap/fixture.h"

namespace zw::test {
namespace {

using plat::restart::Outcome;
using From = Outcome::From;

// Fixture that turns restart outcomes into text so whole reports can be compared as lists of
// strings.
class RestartTest : public LockswapTest {
 protected:
  // outcome -> "delete /x: 0" or "move /a /b: 183", names relative to home.
  std::string describe(const Outcome& o) const {
    // Strips the home prefix and the slash after it; paths elsewhere stay whole.
    auto rel = [&](const std::string& p) {
      return p.compare(0, home().size(), home()) == 0 ? p.substr(home().size() + 1) : p;
    };
    // A deletion shows only its source, and a move shows source then target, followed by the
    // recorded error, for example "move new.dll old.dll: 0".
    std::string text = o.deletion ? "delete " + rel(o.source)
                                  : "move " + rel(o.source) + " " + rel(o.target);
    return text + ": " + std::to_string(o.error);
  }
  std::vector<std::string> describe(const plat::restart::Report& report) const {
    std::vector<std::string> lines;
    for (const Outcome& o : report.outcomes) lines.push_back(describe(o));
    return lines;
  }
};

TEST_F(RestartTest, PendingListRunsInOrderOnceAndIsCleared) {
  std::string target = makeFile("old.dll", "old");
  std::string source = makeFile("new.dll", "new");
  std::string kept = makeFile("kept.dll", "kept");
  std::string other = makeFile("other.dll", "other");
  // The list holds: delete old, move new onto old, delete a missing file, a plain move onto an
  // existing file, then the same move with a '!'-marked target.
  setPending({{target, ""},
              {source, target},
              {path("missing.dll"), ""},
              {other, kept},
              {other, "!" + kept}});

  plat::restart::Report report = plat::restart::simulateRestart();
  // Each operation runs once, in list order. The missing file records 2 and the unmarked move onto
  // kept.dll records 183, while the '!' move succeeds and is shown without its mark.
  EXPECT_EQ(describe(report), (std::vector<std::string>{"delete old.dll: 0",
                                                        "move new.dll old.dll: 0",
                                                        "delete missing.dll: 2",
                                                        "move other.dll kept.dll: 183",
                                                        "move other.dll kept.dll: 0"}));
  // One failed step is enough to make allDone false.
  EXPECT_FALSE(report.allDone());
  EXPECT_EQ(readFile(target), "new");
  EXPECT_FALSE(fileExists(source));
  EXPECT_EQ(readFile(kept), "other") << "only a '!' move replaces";
  // The list is emptied even though some steps failed.
  EXPECT_TRUE(pending().empty());

  // A second restart has nothing to do and counts as all done.
  report = plat::restart::simulateRestart();
  EXPECT_TRUE(report.outcomes.empty());
  EXPECT_TRUE(report.allDone());
}

TEST_F(RestartTest, MoveWithoutATargetNeverDeletes) {
  std::string source = makeFile("new.dll", "new");
  // Sets up two moves without a target: one whose target is only the '!' mark, and a Rename entry
  // with an empty key.
  setPending({{source, "!"}});
  makeFile("windows/WININIT.INI", "[Rename]\r\n=" + source + "\r\n");
  plat::restart::Report report = plat::restart::simulateRestart();
  ASSERT_EQ(report.outcomes.size(), 2u);
  for (const Outcome& o : report.outcomes) {
    EXPECT_FALSE(o.deletion);
    // Both moves are refused with 87 rather than carried out as deletions, so the source stays.
    EXPECT_EQ(o.error, 87u);
  }
  EXPECT_EQ(readFile(source), "new");
}

TEST_F(RestartTest, WininitRenameSectionRunsAfterTheListAndOtherSectionsStay) {
  std::string a = makeFile("a.dll", "old a");
  std::string newA = makeFile("new-a.dll", "new a");
  std::string b = makeFile("b.dll", "old b");
  std::string newB = makeFile("new-b.dll", "new b");
  std::string c = makeFile("c.dll", "c");
  // The pending list holds one deletion so that the order between the two sources shows in the
  // report.
  setPending({{c, ""}});
  // The Rename section mixes NUL and nul keys, both read as deletions; the leading comment and the
  // Other section must survive.
  makeFile("windows/WININIT.INI",
           "; made by setup\r\n"
           "[Rename]\r\n"
           "NUL=" + a + "\r\n" +
           a + "=" + newA + "\r\n"
           "nul=" + b + "\r\n" +
           b + "=" + newB + "\r\n"
           "[Other]\r\n"
           "k=v\r\n");

  plat::restart::Report report = plat::restart::simulateRestart();
  EXPECT_EQ(describe(report), (std::vector<std::string>{"delete c.dll: 0",
                                                        "delete a.dll: 0",
                                                        "move new-a.dll a.dll: 0",
                                                        "delete b.dll: 0",
                                                        "move new-b.dll b.dll: 0"}));
  ASSERT_EQ(report.outcomes.size(), 5u);
  // The first outcome came from the pending list and the next one from WININIT.INI.
  EXPECT_EQ(report.outcomes[0].from, From::PendingList);
  EXPECT_EQ(report.outcomes[1].from, From::Wininit);
  EXPECT_TRUE(report.allDone());
  EXPECT_EQ(readFile(a), "new a");
  EXPECT_EQ(readFile(b), "new b");
  // Only the Rename section is dropped from the file.
  EXPECT_EQ(readFile(wininitPath()), "; made by setup\r\n[Other]\r\nk=v\r\n");
  // With the section gone, a further restart finds nothing to do.
  EXPECT_TRUE(plat::restart::simulateRestart().outcomes.empty());
}

TEST_F(RestartTest, WininitMoveDoesNotReplaceAFileThatIsStillThere) {
  std::string target = makeFile("old.dll", "old");
  std::string source = makeFile("new.dll", "new");
  // A Rename move onto an existing file, with no NUL deletion before it.
  makeFile("windows/WININIT.INI", "[Rename]\r\n" + target + "=" + source + "\r\n");
  plat::restart::Report report = plat::restart::simulateRestart();
  // The move records 183, and both files keep their contents.
  EXPECT_EQ(describe(report), std::vector<std::string>{"move new.dll old.dll: 183"});
  EXPECT_EQ(readFile(target), "old");
  EXPECT_EQ(readFile(source), "new");
}

// A deletion and the move that fills its place are one step: when the move
// cannot be made, the target is kept as it was, on either list.
TEST_F(RestartTest, ReplacementThatCannotBeMovedInKeepsTheTarget) {
  // May come back empty, in which case the second case is skipped.
  std::string other = folderOnAnotherFileSystem(home());
  struct Case {
    std::string what;
    std::string source;  // "" skips the case
    std::uint32_t error;
  } cases[] = {
      {"missing source", path("missing.dll"), 2},
      {"source on another file system", other.empty() ? "" : other + "/new.dll", 17},
  };
  for (const Case& c : cases) {
    if (c.source.empty()) continue;
    // Each case runs once per list: first the pending list, then WININIT.INI.
    for (bool wininit : {false, true}) {
      // makeFile truncates, so the target holds "old" again on each pass.
      std::string target = makeFile("sys/old.dll", "old");
      // The missing-source case, with code 2, must not create its source.
      if (c.error != 2) std::ofstream(c.source) << "new";
      if (wininit)
        makeFile("windows/WININIT.INI",
                 "[Rename]\r\nNUL=" + target + "\r\n" + target + "=" + c.source + "\r\n");
      else
        setPending({{target, ""}, {c.source, target}});
      plat::restart::Report report = plat::restart::simulateRestart();
      SCOPED_TRACE(c.what + (wininit ? " (WININIT.INI)" : " (pending list)"));
      ASSERT_EQ(report.outcomes.size(), 2u);
      EXPECT_TRUE(report.outcomes[0].deletion);
      // keptForMove marks a deletion that was held back; it carries the move's error.
      EXPECT_TRUE(report.outcomes[0].keptForMove);
      EXPECT_EQ(report.outcomes[0].error, c.error);
      EXPECT_EQ(report.outcomes[1].error, c.error);
      EXPECT_FALSE(report.allDone());
      EXPECT_EQ(readFile(target), "old");
      // The source survives only in the case where it existed.
      EXPECT_EQ(fileExists(c.source), c.error != 2);
    }
  }
  if (!other.empty()) std::filesystem::remove_all(other);
}

TEST_F(RestartTest, LinkOnTheWayIsNotFollowed) {
  std::string victim = makeFile("guarded/file", "guarded");
  std::string source = makeFile("new.dll", "new");
  std::filesystem::create_directory_symlink(path("guarded"), path("link"));
  // lastlink is a file link straight at victim, while link is a folder link on the way to
  // link/file.
  std::filesystem::create_symlink(victim, path("lastlink"));
  setPending({{path("link/file"), ""},
              {source, path("link/file")},
              {path("lastlink"), ""}});
  plat::restart::Report report = plat::restart::simulateRestart();
  // Both paths through the folder link are refused with 681, while deleting the last link succeeds
  // and removes only the link.
  EXPECT_EQ(describe(report), (std::vector<std::string>{"delete link/file: 681",
                                                        "move new.dll link/file: 681",
                                                        "delete lastlink: 0"}));
  EXPECT_EQ(readFile(victim), "guarded") << "a deleted link takes nothing with it";
  EXPECT_FALSE(std::filesystem::is_symlink(path("lastlink")));
  EXPECT_EQ(readFile(source), "new");
}

TEST_F(RestartTest, NothingRegisteredLeavesNoTrace) {
  plat::restart::Report report = plat::restart::simulateRestart();
  EXPECT_TRUE(report.outcomes.empty());
  EXPECT_TRUE(report.allDone());
  // An empty restart creates neither machine.reg nor the windows folder.
  EXPECT_FALSE(fileExists(home() + "/machine.reg"));
  EXPECT_FALSE(fileExists(home() + "/windows"));
}

TEST_F(RestartTest, ListThatCannotBeClearedIsNotCarriedOut) {
  std::string target = makeFile("old.dll", "old");
  setPending({{target, ""}});
  // Failing regDeleteValue with 5 makes clearing the list fail.
  plat::fault::failCall(plat::fault::Call::regDeleteValue, 5);
  plat::restart::Report report = plat::restart::simulateRestart();
  // The error is reported in pendingError, no step runs, and the list stays for the next restart.
  EXPECT_EQ(report.pendingError, 5u);
  EXPECT_TRUE(report.outcomes.empty());
  EXPECT_FALSE(report.allDone());
  EXPECT_TRUE(fileExists(target));
  EXPECT_EQ(pending().size(), 1u) << "kept for the next restart";
}

}  // namespace
}  // namespace zw::test
