#!/usr/bin/env bash
# Builds the Windows program's libraries with the MinGW-w64 toolchain, once:
#   scripts/windows-deps.sh DEPS_DIR [JOBS]
# PCRE2, utf8proc and libssh are built from Debian's own source packages of
# the versions the Linux build uses (fetched through a source list kept in
# DEPS_DIR/apt, so the machine's apt setup stays as it is; dpkg-source checks
# the archive's checksums when it unpacks them), GoogleTest from the sources
# Debian's googletest package installs. Each goes into DEPS_DIR/<name>-<version>,
# marked done by a stamp that also names the toolchain and the libraries it was
# built against; a second run rebuilds only what changed. libgcrypt,
# libgpg-error and zlib come built in Debian's *-mingw-w64-dev packages.
set -euo pipefail

deps=$(mkdir -p "$1" && cd "$1" && pwd)
jobs=${2:-$(nproc)}
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
toolchain=$source_dir/cmake/mingw-w64.cmake
apt_dir=$deps/apt

log_name=windows-deps
# shellcheck source=scripts/debian-sources.sh
source "$source_dir/scripts/debian-sources.sh"

inputs="gcc $(installed_version g++-mingw-w64-x86-64-posix)"
inputs+=" gcrypt $(installed_version libgcrypt-mingw-w64-dev)"
inputs+=" gpg-error $(installed_version libgpg-error-mingw-w64-dev)"
inputs+=" zlib $(installed_version libz-mingw-w64-dev)"

cmake_build() {
  local src=$1 build=$2 prefix=$3
  shift 3
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >"$build.log" 2>&1 ||
    { cat "$build.log" >&2; return 1; }
  if ! { cmake --build "$build" -j "$jobs" && cmake --install "$build"; } >>"$build.log" 2>&1; then
    tail -n 50 "$build.log" >&2
    return 1
  fi
}

build_package() {
  local name=$1 package=$2 version prefix stamp work
  shift 2
  version=$(source_version "$package")
  prefix=$deps/$name-$version
  stamp="$name $version / $inputs"
  needs_build "$name" "$version" "$stamp" || { echo "$prefix"; return 0; }
  echo "windows-deps: building $name $version" >&2
  work=$deps/work/$name
  fetch_source "$name" "$version" "$work"
  rm -rf "$prefix"
  cmake_build "$work/tree" "$work/build" "$prefix" "$@"
  # The stamp keys the build by the installed version; it also says which
  # source revision was built.
  echo "$stamp" >"$prefix/.built"
  echo "$fetched_version" >"$prefix/.source-version"
  rm -rf "$work"
  echo "$prefix"
}

pcre2=$(build_package pcre2 libpcre2-dev -DPCRE2_SUPPORT_JIT=ON -DPCRE2_BUILD_PCRE2GREP=OFF \
  -DPCRE2_BUILD_TESTS=OFF -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_BUILD_PCRE2_16=OFF -DPCRE2_BUILD_PCRE2_32=OFF)
utf8proc=$(build_package utf8proc libutf8proc-dev -DUTF8PROC_ENABLE_TESTING=OFF)
libssh=$(build_package libssh libssh-dev -DWITH_GCRYPT=ON -DWITH_EXAMPLES=OFF -DWITH_SERVER=OFF \
  -DWITH_GSSAPI=OFF -DWITH_NACL=OFF -DUNIT_TESTING=OFF -DCLIENT_TESTING=OFF)

# GoogleTest: Debian's googletest package installs its sources.
gtest_version=$(installed_version googletest)
gtest=$deps/googletest-$gtest_version
if needs_build googletest "$gtest_version" "googletest $gtest_version / $inputs"; then
  echo "windows-deps: building googletest $gtest_version" >&2
  rm -rf "$gtest" "$deps/work/googletest"
  mkdir -p "$deps/work"
  cmake_build /usr/src/googletest "$deps/work/googletest" "$gtest" -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON
  echo "googletest $gtest_version / $inputs" >"$gtest/.built"
  rm -rf "$deps/work/googletest"
fi

# nlohmann-json is headers only: a copy of Debian's, out of the way of the
# machine's other headers.
json_version=$(installed_version nlohmann-json3-dev)
json=$deps/nlohmann-json-$json_version
if needs_build nlohmann-json "$json_version" "nlohmann-json $json_version"; then
  rm -rf "$json" && mkdir -p "$json/include"
  cp -R /usr/include/nlohmann "$json/include/"
  echo "nlohmann-json $json_version" >"$json/.built"
fi

# The prefixes, for CMAKE_FIND_ROOT_PATH.
printf '%s;%s;%s;%s;%s\n' "$pcre2" "$utf8proc" "$libssh" "$gtest" "$json" >"$deps/prefixes"
