# Sourced by the test wrappers (POSIX sh).
#
# private_tmpfs DIR MODE NAME PATH... mounts an empty tmpfs called NAME over
# DIR in the current (private) mount namespace. Any PATH that lies under DIR
# (a checkout or build tree under /tmp, say) keeps its top folder there,
# bound back from the hidden original, so the programs under test stay
# reachable.
private_tmpfs() {
  _dir=$1 _mode=$2 _name=$3
  shift 3
  _keep=""
  for _path in "$@"; do
    case "$_path" in
      "$_dir"/?*)
        _rest=${_path#"$_dir"/}
        _keep="$_keep ${_rest%%/*}"
        ;;
    esac
  done
  exec 9<"$_dir"
  mount -t tmpfs -o mode="$_mode" "$_name" "$_dir"
  for _top in $_keep; do
    [ -e "$_dir/$_top" ] && continue
    if [ -d "/proc/$$/fd/9/$_top" ]; then mkdir "$_dir/$_top"; else : >"$_dir/$_top"; fi
    mount --no-canonicalize --bind "/proc/$$/fd/9/$_top" "$_dir/$_top"
  done
  exec 9<&-
}
