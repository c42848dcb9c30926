#!/usr/bin/env bash
# The commands run inside the hosts and the client namespace expand there.
# shellcheck disable=SC2016
# A simulated site on this machine to try every operation of the agent
# without hardware. Needs root (network namespaces). It brings up, with
# tests/testhost/testhost.sh under a set of its own:
#
#   demowb   10.213.16.2  a Wiren Board controller without a gateway: sshd,
#                         mosquitto with the devices' retained topics, the
#                         systemctl and docker stand-ins, /etc/wirenboard,
#                         wb-mqtt-serial and wb-rules settings
#   demohub  10.213.17.2  a Sprut.hub host: the hub's folders, data files and
#                         a backup archive, and the hub simulator on port 7777
#                         (its unit spruthub.service) speaking the live
#                         JSON-RPC with the same rooms and accessories, behind
#                         a login by e-mail and password
#
# and, in the hosts' client namespace, the fake cloud (tests/peers/
# fake_cloud.py) serving the install endpoints with the stand-in gateway of
# tests/fixtures/gateway/bundle, and the agent. A relay forwards the agent's
# port from the machine's loopback into that namespace, so a browser here
# opens the dashboard. It prints what to type and runs until Ctrl-C; then it
# takes everything down and deletes its temporary folder.
#
#   demo/site.sh [--agent PROGRAM] [--dir DIR] [--set NAME] [--relay-port PORT] [--keep]
#                [--delay-ms N]
#
#   --agent       the agent's program (default build/vorn-agent)
#   --dir         the temporary folder (default a new /tmp/vorn-demo.XXXXXX);
#                 it must not exist yet or be empty
#   --set         the hosts' set name, 1 to 8 lower-case letters or digits
#                 (default vdemo); namespaces are "<NAME>-c", "<NAME>-demowb"...
#   --relay-port  the port on the machine's 127.0.0.1 that reaches the agent
#                 (default 48731; 0 for no relay). The agent answers only
#                 requests whose Host is 127.0.0.1:48731 or localhost:48731,
#                 so a browser needs 48731; curl on another port sends
#                 -H 'Host: 127.0.0.1:48731'.
#   --keep        leave the temporary folder (its logs) after Ctrl-C
#   --delay-ms    N ms of delay each way on the links to the two hosts (the
#                 kernel here has no netem): each veth pair is replaced by a
#                 tap device at either end, a vde_switch on each and a
#                 wirefilter between them (Debian's vde2)
#
# Once everything answers, it writes DIR/site.json (what it printed, as
# JSON) and prints the line "demo site ready".
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/.." && pwd)
testhost=$top/tests/testhost/testhost.sh
in_client=$top/tests/testhost/in-client.sh
python=/usr/bin/python3

agent=$top/build/vorn-agent
dir=""
set_name=vdemo
relay_port=48731
keep=0
delay_ms=0
while [ $# -gt 0 ]; do
  case "$1" in
    --agent) agent=$2 && shift ;;
    --dir) dir=$2 && shift ;;
    --set) set_name=$2 && shift ;;
    --relay-port) relay_port=$2 && shift ;;
    --keep) keep=1 ;;
    -h | --help)
      sed -n '4,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
      exit 0
      ;;
    --delay-ms) delay_ms=$2 && shift ;;
    *)
      echo "usage: demo/site.sh [--agent PROGRAM] [--dir DIR] [--set NAME] [--relay-port PORT] [--keep] [--delay-ms N] (--help)" >&2
      exit 2
      ;;
  esac
  shift
done

die() {
  echo "demo: $*" >&2
  exit 1
}

[[ "$delay_ms" =~ ^[0-9]+$ ]] || die "--delay-ms takes a whole number of milliseconds"
if [ "$delay_ms" != 0 ]; then
  if ! command -v vde_switch >/dev/null || ! command -v wirefilter >/dev/null; then
    die "--delay-ms needs vde_switch and wirefilter (Debian package vde2)"
  fi
fi
[ "$(id -u)" -eq 0 ] || die "the demo site needs root (network namespaces): sudo $0"
[ -x "$agent" ] || die "no agent program at $agent (build it first: make build)"
agent=$(realpath "$agent")
[[ "$set_name" =~ ^[a-z0-9]{1,8}$ ]] || die "--set takes 1 to 8 lower-case letters or digits"
# Bringing a set up sweeps what runs of it: never another site's.
if [ -e "/run/netns/$set_name-c" ]; then
  die "a site of the set $set_name runs already (another --set runs a second one; one left by a
