#!/usr/bin/env bash
# Runs a Windows program of the tests under Wine, in the tree's own prefix:
#   in-wine.sh PREFIX --up          makes the prefix (once; about 13 s)
#   in-wine.sh PREFIX PROGRAM ARGS  runs PROGRAM and passes on its exit status
#   in-wine.sh PREFIX --peers PROGRAM ARGS
#                                   the same for a program that starts test
#                                   peers (tests/peers), in a prefix of its own
#                                   made from PREFIX, with a CA its Wine trusts
# Wine's own messages are off; the program's output is its own.
set -euo pipefail
prefix=$1
shift
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# No desktop integration: nothing of the prefix reaches the user's menus.
export WINE_NO_DESKTOP_INTEGRATION=1 DISPLAY=
if [ "${1:-}" = "--up" ]; then
  if [ ! -f "$prefix/system.reg" ]; then
    mkdir -p "$prefix"
    wineboot --init >/dev/null 2>&1
    # The program is for Windows 10 and later; Wine's prefix says 7 otherwise.
    wine reg add 'HKCU\Software\Wine' /v Version /d win10 /f >/dev/null 2>&1
    wineserver --wait
  fi
  [ -f "$prefix/system.reg" ]
  exit
fi
if [ "${1:-}" = "--peers" ]; then
  shift
  here=$(cd "$(dirname "$0")" && pwd)
  run=$(mktemp -d /tmp/vorn-wine-peers-XXXXXX)
  # A prefix of its own (the tree's registry files, its drive C shared) with
  # a wineserver of its own, started from inside the mount namespace below:
  # killing that server ends whatever the program left running (the web
  # client's helper processes) and nothing of the other tests.
  trap 'rm -rf "$run"' EXIT
  mkdir -p "$run/prefix/dosdevices" "$run/ca"
  for name in system.reg user.reg userdef.reg .update-timestamp; do
    cp "$prefix/$name" "$run/prefix/"
  done
  ln -s "$(realpath "$prefix/drive_c")" "$run/prefix/drive_c"
  ln -s ../drive_c "$run/prefix/dosdevices/c:"
  ln -s / "$run/prefix/dosdevices/z:"
  # The CA the trust cases need (tests/core/tls_client_test.cpp): Wine's
  # crypt32 makes the root store of the first of its known bundles that
  # yields certificates, /etc/ssl/certs/ca-certificates.crt, read in the
  # Windows process itself; here that file is this CA alone. Its key is RSA:
  # Wine's crypt32 now and then (a leaf in a few hundred) takes an ECDSA
  # signature of a P-256 CA for a bad one.
  openssl req -x509 -newkey rsa:2048 -nodes \
    -keyout "$run/ca/ca.key" -out "$run/ca/ca.pem" -days 2 -subj /CN=vorn-test-trusted \
    -addext basicConstraints=critical,CA:TRUE 2>/dev/null
  export WINEPREFIX=$run/prefix VORN_TEST_TRUSTED_CA=$run/ca
  status=0
  # Root may make the namespace; anyone else makes it in a user namespace.
  as_root=$([ "$(id -u)" -eq 0 ] || echo --map-root-user)
  # The namespace has a /tmp of its own too, so that this prefix's wineserver
  # keeps its socket in a folder no other Wine of the run sees: wineservers
  # that share /tmp/.wine-UID clean it up under one another as they end,
  # which once left a test program waiting on a server that had gone.
  # shellcheck disable=SC2016 # the script's own variables
  unshare ${as_root:+"$as_root"} --mount --propagation private -- sh -c '
    mount --bind "$1/ca/ca.pem" /etc/ssl/certs/ca-certificates.crt || exit 125
    . "$0/private-tmpfs.sh"
    private_tmpfs /tmp 1777 vorn-wine-tmp "$0" "$1" "$(realpath "$2/drive_c")" \
      "$(realpath -e "$3" 2>/dev/null || echo "$3")"
    shift 2
    status=0
    /usr/bin/python3 -B "$0/peer_broker.py" --peers "$0/../peers" -- wine "$@" || status=$?
    wineserver -k 2>/dev/null || true
    exit "$status"' "$here" "$run" "$prefix" "$@" || status=$?
  exit "$status"
fi
exec wine "$@"
