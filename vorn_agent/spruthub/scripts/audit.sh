#!/usr/bin/env bash
# Read-only inventory of Sprut.hub on this host, sent to `bash -s` by the
# agent's hub presence audit. It prints eight sections, each opened by an
# empty line and a marker line, and changes nothing: it lists units,
# processes, sockets, containers, folders and files, measures sizes and reads
# the start of the host's own local web pages.
#
# Errors are never fatal: every command's error output is discarded, a
# missing tool contributes no lines and the next section always follows.

# Tool output is read as bytes: a file name or page that is not valid UTF-8
# must not turn grep's output into "Binary file matches".
export LC_ALL=C

HUB_PATTERN='sprut|spruthub|sprut[. -]?hub'
PORT_PATTERN='sprut|8888|8080|8081|3000|3001|8123|9000|9090'

# Patterns that match nothing expand to nothing.
shopt -s nullglob

section() {
  printf '\n__VORN_SPRUT_SECTION__%s\n' "$1"
}

# Drops blank lines and repeats of an earlier line, keeping the first
# occurrence in place.
unique_lines() {
  awk 'NF && !seen[$0]++'
}

# The agent reads this report as lines, breaking them at LF, CR, VT, FF,
# U+001C to U+001E, NEL, U+2028 and U+2029, and a line that begins with the
# section marker opens a section. Each name and each line from the host must
# reach it as one line of its own: the control characters (C0, DEL, C1) and
# U+2028 and U+2029 are written out as \uXXXX text, and so is the marker's
# first "_" wherever the marker's text appears; TAB only inside a name, as
# it separates fields. One substitution each, in a sed program made once.
# The bytes are named by their hex escapes rather than held in variables:
# bash itself gives \x01 and \x7f a meaning in its strings. The program is
# sed's argument, which ps shows while the process list is read: it must not
# hold the hub's name.
REPORT_ESCAPES=
for code in {1..8} {11..31} 127 {128..159}; do
  if [ "$code" -lt 128 ]; then
    printf -v byte '\\x%02x' "$code"
  else
    printf -v byte '\\xc2\\x%02x' "$code"
  fi
  printf -v REPORT_ESCAPES '%ss/%s/\\\\u%04x/g\n' "$REPORT_ESCAPES" "$byte" "$code"
done
REPORT_ESCAPES+='s/\n/\\u000a/g
s/\xe2\x80\xa8/\\u2028/g
s/\xe2\x80\xa9/\\u2029/g
s/_\(_VORN_[S]PRUT_SECTION__\)/\\u005f\1/g
'

# The lines another program printed, each kept one line; TABs stay, as they
# separate its fields.
report_lines() {
  sed -e "$REPORT_ESCAPES"
}

# NUL-terminated records, each made one line. A record is fields separated
# by TABs whose last field is a name: TABs from the $1-th on are the name's
# own and are written out too.
name_records() {
  sed -z -e "$REPORT_ESCAPES" -e "s/\t/\\\\u0009/${1}g" | tr '\0' '\n'
}

