#include "vorn_agent/core/child_process.h"

namespace vorn::platform {

ChildRun run_child(const std::vector<std::string>&, const std::optional<std::string>&,
                   std::chrono::steady_clock::time_point, const std::vector<std::string>*,
                   const ChildStreams*) {
  ChildRun run;
  run.error = "local programs cannot be run on this system yet";
  return run;
}

}  // namespace vorn::platform
