#!/bin/sh
# Runs a test program that uses the test hosts: inside the hosts' client
# network namespace ("<SET>-c", which reaches only the hosts and has no route
# out of the machine) and a private mount namespace whose /tmp is empty and
# whose /root holds the test client's SSH key and an empty known_hosts, and
# whose /etc/hosts names each test host.
# OpenSSH takes ~/.ssh from root's passwd entry, not from $HOME, so the tmpfs
# covers /root itself. A checkout or build tree under /tmp or /root stays
# reachable.
#
#   in-client.sh SET STATE_DIR PROGRAM [ARG...]
#
# Test listing (--gtest_list_tests, at build time) and a machine where the
# hosts are not up run the program as it is.
set -e
here=$(cd "$(dirname "$0")" && pwd)

# A case against the Windows program runs once more when Wine's server died
# under it (support/wine-case.sh).
if [ -n "${VORN_WINDOWS_BUILD:-}" ] && [ -z "${VORN_WINE_LOST_FILE:-}" ]; then
  exec "$here/../support/wine-case.sh" "$0" "$@"
fi

if [ "${1:-}" = "--inside" ]; then
  set_name=$2 state=$3
  shift 3
  # Read before /tmp and /root are covered: the state folder may lie there.
  key=$(cat "$state/client_key")
  public_key=$(cat "$state/client_key.pub")
  host_names=$(cat "$state/hosts")
  # shellcheck source=SCRIPTDIR/../support/private-tmpfs.sh
  . "$here/../support/private-tmpfs.sh"
  program=$(realpath -e "$1" 2>/dev/null || echo "$1")
  top=$(cd "$here/../.." && pwd)
  # Named after the set, so that `testhost.sh down` finds left-over programs.
  private_tmpfs /tmp 1777 "vorn-$set_name-client-tmp" "$PWD" "$program" "$top" "$state"
  private_tmpfs /root 700 "vorn-$set_name-client-root" "$PWD" "$program" "$top" "$state"
  mkdir -m 700 /root/.ssh
  (
    umask 077
    printf '%s\n' "$key" >/root/.ssh/id_ed25519
    printf '%s\n' "$public_key" >/root/.ssh/id_ed25519.pub
    : >/root/.ssh/known_hosts
  )
  # Each host's name resolves to its address here ("rekey" is 10.213.2.2),
  # through a private /etc/hosts: the machine's lines and the hosts'.
  {
    cat /etc/hosts
    printf '%s\n' "$host_names" | while read -r name address; do
      printf '%s\t%s\n' "$address" "$name"
    done
  } >/root/.hosts
  mount --bind /root/.hosts /etc/hosts
  cd "$PWD"
  VORN_TESTHOST_DIR=$state
  export VORN_TESTHOST_DIR
  # The agent's own known-hosts file then lies in the private /root too.
  unset XDG_STATE_HOME
  exec "$@"
fi

[ $# -ge 3 ] || {
  echo "usage: in-client.sh SET STATE_DIR PROGRAM [ARG...]" >&2
  exit 2
}
set_name=$1 state=$2
shift 2
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && exec "$@"
done
if [ ! -e "/run/netns/$set_name-c" ] || [ ! -e "$state/client_key" ]; then
  exec "$@"
fi
state=$(cd "$state" && pwd)
exec ip netns exec "$set_name-c" unshare --mount --propagation private -- \
  "$here/in-client.sh" --inside "$set_name" "$state" "$@"
