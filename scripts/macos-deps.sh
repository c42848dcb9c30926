#!/usr/bin/env bash
# Builds the macOS program's libraries with Zig's compilers, once per
# architecture:
#   scripts/macos-deps.sh TOOLS_DIR DEPS_DIR [JOBS]
# TOOLS_DIR is scripts/macos-zig.sh's folder. PCRE2, utf8proc, zlib, OpenSSL,
# libssh and curl are built from Debian's own source packages of the versions
# the Linux build uses (scripts/debian-sources.sh), GoogleTest from the
# sources Debian's googletest package installs, all as static libraries. Each
# goes into DEPS_DIR/<arch>/<name>-<version>, marked done by a stamp that also
# names the compiler and the libraries it was built against; a second run
# rebuilds only what changed. DEPS_DIR/<arch>/prefixes lists the prefixes for
# cmake/zig-macos.cmake.
#
# OpenSSL's folder is /etc/ssl, where macOS keeps its root bundle: its default
# verify paths, and so the agent's TLS to hubs and libcurl's HTTPS, trust
# /etc/ssl/cert.pem. Zig carries no CommonCrypto, so OpenSSL seeds from the
# system's entropy call (getentropy) in place of CCRandomGenerateBytes.
set -euo pipefail

tools=$(cd "$1" && pwd)
deps=$(mkdir -p "$2" && cd "$2" && pwd)
jobs=${3:-$(nproc)}
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
toolchain=$source_dir/cmake/zig-macos.cmake
apt_dir=$deps/apt

log_name=macos-deps
# shellcheck source=scripts/debian-sources.sh
source "$source_dir/scripts/debian-sources.sh"

zig_version=$(cat "$tools"/zig-*/.stamp)

# fetch_once NAME PACKAGE [SERIES]: the unpacked source of the version
# PACKAGE was built from, in DEPS_DIR/src/NAME-VERSION, fetched once for both
# architectures (SERIES as fetch_source takes it). Sets source_tree and
# source_revision.
fetch_once() {
  local name=$1 version
  version=$(source_version "$2")
  source_tree=$deps/src/$name-$version/tree
  if [ ! -f "$deps/src/$name-$version/.fetched" ]; then
    echo "$log_name: fetching $name $version" >&2
    fetch_source "$name" "$version" "$deps/src/$name-$version" "${@:3}"
    echo "$fetched_version" >"$deps/src/$name-$version/.fetched"
  fi
  source_revision=$(cat "$deps/src/$name-$version/.fetched")
}

# run_logged LOG COMMAND...: the command's output goes to LOG, whose end is
# shown when it fails.
run_logged() {
  local log=$1
  shift
  if ! "$@" >>"$log" 2>&1; then
    tail -n 60 "$log" >&2
    return 1
  fi
}

# curl calls SystemConfiguration's SCDynamicStoreCopyProxies before each
# lookup on macOS, only so that an IPv4 literal gets a NAT64 address, and its
# build insists on linking the framework for that. There is no framework to
# link here, and the agent's cloud calls go to names: the call and the
# framework are taken out of the source (the same edit each time).
without_system_configuration() {
  sed -i 's/^#    define CURL_OSX_CALL_COPYPROXIES 1$//' "$1/lib/curl_setup.h"
  sed -i 's/^  if(CMAKE_SYSTEM_NAME STREQUAL "Darwin" AND NOT ENABLE_ARES)$/  if(FALSE)/' "$1/CMakeLists.txt"
  if grep -q 'CURL_OSX_CALL_COPYPROXIES 1' "$1/lib/curl_setup.h" ||
    grep -q 'STREQUAL "Darwin" AND NOT ENABLE_ARES' "$1/CMakeLists.txt"; then
    echo "$log_name: curl's SystemConfiguration call is not where it was" >&2
    return 1
  fi
}

