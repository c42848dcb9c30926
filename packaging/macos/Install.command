#!/bin/sh
# Installs VORN Agent for the user who runs it (Finder runs it in Terminal):
# copies "VORN Agent.app" from beside this script to ~/Applications, writes
# the LaunchAgent ~/Library/LaunchAgents/cloud.vorn.agent.plist for that copy,
# loads it (the agent starts now and at every login) and opens the dashboard.
# An agent of an earlier install is stopped first and replaced.
# POSIX sh: macOS's /bin/sh is bash 3.2.
set -u

LABEL=cloud.vorn.agent
APP_NAME="VORN Agent.app"
URL=http://127.0.0.1:48731/
# The program path in the packaged LaunchAgent, replaced by the installed one.
PACKAGED_PROGRAM="/Applications/VORN Agent.app/Contents/MacOS/vorn-agent"

# Terminal may close the window as the script ends: a failure waits for Enter.
fail() {
  printf 'VORN Agent was not installed: %s\n' "$1" >&2
  if [ -t 0 ]; then
    printf 'Press Enter to close this window.\n' >&2
    read -r _answer
  fi
  exit 1
}

# The text of $1 as XML character data.
xml_text() {
  printf '%s' "$1" | sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g'
}

# Waits up to $1 seconds until the command after it fails.
wait_while() {
  _seconds=$1
  shift
  while "$@" >/dev/null 2>&1; do
    [ "$_seconds" -gt 0 ] || return 1
    _seconds=$((_seconds - 1))
    sleep 1
  done
  return 0
}

# Waits up to $1 seconds until the command after it succeeds.
wait_until() {
  _seconds=$1
  shift
  until "$@" >/dev/null 2>&1; do
    [ "$_seconds" -gt 0 ] || return 1
    _seconds=$((_seconds - 1))
    sleep 1
  done
  return 0
}

here=$(CDPATH='' cd -P -- "$(dirname -- "$0")" && pwd -P) || fail "cannot find the folder of $0"
source_app="$here/$APP_NAME"
if [ ! -x "$source_app/Contents/MacOS/vorn-agent" ] || [ ! -f "$source_app/Contents/Resources/$LABEL.plist" ]; then
  fail "\"$APP_NAME\" is not beside Install.command in $here: unpack the whole zip and run Install.command from its folder"
fi

case ${HOME:-} in
  /*) ;;
  *) fail "HOME is not an absolute folder: '${HOME:-}'" ;;
esac
case $HOME in
  *[[:cntrl:]]*) fail "the home folder's path holds a control character, which a LaunchAgent cannot name" ;;
esac
uid=$(id -u) || fail "cannot tell the user's id"
case $uid in
  '' | *[!0-9]*) fail "cannot tell the user's id ('$uid')" ;;
  0) fail "run Install.command as yourself, not as root: the agent is installed for one user" ;;
esac
version=$(sw_vers -productVersion 2>/dev/null) || fail "this is not macOS (no sw_vers)"
major=${version%%.*}
case $major in
  '' | *[!0-9]*) fail "cannot read the macOS version ('$version')" ;;
esac
[ "$major" -ge 11 ] || fail "VORN Agent needs macOS 11 or later; this Mac has macOS $version"

apps="$HOME/Applications"
app="$apps/$APP_NAME"
program="$app/Contents/MacOS/vorn-agent"
agents="$HOME/Library/LaunchAgents"
plist="$agents/$LABEL.plist"
domain="gui/$uid"
service="$domain/$LABEL"

if launchctl print "$service" >/dev/null 2>&1; then
  echo "Stopping the VORN Agent that runs now..."
  # bootout ends the agent (SIGTERM, then SIGKILL) and unloads it; it may
  # answer before launchd has finished, so the service is waited for.
  launchctl bootout "$service" >/dev/null 2>&1
  wait_while 20 launchctl print "$service" ||
    fail "the running VORN Agent did not stop (launchctl bootout $service)"
fi

echo "Copying $APP_NAME to $apps..."
mkdir -p "$apps" || fail "cannot make $apps"
staged="$apps/.$APP_NAME.installing"
rm -rf "$staged"
cp -pR "$source_app" "$staged" || fail "cannot copy $APP_NAME to $apps"
rm -rf "$app" || fail "cannot remove the earlier $app"
mv "$staged" "$app" || fail "cannot move the new $APP_NAME into $apps"
# The zip came from the web: its files carry the quarantine mark, and launchd
# would not be let run a marked program that the user never opened.
if command -v xattr >/dev/null 2>&1; then
  xattr -dr com.apple.quarantine "$app" 2>/dev/null || :
fi

# An agent started by hand (not by launchd) would keep the port; the new one
# would find it answering and end.
if "$program" --health >/dev/null 2>&1; then
  echo "Stopping the VORN Agent that answers on $URL..."
  "$program" --stop >/dev/null 2>&1
  wait_while 10 "$program" --health ||
    fail "a program that is not this installation's answers on $URL (another account's VORN Agent?); stop it and run Install.command again"
fi

echo "Writing $plist..."
mkdir -p "$agents" || fail "cannot make $agents"
program_xml=$(xml_text "$program")
replaced=0
{
  while IFS= read -r line || [ -n "$line" ]; do
    if [ "$line" = "    <string>$PACKAGED_PROGRAM</string>" ]; then
      printf '    <string>%s</string>\n' "$program_xml"
      replaced=$((replaced + 1))
    else
      printf '%s\n' "$line"
    fi
  done <"$app/Contents/Resources/$LABEL.plist"
  [ "$replaced" -eq 1 ]
} >"$plist.new" || {
  rm -f "$plist.new"
  fail "cannot write $plist from the packaged LaunchAgent"
}
mv "$plist.new" "$plist" || fail "cannot write $plist"

echo "Starting VORN Agent..."
launchctl bootstrap "$domain" "$plist" || fail "launchctl could not load $plist (launchctl bootstrap $domain)"
wait_until 20 "$program" --health ||
  fail "VORN Agent did not start; its errors are in /tmp/vorn-agent.err.log"

open "$URL" || fail "cannot open $URL in the browser; VORN Agent runs, open the page by hand"
echo "VORN Agent is installed in $app and starts at every login."
echo "Its dashboard is $URL; Uninstall.command removes it."
