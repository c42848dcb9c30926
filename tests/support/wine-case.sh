#!/bin/sh
# Runs a case against the Windows program (a windows.* case):
#   wine-case.sh LAUNCHER ARG...
# and runs it once more when Wine's server of an agent it started ended
# under it: the case's agents (support/agent_process.cpp) name such a loss in
# the file VORN_WINE_LOST_FILE names. A second loss fails the case; a case
# that fails while its servers live fails as it is, never run again. The
# file lies in the working folder, which the launchers' private /tmp keeps
# reachable.
set -e
lost=$(mktemp "$PWD/.vorn-wine-lost-XXXXXX")
trap 'rm -f "$lost"' EXIT
VORN_WINE_LOST_FILE=$lost
export VORN_WINE_LOST_FILE
for attempt in 1 2; do
  : >"$lost"
  status=0
  "$@" || status=$?
  if [ "$status" -eq 0 ] || [ ! -s "$lost" ]; then exit "$status"; fi
  if [ "$attempt" -eq 1 ]; then
    echo "wine-case.sh: Wine's server ended under the case (a fault of Wine, not of the" \
      "agent): running it once more on a fresh server" >&2
  else
    echo "wine-case.sh: Wine's server ended under the case again: failing" >&2
  fi
done
exit 1
