# The Windows program's libraries: static builds for MinGW-w64 in the
# prefixes scripts/windows-deps.sh made (VORN_WINDOWS_DEPS, a list, which the
# toolchain file adds to the search root) and Debian's *-mingw-w64-dev
# packages. They get the names the Linux build gives its own.

function(vorn_windows_library target header library)
  cmake_parse_arguments(ARG "" "" "DEFINES;LINKS" ${ARGN})
  find_path(${target}_include ${header} REQUIRED)
  find_library(${target}_library ${library} REQUIRED)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${target} INTERFACE ${${target}_include})
  target_link_libraries(${target} INTERFACE ${${target}_library} ${ARG_LINKS})
  target_compile_definitions(${target} INTERFACE ${ARG_DEFINES})
endfunction()

vorn_windows_library(vorn::pcre2 pcre2.h libpcre2-8.a DEFINES PCRE2_STATIC PCRE2_CODE_UNIT_WIDTH=8)
vorn_windows_library(vorn::utf8proc utf8proc.h libutf8proc.a DEFINES UTF8PROC_STATIC)
find_library(vorn_gcrypt libgcrypt.a REQUIRED)
find_library(vorn_gpg_error libgpg-error.a REQUIRED)
find_library(vorn_zlib libz.a REQUIRED)
vorn_windows_library(vorn::libssh libssh/libssh.h libssh.a DEFINES LIBSSH_STATIC
  LINKS ${vorn_gcrypt} ${vorn_gpg_error} ${vorn_zlib} ws2_32 iphlpapi)

# nlohmann-json is headers only: the deps folder holds a copy of Debian's.
find_path(vorn_json_include nlohmann/json.hpp REQUIRED)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${vorn_json_include})

# GoogleTest's own package files, in its prefix, give GTest::gtest and
# GTest::gtest_main (find_package in the top CMakeLists.txt).