# The hub's own locations, in this order; both letter cases are given since
# globbing is case-sensitive. The data files are searched only here.
HUB_LOCATIONS=(/opt/sprut* /opt/Sprut* /opt/*sprut* /opt/*Sprut*
  /mnt/data/sprut* /mnt/data/Sprut* /mnt/data/*sprut* /mnt/data/*Sprut*
  /var/lib/sprut* /var/lib/Sprut* /var/lib/*sprut* /var/lib/*Sprut*
  /root/.sprut* /root/.Sprut* /home/*/.sprut* /home/*/.Sprut*)
# Its configuration and unit files, listed after the locations.
HUB_SYSTEM_PATHS=(/etc/sprut* /etc/Sprut* /etc/*sprut* /etc/*Sprut*
  /etc/systemd/system/*sprut*.service /etc/systemd/system/*Sprut*.service
  /lib/systemd/system/*sprut*.service /lib/systemd/system/*Sprut*.service)

# The total size and the path, or the long listing when du cannot measure
# it. du prints the path as given and the listing has no TAB of its own, so
# the path is the record's last field either way. A path of printable ASCII
# without the marker needs no escapes, and most are such: they are printed
# without starting sed for each.
path_size() {
  local size listing
  if size=$(du -sh -- "$1" 2>/dev/null); then
    size=${size%%$'\t'*}
    if [[ $1 == *[!\ -~]* || $1 == *__VORN_SPRUT_SECTION__* ]]; then
      printf '%s\t%s\0' "$size" "$1" | name_records 2
    else
      printf '%s\t%s\n' "$size" "$1"
    fi
  elif listing=$(ls -ld -- "$1" 2>/dev/null); then
    printf '%s\0' "$listing" | name_records 1
  fi
}

name_search() {
  local -a search=(find /opt /mnt/data /var/lib /etc -maxdepth 4
    '(' -iname '*sprut*' -o -iname '*spruthub*' -o -iname '*sprut-hub*' ')' -print0)
  # Without timeout the search runs unbounded rather than not at all.
  if command -v timeout >/dev/null 2>&1; then
    timeout 8s "${search[@]}" 2>/dev/null
  else
    "${search[@]}" 2>/dev/null
  fi
}

# Size in bytes, local modification time and path of the data files in one
# location, TAB-separated, NUL-terminated.
data_files() {
  find "$1" -maxdepth 5 -type f '(' -iname '*.json' -o -iname '*.db' -o -iname '*.sqlite' \
    -o -iname '*.sqlite3' -o -iname '*.yml' -o -iname '*.yaml' -o -iname '*.conf' \
    -o -iname '*.properties' -o -iname '*.backup' -o -iname '*.bak' -o -iname '*.zip' \
    -o -iname '*.tar' -o -iname '*.tgz' -o -iname '*.gz' ')' \
    -printf '%s\t%TY-%Tm-%Td %TH:%TM\t%p\0' 2>/dev/null
}

# ss and netstat print a process's name as it is, so a name holding a line
# feed breaks its socket's line. A line that does not begin like a listening
# socket's (state, queues, two addresses with ports; netstat's state after
# them) goes on the line before it, its line feed written out. No piece of a
# name can begin like that: ss prints the kernel's process name, at most 15
# bytes, and netstat at most 19 bytes with the PID, both fewer than the
# shortest such start. The heading comes before any socket and stays a line.
socket_lines() {
  awk '
    /^LISTEN[ \t]+[0-9]+[ \t]+[0-9]+[ \t]+[^ \t]+:([0-9]+|[*])[ \t]+[^ \t]+:([0-9]+|[*])([ \t]|$)/ ||
    /^tcp6?[ \t]+[0-9]+[ \t]+[0-9]+[ \t]+[^ \t]+:([0-9]+|[*])[ \t]+[^ \t]+:([0-9]+|[*])[ \t]+LISTEN([ \t]|$)/ {
      if (held) print line
      line = $0
      held = 1
      next
    }
    held { line = line "\\u000a" $0; next }
    { print }
    END { if (held) print line }'
}

# The start of the page a local web server sends on "/": the first 500 bytes
# with line breaks and tags made spaces, white space folded, cut to 140
# characters. Nothing for a port that does not answer, answers with an error
# status or sends nothing.
http_probe() {
  local port="$1" text
  text=$(curl -fsS --max-time 1 "http://127.0.0.1:${port}/" 2>/dev/null | head -c 500 \
    | tr -d '\000' | tr '\r\n' '  ' \
    | sed -e 's/<[^>]*>/ /g' -e 's/[[:space:]][[:space:]]*/ /g')
  [ -n "$text" ] || return 0
  # Characters, not bytes: a cut must not split a Cyrillic letter. A host
  # without that locale cuts bytes, and its warning is discarded too.
  local LC_ALL=C.UTF-8 2>/dev/null
  printf '%s\t%s\n' "$port" "${text:0:140}"
}

section SYSTEM
{
  hostname 2>/dev/null
  date -Iseconds 2>/dev/null || date 2>/dev/null
} | report_lines

section SERVICES
{
  systemctl list-units --type=service --all --no-pager 2>/dev/null
  systemctl list-unit-files --no-pager 2>/dev/null
} | grep -aEi -- "$HUB_PATTERN" | head -n 80 | report_lines

# ps never prints a control character of a process's name or command line
# as it is (it writes ".", "?" or a blank), so each process stays one line.
section PROCESSES
{ ps -eo pid=,comm=,args= 2>/dev/null || ps 2>/dev/null; } \
  | grep -aEi -- "$HUB_PATTERN" | grep -av -F grep | head -n 50 | report_lines

section PORTS
{ ss -ltnp 2>/dev/null || netstat -ltnp 2>/dev/null; } | socket_lines \
  | grep -aEi -- "$PORT_PATTERN" | head -n 80 | report_lines

section DOCKER
if command -v docker >/dev/null 2>&1; then
  docker ps -a --format '{{.Names}}\t{{.Image}}\t{{.Status}}\t{{.Ports}}' 2>/dev/null \
    | grep -aEi -- "$HUB_PATTERN" | head -n 50 | report_lines
fi

section PATHS
{
  for p in "${HUB_LOCATIONS[@]}" "${HUB_SYSTEM_PATHS[@]}"; do
    [ -e "$p" ] && path_size "$p"
  done
  name_search | name_records 1
} | unique_lines | head -n 140

section FILES
for p in "${HUB_LOCATIONS[@]}"; do
  [ -d "$p" ] && data_files "$p"
done | name_records 3 | unique_lines | head -n 180

section HTTP
if command -v curl >/dev/null 2>&1; then
  for port in 8080 8081 3000 3001 8123 8888 9000 9090; do
    http_probe "$port"
  done | report_lines
fi

exit 0
