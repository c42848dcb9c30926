#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/http_client.h"
#include "vorn_agent/core/json.h"

// Runs the real program (build/vorn-agent) as a child for end-to-end tests.
// Those tests run inside tests/support/in-netns.sh, so the fixed port and the
// /tmp log files are the test's own.
//
// With VORN_WINDOWS_BUILD naming the Windows build tree, the same cases start
// its vorn-agent.exe under Wine instead (through the tree's
// windows_starter.exe, in a Wine prefix of each run's own).
namespace vorn::testing {

inline constexpr std::uint16_t kAgentPort = 48731;

// Whether the program's resident memory says anything: a sanitizer build
// (the program is built as the tests are) keeps freed memory in quarantine
// and adds shadow memory of its own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentMemoryIsMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kResidentMemoryIsMeaningful = false;
#else
inline constexpr bool kResidentMemoryIsMeaningful = true;
#endif
#else
inline constexpr bool kResidentMemoryIsMeaningful = true;
#endif

// Whether the cases run the Windows program under Wine.
bool agent_runs_windows();

// A Linux path as Wine shows it to a Windows program: "Z:\\tmp\\x" for "/tmp/x".
std::string windows_path(const std::string& unix_path);

// The path as the program under test names it: windows_path() under Wine.
std::string agent_path(const std::string& unix_path);

// The program the cases start: build/vorn-agent, or under Wine the Windows
// tree's vorn-agent.exe.
std::string agent_program();

// True inside the private network and /tmp namespace of in-netns.sh.
bool in_test_namespace();

// Watches the wineserver of a Wine prefix (agent_process.cpp).
class WineServerWatch;

class AgentProcess {
 public:
  // Starts the program with `args` after its name. The child gets this
  // environment without LOCALAPPDATA, with `env` ("NAME=value") on top, its
  // own working folder, stdin on /dev/null and stdout and stderr in files.
  // It is killed when this test process dies. Under Wine it gets profile
  // folders of its own too, and a SSL_CERT_FILE in `env` becomes the
  // system's root store.
  // `program`, when given, is a copy of agent_program() to start instead.
  // With `account` (the Linux program only) it runs as that user and group,
  // its run folder its own and its HOME.
  explicit AgentProcess(std::vector<std::string> args, std::vector<std::string> env = {},
                        std::string program = "", std::optional<unsigned> account = std::nullopt);
  // Kills the child if it still runs.
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // The child's Linux process id (under Wine, the starter's).
  pid_t pid() const { return pid_; }
  // The process id the program reports in its status record: under Wine
  // the Windows one, which the starter records.
  long agent_pid() const;
  const std::string& dir() const { return dir_; }

  // Not yet ended.
  bool running();

  // The exit status once the child has ended, waiting at most `timeout`
  // seconds; 128 + signal number for a death by signal; nullopt when it is
  // still running.
  std::optional<int> wait_exit(double timeout_seconds);

  std::string out() const;
  std::string err() const;

  // Waits until stdout holds `needle` at least `count` times.
  bool wait_for_output(std::string_view needle, int count, double timeout_seconds);

  // Ends the program; under Wine also every process it started.
  void kill();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string dir_;
  std::string prefix_;                           // the run's own Wine prefix, or ""
  std::unique_ptr<WineServerWatch> wine_watch_;  // under Wine
};

// POSTs to the agent's fixed port as the installer's page sends them, each
// answer kept whole (headers included) for a search for secrets at the end.
class RecordedCalls {
 public:
  HttpAnswer post(const std::string& path, const Json& body, double timeout_seconds = 240);
  const std::string& answers() const { return answers_; }

 private:
  std::string answers_;
};

// GET /health on the agent's port answered with status 200.
bool health_answers();

// Polls /health every 20 ms until it answers 200.
bool wait_healthy(double timeout_seconds);

// How many times `needle` occurs in `text`.
int count_of(std::string_view text, std::string_view needle);

// Reads a whole file; "" when it cannot be read.
std::string read_file(const std::string& path);

// Writes a file (mode 0755 when `executable`); fails the test on error.
void write_file(const std::string& path, std::string_view bytes, bool executable = false);

}  // namespace vorn::testing
