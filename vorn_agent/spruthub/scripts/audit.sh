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

# The total size, or the long listing when du cannot measure it.
path_size() {
  local size
  if size=$(du -sh -- "$1" 2>/dev/null); then
    printf '%s\n' "$size"
  else
    ls -ld -- "$1" 2>/dev/null
  fi
}

name_search() {
  local -a search=(find /opt /mnt/data /var/lib /etc -maxdepth 4
    '(' -iname '*sprut*' -o -iname '*spruthub*' -o -iname '*sprut-hub*' ')' -print)
  # Without timeout the search runs unbounded rather than not at all.
  if command -v timeout >/dev/null 2>&1; then
    timeout 8s "${search[@]}" 2>/dev/null
  else
    "${search[@]}" 2>/dev/null
  fi
}

# Size in bytes, local modification time and path of the data files in one
# location, TAB-separated.
data_files() {
  find "$1" -maxdepth 5 -type f '(' -iname '*.json' -o -iname '*.db' -o -iname '*.sqlite' \
    -o -iname '*.sqlite3' -o -iname '*.yml' -o -iname '*.yaml' -o -iname '*.conf' \
    -o -iname '*.properties' -o -iname '*.backup' -o -iname '*.bak' -o -iname '*.zip' \
    -o -iname '*.tar' -o -iname '*.tgz' -o -iname '*.gz' ')' \
    -printf '%s\t%TY-%Tm-%Td %TH:%TM\t%p\n' 2>/dev/null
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
hostname 2>/dev/null
date -Iseconds 2>/dev/null || date 2>/dev/null

section SERVICES
{
  systemctl list-units --type=service --all --no-pager 2>/dev/null
  systemctl list-unit-files --no-pager 2>/dev/null
} | grep -aEi -- "$HUB_PATTERN" | head -n 80

section PROCESSES
{ ps -eo pid=,comm=,args= 2>/dev/null || ps 2>/dev/null; } \
  | grep -aEi -- "$HUB_PATTERN" | grep -av -F grep | head -n 50

section PORTS
{ ss -ltnp 2>/dev/null || netstat -ltnp 2>/dev/null; } \
  | grep -aEi -- "$PORT_PATTERN" | head -n 80

section DOCKER
if command -v docker >/dev/null 2>&1; then
  docker ps -a --format '{{.Names}}\t{{.Image}}\t{{.Status}}\t{{.Ports}}' 2>/dev/null \
    | grep -aEi -- "$HUB_PATTERN" | head -n 50
fi

section PATHS
{
  for p in "${HUB_LOCATIONS[@]}" "${HUB_SYSTEM_PATHS[@]}"; do
    [ -e "$p" ] && path_size "$p"
  done
  name_search
} | unique_lines | head -n 140

section FILES
for p in "${HUB_LOCATIONS[@]}"; do
  [ -d "$p" ] && data_files "$p"
done | unique_lines | head -n 180

section HTTP
if command -v curl >/dev/null 2>&1; then
  for port in 8080 8081 3000 3001 8123 8888 9000 9090; do
    http_probe "$port"
  done
fi

exit 0
