#!/bin/sh
# Removes what Install.command installed for the user who runs it: stops and
# unloads the LaunchAgent cloud.vorn.agent, removes ~/Applications/VORN
# Agent.app and ~/Library/LaunchAgents/cloud.vorn.agent.plist. The user's
# data folder ~/Library/Application Support/VORN Agent stays.
# POSIX sh: macOS's /bin/sh is bash 3.2.
set -u

LABEL=cloud.vorn.agent

# Terminal may close the window as the script ends: it waits for Enter.
finish() {
  if [ -t 0 ]; then
    printf 'Press Enter to close this window.\n'
    read -r _answer
  fi
  exit "$1"
}

fail() {
  printf 'VORN Agent was not removed: %s\n' "$1" >&2
  finish 1
}

case ${HOME:-} in
  /*) ;;
  *) fail "HOME is not an absolute folder: '${HOME:-}'" ;;
esac
uid=$(id -u) || fail "cannot tell the user's id"
case $uid in
  '' | *[!0-9]*) fail "cannot tell the user's id ('$uid')" ;;
  0) fail "run Uninstall.command as yourself, not as root: the agent is installed for one user" ;;
esac

app="$HOME/Applications/VORN Agent.app"
program="$app/Contents/MacOS/vorn-agent"
plist="$HOME/Library/LaunchAgents/$LABEL.plist"
data="$HOME/Library/Application Support/VORN Agent"
service="gui/$uid/$LABEL"

if launchctl print "$service" >/dev/null 2>&1; then
  echo "Stopping VORN Agent..."
  launchctl bootout "$service" >/dev/null 2>&1
  seconds=20
  while launchctl print "$service" >/dev/null 2>&1; do
    [ "$seconds" -gt 0 ] || fail "VORN Agent did not stop (launchctl bootout $service)"
    seconds=$((seconds - 1))
    sleep 1
  done
fi
# One started by hand from the app ends too.
if [ -x "$program" ] && "$program" --health >/dev/null 2>&1; then
  "$program" --stop >/dev/null 2>&1
fi

rm -rf "$app" || fail "cannot remove $app"
rm -f "$plist" || fail "cannot remove $plist"
echo "VORN Agent is removed: $app and $plist are gone."
if [ -d "$data" ]; then
  echo "Your data folder \"$data\" (the controllers' SSH host keys) is kept; delete it to forget them."
fi
finish 0
