// The real program serving on 127.0.0.1:48731: status record, start line,
// cross-origin headers, stop, restart, bind failure and log tails. The same
// cases run against the Windows program under Wine (agent_process.h).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"
#include "vorn_agent/core/json.h"
#include "vorn_agent/server/settings.h"

namespace vorn::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The version and address are written out here instead of being taken from the program's own
// constants, so a change to either, or to the wording, fails these tests. The status record and
// bind failure tests repeat the version and the address and must be changed together with this
// line.
constexpr const char* kStartLine =
    "VORN Agent 0.1.40-backup-audit-fix listening on http://127.0.0.1:48731";

// Fractional seconds on the steady clock, so a change of the system time during a test cannot
// distort the measured wait.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Bad JSON is recorded with ADD_FAILURE because the ASSERT macros return without a value and so
// cannot be used in a function that returns one. The caller goes on with a null Json, and the test
// is already marked as failed.
Json json_body(const HttpAnswer& answer) {
  try {
    return json::parse(answer.body);
  } catch (const std::exception& error) {
    ADD_FAILURE() << "not JSON (" << error.what() << "): " << answer.raw;
    return Json();
  }
}

// Names come in the object's own iteration order, so comparing the result with a list checks the
// order of the members as well as their presence.
std::vector<std::string> member_names(const Json& object) {
  std::vector<std::string> names;
  for (const auto& item : object.items()) names.push_back(item.key());
  return names;
}

// Every agent here wants the same fixed port, so two of these tests cannot run at the same time in
// one network namespace. GoogleTest builds a new fixture for each test, so no test inherits
// another's agent_.
class AgentProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no agent is started outside
    // the test namespace.
    ASSERT_TRUE(in_test_namespace()) << "run this test through tests/support/in-netns.sh";
  }

  // Starts `--agent` and waits until it answers.
  void start_agent(std::vector<std::string> args = {"--agent"}) {
    agent_.emplace(std::move(args));
    // ASSERT_TRUE returns from this helper only. Callers wrap the call in ASSERT_NO_FATAL_FAILURE,
    // as otherwise the test would carry on with an agent that never answered.
    ASSERT_TRUE(wait_healthy(10)) << "no answer on /health; stderr: " << agent_->err();
  }

  // Empty until a test starts the agent, so that a test can prepare files first or choose its own
  // arguments and environment.
  std::optional<AgentProcess> agent_;
};

TEST_F(AgentProgram, PrintsTheStartLineOnlyOnceItListens) {
  agent_.emplace(std::vector<std::string>{"--agent"});
  ASSERT_TRUE(agent_->wait_for_output(kStartLine, 1, 10)) << agent_->err();
  // No retry: the port is bound by the time the line is out.
  EXPECT_EQ(http_get(kAgentPort, "/health").status, 200);
  // With a start position of 0, rfind can match only at the very beginning, so this also proves
  // that nothing was printed before the start line.
  EXPECT_EQ(agent_->out().rfind(std::string(kStartLine) + "\n", 0), 0u) << agent_->out();
}

TEST_F(AgentProgram, HealthAndStatusAnswerTheStatusRecord) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const HttpAnswer health = http_get(kAgentPort, "/health");
  ASSERT_EQ(health.status, 200);
  ASSERT_NE(health.header("Content-Type"), nullptr);
  EXPECT_EQ(*health.header("Content-Type"), "application/json; charset=utf-8");
  const Json record = json_body(health);
  const std::vector<std::string> names = {
      "ok",   "service",   "state",          "version",      "host",
      "port", "local_api", "platform",       "system",       "python",
      "pid",  "cwd",       "uptime_seconds", "capabilities", "logs"};
  EXPECT_EQ(member_names(record), names);
  EXPECT_EQ(record["version"], "0.1.40-backup-audit-fix");
  EXPECT_EQ(record["port"], 48731);
  EXPECT_EQ(record["pid"], agent_->agent_pid());
  EXPECT_EQ(record["cwd"], agent_path(agent_->dir()));
  EXPECT_EQ(record["system"], agent_runs_windows() ? "Windows" : "Linux");
  EXPECT_EQ(record["logs"], Json::array());

  const Json status = json_body(http_get(kAgentPort, "/v1/status"));
  std::vector<std::string> status_names = names;
  status_names.push_back("recent_logs");
  EXPECT_EQ(member_names(status), status_names);
  EXPECT_EQ(status["recent_logs"], Json::array());
}

