#!/usr/bin/env bash
# Takes the VORN Gateway off a Wiren Board controller and nothing else: the
# service, its unit file, /opt/vorn-gateway and the staging folder. The
# agent sends it to `bash -s`.
#
# The gateway folder is archived before anything is deleted; when that fails
# nothing is. Prints "VORN_GATEWAY_ARCHIVE=<archive>" or
# "VORN_GATEWAY_ARCHIVE=none", then "VORN_GATEWAY_REMOVED" or
# "VORN_GATEWAY_NOT_FOUND_ALREADY_CLEAN". When something still answers on the
# gateway's port afterwards it ends with status 44.
set -euo pipefail

gateway_dir=/opt/vorn-gateway
backup_dir=/root/vorn-backups
archive=$backup_dir/vorn-gateway-removed.tgz
unit_file=/etc/systemd/system/vorn-gateway.service

@VORN_CONTROLLER_LOCK@

flush() {
  sync -- "$1" 2>/dev/null || sync
}

gateway_present() {
  local units
  units=$(systemctl list-unit-files 2>/dev/null || true)
  grep -q '^vorn-gateway\.service' <<<"$units" || [ -e "$unit_file" ] || [ -d "$gateway_dir" ]
}

# Prints the archive marker. Any failure of the archiver ends the script
# before the deletions: the folder is the gateway's only copy besides
# earlier snapshots.
archive_gateway() {
  if ! [ -d "$gateway_dir" ] || [ -z "$(find "$gateway_dir" -mindepth 1 -maxdepth 1 -print -quit 2>/dev/null)" ]; then
    echo "VORN_GATEWAY_ARCHIVE=none"
    return 0
  fi
  local partial=$archive.partial status=0
  rm -f "$partial"
  tar -czf "$partial" --ignore-failed-read -C /opt vorn-gateway >/dev/null 2>&1 || status=$?
  if [ "$status" -ne 0 ] || [ ! -s "$partial" ]; then
    rm -f "$partial"
    echo "VORN_GATEWAY_REMOVE_ERROR: the gateway folder could not be archived; nothing was deleted" >&2
    exit $((status == 0 ? 3 : status))
  fi
  flush "$partial"
  mv -f "$partial" "$archive"
  flush "$backup_dir"
  echo "VORN_GATEWAY_ARCHIVE=$archive"
}

# A proxy named in root's environment must not answer for the controller's
# own loopback address.
port_still_answers() {
  command -v curl >/dev/null 2>&1 || return 1
  curl -fs --noproxy '*' --max-time 2 -o /dev/null http://127.0.0.1:8088/api/state 2>/dev/null
}

main() {
  # The archive holds the gateway's credentials file.
  umask 077
  trap '' PIPE
  mkdir -p "$backup_dir"
  take_controller_lock VORN_GATEWAY_REMOVE_ERROR
  local found=0
  if gateway_present; then found=1; fi

  systemctl stop vorn-gateway >/dev/null 2>&1 || true
  systemctl disable vorn-gateway >/dev/null 2>&1 || true
  archive_gateway

  rm -f "$unit_file"
  rm -rf "$gateway_dir" /tmp/vorn-install
  systemctl daemon-reload >/dev/null 2>&1 || true
  systemctl reset-failed vorn-gateway >/dev/null 2>&1 || true

  if port_still_answers; then
    echo "VORN_GATEWAY_REMOVE_ERROR: port 8088 still answers" >&2
    exit 44
  fi
  if [ "$found" = 1 ]; then
    echo "VORN_GATEWAY_REMOVED"
  else
    echo "VORN_GATEWAY_NOT_FOUND_ALREADY_CLEAN"
  fi
}

main </dev/null
