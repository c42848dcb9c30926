#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the agent
# needs. Idempotent, and quick when everything is already present.
set -euo pipefail

packages=(
  # build: every build compiles through ccache (cmake/ccache.cmake)
  cmake g++ make pkg-config clang-format shellcheck ccache
  # fuzz targets: clang and its libFuzzer and sanitizer runtimes
  clang libclang-rt-14-dev
  # libraries
  libcurl4-openssl-dev libssh-dev libpcre2-dev nlohmann-json3-dev libutf8proc-dev libssl-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev iproute2 util-linux procps curl python3 wrk
  python3-websockets python3-paho-mqtt python3-cryptography
  # test hosts: a gateway's Python environment, its packages offered as wheels
  python3-venv python3-pip-whl
  # test hosts: a real SSH server and MQTT broker inside network namespaces
  openssh-server openssh-client mosquitto openssl
  # fault tests: packets of a test host dropped inside its network namespace
  nftables
  # demo site and its survey benchmark: delay on a host's link (vde_switch, wirefilter)
  vde2
  # the Debian package: dpkg-shlibdeps for its dependencies, lintian and systemd's
  # systemctl and systemd-analyze for its test
  dpkg-dev lintian systemd
  # the macOS package's test: unzip unpacks its zip, dash runs its scripts
  unzip dash
  # browser tests of the dashboard: the system Chromium, driven from Node
  chromium fonts-dejavu-core nodejs
  # the Windows program: MinGW-w64 (posix threads), its libraries, Wine to test
  # it, dpkg-source for the Debian sources of the others; wixl for its
  # installer, osslsigncode to sign it
  g++-mingw-w64-x86-64-posix libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev
  libz-mingw-w64-dev wine wine64 ninja-build wixl osslsigncode
  # the macOS program: Zig comes from npm (scripts/macos-zig.sh); llvm-lipo
  # joins its two architectures, llvm-objdump reads them
  llvm-14
  # the agent's icons, made from its mark: Pillow scales it, icoutils packs
  # and reads the Windows .ico and resources, icnsutils the macOS .icns,
  # msitools reads the installer's tables
  python3-pil icoutils icnsutils msitools
)
# Debian's npm is a package of its own; a Node.js that brings npm with it
# must not get a second one.
command -v npm >/dev/null || packages+=(npm)

# The test hosts start their own sshd and mosquitto; the machine must not run
# the services of the packages installed here (they would hold ports 22 and
# 1883 and outlive the tests). A system service runs in the machine's own
# network namespace, which tells it apart from a test host's.
stop_system_services() {
  local self pid names=()
  [[ " ${missing[*]} " == *" openssh-server "* ]] && names+=(sshd)
  [[ " ${missing[*]} " == *" mosquitto "* ]] && names+=(mosquitto)
  self=$(readlink /proc/self/ns/net)
  for pid in $(for n in "${names[@]}"; do pgrep -x "$n" || true; done); do
    [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" = "$self" ] || continue
    echo "stopping system service: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
    kill "$pid" 2>/dev/null || true
  done
}

# The browser tests drive the system Chromium through playwright-core, whose
# exact version tests/browser/package.json pins; it downloads no browser.
# Installed as the invoking user when no package is missing.
install_browser_driver() {
  local dir wanted have
  dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/browser"
  wanted=$(node -p 'require(process.argv[1]).dependencies["playwright-core"]' "$dir/package.json")
  have=$(node -p 'require(process.argv[1]).version' \
    "$dir/node_modules/playwright-core/package.json" 2>/dev/null || true)
  [ "$have" = "$wanted" ] && return 0
  echo "installing playwright-core $wanted (tests/browser)"
  (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-package-lock --no-audit --no-fund)
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  install_browser_driver
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  exec sudo "$0" "$@"
fi
echo "installing: ${missing[*]}"

# Debian's maintainer scripts start a package's service through invoke-rc.d
# unless policy-rc.d forbids it (exit 101). A policy the machine already has
# stays as it is.
policy=/usr/sbin/policy-rc.d
made_policy=""
remove_policy() {
  if [ -n "$made_policy" ]; then rm -f "$policy"; fi
}
trap remove_policy EXIT
trap 'exit 130' INT TERM HUP
if [ ! -e "$policy" ]; then
  made_policy=1
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
fi

apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
remove_policy
made_policy=""
stop_system_services
install_browser_driver
