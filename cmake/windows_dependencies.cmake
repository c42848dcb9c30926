# The Windows program's libraries: static builds for MinGW-w64 in the
# prefixes scripts/windows-deps.sh made (VORN_WINDOWS_DEPS, a list, which the
# toolchain file adds to the search root) and Debian's *-mingw-w64-dev
# packages. They get the names the Linux build gives its own.
include(${CMAKE_CURRENT_LIST_DIR}/static_library.cmake)

vorn_static_library(vorn::pcre2 pcre2.h libpcre2-8.a DEFINES PCRE2_STATIC PCRE2_CODE_UNIT_WIDTH=8)
vorn_static_library(vorn::utf8proc utf8proc.h libutf8proc.a DEFINES UTF8PROC_STATIC)
find_library(vorn_gcrypt libgcrypt.a REQUIRED)
find_library(vorn_gpg_error libgpg-error.a REQUIRED)
find_library(vorn_zlib libz.a REQUIRED)
vorn_static_library(vorn::libssh libssh/libssh.h libssh.a DEFINES LIBSSH_STATIC
  LINKS ${vorn_gcrypt} ${vorn_gpg_error} ${vorn_zlib} ws2_32 iphlpapi)
vorn_json_headers()

# GoogleTest's own package files, in its prefix, give GTest::gtest and
# GTest::gtest_main (find_package in the top CMakeLists.txt).