TEST_F(AgentProgram, SendsCrossOriginHeadersOnlyToAllowedOrigins) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  // Origins are compared as exact text: a trailing slash, another port or upper case letters is
  // enough to be refused, even next to an allowed origin.
  const struct {
    const char* origin;
    bool allowed;
  } cases[] = {
      // Packages are built without the development origins.
      {"http://127.0.0.1:8000", settings::kDevOrigins},
      {"http://localhost:8000", settings::kDevOrigins},
      {"http://127.0.0.1:8000/", false},
      {"http://127.0.0.1:8001", false},
      {"HTTP://LOCALHOST:8000", false},
      {"https://example.org", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    const HttpAnswer preflight =
        http_options(kAgentPort, "/v1/audit",
                     {{"Origin", c.origin}, {"Access-Control-Request-Private-Network", "true"}});
    // A refused origin still gets status 200 and the same body. The refusal lies in the missing
    // Access-Control-Allow-Origin, which makes the browser withhold the answer from the page.
    EXPECT_EQ(preflight.status, 200);
    EXPECT_EQ(json_body(preflight), Json::parse(R"({"ok": true})"));
    const std::string* allow_origin = preflight.header("Access-Control-Allow-Origin");
    if (c.allowed) {
      ASSERT_NE(allow_origin, nullptr) << preflight.raw;
      EXPECT_EQ(*allow_origin, c.origin);
      // The answer depends on the request's Origin, and Vary tells caches not to reuse it for
      // another one.
      ASSERT_NE(preflight.header("Vary"), nullptr);
      EXPECT_EQ(*preflight.header("Vary"), "Origin");
    } else {
      EXPECT_EQ(allow_origin, nullptr) << preflight.raw;
      EXPECT_EQ(preflight.header("Vary"), nullptr) << preflight.raw;
    }
    // This header follows the request header alone, so it is expected for refused origins too.
    ASSERT_NE(preflight.header("Access-Control-Allow-Private-Network"), nullptr) << preflight.raw;
    EXPECT_EQ(*preflight.header("Access-Control-Allow-Private-Network"), "true");
    ASSERT_NE(preflight.header("Access-Control-Allow-Methods"), nullptr);
    EXPECT_EQ(*preflight.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");

    // A plain GET carries the same origin rule, and no private-network
    // header unless asked for.
    const HttpAnswer health = http_get(kAgentPort, "/health", {{"Origin", c.origin}});
    EXPECT_EQ(health.header("Access-Control-Allow-Origin") != nullptr, c.allowed) << health.raw;
    EXPECT_EQ(health.header("Access-Control-Allow-Private-Network"), nullptr) << health.raw;
  }
}

// A page of another origin, or one that reached the port through a name of
// its own (DNS rebinding), gets neither the stop nor the dashboard.
TEST_F(AgentProgram, RefusesAStopFromAForeignOriginOrHost) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const HttpAnswer refused =
      http_post(kAgentPort, "/v1/stop", "{}", {{"Origin", "https://example.org"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(json_body(refused)["ok"], false);
  const HttpAnswer rebound =
      http_post(kAgentPort, "/v1/stop", "{}", {{"Host", "rebound.example:48731"}});
  EXPECT_EQ(rebound.status, 403);
  EXPECT_EQ(json_body(rebound)["ok"], false);
  EXPECT_EQ(http_get(kAgentPort, "/", {{"Host", "rebound.example:48731"}}).status, 403);
  EXPECT_EQ(http_get(kAgentPort, "/", {{"Host", "localhost:48731"}}).status, 200);
  // Longer than the stop delay: the agent must still be there.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(agent_->running());
  EXPECT_TRUE(health_answers());
}

TEST_F(AgentProgram, StopAnswersThenEndsTheProcessWithStatusZero) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const HttpAnswer answer = http_post(kAgentPort, "/v1/stop", "{}");
  // Taken once the answer has been read, so part of the agent's delay may already have passed.
  // That is why the lower bound below is 0.3 s and not the full 0.4 s.
  const auto answered = Clock::now();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(json_body(answer), Json::parse(R"({"ok": true, "detail": "agent is stopping"})"));
  EXPECT_TRUE(agent_->running()) << "gone before the stop delay";

  const std::optional<int> status = agent_->wait_exit(5);
  const double waited = seconds_since(answered);
  // An empty status means that the wait ran out, which must be ruled out before the value is read.
  ASSERT_TRUE(status.has_value()) << "still running 5 s after the stop answer";
  EXPECT_EQ(*status, 0);
  EXPECT_GE(waited, 0.3) << "the process must outlive its answer by about 0.4 s";
  EXPECT_FALSE(health_answers());
}

// Linux runs the program again in the same process; Windows cannot replace a
// running image, so there a new process takes the port and the first ends.
TEST_F(AgentProgram, RestartRunsAgainOnTheSamePortWithTheUptimeFromZero) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  // Let the uptime grow so that its reset shows.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  Json before;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    before = json_body(http_get(kAgentPort, "/health"));
  } while (before["uptime_seconds"] < 1 && Clock::now() < deadline);
  ASSERT_GE(before["uptime_seconds"], 1);

  const HttpAnswer answer = http_post(kAgentPort, "/v1/restart", "");
  EXPECT_EQ(json_body(answer), Json::parse(R"({"ok": true, "detail": "agent is restarting"})"));
  ASSERT_TRUE(agent_->wait_for_output(kStartLine, 2, 10)) << agent_->out() << agent_->err();
  const Json after = json_body(http_get(kAgentPort, "/health"));

  if (agent_runs_windows()) {
    EXPECT_NE(after["pid"], before["pid"]);
    EXPECT_EQ(agent_->wait_exit(5), 0) << "the first process must have ended";
  } else {
    EXPECT_TRUE(agent_->running());
    EXPECT_EQ(after["pid"], before["pid"]);
  }
  EXPECT_EQ(before["pid"], agent_->agent_pid());
  EXPECT_EQ(after["uptime_seconds"], 0);
  EXPECT_EQ(after["version"], before["version"]);
  EXPECT_EQ(after["cwd"], before["cwd"]);
}

