#!/usr/bin/env bash
# Backup of a Wiren Board controller's configuration, made before the VORN
# Gateway is installed, replaced or removed. The agent sends it to `bash -s`.
#
# The archive replaces the last good one of the same name only once it is
# complete and on disk. On success the script prints the archive's long
# listing and "VORN_BACKUP_PATH=<archive>"; when no archive could be made it
# prints "VORN_BACKUP_ERROR: ..." on standard error and ends with status 3.
set -e

backup_dir=/root/vorn-backups
archive=$backup_dir/vorn-wb-backup-before-vorn-gateway.tgz
partial=$archive.partial
# The remote shell's process number keeps two runs' metadata apart.
meta=/tmp/vorn-wb-backup-meta-$$

# What a controller holds that an install or removal of the gateway could
# touch, in archive order.
candidates=(
  /opt/vorn-gateway
  /etc/wirenboard
  /etc/wb-rules
  /etc/wb-mqtt-serial.conf
  /etc/mosquitto
  /mnt/data/makesimple/checksum
  /mnt/data/makesimple/.Backup
)

@VORN_CONTROLLER_LOCK@

write_backup_info() {
  echo "VORN WB backup"
  echo "created_at=$(date --iso-8601=seconds 2>/dev/null || date 2>/dev/null || true)"
  echo "hostname=$(hostname 2>/dev/null || true)"
  echo "kernel=$(uname -a 2>/dev/null || true)"
  echo "disk:"
  # One table: of the three places, or of / alone where one of them is missing.
  local disk
  disk=$(df -h / /opt /mnt/data 2>/dev/null) || disk=$(df -h / 2>/dev/null) || disk=""
  [ -z "$disk" ] || printf '%s\n' "$disk"
}

# Taken before the new archive is written, so it names the previous backup.
write_existing_backups() {
  local listing
  echo "Existing VORN backups:"
  if listing=$(find "$backup_dir" -maxdepth 1 -type f -name '*.tgz' \
    -printf '%TY-%Tm-%Td %TH:%TM %s %p\n' 2>/dev/null); then
    [ -z "$listing" ] || printf '%s\n' "$listing" | LC_ALL=C sort -k 4
  else
    ls -lh "$backup_dir" 2>/dev/null || true
  fi
}

# Flushes a file or folder to disk; a sync(1) that takes no arguments
# flushes everything.
flush() {
  sync -- "$1" 2>/dev/null || sync
}

main() {
  # The archive holds the gateway's credentials file.
  umask 077
  # Output to an agent that has gone is no reason to stop before the rename.
  trap '' PIPE
  mkdir -p "$backup_dir"
  take_controller_lock VORN_BACKUP_ERROR
  # A stale folder (or anything else) of that name is replaced, not reused.
  rm -rf "$meta"
  mkdir "$meta"
  trap 'rm -rf "$meta"' EXIT

  write_backup_info >"$meta/backup-info.txt"
  write_existing_backups >"$meta/existing-backups.txt"

  # Stored without the leading "/"; tar takes them from / onwards.
  local paths=() path
  for path in "${candidates[@]}"; do
    if [ -e "$path" ] || [ -L "$path" ]; then paths+=("${path#/}"); fi
  done
  [ ${#paths[@]} -eq 0 ] || paths=(-C / "${paths[@]}")

  rm -f "$partial"
  # GNU tar ends with 1 when files changed while being read and skips
  # unreadable ones here; 2 is a fatal error such as a full disk.
  local status=0
  tar -czf "$partial" --ignore-failed-read --warning=no-file-changed \
    -C "$meta" ./backup-info.txt ./existing-backups.txt "${paths[@]}" >/dev/null 2>&1 || status=$?
  if [ "$status" -ge 2 ] || [ ! -s "$partial" ]; then
    rm -f "$partial"
    echo "VORN_BACKUP_ERROR: backup archive was not created" >&2
    exit 3
  fi

  # A power cut right after the rename must not leave an empty archive under
  # the fixed name: the data reaches the disk first, then the rename.
  flush "$partial"
  mv -f "$partial" "$archive"
  flush "$backup_dir"

  ls -lh "$archive"
  echo "VORN_BACKUP_PATH=$archive"
  rm -rf "$meta"
}

# The whole script is read before anything runs, and nothing it starts can
# read the rest of it from standard input.
main </dev/null
