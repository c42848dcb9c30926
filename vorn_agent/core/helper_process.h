#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vorn_agent/core/child_process.h"
#include "vorn_agent/core/json.h"

// One piece of a request's work run in a short-lived child of this same
// program. What a library touches there (the TLS and SSH stacks' pages, the
// heap of a large parse) goes away with the child, so the agent, which runs
// for days, stays near its start-up size. The work's input, secrets
// included, crosses a pipe as JSON, never the command line or the
// environment.
namespace vorn::helper {

// How the child ended when it gave no answer.
struct NoAnswer {
  platform::ChildRun::End end = platform::ChildRun::End::failed;
  std::string error;  // why it could not be started or read, when known
};

// Runs `program` with `variable`=1 added to this process's environment,
// `input` on its standard input, until it ends or `deadline`. The child
// answers {"answer": value} (returned) or {"failure": text} (thrown as
// Failure with that text). Anything else, a crash or the deadline included,
// is returned as NoAnswer.
struct Outcome {
  std::optional<Json> answer;
  NoAnswer no_answer;
};
Outcome run(const std::string& program, std::string_view variable, const Json& input,
            std::chrono::steady_clock::time_point deadline);

// Whether this process was started as such a child.
bool is_helper(std::string_view variable);

// The child's side: reads the input from standard input, runs `work` on it
// and writes its answer, or the text of the Failure it threw. Returns the
// process's exit status: 0 once an answer or failure is written, 2 for input
// that is not JSON, 3 when the answer cannot be written.
int serve(const std::function<Json(const Json& input)>& work);

}  // namespace vorn::helper
