#!/usr/bin/env bash
# Runs a Windows program of the tests under Wine:
#   in-wine.sh PREFIX --up          makes the tree's prefix (once; about 13 s)
#   in-wine.sh PREFIX PROGRAM ARGS  runs PROGRAM and passes on its exit status
#   in-wine.sh PREFIX --peers PROGRAM ARGS
#                                   the same for a program that starts test
#                                   peers (tests/peers), with a CA its Wine
#                                   trusts
#   in-wine.sh PREFIX --shared PROGRAM ARGS
#                                   runs PROGRAM in PREFIX itself, as this
#                                   process (the benchmarks, which measure it
#                                   and share the prefix's server between runs)
#
# Every other run has a prefix of its own, made from PREFIX (its registry
# files copied, its drive C shared), and a wineserver of its own, in a mount
# namespace whose /tmp is its own: wineservers that share /tmp/.wine-UID clean
# it up under one another as they end, which once left a test program waiting
# on a server that had gone. Ending that server ends whatever the program
# left running, and nothing of the other tests.
#
# Wine's server itself now and then dies under a program (an assertion of
# its own, or a corrupted heap), and the program then waits on it forever.
# The runner watches the run's server: when it has ended while the program
# ran, it says so, ends what was left of the run and runs the program once
# more on a fresh server; a second loss fails the run. A program that fails
# while its server lives fails the run as it is, never run again.
#
# Wine's own messages are off; the program's output is its own.
set -euo pipefail
prefix=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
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
if [ "${1:-}" = "--shared" ]; then
  shift
  exec wine "$@"
fi
peers=""
if [ "${1:-}" = "--peers" ]; then
  peers=1
  shift
fi
program=$(basename "$1")

# How often the runner looks at the run's server, and at how many looks in a
# row it may be missing while Windows programs of the run are there (a
# program starts its server within its first moments, and a server ends by
# itself only after its last program).
watch_interval=0.5
missing_looks=3
# What every Windows program of Debian's Wine runs as.
wine_loader=/usr/lib/wine/wine64

