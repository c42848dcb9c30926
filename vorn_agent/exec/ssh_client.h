#pragma once

#include <optional>
#include <string>

#include "vorn_agent/core/json.h"

namespace vorn::exec {

// Runs one command line over the in-process SSH client with the request's
// password: password login only (no key files, no SSH agent, no SSH
// configuration files), host keys checked against the agent's own
// known-hosts file with trust on first use. `input`, when given, goes to the
// command's standard input, followed by end of input. Returns the command
// result record; throws Failure only for an invalid target or an agent data
// directory that cannot be created.
Json run_password_ssh(const Json& request, const std::string& command, double timeout_seconds,
                      const std::optional<std::string>& input = std::nullopt);

}  // namespace vorn::exec
