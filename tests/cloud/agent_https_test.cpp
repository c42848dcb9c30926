// The real program's first cloud call of an installation over HTTPS: it
// trusts the CAs of the system's store and nothing else, checks the name and
// the dates, and sends nothing across a refused connection. Under Wine the
// store is the one Wine shows the Windows program (agent_process.h).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/http_client.h"
#include "vorn_agent/core/json.h"

namespace vorn::testing {
namespace {

struct Case {
  FakeCloud::Tls tls;
  const char* name;
  const char* refusal;  // what the failure names, "" when the cloud is reached
};

const Case kCases[] = {
    {FakeCloud::Tls::good, "good", ""},
    {FakeCloud::Tls::other_name, "other name", "subject name"},
    {FakeCloud::Tls::expired, "expired", "expired"},
    {FakeCloud::Tls::self_signed, "self-signed", "self-signed"},
};

std::string detail_of_install(const FakeCloud& cloud) {
  const Json job = {
      {"install_mode", "install_new"}, {"token", "tls-job"}, {"install_url", cloud.install_url()}};
  const HttpAnswer answer =
      http_post(kAgentPort, "/v1/install", job.dump(), {{"Host", "127.0.0.1:48731"}}, 60);
  const Json body = Json::parse(answer.body);
  EXPECT_EQ(body["ok"], false) << answer.raw;  // no controller to install on
  return body.value("detail", "");
}

TEST(AgentHttps, TrustsOnlyAValidCertificateOfACaInTheSystemsStore) {
  ASSERT_TRUE(in_test_namespace()) << "run this test through tests/support/in-netns.sh";
  std::vector<std::unique_ptr<FakeCloud>> clouds;
  std::string bundle;
  for (const Case& c : kCases) {
    clouds.push_back(std::make_unique<FakeCloud>(c.tls));
    bundle += read_file(clouds.back()->ca_file());
  }
  write_file("/tmp/test-cas.pem", bundle);

  {
    AgentProcess agent({"--agent"}, {"SSL_CERT_FILE=/tmp/test-cas.pem"});
    ASSERT_TRUE(wait_healthy(10)) << agent.err();
    for (std::size_t i = 0; i < std::size(kCases); ++i) {
      const Case& c = kCases[i];
      SCOPED_TRACE(c.name);
      const std::string detail = detail_of_install(*clouds[i]);
      if (*c.refusal == '\0') {
        EXPECT_FALSE(detail.starts_with("Cloud request failed")) << detail;
        EXPECT_FALSE(clouds[i]->requests().empty());
      } else {
        EXPECT_TRUE(detail.starts_with("Cloud request failed: SSL")) << detail;
        // Wine's WinHTTP refuses the certificate without saying why (no
        // status flags), so only the Linux program's text names the reason.
        if (!agent_runs_windows()) {
          EXPECT_NE(detail.find(c.refusal), std::string::npos) << detail;
        }
        EXPECT_TRUE(clouds[i]->requests().empty()) << "a request crossed the refused connection";
      }
    }
  }

  // The machine's own store does not hold the test CAs.
  const std::size_t before = clouds[0]->requests().size();
  AgentProcess agent({"--agent"});
  ASSERT_TRUE(wait_healthy(10)) << agent.err();
  const std::string detail = detail_of_install(*clouds[0]);
  EXPECT_TRUE(detail.starts_with("Cloud request failed: ")) << detail;
  EXPECT_EQ(clouds[0]->requests().size(), before);
}

}  // namespace
}  // namespace vorn::testing
