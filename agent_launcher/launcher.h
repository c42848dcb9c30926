#pragma once

#include <string>
#include <vector>

#include "vorn_agent/server/agent_info.h"

// The program's entry point: flags -> one action. The launcher keeps no state
// of its own; a healthy answer on the fixed local address, from a socket of
// its own account, is all it knows of a running agent.
namespace vorn::launcher {

inline const std::string AGENT_URL =
    "http://" + std::string(server::HOST) + ":" + std::to_string(server::PORT) + "/";
inline const std::string HEALTH_URL = AGENT_URL + "health";
inline const std::string STOP_URL = AGENT_URL + "v1/stop";

enum class Action { run_agent, stop_agent, print_health, open_dashboard, start_agent };

// The action for the arguments after the program name: exact, case-sensitive
// flags, the first in order --agent, --stop, --health, --dashboard/--open,
// --start; anything else is ignored and nothing listed means start.
Action choose_action(const std::vector<std::string>& args);

// GET /health answered with status 200 within 1.5 seconds.
bool agent_is_healthy();

// Asks a running agent to stop, waits 0.5 seconds for it to go; always 0.
int stop_agent();

// Prints "ok" or "not running"; 0 when healthy, else 1.
int print_health();

// Serves here unless an agent already answers; 1 with a message when what
// answers listens in a program of another account.
int start_agent();

// Opens the dashboard in the browser, then serves here unless an agent
// already answered; like start_agent, nothing is opened for another
// account's program.
int open_dashboard();

// Serves in this process; 1 when the port cannot be bound.
int run_agent();

// Runs the chosen action; the program exits with its status.
int main(const std::vector<std::string>& args);

}  // namespace vorn::launcher
