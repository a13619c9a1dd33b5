// Reading the password: the variable it came from is gone afterwards, so no
// child process inherits it; a file's first line is the password.
#include "tools/client/password.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace zw::cli {
namespace {

TEST(PasswordTest, VariableIsRemovedAfterReading) {
  ::setenv("ZW_TEST_SECRET", "SECRET", 1);
  std::string password, error;
  ASSERT_TRUE(readPassword(PasswordSource{"", "ZW_TEST_SECRET"}, "", &password, &error)) << error;
  EXPECT_EQ(password, "SECRET");
  EXPECT_EQ(std::getenv("ZW_TEST_SECRET"), nullptr);
}

TEST(PasswordTest, FileGivesItsFirstLine) {
  char path[] = "/tmp/zwpass.XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(path, std::ios::binary) << "FIRST\r\nsecond\n";
  std::string password, error;
  EXPECT_TRUE(readPassword(PasswordSource{path, ""}, "", &password, &error)) << error;
  EXPECT_EQ(password, "FIRST");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(5000, 'x');
  EXPECT_FALSE(readPassword(PasswordSource{path, ""}, "", &password, &error));
  EXPECT_NE(error.find("too long"), std::string::npos);
  ::unlink(path);
}

}  // namespace
}  // namespace zw::cli
