# Cross build for 64-bit Windows (x64) with Debian's mingw-w64; its programs
# run under 64-bit Wine (wine64), which needs no 32-bit support from the
# machine.
#
#   cmake --preset windows-x64      (or -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZW_MINGW_PREFIX x86_64-w64-mingw32)
set(ZW_WINE_LOADER wine64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
