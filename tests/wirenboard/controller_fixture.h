#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/testhost/testhost.h"
#include "vorn_agent/core/json.h"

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

class ControllerTest : public ::testing::Test {
 protected:
  explicit ControllerTest(const char* host_name) : host_(testhost::host(host_name)), lock_(host_) {
    reset();
  }
  ~ControllerTest() override { reset(); }

  const testhost::Host& host() const { return host_; }

  // The request body of an SSH operation on this controller.
  Json request(const std::string& password = testhost::password()) const {
    return Json{{"host", host_.address}, {"password", password}};
  }

  // Runs a shell command inside the controller; fails the test when it fails.
  std::string sh(const std::string& command, const std::string& input = "") const {
    const testhost::RunResult r = testhost::run_in(host_, command, input);
    EXPECT_EQ(r.exit_code, 0) << command << "\n" << r.err;
    return r.out;
  }

 private:
  void reset() const { testhost::run_in(host_, kControllerReset); }

  const testhost::Host& host_;
  testhost::HostLock lock_;
};

}  // namespace vorn::wirenboard::testing
