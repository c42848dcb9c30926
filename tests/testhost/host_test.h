#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/testhost/testhost.h"
#include "vorn_agent/core/json.h"

// A test that owns one test host for its length: it holds the host's lock,
// runs `reset_command` inside the host before and after the test so that
// every case starts from the same host, and builds requests for the host's
// SSH target.
namespace vorn::testhost {

class HostTest : public ::testing::Test {
 protected:
  HostTest(const char* host_name, std::string reset_command)
      : host_(testhost::host(host_name)), lock_(host_), reset_command_(std::move(reset_command)) {
    reset();
  }
  ~HostTest() override { reset(); }

  const Host& host() const { return host_; }

  // The host's own state back to what the tests start from.
  void reset() const { run_in(host_, reset_command_); }

  // The request body of an SSH operation on this host (root, port 22).
  Json request(const std::string& password = testhost::password()) const {
    return Json{{"host", host_.address}, {"password", password}};
  }

  // Runs a shell command inside the host; fails the test when it fails.
  std::string sh(const std::string& command, const std::string& input = "") const {
    const RunResult r = run_in(host_, command, input);
    EXPECT_EQ(r.exit_code, 0) << command << "\n" << r.err;
    return r.out;
  }

 private:
  const Host& host_;
  HostLock lock_;
  std::string reset_command_;
};

// The local API's answer to a refused root password, as the installer reads it.
inline constexpr const char* kRefusedLoginAnswer =
    R"({"ok": false, "detail": "Wiren Board не принял админ-доступ: проверь пароль root или )"
    R"(разрешенный пользователь для служебного доступа."})";

}  // namespace vorn::testhost
