#!/bin/sh
# Runs a command in a private network namespace that has only loopback, and a
# private mount namespace whose /tmp is an empty tmpfs: the agent's fixed port
# and its /tmp log files never meet another test or the user's own agent.
# When the checkout itself lives under /tmp (a CI clone), its top folder is
# bound back into the private /tmp so the programs under test stay reachable.
set -e
# A case against the Windows program runs once more when Wine's server died
# under it (support/wine-case.sh).
if [ -n "${VORN_WINDOWS_BUILD:-}" ] && [ -z "${VORN_WINE_LOST_FILE:-}" ]; then
  exec "$(cd "$(dirname "$0")" && pwd)/wine-case.sh" "$0" "$@"
fi
if [ "${1:-}" = "--inside" ]; then
  shift
  ip link set lo up
  here=$(cd "$(dirname "$0")" && pwd)
  # shellcheck source=SCRIPTDIR/private-tmpfs.sh
  . "$here/private-tmpfs.sh"
  private_tmpfs /tmp 1777 vorn-test-tmp "$PWD" "$(realpath -e "$1" 2>/dev/null || echo "$1")" "$here"
  cd "$PWD"
  exec "$@"
fi
if [ "$(id -u)" -eq 0 ]; then
  exec unshare --net --mount --propagation private -- "$0" --inside "$@"
fi
exec unshare --map-root-user --net --mount --propagation private -- "$0" --inside "$@"