build_arch() {
  local arch=$1 out=$deps/$1 inputs cc ar ranlib
  mkdir -p "$out"
  cc=$tools/zig-cc-$arch
  ar=$tools/zig-ar
  ranlib=$tools/zig-ranlib
  inputs="$zig_version $arch"
  local -a built=()

  cmake_build() {
    local src=$1 build=$2 prefix=$3
    shift 3
    local roots
    roots=$(IFS=';'; echo "${built[*]}")
    rm -rf "$build" && mkdir -p "$build"
    run_logged "$build.log" cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DVORN_MACOS_ARCH="$arch" -DVORN_MACOS_TOOLS="$tools" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_FIND_ROOT_PATH="$roots" -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@"
    run_logged "$build.log" cmake --build "$build" -j "$jobs"
    run_logged "$build.log" cmake --install "$build"
  }

  # build NAME PACKAGE KIND [ARGS...]: KIND is cmake, zlib, openssl or
  # googletest.
  build() {
    local name=$1 package=$2 kind=$3 version prefix stamp work
    shift 3
    version=$(source_version "$package")
    prefix=$out/$name-$version
    stamp="$name $version / $inputs / ${built[*]##*/}"
    if needs_build "$arch/$name" "$version" "$stamp"; then
      echo "$log_name: building $name $version for $arch" >&2
      work=$out/work/$name
      rm -rf "$prefix" "$work" && mkdir -p "$work"
      case $kind in
        cmake)
          fetch_once "$name" "$package"
          [ "$name" = curl ] && without_system_configuration "$source_tree"
          cmake_build "$source_tree" "$work/build" "$prefix" "$@"
          ;;
        googletest)
          source_revision=$version
          cmake_build /usr/src/googletest "$work/build" "$prefix" "$@"
          ;;
        zlib)
          # Debian's zlib source has no Windows resource, which its CMake
          # build needs; its own configure builds the static library in a
          # copy of the tree.
          fetch_once "$name" "$package"
          cp -R "$source_tree" "$work/tree"
          (cd "$work/tree" && run_logged "$work/build.log" env CC="$cc" AR="$ar" RANLIB="$ranlib" \
            ./configure --static --prefix="$prefix")
          run_logged "$work/build.log" make -C "$work/tree" -j "$jobs" libz.a
          run_logged "$work/build.log" make -C "$work/tree" install
          ;;
        openssl)
          # The archive keeps only the latest fixes of OpenSSL's stable
          # series.
          fetch_once "$name" "$package" "${version%.*}."
          local target=darwin64-x86_64-cc
          [ "$arch" = aarch64 ] && target=darwin64-arm64-cc
          # Built out of the source tree, which both architectures share.
          (cd "$work" && run_logged "$work/build.log" env CC="$cc" AR="$ar" RANLIB="$ranlib" \
            "$source_tree/Configure" "$target" no-shared no-tests no-asm \
            -DOPENSSL_NO_APPLE_CRYPTO_RANDOM --prefix="$prefix" --libdir=lib --openssldir=/etc/ssl)
          run_logged "$work/build.log" make -C "$work" -j "$jobs" build_libs
          run_logged "$work/build.log" make -C "$work" install_dev
          ;;
      esac
      echo "$stamp" >"$prefix/.built"
      echo "$source_revision" >"$prefix/.source-version"
      rm -rf "$work"
    fi
    built+=("$prefix")
  }

  build zlib zlib1g-dev zlib
  build pcre2 libpcre2-dev cmake -DPCRE2_SUPPORT_JIT=ON -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF \
    -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_BUILD_PCRE2_16=OFF -DPCRE2_BUILD_PCRE2_32=OFF
  build utf8proc libutf8proc-dev cmake -DUTF8PROC_ENABLE_TESTING=OFF
  build openssl libssl-dev openssl
  local openssl=${built[-1]} zlib=${built[0]}
  build libssh libssh-dev cmake -DWITH_GCRYPT=OFF -DWITH_MBEDTLS=OFF -DWITH_EXAMPLES=OFF -DWITH_SERVER=OFF \
    -DWITH_GSSAPI=OFF -DWITH_NACL=OFF -DWITH_PCAP=OFF -DUNIT_TESTING=OFF -DCLIENT_TESTING=OFF \
    -DOPENSSL_ROOT_DIR="$openssl" -DOPENSSL_USE_STATIC_LIBS=ON -DZLIB_ROOT="$zlib"
  # HTTP and HTTPS only, as the agent uses it; the root bundle of macOS.
  build curl libcurl4-openssl-dev cmake -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$openssl" \
    -DOPENSSL_USE_STATIC_LIBS=ON -DZLIB_ROOT="$zlib" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DHTTP_ONLY=ON -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF \
    -DCURL_USE_LIBPSL=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DENABLE_UNIX_SOCKETS=OFF \
    -DCURL_CA_BUNDLE=/etc/ssl/cert.pem -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF
  build googletest googletest googletest -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON

  # nlohmann-json is headers only: a copy of Debian's.
  local json_version json
  json_version=$(installed_version nlohmann-json3-dev)
  json=$out/nlohmann-json-$json_version
  if needs_build "$arch/nlohmann-json" "$json_version" "nlohmann-json $json_version"; then
    rm -rf "$json" && mkdir -p "$json/include"
    cp -R /usr/include/nlohmann "$json/include/"
    echo "nlohmann-json $json_version" >"$json/.built"
  fi
  built+=("$json")
  (IFS=';'; echo "${built[*]}") >"$out/prefixes"
}

for arch in x86_64 aarch64; do
  build_arch "$arch"
done
