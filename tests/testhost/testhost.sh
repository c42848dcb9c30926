#!/usr/bin/env bash
# Isolated Linux test hosts on this machine, standing in for Wiren Board
# controllers and Sprut.hub hosts. Each host is a network namespace joined to
# one client namespace (where the test programs run, see in-client.sh) by a
# veth pair, plus a mount and UTS namespace of its own: its own host name,
# empty tmpfs over /tmp, /root, /opt and /run, overlays over /etc, /var, /usr,
# /usr/local and /mnt (the machine's files show through, every write stays in
# the host), a real sshd, a real mosquitto, and stand-ins for systemctl and
# docker. Nothing of it reaches the machine's own namespaces or folders.
#
#   testhost.sh up SET STATE_DIR [HOST...]  make every host, or only the HOSTs named
#                                        (first sweeping leftovers of SET)
#   testhost.sh down SET STATE_DIR       end every process of SET, delete its namespaces
#   testhost.sh exec SET STATE_DIR HOST COMMAND [ARG...]   run a command inside a host
#   testhost.sh rekey SET STATE_DIR HOST  new ed25519 host key, served from the next connection
#   testhost.sh untouched SET STATE_DIR  compare the machine's /usr, /opt and /root/.ssh with `up`
#
# SET is a short name unique per build tree; namespaces are "<SET>-c" (the
# client) and "<SET>-<host>". STATE_DIR keeps the password, the client key,
# each host's anchor process id and lock file, and the logs.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
self=$here/testhost.sh

# The hosts: name, number (its /30 is 10.213.<number>.0), extra sshd ports,
# whether it runs an MQTT broker, and whether every `up` makes it (`every`)
# or only an `up` that names it (`named`: the demo site's hosts). Names stay
# short: each is also the name of the client's interface towards the host
# (15 characters at most).
all_hosts_table() {
  cat <<'EOF'
wb1       1  2201-2216  mqtt   every
rekey     2  -          mqtt   every
gw        3  -          mqtt   every
nomqtt    4  -          -      every
wbaudit   5  -          mqtt   every
wbbackup  6  -          mqtt   every
hubaudit  7  -          mqtt   every
hubscan   8  -          mqtt   every
hubprev   9  -          mqtt   every
wbinst    10 -          mqtt   every
wblife    11 -          mqtt   every
wbremove  12 -          mqtt   every
wbvenv    13 -          mqtt   every
sshfault  14 -          mqtt   every
canary    15 -          mqtt   every
pkg       18 -          mqtt   every
demowb    16 -          mqtt   named
demohub   17 -          mqtt   named
EOF
}

