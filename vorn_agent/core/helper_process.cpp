#include "vorn_agent/core/helper_process.h"

#include <exception>
#include <utility>
#include <vector>

#include "vorn_agent/core/failure.h"
#include "vorn_agent/core/fd.h"
#include "vorn_agent/core/platform.h"
#include "vorn_agent/core/request_secrets.h"

namespace vorn::helper {
namespace {

// Members whose names end in "_raw" are the unmasked copies a parent parses
// (an SSH run's output); they never leave the agent, and masking them would
// change what is parsed.
void mask_public_members(Json& value) {
  if (!value.is_object()) {
    secrets::mask(value);
    return;
  }
  for (auto& [name, member] : value.get_ref<Json::object_t&>()) {
    if (!name.ends_with("_raw")) secrets::mask(member);
  }
}

}  // namespace

Outcome run(const std::string& program, std::string_view variable, const Json& input,
            std::chrono::steady_clock::time_point deadline) {
  const std::vector<std::string> environment = platform::environment_with(variable, "1");
  platform::ChildRun child =
      platform::run_child({program}, json::dump(input), deadline, &environment);
  Outcome outcome;
  outcome.no_answer.end = child.end;
  outcome.no_answer.error = std::move(child.error);
  if (child.end != platform::ChildRun::End::exited || child.exit_status != 0) return outcome;
  Json answer;
  try {
    answer = json::parse(child.out);
  } catch (const std::exception&) {
    return outcome;
  }
  if (!answer.is_object()) return outcome;
  if (const auto failure = answer.find("failure");
      failure != answer.end() && failure->is_string()) {
    throw Failure(failure->get<std::string>());
  }
  if (const auto value = answer.find("answer"); value != answer.end()) {
    outcome.answer = std::move(*value);
  }
  return outcome;
}

bool is_helper(std::string_view variable) {
  return platform::env(std::string(variable).c_str()) == "1";
}

int serve(const std::function<Json(const Json& input)>& work) {
  Json input;
  try {
    input = json::parse(core::read_standard_input());
  } catch (const std::exception&) {
    return 2;
  }
  // The secrets of the input, and those the work learns (a hub's token), are
  // masked in what goes back; the parent knows only the first.
  const secrets::Scope request_secrets;
  secrets::remember_members(input);
  Json answer = Json::object();
  try {
    Json value = work(input);
    mask_public_members(value);
    answer["answer"] = std::move(value);
  } catch (const std::exception& failure) {
    // The agent's own boundary answers any exception with its text; the
    // parent throws it on as a Failure.
    answer = Json{{"failure", secrets::masked(failure.what())}};
  }
  return core::write_standard_output(json::dump(answer)) ? 0 : 3;
}

}  // namespace vorn::helper
