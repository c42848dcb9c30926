// run_password_ssh in a child process: the run crosses the child's standard
// input as one JSON text, and its record comes back on standard output.

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "vorn_agent/core/child_process.h"
#include "vorn_agent/core/failure.h"
#include "vorn_agent/core/helper_process.h"
#include "vorn_agent/core/json.h"
#include "vorn_agent/core/platform.h"
#include "vorn_agent/exec/command_runner.h"
#include "vorn_agent/exec/ssh_client.h"

namespace vorn::exec {
namespace {

constexpr const char* kHelperVariable = "VORN_AGENT_SSH_HELPER";

// The child bounds its connection, login and command by itself; this bounds
// a child that hangs anyway.
constexpr double kGuardSeconds = 60;

// Set once at start-up, before any request thread, and only read after.
std::string& helper_program() {
  static std::string* program = new std::string;
  return *program;
}

Json run_in_child(const std::string& program, const Json& request, const std::string& command,
                  double timeout_seconds, const std::optional<std::string>& input) {
  const Json run = {{"request", request},
                    {"command", command},
                    {"timeout_seconds", timeout_seconds},
                    {"input", input ? Json(*input) : Json()}};
  helper::Outcome outcome = helper::run(program, kHelperVariable, run,
                                        platform::deadline_after(timeout_seconds + kGuardSeconds));
  if (outcome.answer && outcome.answer->is_object()) return std::move(*outcome.answer);
  if (outcome.no_answer.end == platform::ChildRun::End::timed_out) {
    return failure_record(124, "SSH command timed out");
  }
  const std::string& error = outcome.no_answer.error;
  return failure_record(255, "ssh: the SSH client process ended without an answer" +
                                 (error.empty() ? std::string() : ": " + error));
}

}  // namespace

Json run_password_ssh(const Json& request, const std::string& command, double timeout_seconds,
                      const std::optional<std::string>& input) {
  const std::string& program = helper_program();
  if (program.empty())
    return run_password_ssh_in_this_process(request, command, timeout_seconds, input);
  return run_in_child(program, request, command, timeout_seconds, input);
}

void run_ssh_in_child_processes(std::string program) { helper_program() = std::move(program); }

bool is_ssh_helper() { return platform::env(kHelperVariable) == "1"; }

int serve_ssh_helper() {
  return helper::serve([](const Json& run) {
    if (!run.is_object() || !run.contains("request") || !run["command"].is_string() ||
        !run["timeout_seconds"].is_number()) {
      throw Failure("ssh: the SSH client process got no run");
    }
    std::optional<std::string> input;
    if (run["input"].is_string()) input = run["input"].get<std::string>();
    return run_password_ssh_in_this_process(run["request"], run["command"].get<std::string>(),
                                            run["timeout_seconds"].get<double>(), input);
  });
}

}  // namespace vorn::exec
