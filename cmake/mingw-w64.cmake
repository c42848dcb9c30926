# The Windows program, cross-built with Debian's MinGW-w64 toolchain (its
# posix-threads variant, so that std::thread and std::mutex work) and linked
# statically: one .exe that needs nothing installed beside Windows 10.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)

# Libraries and headers come from the toolchain's own root and the folder of
# dependencies built for it (VORN_WINDOWS_DEPS); programs from the machine.
set(CMAKE_FIND_ROOT_PATH /usr/${triple})
if(DEFINED ENV{VORN_WINDOWS_DEPS})
  list(APPEND CMAKE_FIND_ROOT_PATH $ENV{VORN_WINDOWS_DEPS})
endif()
if(VORN_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${VORN_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here run under Wine (tests, the build's own helpers).
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# -O2 as the Linux build has it: at -O3 GCC 12 warns of overlapping copies
# inside std::string's operator+ that cannot happen (-Wrestrict), which
# VORN_WERROR would turn into errors.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of Release builds")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of Release builds")
