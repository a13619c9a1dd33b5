# The parts the two Windows cross builds share (Debian's mingw-w64, posix
# thread model, which gives std::thread, std::mutex and std::shared_mutex).
# A toolchain file sets ZW_MINGW_PREFIX, CMAKE_SYSTEM_PROCESSOR and
# ZW_WINE_LOADER (the Wine that runs its programs), then includes this.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${ZW_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZW_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ZW_MINGW_PREFIX}-windres)
set(CMAKE_MC_COMPILER ${ZW_MINGW_PREFIX}-windmc)
set(CMAKE_OBJDUMP ${ZW_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${ZW_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs run where no mingw runtime is installed: link its C++ and gcc
# runtimes (and winpthread) in statically, so each .exe and .dll stands alone.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# Tests run under Wine: the loader of the build's own word size, called
# directly, so that a 64-bit build never goes through the 32-bit loader.
find_program(ZW_WINE NAMES ${ZW_WINE_LOADER} PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT ZW_WINE)
  find_program(ZW_WINE NAMES ${ZW_WINE_LOADER})
endif()
if(ZW_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZW_WINE})
endif()
