# take_controller_lock MARKER
# Only one run may write the gateway and the backup folder at a time: a run
# the agent gave up on may still be working there. A second one prints
# "MARKER: another VORN backup or install is still running on this
# controller" on standard error and ends with status 4. The lock is held on
# file descriptor 9 until the script ends; controllers without flock(1) go
# without. Needs /root/vorn-backups to exist.
take_controller_lock() {
  command -v flock >/dev/null 2>&1 || return 0
  exec 9>>/root/vorn-backups/.vorn-write.lock
  if ! flock -n 9; then
    echo "$1: another VORN backup or install is still running on this controller" >&2
    exit 4
  fi
}
