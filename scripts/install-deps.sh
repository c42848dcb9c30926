#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the agent
# needs. Idempotent, and quick when everything is already present.
set -euo pipefail

packages=(
  # build
  cmake g++ make pkg-config clang-format
  # libraries
  libcurl4-openssl-dev libssh-dev libpcre2-dev nlohmann-json3-dev libutf8proc-dev libssl-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev iproute2 util-linux procps curl python3 wrk
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
