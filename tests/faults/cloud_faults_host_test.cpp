// The real program connecting a test host controller's gateway to clouds
// that stall or trickle their answer to the connect call: each request ends
// in its time-out text, or succeeds when the cloud is slow but fast enough,
// and the agent keeps serving meanwhile.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/faults/agent_under_fault.h"
#include "tests/support/agent_process.h"
#include "tests/support/fake_cloud.h"
#include "tests/testhost/testhost.h"
#include "tests/wirenboard/controller_fixture.h"
#include "vorn_agent/core/json.h"

namespace vorn::faults {
namespace {

class CloudFaultsOnHost : public wirenboard::testing::ControllerTest {
 protected:
  CloudFaultsOnHost() : ControllerTest("wbremove") {}

  testhost::AgentPortLock port_;
};

TEST_F(CloudFaultsOnHost, ConnectCallEndsInTheTimeOutOrSucceedsWhenFastEnough) {
  sh("mkdir -p /opt/vorn-gateway && cat >/opt/vorn-gateway/cloud.json",
     Json{{"gatewayId", "gw-slow"}, {"gatewayToken", "gw-token-fault"}}.dump());
  // The agent gives a call up once fewer than 1 byte a second has moved for
  // the call's 20 s step time-out, with libcurl's text.
  const std::string too_slow =
      "Operation too slow. Less than 1 bytes/sec transferred the last 20 seconds";
  const std::string linked = R"({"linked": true)" + std::string(50, ' ') + "}";
  struct Case {
    const char* name;
    Json rule;
    int status;
    Json answer;
  } cases[] = {
      {"stalls before the headers", {{"stall", 90}}, 400, {{"ok", false}, {"detail", too_slow}}},
      {"stalls after the headers",
       {{"status", 200}, {"body", "{}"}, {"drip", 90}},
       400,
       {{"ok", false}, {"detail", too_slow}}},
      {"trickles a byte every 2.5 s",
       {{"status", 200}, {"body", linked}, {"drip", 2.5}},
       400,
       {{"ok", false}, {"detail", too_slow}}},
      // 66 bytes at 2.5 a second: longer than the 20 s, and fast enough.
      {"trickles 2.5 bytes a second",
       {{"status", 200}, {"body", linked}, {"drip", 0.4}},
       200,
       {{"ok", true},
        {"mode", "connect_existing"},
        {"gateway_id", "gw-slow"},
        {"cloud", {{"linked", true}}}}},
  };
  std::vector<std::unique_ptr<testing::FakeCloud>> clouds;
  std::vector<FaultyRequest> requests;
  for (const Case& c : cases) {
    clouds.push_back(std::make_unique<testing::FakeCloud>());
    clouds.back()->answer("POST", "/connect-existing", c.rule);
    Json body = request();
    body["install_mode"] = "connect_existing";
    body["token"] = "fault-job";
    body["install_url"] = clouds.back()->install_url();
    requests.push_back({"/v1/install", body});
  }
  testing::AgentProcess agent({"--agent"});
  ASSERT_TRUE(testing::wait_healthy(10)) << agent.err();

  // The longest case takes some 27 s after the controller was read.
  const FaultRun run = post_while_checking_health(requests, 70);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(run.answers[i].status, cases[i].status) << run.answers[i].raw;
    if (run.answers[i].status == cases[i].status) {
      EXPECT_EQ(json::parse(run.answers[i].body), cases[i].answer);
    }
    const std::vector<Json> sent = clouds[i]->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["path"], "/install/fault-job/connect-existing");
  }
  expect_served_throughout(run);
}

}  // namespace
}  // namespace vorn::faults
