// Trust on first use through the real program: the first audit of a host
// writes its key to the known hosts in the agent's data folder (under
// XDG_STATE_HOME on Linux, LOCALAPPDATA on Windows), and once the host's key
// has changed nothing runs there and the file stays as it was.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/agent_process.h"
#include "tests/support/http_client.h"
#include "tests/testhost/testhost.h"
#include "vorn_agent/core/json.h"

namespace vorn::testing {
namespace {

TEST(AgentKnownHosts, FirstAuditTrustsTheKeyAndAChangedKeyIsRefused) {
  const testhost::Host& host = testhost::host("rekey");
  const testhost::HostLock lock(host);
  const testhost::AgentPortLock port;
  ASSERT_EQ(testhost::run_in(host, "rm -rf /root/vorn-backups").exit_code, 0);
  // A user folder as on Windows, with Cyrillic letters and a space in it.
  const std::string data = "/tmp/Users/Иван Петров/AppData/Local";
  AgentProcess agent({"--agent"}, {"XDG_STATE_HOME=" + data, "LOCALAPPDATA=" + agent_path(data)});
  ASSERT_TRUE(wait_healthy(10)) << agent.err();
  const std::string path =
      data + (agent_runs_windows() ? "/VORN Agent/known_hosts" : "/vorn-agent/known_hosts");
  RecordedCalls calls;
  const Json target = {
      {"host", host.address}, {"username", "root"}, {"password", testhost::password()}};

  const HttpAnswer first = calls.post("/v1/audit", target, 60);
  ASSERT_EQ(first.status, 200) << first.raw;
  const std::string known = read_file(path);
  EXPECT_EQ(known, host.address + " " + testhost::host_public_key_line(host) + "\n");
  ASSERT_EQ(calls.post("/v1/audit", target, 60).status, 200);
  EXPECT_EQ(read_file(path), known);

  testhost::regenerate_host_key(host);
  const HttpAnswer refused = calls.post("/v1/backup", target, 60);
  EXPECT_EQ(Json::parse(refused.body)["ok"], false) << refused.raw;
  EXPECT_NE(refused.body.find("Нужно обновить trusted host для этого WB."), std::string::npos)
      << refused.raw;
  EXPECT_EQ(read_file(path), known);
  EXPECT_EQ(testhost::run_in(host, "test -e /root/vorn-backups").exit_code, 1)
      << "the backup ran on a host whose key had changed";
}

}  // namespace
}  // namespace vorn::testing
