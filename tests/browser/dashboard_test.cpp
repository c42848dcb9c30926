// The dashboard of the real program in headless Chromium: each case starts
// the agent in this private network namespace (only loopback, its own /tmp)
// and runs one scenario of dashboard_scenarios.mjs against it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/browser/browser_fixture.h"
#include "tests/support/agent_process.h"
#include "vorn_agent/core/json.h"

namespace vorn::testing {
namespace {

class DashboardInNamespace : public DashboardBrowser {
 protected:
  void SetUp() override {
    DashboardBrowser::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(in_test_namespace()) << "run this test through tests/support/in-netns.sh";
  }
};

// Scenarios that only read the page a freshly started agent serves.
class DashboardPage : public DashboardInNamespace,
                      public ::testing::WithParamInterface<const char*> {};

TEST_P(DashboardPage, Holds) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  run_scenario(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Scenarios, DashboardPage,
                         ::testing::Values(
                             // The same page at / and /dashboard, with the status values.
                             "structure",
                             // One row per capability, labelled.
                             "capabilities",
                             // No log file yet.
                             "no-logs",
                             // A blank IP sends nothing; 127.0.0.1 has only closed ports here.
                             "preflight-blank", "preflight",
                             // Start shows the agent's detail; a failed request says so.
                             "start",
                             // Declined confirmations send nothing.
                             "declined",
                             // Restart with no agent heard from gives up after 21 probes.
                             "restart-slow", "style"),
                         [](const ::testing::TestParamInfo<const char*>& param_info) {
                           std::string name;
                           for (const char* c = param_info.param; *c != '\0'; ++c) {
                             if (*c != '-') name += *c;
                           }
                           return name;
                         });

// The logs in /tmp on Linux; on Windows the candidates under LOCALAPPDATA.
TEST_F(DashboardInNamespace, LogTailsAreShownAsTextAndAnEmptyLogAsEmpty) {
  const bool windows = agent_runs_windows();
  const std::string local_app_data = "/tmp/Users/Иван/AppData/Local";
  const std::string dir = windows ? local_app_data + "/VORN Agent/logs" : "/tmp";
  const std::string out = dir + (windows ? "/vorn-agent.out.log" : "/vorn-agent.log");
  const std::string err = dir + "/vorn-agent.err.log";
  fs::create_directories(dir);
  write_file(out,
             "first line\n<script>window.injected = true</script>\n<b>bold</b> & \"quoted\"\n");
  write_file(err, "");
  std::vector<std::string> env;
  if (windows) env.push_back("LOCALAPPDATA=" + agent_path(local_app_data));
  ASSERT_NO_FATAL_FAILURE(start_agent(env));
  run_scenario("logs",
               {"VORN_LOG_PATHS=" + Json::array({agent_path(out), agent_path(err)}).dump()});
}

// Sidebar, card and metric columns from 600 to 1920 px, and no word of the
// page broken across lines or leaving its box, with every log candidate
// shown: the LOCALAPPDATA ones under a user folder with a long name of
// spaces, hyphens and Cyrillic letters. Screenshots at each width.
TEST_F(DashboardInNamespace, LayoutKeepsEveryWordWholeAtEveryWidth) {
  const std::string local_app_data = "/tmp/Иван Петров-Водкин/AppData/Local";
  const std::string logs = local_app_data + "/VORN Agent/logs";
  fs::create_directories(logs);
  write_file("/tmp/vorn-agent.log", "vorn-agent listening on http://127.0.0.1:48731\n");
  write_file("/tmp/vorn-agent.err.log", "");
  write_file(logs + "/vorn-agent.out.log", "GET /health 200\n");
  write_file(logs + "/vorn-agent.err.log", "");
  ASSERT_NO_FATAL_FAILURE(start_agent({"LOCALAPPDATA=" + agent_path(local_app_data)}));
  run_scenario("layout");
}

TEST_F(DashboardInNamespace, RestartReloadsThePageOnceTheAgentIsBack) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  run_scenario("restart");
  EXPECT_TRUE(agent_->wait_for_output(kStartLine, 2, 10)) << agent_->out();
  EXPECT_TRUE(health_answers());
}

TEST_F(DashboardInNamespace, StopShowsStoppingAndTheAgentEnds) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  run_scenario("stop");
  EXPECT_EQ(agent_->wait_exit(10), std::optional<int>(0));
  EXPECT_FALSE(health_answers());
}

}  // namespace
}  // namespace vorn::testing
