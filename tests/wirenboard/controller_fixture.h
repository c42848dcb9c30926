#pragma once

#include "tests/testhost/host_test.h"

// A test host standing in for a Wiren Board controller, held for the length
// of one test and brought back to a controller without a gateway, backups,
// Sprut.hub or containers before and after it.
namespace vorn::wirenboard::testing {

// What the tests leave on a controller and take away again.
inline constexpr const char* kControllerReset =
    "systemctl stop vorn-gateway >/dev/null 2>&1; rm -f /etc/systemd/system/vorn-gateway.service; "
    "umount /root/vorn-backups 2>/dev/null; "
    "rm -rf /opt/vorn-gateway /opt/SprutHub /root/vorn-backups /tmp/vorn-* /var/log/vorn* "
    "/etc/wirenboard /etc/wb-rules /etc/wb-mqtt-serial.conf /mnt/data /usr/local/bin/tar "
    "/usr/local/bin/sync; "
    "if [ -d /etc/mosquitto.hidden ]; then rm -rf /etc/mosquitto; mv /etc/mosquitto.hidden "
    "/etc/mosquitto; fi; "
    ": >/run/vorn-testhost/docker/containers";

class ControllerTest : public testhost::HostTest {
 protected:
  explicit ControllerTest(const char* host_name) : HostTest(host_name, kControllerReset) {}
};

}  // namespace vorn::wirenboard::testing
