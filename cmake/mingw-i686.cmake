# Cross build for 32-bit Windows with Debian's mingw-w64; its programs run
# under 32-bit Wine.
#
#   cmake --preset windows-x86      (or -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ZW_MINGW_PREFIX i686-w64-mingw32)
set(ZW_WINE_LOADER wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
