// One controller's whole life with the VORN Gateway, through the real
// program on its fixed port as the installer's page drives it, against the
// fake cloud over HTTPS with a test CA.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/http_client.h"
#include "tests/wirenboard/controller_fixture.h"
#include "tests/wirenboard/gateway_fixture.h"
#include "vorn_agent/cloud/api_base.h"

namespace vorn::wirenboard {
namespace {

using testing::kGatewayId;
using testing::kGatewayToken;
using testing::kInstallToken;
using vorn::testing::AgentProcess;
using vorn::testing::FakeCloud;
using vorn::testing::HttpAnswer;
using vorn::testing::kAgentPort;

// Joins a controller from the base fixture with a fake cloud and a record of calls. The agent
// process is a local of the test body, so it ends before these members and the controller are torn
// down.
class GatewayLife : public testing::ControllerTest {
 protected:
  GatewayLife() : ControllerTest("wblife") {}
  // The body runs before the base destructor, so host() can still be used here. The glob covers
  // the enable links of whichever target wants the unit, and rm -f accepts that none is left.
  ~GatewayLife() override {
    run_in(host(), "rm -f /etc/systemd/system/*.wants/vorn-gateway.service");
  }

  // Every answer is kept, to be searched for secrets at the end.
  HttpAnswer post(const std::string& path, const Json& body) { return calls_.post(path, body); }

  // The four modes share the same controller request and cloud URL, so the mode string alone
  // decides what a job does.
  Json job(const char* mode) const {
    return testing::install_job(request(), mode, cloud_.install_url());
  }

  // The -A flag lists dot files too, without . and .., which is why .vorn-write.lock appears in
  // the expected listings.
  std::string ls_backups() const { return sh("ls -1A /root/vorn-backups"); }

  // Declared first, so the port lock is taken before the cloud starts and released after it has
  // gone.
  testhost::AgentPortLock port_;
  FakeCloud cloud_{FakeCloud::Tls::good};
  vorn::testing::RecordedCalls calls_;
};

// The steps can't be reordered: the refusal, the replacement, the connection and the removal each
// need the gateway that the first install leaves behind.
TEST_F(GatewayLife, BackupInstallReplaceConnectRemove) {
  cloud_.set_payload(testing::gateway_payload());
  // Points the agent's TLS library at the test CA, without which the fake cloud's certificate
  // would not verify.
  AgentProcess agent({"--agent"}, {"SSL_CERT_FILE=" + cloud_.ca_file()});
  ASSERT_TRUE(vorn::testing::wait_healthy(10)) << agent.err();

  ASSERT_EQ(post("/v1/backup", request()).status, 200);

  const HttpAnswer installed = post("/v1/install", job("install_new"));
  ASSERT_EQ(installed.status, 200) << installed.raw;
  EXPECT_NE(Json::parse(installed.body)["output"].get<std::string>().find(
                std::string("VORN_GATEWAY_OK ") + kGatewayId),
            std::string::npos);
  // cloud.json holds the gateway's credentials, so only its owner may read or write it.
  EXPECT_EQ(sh("stat -c %a /tmp/vorn-install/cloud.json"), "600\n");

  const Json audit = Json::parse(post("/v1/audit", request()).body);
  EXPECT_EQ(audit["vorn"]["found"], true);
  EXPECT_EQ(audit["vorn"]["cloud_json"]["gateway_id"], kGatewayId);
  // Preflight gets only the address, not the full request that audit gets. The Cyrillic project
  // name also shows that UTF-8 text survives the trip.
  const Json preflight = Json::parse(post("/v1/preflight", Json{{"host", host().address}}).body);
  EXPECT_EQ(preflight["gateway"]["ok"], true) << preflight.dump();
  EXPECT_EQ(preflight["gateway"]["project_name"], "Дом у озера") << preflight.dump();

  const HttpAnswer refused = post("/v1/install", job("install_new"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Json::parse(refused.body)["detail"],
            "На WB уже есть VORN Gateway. Выбери «Подключить существующий» или сначала удали "
            "VORN Gateway.");

  // Read before the replacement writes this archive and checked after it. A missing archive gives
  // an empty string, and the closing true keeps the command's exit status at zero.
  const std::string first_snapshot_members =
      sh("tar -tzf /root/vorn-backups/vorn-gateway-before-agent.tgz 2>/dev/null | sort | head -3; "
         "true");
  const HttpAnswer replaced = post("/v1/install", job("replace_after_backup"));
  ASSERT_EQ(replaced.status, 200) << replaced.raw;
  // The snapshot of the installed gateway replaced the earlier one.
  EXPECT_EQ(ls_backups(),
            ".vorn-write.lock\nvorn-gateway-before-agent.tgz\n"
            "vorn-wb-backup-before-vorn-gateway.tgz\n");
  EXPECT_NE(sh("tar -tzf /root/vorn-backups/vorn-gateway-before-agent.tgz")
                .find("vorn-gateway/cloud.json"),
            std::string::npos);
  EXPECT_EQ(first_snapshot_members, "");  // the first install found nothing to snapshot

  // Emptied so that the count of one below covers the connect job alone. The body must equal the
  // id and token exactly, although the job itself names only a mode: they come from the gateway
  // already installed.
  cloud_.clear_requests();
  const HttpAnswer connected = post("/v1/install", job("connect_existing"));
  ASSERT_EQ(connected.status, 200) << connected.raw;
  EXPECT_EQ(Json::parse(connected.body)["gateway_id"], kGatewayId);
  const std::vector<Json> sent = cloud_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Json::parse(sent[0]["body"].get<std::string>()),
            (Json{{"existing_gateway_id", kGatewayId}, {"existing_gateway_token", kGatewayToken}}));

  // Removal is sent with an explicit backup_confirmed, which the other jobs do not carry.
  Json removal = job("remove_gateway");
  removal["backup_confirmed"] = true;
  const HttpAnswer removed = post("/v1/install", removal);
  ASSERT_EQ(removed.status, 200) << removed.raw;
  for (const char* gone :
       {"/opt/vorn-gateway", "/tmp/vorn-install", "/etc/systemd/system/vorn-gateway.service"}) {
    EXPECT_NE(run_in(host(), std::string("[ -e ") + gone + " ]").exit_code, 0) << gone;
  }

  const Json after = Json::parse(post("/v1/audit", request()).body);
  EXPECT_EQ(after["vorn"]["found"], false) << after["vorn"].dump();
  // Removal adds its own archive and leaves the two earlier ones in place.
  EXPECT_EQ(ls_backups(),
            ".vorn-write.lock\nvorn-gateway-before-agent.tgz\nvorn-gateway-removed.tgz\n"
            "vorn-wb-backup-before-vorn-gateway.tgz\n");

  // Every job call went to the fake cloud over HTTPS, and no secret came out.
  EXPECT_TRUE(agent.wait_for_output("/v1/install", 5, 5)) << agent.out();
  // A token inside a URL path is percent-encoded, so searching for the plain form alone could miss
  // it.
  const std::string encoded_token = cloud::encode_path_segment(kInstallToken);
  // The search comes after the wait for the agent's output, so that the lines of the last jobs are
  // included.
  for (const std::string& text : {calls_.answers(), agent.out(), agent.err()}) {
    for (const std::string& secret : {std::string(kGatewayToken), std::string(kInstallToken),
                                      encoded_token, testhost::password()}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
    }
  }
}

}  // namespace
}  // namespace vorn::wirenboard