# The hosts this `up` makes (name, number, ports, mqtt): those named in
# `chosen`, or every host marked `every`.
hosts_table() {
  local name number ports mqtt when
  while read -r name number ports mqtt when; do
    if [ ${#chosen[@]} -eq 0 ]; then
      [ "$when" = every ] || continue
    else
      [[ " ${chosen[*]} " == *" $name "* ]] || continue
    fi
    echo "$name $number $ports $mqtt"
  done < <(all_hosts_table)
}

# The PATH an SSH login of root gets on Debian; commands run inside a host use
# it too, so the stand-ins in /usr/local/bin come first.
host_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
inside=/run/vorn-testhost
# Where pip on a host finds its packages (/var is the host's own).
wheels=/var/lib/vorn-testhost/wheels
# Made once per `up` from the machine's own Debian packages.
wheel_packages=(websockets paho-mqtt)

die() {
  echo "testhost: $*" >&2
  exit 1
}

client_address() { echo "10.213.$1.1"; }
host_address() { echo "10.213.$1.2"; }

# --- the machine's folders that no test may change -------------------------

# metadata DIR...: every entry's type, mode, owner, size, mtime and ctime
# (which no write can keep unchanged, not even one that sets mtime back).
metadata() {
  local dir
  for dir in "$@"; do
    if [ -e "$dir" ]; then
      find "$dir" -xdev -printf '%y %m %U:%G %s %T@ %C@ %p -> %l\n' | LC_ALL=C sort
    else
      echo "absent $dir"
    fi
  done
}

# contents DIR...: the hash of every file's content.
contents() {
  local dir
  for dir in "$@"; do
    [ ! -e "$dir" ] ||
      find "$dir" -xdev -type f -print0 | LC_ALL=C sort -z | xargs -0 -r openssl dgst -sha256 -r
  done
}

# /usr (some 8 GB) gets its metadata only: hashing its content took over a
# minute, its listing takes seconds and still shows every write.
fingerprint() {
  metadata /usr /opt /root/.ssh
  contents /opt /root/.ssh
}

# --- ending a set -----------------------------------------------------------

namespaces_of_set() {
  ip netns list | awk -v p="$set-" 'index($1, p) == 1 { print $1 }'
}

# Processes of the set: everything inside its network namespaces, and
# everything that sees the set's own tmpfs mounts (named "vorn-<SET>-...") in
# case a namespace's name was deleted under its processes.
pids_of_set() {
  local ns
  for ns in $(namespaces_of_set); do
    ip netns pids "$ns" 2>/dev/null || true
  done
  grep -l -F " vorn-$set-" /proc/[0-9]*/mountinfo 2>/dev/null |
    sed -n 's|^/proc/\([0-9]*\)/mountinfo$|\1|p' || true
}

# A process counts as ended once it is gone or a zombie.
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# signal_set SIGNAL SPARED: sends SIGNAL to the set's processes but the
# SPARED ones and waits up to a second for them to end.
signal_set() {
  local signal=$1 spared=$2 pids pid
  # shellcheck disable=SC2086
  pids=$(pids_of_set | sort -u | grep -v -x -F -f <(printf '%s\n' "$$" $spared) || true)
  [ -n "$pids" ] || return 0
  # shellcheck disable=SC2086
  kill -s "$signal" $pids 2>/dev/null || true
  for _ in $(seq 50); do
    local left=""
    for pid in $pids; do
      if alive "$pid"; then left="$left $pid"; fi
    done
    pids=$left
    [ -n "$pids" ] || return 0
    sleep 0.02
  done
}

end_processes() {
  local anchors
  anchors=$(cat "$state"/host/*/pid 2>/dev/null || true)
  # Each host's anchor reaps the host's other processes, so it ends last and
  # no ended sshd or mosquitto lingers as a zombie.
  signal_set TERM "$anchors"
  signal_set KILL "$anchors"
  signal_set TERM ""
  signal_set KILL ""
  [ -z "$(pids_of_set | grep -v -x "$$" || true)" ] ||
    die "processes of $set still run: $(pids_of_set | tr '\n' ' ')"
}

sweep() {
  local ns
  end_processes
  for ns in $(namespaces_of_set); do
    ip netns delete "$ns" || die "cannot delete namespace $ns"
  done
  rm -rf "$state/host" "$state/wheels" "$state/password" "$state/client_key" "$state/client_key.pub" \
    "$state/hosts.new" "$state/hosts" "$state/set"
}

# --- making a host ----------------------------------------------------------

# Runs inside the host's network, mount and UTS namespaces (started by `up`
# through ip netns exec and unshare), sets the host up, starts its servers and
# stays on as the host's anchor process.
host_init() {
  local name=$1 extra_ports=$2 mqtt=$3
  # The outside folders stay reachable through these descriptors once the
  # host's own /tmp and /root hide them.
  exec 7<"$state" 8<"$here"
  local outside=/proc/$$/fd/7 sources=/proc/$$/fd/8
  local hash client_key sshds=""
  hash=$(cat "$outside/host/$name/password_hash")
  client_key=$(cat "$outside/client_key.pub")

  hostname "$name"
  ip link set lo up

  mount -t tmpfs -o mode=755 "vorn-$set-$name-run" /run
  mkdir -p "$inside/log" "$inside/overlay" "$inside/systemd" "$inside/docker" /run/sshd /run/lock \
    /run/systemd/system
  chmod 1777 /run/lock
  chmod 700 "$inside/overlay"
  mount --no-canonicalize --bind "$outside/log/$name" "$inside/log"
  # /usr/local's overlay lies on the machine's own /usr/local, held open here
  # before /usr's overlay covers the path: so it is no overlay stacked on
  # another, and a /usr/local mounted on its own still shows through.
  local dir lower
  exec 9</usr/local
  for dir in etc var usr usr/local mnt; do
    lower=/$dir
    [ "$dir" != usr/local ] || lower=/proc/$$/fd/9
    mkdir -p "$inside/overlay/$dir/upper" "$inside/overlay/$dir/work"
    mount -t overlay overlay \
      -o "lowerdir=$lower,upperdir=$inside/overlay/$dir/upper,workdir=$inside/overlay/$dir/work" "/$dir"
  done
  exec 9<&-
  mount -t tmpfs -o mode=1777 "vorn-$set-$name-tmp" /tmp
  mount -t tmpfs -o mode=700 "vorn-$set-$name-root" /root
  mount -t tmpfs -o mode=755 "vorn-$set-$name-opt" /opt

  echo "$name" >/etc/hostname
  printf '127.0.1.1\t%s\n' "$name" >>/etc/hosts
  awk -v hash="$hash" -F: 'BEGIN { OFS = ":" } $1 == "root" { $2 = hash } { print }' /etc/shadow \
    >"$inside/shadow"
  cat "$inside/shadow" >/etc/shadow
  rm "$inside/shadow"
  mkdir -m 700 /root/.ssh
  printf '%s\n' "$client_key" >/root/.ssh/authorized_keys
  chmod 600 /root/.ssh/authorized_keys

  install -m 755 "$sources/bin/systemctl" "$sources/bin/docker" /usr/local/bin/
  # pip finds packages in the host's wheel folder only: a host has no index.
  mkdir -p "$wheels"
  cp "$outside/wheels/"*.whl "$wheels/"
  printf '[global]\nno-index = true\nfind-links = %s\ndisable-pip-version-check = true\n' \
    "$wheels" >/etc/pip.conf
  : >"$inside/docker/containers"
  echo ssh.service >"$inside/systemd/active"

  new_host_key "$name"
  export PATH=$host_path
  start_sshd /etc/ssh/sshd_config "$inside/sshd.pid" "Port 22"
  if [ "$extra_ports" != - ]; then
    # One sshd listens on at most 16 sockets: the extra ports get an sshd of
    # their own, IPv4 only, with the same key and settings.
    start_sshd /etc/ssh/sshd_config_extra "$inside/sshd_extra.pid" "AddressFamily inet" \
      "$(seq -f 'Port %g' "${extra_ports%-*}" "${extra_ports#*-}")"
  fi

  local mosquitto=""
  if [ "$mqtt" = mqtt ]; then
    cat >/etc/mosquitto/mosquitto.conf <<EOF
listener 1883
allow_anonymous true
user root
persistence false
log_dest stderr
EOF
    echo mosquitto.service >>"$inside/systemd/active"
    mosquitto -c /etc/mosquitto/mosquitto.conf </dev/null >>"$inside/log/mosquitto.log" 2>&1 &
    mosquitto=$!
  fi

  # sshd writes its pid file once every port listens. The bounds here and
  # below are generous for a loaded two-core machine.
  local entry
  for _ in $(seq 2000); do
    if [ -s "$inside/sshd.pid" ] && { [ "$extra_ports" = - ] || [ -s "$inside/sshd_extra.pid" ]; } &&
      { [ -z "$mosquitto" ] || grep -q ' 00000000:075B 00000000:0000 0A ' /proc/net/tcp; }; then
      break
    fi
    for entry in $sshds; do
      kill -0 "${entry#*=}" 2>/dev/null || die "$name: sshd ended: $(tail -5 "$inside/log/sshd.log")"
    done
    if [ -n "$mosquitto" ] && ! kill -0 "$mosquitto" 2>/dev/null; then
      die "$name: mosquitto ended: $(tail -5 "$inside/log/mosquitto.log")"
    fi
    sleep 0.01
  done
  [ -s "$inside/sshd.pid" ] || die "$name: sshd does not listen"

  echo $$ >"$outside/host/$name/pid"
  : >"$outside/host/$name/ready"
  exec 7<&- 8<&-
  cd /
  # The anchor adopts every process of the host whose parent ended (units
  # started by systemctl, left-over sessions) and reaps it.
  exec python3 -c '
import ctypes, os, time
PR_SET_CHILD_SUBREAPER = 36
ctypes.CDLL(None).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
while True:
    try:
        os.wait()
    except ChildProcessError:
        time.sleep(0.2)
' vorn-testhost-anchor
}

# start_sshd CONFIG PID_FILE SETTING... writes the config and starts an sshd
# on it in the background; the process ids go to `sshds`.
start_sshd() {
  local config=$1 pid_file=$2
  shift 2
  {
    printf '%s\n' "$@"
    cat <<EOF
HostKey /etc/ssh/ssh_host_ed25519_key
PidFile $pid_file
PermitRootLogin yes
PubkeyAuthentication yes
AuthorizedKeysFile .ssh/authorized_keys
PasswordAuthentication yes
KbdInteractiveAuthentication no
UsePAM no
UseDNS no
PrintMotd no
PrintLastLog no
MaxStartups 100:30:200
MaxSessions 100
LogLevel VERBOSE
Subsystem sftp /usr/lib/openssh/sftp-server
EOF
  } >"$config"
  /usr/sbin/sshd -D -f "$config" -E "$inside/log/sshd.log" </dev/null &
  sshds="$sshds $pid_file=$!"
}

new_host_key() {
  rm -f /etc/ssh/ssh_host_ed25519_key /etc/ssh/ssh_host_ed25519_key.pub
  ssh-keygen -q -t ed25519 -N '' -C "root@$1" -f /etc/ssh/ssh_host_ed25519_key
}

# The wheels pip installs on a host: the machine's installed packages made
# into wheels, and pip's own (so that upgrading pip finds it up to date).
# Python writes no byte code: the machine's /usr stays as it was.
make_wheels() {
  rm -rf "$state/wheels"
  /usr/bin/python3 -B -I "$here/make_wheels.py" "$state/wheels" "${wheel_packages[@]}" >/dev/null ||
    die "cannot make the wheels of ${wheel_packages[*]}"
  cp /usr/share/python-wheels/pip-*.whl "$state/wheels/" || die "no pip wheel (python3-pip-whl)"
}

up() {
  local started=$SECONDS
  sweep
  # Without a fingerprint of this run, `untouched` has nothing to compare.
  rm -f "$state/machine.fingerprint"
  mkdir -p "$state/host" "$state/log"
  fingerprint >"$state/machine.fingerprint.new" &
  local fingerprinting=$!

  (umask 077 && openssl rand -hex 12 >"$state/password")
  local hash
  hash=$(openssl passwd -6 -stdin <"$state/password")
  ssh-keygen -q -t ed25519 -N '' -C vorn-test-client -f "$state/client_key"
  make_wheels

  ip netns add "$set-c"
  ip -n "$set-c" link set lo up
  local name number ports mqtt
  local -a inits=()
  while read -r name number ports mqtt; do
    ip netns add "$set-$name"
    ip -n "$set-c" link add "$name" type veth peer name eth0 netns "$set-$name"
    ip -n "$set-c" addr add "$(client_address "$number")/30" dev "$name"
    ip -n "$set-$name" addr add "$(host_address "$number")/30" dev eth0
    ip -n "$set-c" link set "$name" up
    ip -n "$set-$name" link set eth0 up
    mkdir -p "$state/host/$name" "$state/log/$name"
    : >"$state/host/$name/lock"
    rm -f "$state/log/$name"/*
    (umask 077 && echo "$hash" >"$state/host/$name/password_hash")
    # The host's processes must not keep this script's output or lock open.
    ip netns exec "$set-$name" unshare --mount --uts --propagation private -- \
      "$self" _init "$set" "$state" "$name" "$ports" "$mqtt" \
      </dev/null >"$state/log/$name/init.log" 2>&1 {lock}>&- &
    inits+=("$name:$!")
    printf '%s %s\n' "$name" "$(host_address "$number")" >>"$state/hosts.new"
  done < <(hosts_table)

  local entry
  for entry in "${inits[@]}"; do
    name=${entry%%:*}
    for _ in $(seq 3000); do
      [ -e "$state/host/$name/ready" ] && break
      kill -0 "${entry#*:}" 2>/dev/null || break
      sleep 0.01
    done
    if [ ! -e "$state/host/$name/ready" ]; then
      cat "$state/log/$name/init.log" >&2 || true
      die "host $name did not come up"
    fi
    rm -f "$state/host/$name/password_hash"
  done
  wait "$fingerprinting" || die "cannot fingerprint the machine's folders"
  mv "$state/machine.fingerprint.new" "$state/machine.fingerprint"
  mv "$state/hosts.new" "$state/hosts"
  echo "$set" >"$state/set"
  echo "test hosts of $set up in $((SECONDS - started)) s:"
  cat "$state/hosts"
}

anchor_of() {
  local pid
  pid=$(cat "$state/host/$1/pid" 2>/dev/null) || die "no host $1 in $state (are the test hosts up?)"
  echo "$pid"
}

in_host() {
  local host=$1
  shift
  exec nsenter --target "$(anchor_of "$host")" --net --mount --uts -- \
    env -i PATH="$host_path" HOME=/root USER=root LOGNAME=root SHELL=/bin/bash "$@"
}

rekey() {
  local host=$1
  anchor_of "$host" >/dev/null
  "$self" exec "$set" "$state" "$host" bash -c "
    set -e
    $(declare -f new_host_key)
    new_host_key $host
    # sshd reloads itself on SIGHUP and writes its pid file again once it
    # listens with the new key.
    for pid_file in $inside/sshd*.pid; do
      pid=\$(cat \$pid_file)
      rm \$pid_file
      kill -HUP \$pid
      for i in \$(seq 2000); do
        [ -s \$pid_file ] && continue 2
        sleep 0.01
      done
      echo 'sshd did not come back after SIGHUP' >&2
      exit 1
    done"
}

sweep_on_failure() {
  local code=$?
  [ $code -eq 0 ] || sweep || true
  exit $code
}

untouched() {
  [ -e "$state/machine.fingerprint" ] || {
    echo "no fingerprint from an earlier up"
    exit 77
  }
  if ! fingerprint | diff "$state/machine.fingerprint" - >&2; then
    die "the machine's /usr, /opt or /root/.ssh changed while the test hosts ran"
  fi
  echo "/usr, /opt and /root/.ssh are as they were"
}

[ $# -ge 3 ] || die "usage: testhost.sh up|down|exec|rekey|untouched SET STATE_DIR ..."
command=$1 set=$2 state=$3
shift 3
chosen=()
[[ "$set" =~ ^[a-z0-9]{1,8}$ ]] || die "SET must be 1 to 8 lower-case letters or digits: $set"
[ "$(id -u)" -eq 0 ] || die "test hosts need root"
case "$command" in up | down) mkdir -p "$state" ;; esac
state=$(cd "$state" && pwd) || die "no state folder $state"
case "$command" in
  _init)
    host_init "$@"
    exit
    ;;
  exec)
    [ $# -ge 2 ] || die "usage: testhost.sh exec SET STATE_DIR HOST COMMAND [ARG...]"
    in_host "$@"
    ;;
  rekey)
    [ $# -eq 1 ] || die "usage: testhost.sh rekey SET STATE_DIR HOST"
    rekey "$1"
    exit
    ;;
esac

# One up or down of a set at a time.
exec {lock}>"$state/lock"
flock "$lock"
case "$command" in
  up)
    chosen=("$@")
    for name in "${chosen[@]}"; do
      all_hosts_table | awk -v n="$name" '$1 == n { found = 1 } END { exit !found }' ||
        die "no host $name in the table"
    done
    # A failed up leaves nothing half made.
    trap 'sweep_on_failure' EXIT
    up
    ;;
  down)
    sweep
    [ -z "$(namespaces_of_set)" ] || die "namespaces of $set are left"
    echo "test hosts of $set down"
    ;;
  untouched) untouched ;;
  *) die "unknown command $command" ;;
esac
