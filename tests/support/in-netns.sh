#!/bin/sh
# Runs a command in a private network namespace that has only loopback, and a
# private mount namespace whose /tmp is an empty tmpfs: the agent's fixed port
# and its /tmp log files never meet another test or the user's own agent.
set -e
if [ "${1:-}" = "--inside" ]; then
  shift
  ip link set lo up
  mount -t tmpfs -o mode=1777 vorn-test-tmp /tmp
  exec "$@"
fi
if [ "$(id -u)" -eq 0 ]; then
  exec unshare --net --mount --propagation private -- "$0" --inside "$@"
fi
exec unshare --map-root-user --net --mount --propagation private -- "$0" --inside "$@"
