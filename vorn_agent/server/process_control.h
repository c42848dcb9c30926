#pragma once

#include <functional>
#include <string>
#include <vector>

// Restarting the agent in place and ending it.
namespace vorn::server {

// Keeps the command line of this run for restart_process (argv[0] included).
void remember_arguments(std::vector<std::string> arguments);

// Replaces the running agent by a fresh run of the same program and
// arguments; does not return.
[[noreturn]] void restart_process();

// Ends the process at once with status 0; does not return.
[[noreturn]] void end_process();

// Runs `action` on a one-shot thread `delay_seconds` from now.
void schedule(std::function<void()> action, double delay_seconds);

}  // namespace vorn::server