# Every process of the mount namespace that /proc/self/fd/$ns_fd names;
# with an argument, only those that run that program. A Windows program's
# first thread may have ended while others run (Wine's own services do so):
# the process is then a zombie whose namespace and program only its other
# threads show.
namespace_processes() {
  local p t
  for p in /proc/[0-9]*; do
    for t in "$p"/task/*; do
      if [ "$t/ns/mnt" -ef "/proc/self/fd/$ns_fd" ] && { [ $# -eq 0 ] || [ "$t/exe" -ef "$1" ]; }; then
        echo "${p#/proc/}"
        break
      fi
    done
  done 2>/dev/null
}

# The run's wineserver, or nothing while it has not started.
run_server() {
  local pid
  for pid in $(pgrep wineserver 2>/dev/null); do
    [ "/proc/$pid/ns/mnt" -ef "/proc/self/fd/$ns_fd" ] && { echo "$pid"; return; }
  done
  return 0
}

# Runs the program once. Its exit status is the program's; `lost` is set
# when the run's server ended while the program ran.
run_once() {
  local run
  run=$(mktemp -d /tmp/vorn-wine-run-XXXXXX)
  mkdir -p "$run/prefix/dosdevices" "$run/ca"
  for name in system.reg user.reg userdef.reg .update-timestamp; do
    cp "$prefix/$name" "$run/prefix/"
  done
  ln -s "$(realpath "$prefix/drive_c")" "$run/prefix/drive_c"
  ln -s ../drive_c "$run/prefix/dosdevices/c:"
  ln -s / "$run/prefix/dosdevices/z:"
  if [ -n "$peers" ]; then
    # The CA the trust cases need (tests/core/tls_client_test.cpp): Wine's
    # crypt32 makes the root store of the first of its known bundles that
    # yields certificates, /etc/ssl/certs/ca-certificates.crt, read in the
    # Windows process itself; here that file is this CA alone. Its key is
    # RSA: Wine's crypt32 now and then (a leaf in a few hundred) takes an
    # ECDSA signature of a P-256 CA for a bad one.
    openssl req -x509 -newkey rsa:2048 -nodes \
      -keyout "$run/ca/ca.key" -out "$run/ca/ca.pem" -days 2 -subj /CN=vorn-test-trusted \
      -addext basicConstraints=critical,CA:TRUE 2>/dev/null
  fi
  # Root may make the namespace; anyone else makes it in a user namespace.
  local as_root
  as_root=$([ "$(id -u)" -eq 0 ] || echo --map-root-user)
  # shellcheck disable=SC2016 # the script's own variables
  env WINEPREFIX="$run/prefix" ${peers:+VORN_TEST_TRUSTED_CA="$run/ca"} \
    unshare ${as_root:+"$as_root"} --mount --propagation private -- sh -c '
    here=$1 run=$2 prefix=$3 peers=$4
    shift 4
    if [ -n "$peers" ]; then
      mount --bind "$run/ca/ca.pem" /etc/ssl/certs/ca-certificates.crt || exit 125
    fi
    . "$here/private-tmpfs.sh"
    private_tmpfs /tmp 1777 vorn-wine-tmp "$here" "$run" "$(realpath "$prefix/drive_c")" \
      "$(realpath -e "$1" 2>/dev/null || echo "$1")"
    if [ -n "$peers" ]; then
      exec /usr/bin/python3 -B "$here/peer_broker.py" --peers "$here/../peers" -- wine "$@"
    fi
    exec wine "$@"' in-wine "$here" "$run" "$prefix" "$peers" "$@" &
  local inner=$! status=0 server=""
  # The namespace, held open for the whole run: once unshare has entered it
  # (its /proc entry then names another namespace than this shell's).
  while kill -0 "$inner" 2>/dev/null && [ "/proc/$inner/ns/mnt" -ef /proc/self/ns/mnt ]; do
    sleep 0.05
  done
  # A run that ended before it got there left nothing to watch or end.
  ns_fd=""
  if ! [ "/proc/$inner/ns/mnt" -ef /proc/self/ns/mnt ]; then
    { exec {ns_fd}<"/proc/$inner/ns/mnt"; } 2>/dev/null || ns_fd=""
  fi
  lost=""
  local missing=0 found
  while [ -n "$ns_fd" ] && kill -0 "$inner" 2>/dev/null; do
    found=$(run_server)
    if [ -n "$found" ]; then
      server=$found missing=0
    elif [ -n "$(namespace_processes "$wine_loader")" ]; then
      missing=$((missing + 1))
      if [ "$missing" -ge "$missing_looks" ]; then
        lost=1
        break
      fi
    else
      missing=0
    fi
    sleep "$watch_interval"
  done
  if [ -z "$lost" ]; then
    wait "$inner" || status=$?
    # A server outlives its last program by seconds: one gone as the
    # program failed went first, and took the program with it.
    if [ "$status" -ne 0 ] && [ -n "$server" ] && ! kill -0 "$server" 2>/dev/null; then
      lost=1
    fi
  fi
  # Whatever is left of the run: its server, and anything the program left
  # running (or that waits on a server that has gone).
  if [ -n "$ns_fd" ]; then
    local pid
    for pid in $(namespace_processes); do
      kill -9 "$pid" 2>/dev/null || true
    done
    exec {ns_fd}<&-
  fi
  [ -n "$lost" ] && { wait "$inner" 2>/dev/null || true; }
  rm -rf "$run"
  return "$status"
}

for attempt in 1 2; do
  status=0
  run_once "$@" || status=$?
  [ -z "$lost" ] && exit "$status"
  if [ "$attempt" -eq 1 ]; then
    echo "in-wine.sh: Wine's server ended while $program ran (a fault of Wine, not of the" \
      "program): running $program once more on a fresh server" >&2
  else
    echo "in-wine.sh: Wine's server ended again while $program ran: failing" >&2
  fi
done
exit 1
