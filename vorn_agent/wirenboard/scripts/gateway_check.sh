# What of a VORN Gateway a controller holds, one word a line: cloud_json,
# then service_unit or service_file, then service_active, then
# stale_gateway_dir for a folder with entries and nothing else of a gateway.
# Run by the login shell, so POSIX sh; it changes nothing.
gateway_dir=/opt/vorn-gateway
unit_file=/etc/systemd/system/vorn-gateway.service
listed=""
if [ -s "$gateway_dir/cloud.json" ]; then echo cloud_json; fi
if systemctl list-unit-files 2>/dev/null | grep '^vorn-gateway\.service' >/dev/null; then
  listed=1
  echo service_unit
elif [ -e "$unit_file" ]; then
  echo service_file
fi
if systemctl is-active --quiet vorn-gateway 2>/dev/null; then echo service_active; fi
if [ ! -s "$gateway_dir/cloud.json" ] && [ ! -e "$unit_file" ] && [ -z "$listed" ] &&
  [ -d "$gateway_dir" ] && [ -n "$(find "$gateway_dir" -mindepth 1 -maxdepth 1 2>/dev/null | head -n 1)" ]; then
  echo stale_gateway_dir
fi