// The program inside a macOS app's layout, in a home folder of Cyrillic
// letters and spaces: the dashboard's logo comes from the app's
// Contents/Resources, and a restart finds the program by its own path.
TEST_F(AgentProgram, InsideAnAppFindsItsLogoInTheAppsResourcesAndRestarts) {
  namespace fs = std::filesystem;
  const fs::path program = agent_program();
  const TempDir home;
  const fs::path app = home.file("Мария Иванова/Applications/VORN Agent.app");
  fs::create_directories(app / "Contents" / "MacOS");
  fs::create_directories(app / "Contents" / "Resources");
  fs::copy_file(program, app / "Contents" / "MacOS" / program.filename());
  // Not the build's logo, so that only this file can answer.
  const std::string png = "\x89PNG\r\n\x1a\n the app's own logo";
  write_file(app / "Contents" / "Resources" / "vorn-logo.png", png);
  agent_.emplace(std::vector<std::string>{"--agent"}, std::vector<std::string>{},
                 app / "Contents" / "MacOS" / program.filename());
  ASSERT_TRUE(wait_healthy(10)) << agent_->err();
  const HttpAnswer logo = http_get(kAgentPort, "/logo.png");
  EXPECT_EQ(logo.status, 200);
  EXPECT_EQ(logo.body, png);

  ASSERT_EQ(http_post(kAgentPort, "/v1/restart", "{}").status, 200);
  ASSERT_TRUE(agent_->wait_for_output(kStartLine, 2, 10)) << agent_->out() << agent_->err();
  EXPECT_EQ(http_get(kAgentPort, "/logo.png").body, png);
  agent_.reset();
}

// Another program asking to share the port, with both of Linux's options, is
// refused. (On Windows a listener without SO_EXCLUSIVEADDRUSE would let a
// socket with SO_REUSEADDR take the port; Wine gives SO_REUSEADDR Linux's
// meaning, so this case cannot show that difference.)
TEST_F(AgentProgram, NoOtherProgramCanBindThePortWhileTheAgentHoldsIt) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  const int on = 1;
  ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kAgentPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int bound = bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int error = errno;
  close(s);
  EXPECT_NE(bound, 0) << "another socket took 127.0.0.1:48731";
  EXPECT_EQ(error, EADDRINUSE);
  EXPECT_TRUE(health_answers());
}

