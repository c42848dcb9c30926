#!/usr/bin/env bash
# The Wine runner (in-wine.sh) against a real loss of its server:
#   in_wine_test.sh PREFIX HELPER
# with HELPER the child-process cases' program (tests/core/child_helper.cpp).
# A program that fails while its server lives fails as it is, run once; a
# server ended under the program (by SIGABRT, as its own assertions end it)
# is noticed within seconds, said so, the program runs once more on a fresh
# server, a second loss fails the run, and nothing of either run is left.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
prefix=$1 helper=$2
out=$(mktemp)
# The runs of this test carry a mark of their own in their environment, so
# that it ends and counts nothing of the programs that run beside it.
mark=VORN_WINE_RUNNER_TEST=$$.$RANDOM
export "${mark?}"
killer=""
trap 'rm -f "$out"; [ -z "$killer" ] || kill "$killer" 2>/dev/null || true' EXIT
fail() {
  echo "in_wine_test: $*" >&2
  cat "$out" >&2
  exit 1
}

# Whether the environment file $1 carries the mark.
marked() { { tr '\0' '\n' <"$1" | grep -qx "$mark"; } 2>/dev/null; }

# The Wine processes (programs and servers) of the runs this test starts.
run_processes() {
  local p t
  for p in /proc/[0-9]*; do
    for t in "$p"/task/*; do
      if { [ "$t/exe" -ef /usr/lib/wine/wine64 ] || [ "$t/exe" -ef /usr/lib/wine/wineserver64 ]; } &&
        marked "$t/environ"; then
        echo "${p#/proc/}"
        break
      fi
    done
  done
}

# The program's own failure.
status=0
"$here/in-wine.sh" "$prefix" "$helper" exit 3 out err >"$out" 2>&1 || status=$?
[ "$status" -eq 3 ] || fail "a program that ended with 3 gave $status"
grep -q "once more" "$out" && fail "a program's own failure ran again"

# Each run's server is ended a moment after it started, while the helper
# sleeps its two minutes; both runs then lose it.
(
  seen=" "
  for _ in $(seq 600); do
    for pid in $(pgrep wineserver); do
      case $seen in *" $pid "*) continue ;; esac
      marked "/proc/$pid/environ" || continue
      seen="$seen$pid "
      sleep 1
      kill -ABRT "$pid" 2>/dev/null || true
    done
    sleep 0.1
  done
) &
killer=$!
start=$SECONDS
status=0
timeout 100 "$here/in-wine.sh" "$prefix" "$helper" sleep >"$out" 2>&1 || status=$?
took=$((SECONDS - start))
[ "$status" -eq 1 ] || fail "two lost servers gave $status after $took s"
grep -q "Wine's server ended while child_helper.exe ran .*running child_helper.exe once more" "$out" ||
  fail "the first loss was not reported"
grep -q "Wine's server ended again while child_helper.exe ran: failing" "$out" ||
  fail "the second loss was not reported"
left=$(run_processes)
[ -z "$left" ] || fail "processes of the runs were left: $left"
echo "in_wine_test: both losses noticed, the run failed after $took s"
