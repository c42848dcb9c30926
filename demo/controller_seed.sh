#!/bin/bash
# The demo site's Wiren Board controller without a gateway: run inside the
# demo's controller host as root. A small flat: two relay modules and a
# climate sensor on the RS-485 bus, wb-rules scripts, the broker's settings,
# the controller's services (stand-ins that count as running) and retained
# MQTT topics of the devices on the host's broker.
set -euo pipefail

# The release a controller reports.
rm -f /etc/os-release
cat >/etc/os-release <<'OS'
PRETTY_NAME="Wirenboard 2504 (bullseye)"
NAME="Debian GNU/Linux"
VERSION_ID="11"
VERSION="11 (bullseye)"
ID=debian
WB_RELEASE=2504
OS

mkdir -p /etc/wirenboard /etc/wb-rules /etc/mosquitto/conf.d /mnt/data/etc /mnt/data/makesimple
cat >/etc/wirenboard/wb-hardware.conf <<'CONF'
{
  "slots": [
    {"id": "wb7-mod1", "module": "wbe2-i-rs485-iso", "options": {}},
    {"id": "wb7-extio", "module": "", "options": {}}
  ]
}
CONF
echo "demo-flat" >/etc/wirenboard/short_sn.conf
cat >/etc/wb-mqtt-serial.conf <<'CONF'
{
  "debug": false,
  "ports": [
    {
      "path": "/dev/ttyRS485-1",
      "baud_rate": 9600,
      "parity": "N",
      "data_bits": 8,
      "stop_bits": 2,
      "devices": [
        {"device_type": "WB-MR6C", "slave_id": 21, "name": "Реле кухня и прихожая"},
        {"device_type": "WB-MR6C", "slave_id": 22, "name": "Реле гостиная и спальня"},
        {"device_type": "WB-MSW v.3", "slave_id": 31, "name": "Климат гостиная"}
      ]
    }
  ]
}
CONF
cat >/etc/wb-rules/lights.js <<'JS'
// Hall light follows the motion sensor for five minutes.
defineRule("hallMotion", {
  whenChanged: "wb-msw-v3_31/Motion",
  then: function (newValue) {
    if (newValue > 50) dev["wb-mr6c_21/K4"] = true;
  }
});
JS
cat >/etc/mosquitto/conf.d/10-site.conf <<'CONF'
# The site's devices publish on the local broker only.
listener 1883
allow_anonymous true
CONF
echo "demo" >/mnt/data/makesimple/checksum

# The controller's own services, as stand-in units that count as running.
for unit in wb-mqtt-serial wb-rules wb-mqtt-confed nginx; do
  printf '[Unit]\nDescription=%s\n[Service]\nExecStart=/bin/true\n' "$unit" \
    >"/lib/systemd/system/$unit.service"
  echo "$unit.service" >>/run/vorn-testhost/systemd/active
done

# Retained topics of the devices, as wb-mqtt-serial publishes them.
/usr/bin/python3 -B - <<'PY'
import paho.mqtt.publish as publish
messages = []
for device, channels in (("wb-mr6c_21", 6), ("wb-mr6c_22", 6)):
    messages.append(("/devices/%s/meta/name" % device, "WB-MR6C", 0, True))
    for k in range(1, channels + 1):
        messages.append(("/devices/%s/controls/K%d" % (device, k), "0", 0, True))
        messages.append(("/devices/%s/controls/K%d/meta/type" % (device, k), "switch", 0, True))
messages.append(("/devices/wb-msw-v3_31/meta/name", "WB-MSW v.3", 0, True))
for control, value in (("Temperature", "22.4"), ("Humidity", "41"), ("Motion", "0")):
    messages.append(("/devices/wb-msw-v3_31/controls/" + control, value, 0, True))
publish.multiple([{"topic": t, "payload": p, "qos": q, "retain": r} for t, p, q, r in messages],
                 hostname="127.0.0.1", port=1883)
PY