killed site goes with: tests/testhost/testhost.sh down $set_name \$(mktemp -d))"
fi
if [ -z "$dir" ]; then
  dir=$(mktemp -d /tmp/vorn-demo.XXXXXX)
else
  mkdir -p "$dir"
  [ -z "$(ls -A "$dir")" ] || die "$dir is not empty"
  dir=$(realpath "$dir")
fi
state=$dir/hosts
controller=10.213.16.2
hub=10.213.17.2
agent_url=http://127.0.0.1:48731
relay_pid=""

# --- taking it down ------------------------------------------------------------

stopping=0
stop() {
  [ $stopping -eq 0 ] || return 0
  stopping=1
  trap '' INT TERM
  echo
  echo "demo: stopping the site"
  [ -z "$relay_pid" ] || kill "$relay_pid" 2>/dev/null || true
  # Everything else runs in the set's namespaces: `down` ends it all.
  "$testhost" down "$set_name" "$state" >"$dir/down.log" 2>&1 || cat "$dir/down.log" >&2
  [ -z "$relay_pid" ] || wait "$relay_pid" 2>/dev/null || true
  if [ $keep -eq 1 ]; then
    echo "demo: logs kept in $dir"
  else
    rm -rf "$dir"
  fi
  echo "demo: the site is down"
}
trap 'stop' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- the hosts --------------------------------------------------------------------

echo "demo: bringing up the hosts (set $set_name, folder $dir)"
"$testhost" up "$set_name" "$state" demowb demohub >"$dir/up.log" 2>&1 ||
  { cat "$dir/up.log" >&2 && die "the hosts did not come up"; }
password=$(cat "$state/password")

# delay_link HOST NUMBER: the host's veth pair becomes two tap devices of the
# same names, each on a vde_switch in its namespace, joined by a wirefilter
# that holds every frame delay_ms in either direction. All three run in the
# set's namespaces, so `down` ends them.
delay_link() {
  local name=$1 number=$2 switches=$dir/vde/$1
  mkdir -p "$switches" || return 1
  ip -n "$set_name-c" link del "$name" || return 1
  ip netns exec "$set_name-c" vde_switch -d -s "$switches/client" -t "$name" -p "$switches/client.pid" || return 1
  ip netns exec "$set_name-$name" vde_switch -d -s "$switches/host" -t eth0 -p "$switches/host.pid" || return 1
  ip netns exec "$set_name-c" wirefilter --daemon -v "$switches/client:$switches/host" \
    --delay "$delay_ms" --pidfile "$switches/wirefilter.pid" || return 1
  ip -n "$set_name-c" addr add "10.213.$number.1/30" dev "$name" || return 1
  ip -n "$set_name-$name" addr add "10.213.$number.2/30" dev eth0 || return 1
  ip -n "$set_name-c" link set "$name" up || return 1
  ip -n "$set_name-$name" link set eth0 up || return 1
}
if [ "$delay_ms" != 0 ]; then
  echo "demo: $delay_ms ms of delay each way on the links to the hosts"
  if ! { delay_link demowb 16 && delay_link demohub 17; } >"$dir/delay.log" 2>&1; then
    cat "$dir/delay.log" >&2
    die "cannot put the delay on the links"
  fi
fi
in_host() {
  local host=$1
  shift
  "$testhost" exec "$set_name" "$state" "$host" "$@"
}

