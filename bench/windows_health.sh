#!/usr/bin/env bash
# The Windows program under Wine beside the Linux program, one after the
# other in one run: /health under wrk with 16 connections, the time from the
# start to the first answer, resident memory once idle, the time of one live
# preview against the hub simulator (which the agent runs in a child of its
# own program, as it runs SSH and HTTPS), and resident memory after the load
# and after five previews. Wine is not Windows; these figures say what Wine costs, not what
# Windows would.
# Runs inside a private network namespace, so port 48731 is the agents' own.
# Usage: bench/windows_health.sh [build-dir] [windows-build-dir] [seconds]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
win=$(cd "${2:-$here/../build-win}" && pwd)
seconds=${3:-10}

if [ "${VORN_IN_NETNS:-}" != 1 ]; then
  VORN_IN_NETNS=1 exec "$here/../tests/support/in-netns.sh" "$0" "$build" "$win" "$seconds"
fi

wine_run=("$here/../tests/support/in-wine.sh" "$win/wine-prefix")
"${wine_run[@]}" --up
pid=""
cleanup() { [ -z "$pid" ] || kill "$pid" 2>/dev/null || true; }
trap cleanup EXIT

now_ms() { date +%s%3N; }
up() {  # waits for the first answer; prints the milliseconds it took from $1
  for _ in $(seq 2000); do
    if curl -fsS -o /dev/null http://127.0.0.1:48731/health 2>/dev/null; then
      echo $(($(now_ms) - $1))
      return 0
    fi
    sleep 0.005
  done
  echo "the agent did not come up" >&2
  exit 1
}
# One live preview: the login and the three reads, in a child process.
preview_ms() {
  local start
  start=$(now_ms)
  curl -fsS -o /dev/null -H 'Content-Type: application/json' -d "$preview_body" \
    http://127.0.0.1:48731/v1/spruthub/live-preview
  echo $(($(now_ms) - start))
}
previews() {  # five previews: the median in ms
  for _ in 1 2 3 4 5; do preview_ms; done | sort -n | sed -n 3p
}
rss_mib() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
load() {
  wrk -t2 -c16 -d"${seconds}s" --latency http://127.0.0.1:48731/health |
    awk '/^Requests\/sec:/ {rps = $2} $1 == "99%" {p99 = $2} /Non-2xx|Socket errors/ {e = e " " $0}
         END {printf "%s answers/s, p99 %s%s", rps, p99, e}'
}
stop() {
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
}

work=$(mktemp -d)
trap 'cleanup; [ -z "${hub:-}" ] || kill "$hub" 2>/dev/null || true; rm -rf "$work"' EXIT
cat >"$work/scenario.json" <<'JSON'
{"login": {"email": "owner@example.org", "password": "pw", "token": "t"},
 "then": [{"reply": {"result": {"rooms": [{"id": 1, "name": "Кухня"}]}}}]}
JSON
/usr/bin/python3 "$here/../tests/peers/hub_simulator.py" --scenario "$work/scenario.json" \
  --ready-file "$work/port" >/dev/null &
hub=$!
for _ in $(seq 500); do [ -s "$work/port" ] && break; sleep 0.01; done
preview_body=$(printf '{"host": "127.0.0.1", "spruthub_port": %s, "sprut_email": "owner@example.org", "sprut_password": "pw"}' "$(cat "$work/port")")

# Wine's server stays between runs of a prefix, as it would for a user; it
# is started before the clock does, and its memory is counted apart.
"${wine_run[@]}" --shared "$win/tests/core_tests.exe" --gtest_filter=NoSuchTest >/dev/null 2>&1 || true

for round in 1 2 3; do
  start=$(now_ms)
  "$build/vorn-agent" --agent >/dev/null 2>&1 &
  pid=$!
  linux_start=$(up "$start")
  sleep 1
  linux_idle=$(rss_mib "$pid")
  linux_load=$(load)
  sleep 1
  linux_loaded=$(rss_mib "$pid")
  linux_preview=$(previews)
  sleep 1
  linux_after=$(rss_mib "$pid")
  stop

  start=$(now_ms)
  "${wine_run[@]}" --shared "$win/vorn-agent.exe" --agent >/dev/null 2>&1 &
  pid=$!
  wine_start=$(up "$start")
  sleep 1
  wine_idle=$(rss_mib "$pid")
  server_idle=$(rss_mib "$(pgrep -n wineserver)")
  wine_load=$(load)
  sleep 1
  wine_loaded=$(rss_mib "$pid")
  wine_preview=$(previews)
  sleep 1
  wine_after=$(rss_mib "$pid")
  stop

  echo "round $round"
  echo "  Linux: start ${linux_start} ms, idle ${linux_idle} MiB, ${linux_load}," \
    "idle after it ${linux_loaded} MiB, live preview ${linux_preview} ms," \
    "idle after previews ${linux_after} MiB"
  echo "  Wine:  start ${wine_start} ms, idle ${wine_idle} MiB (wineserver ${server_idle} MiB)," \
    "${wine_load}, idle after it ${wine_loaded} MiB, live preview ${wine_preview} ms," \
    "idle after previews ${wine_after} MiB"
done
