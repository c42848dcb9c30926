# The macOS program's libraries: static builds for one architecture in the
# prefixes scripts/macos-deps.sh made (VORN_MACOS_DEPS, a list, which the
# toolchain file adds to the search root). They get the names the Linux build
# gives its own; libcurl and OpenSSL come with their own package files.
include(${CMAKE_CURRENT_LIST_DIR}/static_library.cmake)

vorn_static_library(vorn::pcre2 pcre2.h libpcre2-8.a DEFINES PCRE2_STATIC PCRE2_CODE_UNIT_WIDTH=8)
vorn_static_library(vorn::utf8proc utf8proc.h libutf8proc.a DEFINES UTF8PROC_STATIC)
set(OPENSSL_USE_STATIC_LIBS ON)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED CONFIG)
vorn_static_library(vorn::libssh libssh/libssh.h libssh.a DEFINES LIBSSH_STATIC
  LINKS OpenSSL::Crypto ZLIB::ZLIB)
vorn_json_headers()