TEST_F(AgentProgram, SecondAgentCannotBindAndSaysWhy) {
  ASSERT_NO_FATAL_FAILURE(start_agent());
  AgentProcess second({"--agent"});
  const std::optional<int> status = second.wait_exit(10);
  ASSERT_TRUE(status.has_value()) << "the second agent keeps running";
  EXPECT_EQ(*status, 1);
  EXPECT_NE(second.err().find("127.0.0.1:48731"), std::string::npos) << second.err();
  // The start line is printed only after a successful bind, so an agent that failed to bind must
  // not claim to listen.
  EXPECT_EQ(second.out().find("listening"), std::string::npos) << second.out();
  EXPECT_TRUE(health_answers());
}

// The log candidates: /tmp on Linux, and on every system the folder under
// LOCALAPPDATA that the Windows autostart writes, here one whose user name has
// Cyrillic letters and a space.
TEST_F(AgentProgram, StatusShowsTheMaskedTailOfEachLogFile) {
  std::string log;
  std::string expected;
  for (int i = 1; i <= 100; ++i) {
    const std::string line = i == 90 ? "token=SECRETVALUE" : "request " + std::to_string(i);
    log += line + "\n";
    if (i >= 76) expected += (i == 90 ? "token=***" : line) + (i < 100 ? "\n" : "");
  }
  const std::string local_app_data = "/tmp/Users/Иван Петров/AppData/Local";
  const std::string logs_dir = local_app_data + "/VORN Agent/logs";
  std::filesystem::create_directories(logs_dir);
  write_file(logs_dir + "/vorn-agent.err.log", log);
  std::vector<std::string> logs = {agent_path(logs_dir + "/vorn-agent.err.log")};
  if (!agent_runs_windows()) {
    write_file("/tmp/vorn-agent.log", log);
    logs.insert(logs.begin(), "/tmp/vorn-agent.log");
  }
  agent_.emplace(std::vector<std::string>{"--agent"},
                 std::vector<std::string>{"LOCALAPPDATA=" + agent_path(local_app_data)});
  ASSERT_TRUE(wait_healthy(10)) << agent_->err();

  const HttpAnswer answer = http_get(kAgentPort, "/v1/status");
  const Json status = json_body(answer);
  EXPECT_EQ(status["logs"], Json(logs)) << answer.body;
  ASSERT_EQ(status["recent_logs"].size(), logs.size()) << answer.body;
  for (std::size_t i = 0; i < logs.size(); ++i) {
    EXPECT_EQ(status["recent_logs"][i]["path"], logs[i]);
    EXPECT_EQ(status["recent_logs"][i]["text"], expected);
  }
  EXPECT_EQ(answer.raw.find("SECRETVALUE"), std::string::npos);
  std::filesystem::remove("/tmp/vorn-agent.log");
  std::filesystem::remove_all("/tmp/Users");
}

// Without LOCALAPPDATA the Windows log paths would be relative, read from the
// working folder, which may be one anyone can write (an agent started in
// /tmp): a log forged there must not show.
TEST_F(AgentProgram, LeavesTheWindowsLogsOutWhenLocalAppDataIsUnsetOrEmpty) {
  for (const std::vector<std::string>& env : {std::vector<std::string>{}, {"LOCALAPPDATA="}}) {
    SCOPED_TRACE(env.empty() ? "unset" : "empty");
    // The agent of the previous round has to be gone before the next one starts, since both need
    // the same port.
    agent_.reset();
    agent_.emplace(std::vector<std::string>{"--agent"}, env);
    ASSERT_TRUE(wait_healthy(10)) << agent_->err();
    // The agent's working folder is known only once its process object exists, so the forged files
    // are planted after the start and before the first status request.
    std::filesystem::create_directories(agent_->dir() + "/VORN Agent/logs");
    write_file(agent_->dir() + "/VORN Agent/logs/vorn-agent.out.log", "forged\n");
    write_file(agent_->dir() + "/VORN Agent/logs/vorn-agent.err.log", "forged\n");

    const HttpAnswer answer = http_get(kAgentPort, "/v1/status");
    const Json status = json_body(answer);
    EXPECT_EQ(status["logs"], Json::array()) << answer.body;
    EXPECT_EQ(status["recent_logs"], Json::array()) << answer.body;
    // The dashboard page is checked as well as the status record.
    EXPECT_EQ(http_get(kAgentPort, "/").body.find("forged"), std::string::npos);
  }
}

}  // namespace
}  // namespace vorn::testing
