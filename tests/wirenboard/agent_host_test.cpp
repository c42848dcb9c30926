// The real program on its fixed port, auditing and backing up a test host
// controller over HTTP as the installer's page does.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/agent_process.h"
#include "tests/support/http_client.h"
#include "tests/wirenboard/controller_fixture.h"
#include "vorn_agent/wirenboard/backup.h"

namespace vorn::wirenboard {
namespace {

using vorn::testing::AgentProcess;
using vorn::testing::kAgentPort;

class AgentOnHost : public testing::ControllerTest {
 protected:
  AgentOnHost() : ControllerTest("wbbackup") {}

  vorn::testing::HttpAnswer post(const std::string& path, const Json& body) const {
    return vorn::testing::http_post(kAgentPort, path, body.dump(), {{"Host", "127.0.0.1:48731"}},
                                    60);
  }

  testhost::AgentPortLock port_;
};

TEST_F(AgentOnHost, AuditsAndBacksUpAControllerOverHttp) {
  sh("mkdir -p /opt/vorn-gateway && echo '{\"gatewayId\": \"gw-1\"}' "
     ">/opt/vorn-gateway/cloud.json");
  AgentProcess agent({"--agent"});
  ASSERT_TRUE(vorn::testing::wait_healthy(10)) << agent.err();

  const vorn::testing::HttpAnswer audit = post("/v1/audit", request());
  ASSERT_EQ(audit.status, 200) << audit.raw;
  const Json record = Json::parse(audit.body);
  EXPECT_EQ(record["system"]["hostname"], "wbbackup");
  EXPECT_EQ(record["vorn"]["found"], true);
  EXPECT_EQ(record["vorn"]["cloud_json"]["gateway_id"], "gw-1");

  const vorn::testing::HttpAnswer backup = post("/v1/backup", request());
  ASSERT_EQ(backup.status, 200) << backup.raw;
  EXPECT_EQ(Json::parse(backup.body)["remote_path"], kBackupArchivePath);
  EXPECT_EQ(sh("tar -tzf " + std::string(kBackupArchivePath) + " | head -1"),
            "./backup-info.txt\n");

  // One request line each, and the password in none of them.
  EXPECT_TRUE(agent.wait_for_output("/v1/backup", 1, 5)) << agent.out();
  EXPECT_EQ(agent.out().find(testhost::password()), std::string::npos) << agent.out();
}

}  // namespace
}  // namespace vorn::wirenboard
