#!/usr/bin/env bash
# /health under wrk with 16 connections for 10 s, side by side in one run: the
# agent, the minimal C reference server (the loopback ceiling) and the Python
# ThreadingHTTPServer reference. Also the agent's idle resident memory.
# Runs inside a private network namespace, so port 48731 is the agent's own.
# Usage: bench/health_load.sh [build-dir] [seconds]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
seconds=${2:-10}

if [ "${VORN_IN_NETNS:-}" != 1 ]; then
  VORN_IN_NETNS=1 exec "$here/../tests/support/in-netns.sh" "$0" "$build" "$seconds"
fi

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

wait_for() {
  for _ in $(seq 200); do
    curl -fsS -o /dev/null "http://127.0.0.1:$1/health" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "server on port $1 did not come up" >&2
  exit 1
}

"$build/vorn-agent" --agent >/dev/null 2>&1 & pids+=($!); agent_pid=$!
"$build/bench/reference_server" 48732 16 >/dev/null 2>&1 & pids+=($!)
/usr/bin/python3 "$here/reference_server.py" 48733 >/dev/null 2>&1 & pids+=($!)
wait_for 48731; wait_for 48732; wait_for 48733

sleep 1
idle_kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$agent_pid/status")

run() {  # name port -> "answers/s p99"
  local out rps p99
  out=$(wrk -t2 -c16 -d"${seconds}s" --latency "http://127.0.0.1:$2/health")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(awk '/Non-2xx|Socket errors/' <<<"$out")
  printf '%-10s %10s answers/s   p99 %8s   %s\n' "$1" "$rps" "$p99" "$errors" >&2
  echo "$rps"
}

echo "wrk -t2 -c16 -d${seconds}s --latency http://127.0.0.1:PORT/health" >&2
agent=$(run agent 48731)
c_ref=$(run c-ref 48732)
py_ref=$(run python 48733)
busy_kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$agent_pid/status")

awk -v a="$agent" -v c="$c_ref" -v p="$py_ref" -v idle="$idle_kib" -v busy="$busy_kib" 'BEGIN {
  printf "agent/C reference: %.1f%% (target >= 85%%)\n", 100 * a / c
  printf "agent/Python reference: %.1fx (target >= 25x)\n", a / p
  printf "agent resident memory: idle %.1f MiB (target < 10 MiB), after load %.1f MiB\n", idle / 1024, busy / 1024
}'
