#!/usr/bin/env bash
# Installs the VORN Gateway that the cloud supplied for one installation job
# and starts it. The agent fills the placeholder lines (@VORN_...@) with
# here-documents of the payload's texts and the gateway id, shell-quoted, and
# sends the script to `bash -s`.
#
# The old gateway folder is archived first. On success the script prints
# "VORN_GATEWAY_OK <gateway id>". A controller that can make no Python
# environment and has no apt-get ends it with status 41; a service that is
# not active 2 seconds after its restart, with systemctl's status.
set -euo pipefail

gateway_dir=/opt/vorn-gateway
staging=/tmp/vorn-install
backup_dir=/root/vorn-backups
snapshot=$backup_dir/vorn-gateway-before-agent.tgz
unit_file=/etc/systemd/system/vorn-gateway.service
venv=$gateway_dir/venv

@VORN_CONTROLLER_LOCK@

flush() {
  sync -- "$1" 2>/dev/null || sync
}

has_entries() {
  [ -d "$1" ] && [ -n "$(find "$1" -mindepth 1 -maxdepth 1 -print -quit 2>/dev/null)" ]
}

# The last good snapshot is replaced only by a complete one. GNU tar ends
# with 1 when files changed while being read and skips unreadable ones here;
# 2 is a fatal error such as a full disk. A failed snapshot does not stop the
# install.
snapshot_old_gateway() {
  has_entries "$gateway_dir" || return 0
  local partial=$snapshot.partial status=0
  rm -f "$partial"
  # The folder holds the gateway's credentials file.
  (umask 077 && tar -czf "$partial" --ignore-failed-read --warning=no-file-changed \
    -C /opt vorn-gateway) >/dev/null 2>&1 || status=$?
  if [ "$status" -lt 2 ] && [ -s "$partial" ]; then
    flush "$partial"
    mv -f "$partial" "$snapshot"
    flush "$backup_dir"
  else
    rm -f "$partial"
  fi
}

# Every staged file holds its text and one newline. The staging folder is
# made anew: files of an earlier payload must not be installed with this
# one, and /tmp is writable by everyone, so a folder or link planted there
# ends the install instead of receiving the gateway token.
stage_files() {
  rm -rf "$staging"
  mkdir -m 700 "$staging"
  (
    umask 077
    @VORN_CLOUD_JSON@
  )
  @VORN_CONFIG_JSON@
  @VORN_GATEWAY_FILES@
  @VORN_SERVICE@
}

install_files() {
  cp -f "$staging/server.py" "$gateway_dir/server.py"
  rm -rf "$gateway_dir/gateway_runtime"
  cp -R "$staging/gateway_runtime" "$gateway_dir/gateway_runtime"
  # A new credentials file is created by cp with the staged file's mode 600;
  # an old one may have had any mode.
  rm -f "$gateway_dir/cloud.json"
  cp "$staging/cloud.json" "$gateway_dir/cloud.json"
  chmod 600 "$gateway_dir/cloud.json"
  cp -f "$staging/config.json" "$gateway_dir/config.json"
  cp -f "$staging/vorn-gateway.service" "$unit_file"
}

prepare_environment() {
  [ -x "$venv/bin/python" ] && [ -f "$venv/bin/python" ] && return 0
  python3 -m venv "$venv" && return 0
  if ! command -v apt-get >/dev/null 2>&1; then
    echo "VORN_GATEWAY_ERROR: python3 cannot create a virtual environment and apt-get is not available" >&2
    exit 41
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y python3 python3-venv python3-pip
  python3 -m venv "$venv"
}

install_packages() {
  "$venv/bin/python" -c 'import websockets, paho.mqtt.client' >/dev/null 2>&1 && return 0
  "$venv/bin/python" -m pip install --upgrade pip >/dev/null
  "$venv/bin/python" -m pip install websockets paho-mqtt >/dev/null
}

start_service() {
  systemctl daemon-reload
  systemctl enable vorn-gateway >/dev/null 2>&1 || true
  # The service must not inherit the controller lock: it would hold it for
  # as long as it runs, and every later backup or install would be refused.
  systemctl restart vorn-gateway 9>&-
  sleep 2
  local status=0
  systemctl is-active --quiet vorn-gateway || status=$?
  if [ "$status" -ne 0 ]; then
    echo "VORN_GATEWAY_ERROR: vorn-gateway is not active 2 seconds after its restart" >&2
    exit "$status"
  fi
}

main() {
  # Output to an agent that has gone is no reason to stop half-way.
  trap '' PIPE
  mkdir -p "$backup_dir" "$gateway_dir"
  take_controller_lock VORN_GATEWAY_ERROR
  snapshot_old_gateway
  stage_files
  install_files
  prepare_environment
  install_packages
  start_service
  @VORN_GATEWAY_ID@
  printf 'VORN_GATEWAY_OK %s\n' "$gateway_id"
}

# The whole script is read before anything runs, and nothing it starts can
# read the rest of it from standard input.
main </dev/null
