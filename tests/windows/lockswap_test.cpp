// lockswap.exe's exit status on Windows, where a process's exit code holds
// the whole 32-bit system error code.
#include <windows.h>

#include <gtest/gtest.h>

#include "lockswap/lockswap.h"

namespace zw::wintest {
namespace {

TEST(LockswapExitStatusTest, KeepsTheWholeSystemErrorCode) {
  for (DWORD code : {DWORD{0}, DWORD{5}, DWORD{255}, DWORD{256}, DWORD{ERROR_PRIVILEGE_NOT_HELD},
                     DWORD{ERROR_NOT_SAME_DEVICE}, DWORD{0xC0000005u}})
    EXPECT_EQ(static_cast<DWORD>(lockswap::exitStatus(code)), code) << code;
}

}  // namespace
}  // namespace zw::wintest
