#!/usr/bin/env bash
# Shared by scripts/windows-deps.sh and scripts/macos-deps.sh (sourced, not
# run): Debian's own source packages of the versions the Linux build uses,
# fetched through a source list kept in $apt_dir, so the machine's apt setup
# stays as it is; dpkg-source checks the archive's checksums when it unpacks
# them. The sourcing script sets deps (the folder of built prefixes), apt_dir
# and log_name (the name its messages start with); fetch_source leaves the
# revision it fetched in fetched_version.
# shellcheck disable=SC2154,SC2034

installed_version() { dpkg-query -W -f='${Version}' "$1"; }
# The source package and version a binary package was built from.
source_version() {
  local v
  v=$(dpkg-query -W -f='${source:Version}' "$1")
  echo "${v:-$(installed_version "$1")}"
}

# A source list of the machine's own archives with source packages in place
# of binary ones, in a private apt folder.
apt_options=()
prepare_apt() {
  [ ${#apt_options[@]} -gt 0 ] && return 0
  rm -rf "$apt_dir" && mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache"
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$apt_dir/sources.list.d/machine.list"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    sed 's/^Types:.*$/Types: deb-src/' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
  done
  apt_options=(-o Dir::Etc::sourcelist=/dev/null -o "Dir::Etc::sourceparts=$apt_dir/sources.list.d"
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
    -o APT::Sandbox::User=root)
  apt-get "${apt_options[@]}" -qq update
}

# Fetches and unpacks source package $1 at version $2 into $3. The archive may
# no longer serve that exact revision's source (a security update whose
# source pool this machine cannot reach); the newest revision it serves of
# the same upstream release is taken then, and the run says so. An optional
# fourth argument widens that to the newest served release that starts with
# it (a stable series whose archive keeps only its latest fixes).
fetch_source() {
  local name=$1 version=$2 into=$3 upstream series
  fetched_version=$version
  prepare_apt
  upstream=${version%-*}
  series=${4:-$upstream}
  rm -rf "$into" && mkdir -p "$into"
  if ! (cd "$into" && apt-get "${apt_options[@]}" -qq source --download-only "$name=$version" >/dev/null 2>&1); then
    local served="" v
    for v in $(apt-cache "${apt_options[@]}" showsrc "$name" | sed -n 's/^Version: //p' | sort -rV); do
      if [ $# -ge 4 ]; then
        [[ ${v%-*} == "$series"* ]] || continue
      else
        [ "${v%-*}" = "$upstream" ] || continue
      fi
      rm -rf "${into:?}"/*
      if (cd "$into" && apt-get "${apt_options[@]}" -qq source --download-only "$name=$v" >/dev/null 2>&1); then
        served=$v
        break
      fi
    done
    if [ -z "$served" ]; then
      echo "$log_name: the archive serves no source of $name $series" >&2
      return 1
    fi
    echo "$log_name: $name $version's source is not served; building $served" >&2
    fetched_version=$served
  fi
  # apt checked the files against the archive's signed index; dpkg-source
  # checks them again against the .dsc's checksums (whose own signature it
  # cannot check without Debian's keyring, which it says on every run).
  (cd "$into" && dpkg-source -x ./*.dsc tree >"$into.log" 2>&1) || { cat "$into.log" >&2; return 1; }
}

# needs_build NAME VERSION STAMP-TEXT: true when DEPS_DIR/NAME-VERSION must be built.
needs_build() {
  local prefix=$deps/$1-$2
  [ "$(cat "$prefix/.built" 2>/dev/null)" != "$3" ]
}

