// run_password_ssh in a child process: the run crosses the child's standard
// input as one JSON text, and its record comes back on standard output.
#include <unistd.h>

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "vorn_agent/core/child_process.h"
#include "vorn_agent/core/failure.h"
#include "vorn_agent/core/fd.h"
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
  const std::vector<std::string> environment = platform::environment_with(kHelperVariable, "1");
  const platform::ChildRun child =
      platform::run_child({program}, json::dump(run),
                          platform::deadline_after(timeout_seconds + kGuardSeconds), &environment);
  Json answer;
  if (child.end == platform::ChildRun::End::exited && child.exit_status == 0) {
    try {
      answer = json::parse(child.out);
    } catch (const std::exception&) {
    }
  }
  if (answer.is_object() && answer.contains("failure") && answer["failure"].is_string()) {
    throw Failure(answer["failure"].get<std::string>());
  }
  if (answer.is_object() && answer.contains("record") && answer["record"].is_object()) {
    return std::move(answer["record"]);
  }
  if (child.end == platform::ChildRun::End::timed_out) {
    return failure_record(124, "SSH command timed out");
  }
  return failure_record(255, "ssh: the SSH client process ended without an answer" +
                                 (child.error.empty() ? std::string() : ": " + child.error));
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
  Json run;
  try {
    run = json::parse(core::read_whole_file("/dev/stdin"));
  } catch (const std::exception&) {
    return 2;
  }
  if (!run.is_object() || !run.contains("request") || !run["command"].is_string() ||
      !run["timeout_seconds"].is_number()) {
    return 2;
  }
  std::optional<std::string> input;
  if (run["input"].is_string()) input = run["input"].get<std::string>();
  Json answer;
  try {
    answer["record"] =
        run_password_ssh_in_this_process(run["request"], run["command"].get<std::string>(),
                                         run["timeout_seconds"].get<double>(), input);
  } catch (const Failure& failure) {
    answer = Json{{"failure", failure.what()}};
  }
  return core::write_all(STDOUT_FILENO, json::dump(answer)) ? 0 : 3;
}

}  // namespace vorn::exec
