#!/usr/bin/env bash
# Runs every fuzz target of a VORN_FUZZ build for a bounded time, at most 8
# at once, each on its own working copy of its seed corpus in the build
# folder (the checked-in seeds are only read). Prints each target's
# executions per second; fails when any target finds a crash, a leak,
# undefined behaviour, a time-out or a memory blow-up, printing the input's
# path and the report.
#
#   tests/fuzz/run.sh <fuzz-build-dir> <seconds-per-target> [target...]
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 <fuzz-build-dir> <seconds-per-target> [target...]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
seconds=$2
shift 2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
parallel=${VORN_FUZZ_PARALLEL:-8}
[ "$parallel" -gt 8 ] && parallel=8
work=$build/fuzz-run

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in "$here"/corpus/*/; do targets+=("$(basename "$dir")"); done
fi
for name in "${targets[@]}"; do
  if [ ! -x "$build/tests/fuzz/${name}_fuzz" ]; then
    echo "no fuzz target $build/tests/fuzz/${name}_fuzz (configure with -DVORN_FUZZ=ON and build)" >&2
    exit 2
  fi
done

dictionary_of() {
  case $1 in
    http_request) echo "$here/http.dict" ;;
    websocket) echo "$here/websocket.dict" ;;
    cloud_json | hub_payloads | sprut_reports | preflight_state) echo "$here/json.dict" ;;
  esac
}

# The request line and headers have limits of 64 KiB; the other inputs show
# every shape well below that.
max_len_of() {
  case $1 in
    http_request) echo 70000 ;;
    *) echo 16384 ;;
  esac
}

run_one() {
  local name=$1 dir=$work/$1 dict
  mkdir -p "$dir/corpus"
  rm -f "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-* "$dir"/slow-unit-* "$dir/status"
  # The grown corpus of earlier runs stays; the seeds join it.
  cp -r "$here/corpus/$name/." "$dir/corpus/"
  local args=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048
    -max_len="$(max_len_of "$name")" -print_final_stats=1 -artifact_prefix="$dir/")
  dict=$(dictionary_of "$name")
  [ -n "$dict" ] && args+=(-dict="$dict")
  local status=0
  (cd "$dir" && "$build/tests/fuzz/${name}_fuzz" "${args[@]}" corpus >"$dir/log" 2>&1) || status=$?
  echo "$status" >"$dir/status"
}

echo "fuzzing ${#targets[@]} targets for ${seconds} s each, $parallel at once (work folder $work)"
running=0
for name in "${targets[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n
    running=$((running - 1))
  fi
  run_one "$name" &
  running=$((running + 1))
done
wait

failed=0
for name in "${targets[@]}"; do
  dir=$work/$name
  status=$(cat "$dir/status" 2>/dev/null || echo "no status")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log" | tail -n 1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)
  if [ "$status" = 0 ]; then
    printf '%-16s ok      %8s exec/s  %10s runs\n' "$name" "${rate:-?}" "${runs:-?}"
    continue
  fi
  failed=1
  printf '%-16s FAILED  (exit %s)\n' "$name" "$status"
  for input in "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-* "$dir"/slow-unit-*; do
    [ -e "$input" ] && echo "  input: $input"
  done
  echo "  report ($dir/log):"
  # The report starts at the sanitizer's or libFuzzer's first error line.
  awk '/^==[0-9]+==|^ALARM|ERROR: libFuzzer|runtime error:|deadly signal|differs from/ {on = 1} on' \
    "$dir/log" | head -n 80 | sed 's/^/    /'
done
exit "$failed"
