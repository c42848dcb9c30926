/*
 * Turns a timeout in seconds into a steady-clock deadline, and copies the current environment with
 * one variable replaced.
 */
#include "vorn_agent/core/child_process.h"

#include <algorithm>

#include "vorn_agent/core/platform.h"

namespace vorn::platform {

using Clock = std::chrono::steady_clock;

Clock::time_point deadline_after(double seconds) {
  const auto now = Clock::now();
  // Negated so that NaN, like zero or a negative, gives a deadline already due.
  if (!(seconds > 0)) return now;
  // One day at most: an infinite or huge value would overflow the cast to clock ticks.
  const double bounded = std::min(seconds, 86400.0);
  return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bounded));
}

std::vector<std::string> environment_with(std::string_view name, std::string_view value) {
  std::string entry(name);
  entry += '=';
  std::vector<std::string> environment;
  for (std::string& existing : environment_now()) {
    // `entry` is still "NAME=" here, so setting PATH drops "PATH=/bin" but keeps "PATHEXT=.EXE";
    // the value must be appended after this loop.
    if (!existing.starts_with(entry)) environment.push_back(std::move(existing));
  }
  entry += value;
  environment.push_back(std::move(entry));
  return environment;
}

}  // namespace vorn::platform