# The host shares the machine's process table; this ps shows only the
# processes of the host's own network namespace, as a real one would.
own_ps='cat >/usr/local/bin/ps <<"PS"
#!/bin/bash
inode=$(readlink /proc/self/ns/net)
inode=${inode//[^0-9]/}
pids=" $(find /proc/[0-9]*/ns/net -maxdepth 0 -lname "net:?$inode?" 2>/dev/null | cut -d/ -f3 | tr "\n" " ")"
/usr/bin/ps "$@" | awk -v pids="$pids" '"'"'NR == 1 || index(pids, " " $1 " ")'"'"'
PS
chmod +x /usr/local/bin/ps'

echo "demo: seeding the controller $controller"
in_host demowb bash -c "$own_ps"
in_host demowb bash -s <"$here/controller_seed.sh" >"$dir/controller_seed.log" 2>&1 ||
  { cat "$dir/controller_seed.log" >&2 && die "cannot seed the controller"; }

echo "demo: seeding the Sprut.hub host $hub"
hub_email=owner@demo.example
hub_password=$(openssl rand -hex 6)
hub_token=demo-hub-token-$(openssl rand -hex 8)
in_host demohub bash -c "$own_ps"
# The host has a /tmp of its own, and the checkout may live under the
# machine's /tmp: the two programs go into the host by their content.
in_host demohub bash -c "mkdir -p /run/vorn-demo && chmod 700 /run/vorn-demo"
for program in "$here/hub_data.py" "$top/tests/peers/hub_simulator.py"; do
  in_host demohub bash -c "cat >/run/vorn-demo/${program##*/}" <"$program" ||
    die "cannot copy ${program##*/} into the Sprut.hub host"
done
in_host demohub env DEMO_HUB_EMAIL="$hub_email" DEMO_HUB_PASSWORD="$hub_password" \
  DEMO_HUB_TOKEN="$hub_token" $python -B /run/vorn-demo/hub_data.py /run/vorn-demo/scenario.json \
  >"$dir/hub_seed.log" 2>&1 ||
  { cat "$dir/hub_seed.log" >&2 && die "cannot seed the Sprut.hub host"; }
in_host demohub bash -c "cat >/etc/systemd/system/spruthub.service" <<EOF
[Unit]
Description=Sprut.hub (the demo's hub simulator)
[Service]
WorkingDirectory=/opt/SprutHub
ExecStart=$python -B /run/vorn-demo/hub_simulator.py --host 0.0.0.0 --port 7777 --scenario /run/vorn-demo/scenario.json --log-file /run/vorn-demo/hub.log
[Install]
WantedBy=multi-user.target
EOF
in_host demohub bash -c 'systemctl enable spruthub && systemctl start spruthub &&
  for _ in $(seq 500); do grep -q " 00000000:1E61 00000000:0000 0A " /proc/net/tcp && exit 0;
  sleep 0.02; done; cat /run/vorn-testhost/systemd/spruthub.service.log; exit 1' \
  >"$dir/hub_start.log" 2>&1 || { cat "$dir/hub_start.log" >&2 && die "the hub simulator did not start"; }

# --- the cloud and the agent, in the client namespace --------------------------------

echo "demo: starting the fake cloud and the agent"
mkdir -p "$dir/cloud"
gateway_id=demo-gw-1
gateway_token=demo-gw-token-$(openssl rand -hex 8)
install_token=demo-job-$(openssl rand -hex 4)
$python -B "$here/cloud_rules.py" "$top/tests/fixtures/gateway/bundle" "$dir/cloud/rules.json" \
  "$gateway_id" "$gateway_token"
"$in_client" "$set_name" "$state" $python -B "$top/tests/peers/fake_cloud.py" --dir "$dir/cloud" \
  </dev/null >"$dir/cloud/out.log" 2>"$dir/cloud/err.log" &
for _ in $(seq 500); do
  grep -q '^ready ' "$dir/cloud/out.log" 2>/dev/null && break
  sleep 0.02
done
cloud_port=$(sed -n 's/^ready \([0-9]*\)$/\1/p' "$dir/cloud/out.log")
[ -n "$cloud_port" ] || { cat "$dir/cloud/err.log" >&2 && die "the fake cloud did not start"; }
install_url=http://127.0.0.1:$cloud_port/integrator

# The agent's standard output and error land where its status record reads
# its logs (/tmp of its private mount namespace), bound to the files in this
# folder: the agent reads no log reached through a symbolic link.
"$in_client" "$set_name" "$state" sh -c \
  ': >"$1/agent.log" && : >"$1/agent.err.log" &&
   : >/tmp/vorn-agent.log && : >/tmp/vorn-agent.err.log &&
   mount --bind "$1/agent.log" /tmp/vorn-agent.log &&
   mount --bind "$1/agent.err.log" /tmp/vorn-agent.err.log &&
   exec "$2" --agent >"$1/agent.log" 2>"$1/agent.err.log"' sh "$dir" "$agent" </dev/null &
healthy=0
for _ in $(seq 100); do
  if "$in_client" "$set_name" "$state" curl -fsS -m 2 -o /dev/null "$agent_url/health" 2>/dev/null; then
    healthy=1
    break
  fi
  sleep 0.1
done
[ $healthy -eq 1 ] || { cat "$dir/agent.err.log" >&2 && die "the agent does not answer"; }

base=$agent_url
if [ "$relay_port" != 0 ]; then
  $python -B "$here/relay.py" "/run/netns/$set_name-c" "$relay_port" 48731 \
    </dev/null >"$dir/relay.log" 2>&1 &
  relay_pid=$!
  for _ in $(seq 200); do
    grep -q '^ready' "$dir/relay.log" 2>/dev/null && break
    kill -0 "$relay_pid" 2>/dev/null || break
    sleep 0.02
  done
  if grep -q '^ready' "$dir/relay.log"; then
    base=http://127.0.0.1:$relay_port
  else
    echo "demo: no relay on 127.0.0.1:$relay_port ($(tail -1 "$dir/relay.log")); use in-client.sh below" >&2
    relay_pid=""
  fi
fi

# --- what to type ------------------------------------------------------------------

$python - "$dir/site.json" <<EOF
import json, sys
json.dump({"set": "$set_name", "state_dir": "$state", "agent": "$base", "relay": "$relay_pid" != "",
           "controller": {"host": "$controller", "port": 22, "username": "root",
                          "password": "$password"},
           "hub_host": {"host": "$hub", "port": 22, "username": "root", "password": "$password"},
           "hub": {"host": "$hub", "spruthub_port": 7777, "sprut_email": "$hub_email",
                   "sprut_password": "$hub_password"},
           "install_url": "$install_url", "token": "$install_token",
           "gateway_id": "$gateway_id", "delay_ms": $delay_ms}, open(sys.argv[1], "w"), indent=2)
EOF

wb_target="\"host\": \"$controller\", \"port\": 22, \"username\": \"root\", \"password\": \"$password\""
hub_target="\"host\": \"$hub\", \"port\": 22, \"username\": \"root\", \"password\": \"$password\""
job="\"install_url\": \"$install_url\", \"token\": \"$install_token\""
host_header=""
[ "$base" = "$agent_url" ] || [ "${base##*:}" = 48731 ] || host_header=" -H 'Host: 127.0.0.1:48731'"
post() {
  printf "  curl -s%s -X POST %s%s -H 'Content-Type: application/json' -d '%s'\n" "$host_header" "$base" "$1" "$2"
}

cat <<EOF

VORN demo site (set $set_name)

  Dashboard            $base/
  Wiren Board          $controller   ssh root, password $password   (no gateway yet)
  Sprut.hub host       $hub   ssh root, password $password
  Sprut.hub live API   ws://$hub:7777/spruthub   e-mail $hub_email, password $hub_password
  Install URL          $install_url   token $install_token
  Agent's logs         $dir/agent.log, $dir/agent.err.log

EOF
if [ -n "$relay_pid" ]; then
  echo "The agent listens on 127.0.0.1:48731 inside the namespace $set_name-c; a relay forwards"
  echo "$base on this machine to it. Without the relay, prefix curl with:"
else
  echo "The agent listens on 127.0.0.1:48731 inside the namespace $set_name-c. Prefix curl with:"
fi
echo "  $in_client $set_name $state curl ..."
echo
echo "Every route (the installs in this order: install, replace, connect, remove):"
echo "  curl -s$host_header $base/health"
echo "  curl -s$host_header $base/v1/status"
post /v1/preflight "{\"host\": \"$controller\"}"
post /v1/audit "{$wb_target}"
post /v1/backup "{$wb_target}"
post /v1/install "{$wb_target, \"install_mode\": \"install_new\", $job}"
post /v1/install "{$wb_target, \"install_mode\": \"replace_after_backup\", $job}"
post /v1/install "{$wb_target, \"install_mode\": \"connect_existing\", $job}"
post /v1/install "{$wb_target, \"install_mode\": \"remove_gateway\", \"backup_confirmed\": true, $job}"
post /v1/spruthub/audit "{$hub_target}"
post /v1/spruthub/structure "{$hub_target}"
post /v1/spruthub/preview "{$hub_target}"
post /v1/spruthub/live-preview \
  "{\"host\": \"$hub\", \"spruthub_port\": 7777, \"sprut_email\": \"$hub_email\", \"sprut_password\": \"$hub_password\"}"
echo
echo "demo site ready (Ctrl-C to take it down)"

while true; do
  sleep 1 &
  wait $! || true
done
