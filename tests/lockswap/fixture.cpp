/*
 * Implements the shared lockswap test helpers: running a child program with extra environment
 * entries, checking for root, and finding a scratch folder on a different device.
 * LockswapTest::SetUp runs HomeTest::SetUp first, clears ZELWIRE_WINDIR and ZELWIRE_WINVER, and
 * records the working directory. TearDown clears both switches again and returns to that directory
 * before HomeTest::TearDown runs. The remaining members read or replace the delayed-operation list
 * and read WININIT.INI's Rename section under the home folder.
 */
#include "tests/lockswap/fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/support/child.h"

namespace zw::test {

ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd,
                         const std::vector<std::pair<std::string, std::string>>& env) {
  ChildOptions options;
  options.cwd = cwd;
  // Each pair is joined into one "name=value" string for the child options.
  for (const auto& [name, value] : env) options.env.push_back(name + "=" + value);
  ChildRun run = runChild(program, args, options);
  return {run.status, run.out};
}

bool isRoot() { return ::geteuid() == 0; }

std::string folderOnAnotherFileSystem(const std::string& folder) {
  struct stat mine;
  if (::stat(folder.c_str(), &mine) != 0) return "";
  // Candidates are tried in order. A base is skipped when it cannot be stat'ed or shares folder's
  // device, and the first base where mkdtemp succeeds is used; for example, a tmpfs /dev/shm is
  // picked when folder sits on another device.
  for (const char* base : {"/dev/shm", "/run/shm", "/run/user", "/var/tmp", "/tmp"}) {
    struct stat st;
    if (::stat(base, &st) != 0 || st.st_dev == mine.st_dev) continue;
    // mkdtemp fills in the trailing XXXXXX in place, which is why the string's own buffer is
    // passed.
    std::string made = std::string(base) + "/zwother.XXXXXX";
    if (::mkdtemp(made.data())) return made;
  }
  return "";
}

void LockswapTest::SetUp() {
  HomeTest::SetUp();
  ::unsetenv("ZELWIRE_WINDIR");
  ::unsetenv("ZELWIRE_WINVER");
  // getcwd with a null buffer and size 0 allocates the buffer itself, so it is freed right after
  // copying.
  char* cwd = ::getcwd(nullptr, 0);
  ASSERT_NE(cwd, nullptr);
  oldCwd_ = cwd;
  std::free(cwd);
}

void LockswapTest::TearDown() {
  ::unsetenv("ZELWIRE_WINDIR");
  ::unsetenv("ZELWIRE_WINVER");
  // This is empty only when SetUp's assertion stopped before the directory was recorded, leaving
  // nothing to return to.
  if (!oldCwd_.empty()) {
    EXPECT_EQ(::chdir(oldCwd_.c_str()), 0);
  }
  HomeTest::TearDown();
}

std::string LockswapTest::makeFile(const std::string& relative, const std::string& content) {
  std::string full = path(relative);
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out << content;
  return full;
}

std::vector<plat::delayed::Operation> LockswapTest::pending() const {
  std::vector<plat::delayed::Operation> found;
  // The callback copies the list and returns 0, and the result of editPending is checked against
  // that 0.
  long rc = plat::delayed::editPending(
      false, [&](std::vector<plat::delayed::Operation>& list, bool*) {
        found = list;
        return 0L;
      });
  EXPECT_EQ(rc, 0);
  return found;
}

void LockswapTest::setPending(const std::vector<plat::delayed::Operation>& operations) {
  long rc = plat::delayed::editPending(
      true, [&](std::vector<plat::delayed::Operation>& list, bool* changed) {
        list = operations;
        *changed = true;
        return 0L;
      });
  ASSERT_EQ(rc, 0);
}

std::vector<plat::ini::Entry> LockswapTest::renameEntries() const {
  // Parses WININIT.INI as it is on disk and keeps only the Rename section's entries, in file
  // order.
  return plat::ini::Document::parse(readFile(wininitPath())).entries("Rename");
}

}  // namespace zw::test
