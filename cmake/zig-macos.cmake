# Cross-builds the macOS program with Zig's compilers (scripts/macos-zig.sh
# puts them in the tools folder), one architecture per build tree:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/zig-macos.cmake -DVORN_MACOS_TOOLS=DIR
#         -DVORN_MACOS_ARCH=x86_64|aarch64 ...
# Zig carries the C library's headers and link stubs of macOS 11; there is no
# SDK here, so no framework can be linked.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 20)
if(NOT VORN_MACOS_ARCH)
  set(VORN_MACOS_ARCH x86_64)
endif()
if(VORN_MACOS_ARCH STREQUAL "aarch64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
elseif(VORN_MACOS_ARCH STREQUAL "x86_64")
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
else()
  message(FATAL_ERROR "VORN_MACOS_ARCH is x86_64 or aarch64, not ${VORN_MACOS_ARCH}")
endif()
if(NOT VORN_MACOS_TOOLS)
  message(FATAL_ERROR "VORN_MACOS_TOOLS names the folder of scripts/macos-zig.sh")
endif()
# Try-compiles see these too.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VORN_MACOS_ARCH VORN_MACOS_TOOLS VORN_MACOS_DEPS)

set(CMAKE_C_COMPILER ${VORN_MACOS_TOOLS}/zig-cc-${VORN_MACOS_ARCH})
set(CMAKE_CXX_COMPILER ${VORN_MACOS_TOOLS}/zig-c++-${VORN_MACOS_ARCH})
set(CMAKE_AR ${VORN_MACOS_TOOLS}/zig-ar CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB ${VORN_MACOS_TOOLS}/zig-ranlib CACHE FILEPATH "" FORCE)
# The target's version comes with the compiler's -target; no SDK, no xcrun.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "" FORCE)
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)

# Libraries and headers come from the build's own folders only: the prefixes
# scripts/macos-deps.sh made (VORN_MACOS_DEPS, a list).
if(VORN_MACOS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${VORN_MACOS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
