#pragma once

// Runs the real program and one scenario of dashboard_scenarios.mjs against
// it in headless Chromium (the system's, through playwright-core).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/build_paths.h"
#include "vorn_agent/core/child_process.h"
#include "vorn_agent/server/settings.h"

extern char** environ;

namespace vorn::testing {

namespace fs = std::filesystem;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kStartLine = "listening on http://127.0.0.1:48731";
const std::string kBrowserDir = std::string(VORN_SOURCE_DIR) + "/tests/browser";

class DashboardBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kChromium)) GTEST_SKIP() << kChromium << " is missing (chromium package)";
    if (!fs::exists(kBrowserDir + "/node_modules/playwright-core/package.json")) {
      GTEST_SKIP() << "playwright-core is missing: run scripts/install-deps.sh";
    }
  }

  // `env` ("NAME=value") goes into the agent's environment.
  void start_agent(std::vector<std::string> env = {}) {
    agent_.emplace(std::vector<std::string>{"--agent"}, std::move(env));
    ASSERT_TRUE(wait_healthy(10)) << "no answer on /health; stderr: " << agent_->err();
  }

  // Runs one scenario; its own report of what failed becomes the test's.
  // `extra` ("NAME=value") goes into the scenario's environment.
  void run_scenario(const std::string& name, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    environment.insert(environment.end(), extra.begin(), extra.end());
    environment.push_back("VORN_AGENT_PID=" + std::to_string(agent_->agent_pid()));
    environment.push_back("VORN_AGENT_CWD=" + agent_path(agent_->dir()));
    environment.push_back(std::string("VORN_CLOUD_WEB_HOST=") + settings::kCloudWebHost);
    environment.push_back(std::string("VORN_ARTIFACTS=") + VORN_BROWSER_ARTIFACTS);
    const platform::ChildRun run = platform::run_child(
        {"node", kBrowserDir + "/dashboard_scenarios.mjs", name}, std::nullopt,
        std::chrono::steady_clock::now() + std::chrono::seconds(90), &environment);
    ASSERT_EQ(run.end, platform::ChildRun::End::exited) << run.error << "\n" << run.err;
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("scenario " + name + " passed"), std::string::npos) << run.out;
  }

  std::optional<AgentProcess> agent_;
};

}  // namespace vorn::testing
