// The launcher's flags, run as the real program against a real agent.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/http_client.h"
#include "vorn_agent/core/json.h"

namespace vorn::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kStartLine =
    "VORN Agent 0.1.40-backup-audit-fix listening on http://127.0.0.1:48731";

std::string joined(const std::vector<std::string>& args) {
  std::string text = "args:";
  for (const std::string& arg : args) text += " [" + arg + "]";
  return text;
}

// The process id of whatever answers /health, or -1.
long serving_pid() {
  try {
    const HttpAnswer answer = http_get(kAgentPort, "/health");
    if (answer.status != 200) return -1;
    return json::parse(answer.body)["pid"].get<long>();
  } catch (const std::exception&) {
    return -1;
  }
}

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(in_test_namespace()) << "run this test through tests/support/in-netns.sh";
    // A stand-in for the desktop's opener, first on the PATH: it records the
    // address it was asked to open.
    browser_dir_ = "/tmp/fake-desktop";
    opened_file_ = browser_dir_ + "/opened";
    std::filesystem::create_directories(browser_dir_);
    write_file(browser_dir_ + "/xdg-open",
               "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + opened_file_ + "\n", true);
    path_env_ = "PATH=" + browser_dir_ + ":" + std::string(std::getenv("PATH"));
  }

  // Runs the launcher with `args` and the fake opener on its PATH.
  AgentProcess launch(std::vector<std::string> args) { return AgentProcess(args, {path_env_}); }

  // Starts an agent for the launcher under test to find.
  void start_agent() {
    agent_.emplace(std::vector<std::string>{"--agent"});
    ASSERT_TRUE(wait_healthy(10)) << agent_->err();
  }

  // The lines the opener has recorded, waiting up to `timeout` for `count`.
  std::string opened(int count, double timeout_seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_seconds);
    while (count_of(read_file(opened_file_), "\n") < count && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return read_file(opened_file_);
  }

  std::optional<AgentProcess> agent_;
  std::string browser_dir_;
  std::string opened_file_;
  std::string path_env_;
};

TEST_F(Launcher, ServesWhenNoEarlierFlagIsGiven) {
  // Each of these must end up serving in the launcher's own process.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--start"},
      {"--START"},
      {"start"},
      {"--agent=1"},
      {"-agent"},
      {"--stop", "--agent"},
      {"--agent", "--health"},
      {"x", "--start", "x"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(joined(args));
    AgentProcess launcher = launch(args);
    ASSERT_TRUE(wait_healthy(10)) << launcher.out() << launcher.err();
    EXPECT_EQ(serving_pid(), launcher.agent_pid());
    EXPECT_TRUE(launcher.wait_for_output(kStartLine, 1, 5));
    launcher.kill();
  }
  EXPECT_EQ(read_file(opened_file_), "") << "no case may open the browser";
}

TEST_F(Launcher, HealthPrintsWhetherAnAgentAnswersAndDoesNothingElse) {
  {
    AgentProcess launcher = launch({"--health", "--open"});
    ASSERT_EQ(launcher.wait_exit(10), 1);
    EXPECT_EQ(launcher.out(), "not running\n");
    EXPECT_FALSE(health_answers()) << "--health must not serve";
  }
  ASSERT_NO_FATAL_FAILURE(start_agent());
  // A user's proxy settings must not carry the probe away from loopback.
  AgentProcess launcher(std::vector<std::string>{"--open", "--health"},
                        {path_env_, "http_proxy=http://127.0.0.1:9",
                         "HTTP_PROXY=http://127.0.0.1:9", "all_proxy=http://127.0.0.1:9"});
  ASSERT_EQ(launcher.wait_exit(10), 0);
  EXPECT_EQ(launcher.out(), "ok\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(read_file(opened_file_), "") << "--health must not open the browser";
}

TEST_F(Launcher, StopEndsARunningAgent) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  AgentProcess launcher = launch({"--start", "--stop"});
  ASSERT_EQ(launcher.wait_exit(10), 0);
  EXPECT_EQ(launcher.out(), "");
  // The launcher waits half a second, more than the agent's 0.4 s delay.
  EXPECT_EQ(agent_->wait_exit(2), 0);
  EXPECT_FALSE(health_answers());
}

TEST_F(Launcher, StopWithoutAnAgentWaitsHalfASecondAndSucceeds) {
  const auto start = Clock::now();
  AgentProcess launcher = launch({"--stop"});
  ASSERT_EQ(launcher.wait_exit(10), 0);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(elapsed, 0.45);
  EXPECT_LT(elapsed, 5.0);
  EXPECT_EQ(launcher.out(), "");
  EXPECT_EQ(launcher.err(), "");
}

TEST_F(Launcher, StartWithARunningAgentEndsAtOnceSilently) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  AgentProcess launcher = launch({"--start"});
  ASSERT_EQ(launcher.wait_exit(5), 0);
  EXPECT_EQ(launcher.out(), "");
  EXPECT_EQ(launcher.err(), "");
  EXPECT_EQ(serving_pid(), agent_->agent_pid());
}

TEST_F(Launcher, OpenShowsTheDashboardAndServesAndOpensAgainAfterARestart) {
  AgentProcess launcher = launch({"--open"});
  ASSERT_TRUE(wait_healthy(10)) << launcher.err();
  EXPECT_EQ(serving_pid(), launcher.agent_pid());
  EXPECT_EQ(opened(1, 5), "http://127.0.0.1:48731/\n");

  // A restart runs the same command line, which opens the page once more.
  ASSERT_EQ(http_post(kAgentPort, "/v1/restart", "{}").status, 200);
  ASSERT_TRUE(launcher.wait_for_output(kStartLine, 2, 10)) << launcher.out();
  EXPECT_EQ(opened(2, 5), "http://127.0.0.1:48731/\nhttp://127.0.0.1:48731/\n");
  // On Windows the restart is a new process (agent_test.cpp).
  const long restarted = serving_pid();
  if (!agent_runs_windows()) {
    EXPECT_EQ(restarted, launcher.agent_pid());
  }

  // With an agent up, --dashboard only opens the page.
  AgentProcess second = launch({"--dashboard"});
  ASSERT_EQ(second.wait_exit(10), 0);
  EXPECT_EQ(second.out(), "");
  EXPECT_EQ(opened(3, 5),
            "http://127.0.0.1:48731/\nhttp://127.0.0.1:48731/\nhttp://127.0.0.1:48731/\n");
  EXPECT_EQ(serving_pid(), restarted);
}

}  // namespace
}  // namespace vorn::testing
