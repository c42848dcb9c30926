// The dashboard's preflight against a test host controller, from the page in
// headless Chromium, as the installer runs it on site: the real program in
// the test hosts' client namespace, the host's SSH server and MQTT broker
// answering.
#include <gtest/gtest.h>

#include "tests/browser/browser_fixture.h"
#include "tests/testhost/testhost.h"

namespace vorn::testing {
namespace {

class DashboardOnHost : public DashboardBrowser {
 protected:
  testhost::AgentPortLock port_;
};

TEST_F(DashboardOnHost, PreflightOfATestHostShowsItsAnswer) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  run_scenario("preflight-host", {"VORN_PREFLIGHT_HOST=" + testhost::host("wb1").address});
}

}  // namespace
}  // namespace vorn::testing
