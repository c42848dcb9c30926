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
//
// Once run_ssh_in_child_processes was called, each run happens in a child
// process of the agent's own program instead: the SSH library's key exchange
// and ciphers touch some megabytes of OpenSSL's code and tables, which would
// otherwise stay in the agent's resident memory for good. The request (with
// its password) reaches the child through a pipe, never its command line or
// environment.
Json run_password_ssh(const Json& request, const std::string& command, double timeout_seconds,
                      const std::optional<std::string>& input = std::nullopt);

// The same run in this process: what the child does.
Json run_password_ssh_in_this_process(const Json& request, const std::string& command,
                                      double timeout_seconds,
                                      const std::optional<std::string>& input = std::nullopt);

// Makes run_password_ssh use `program` (this program, see
// platform::running_program) as its child. The child is started with
// VORN_AGENT_SSH_HELPER=1 in its environment and must then call
// serve_ssh_helper() before anything else. Call it once, before any request
// thread starts.
void run_ssh_in_child_processes(std::string program);

// This process is such a child.
bool is_ssh_helper();

// Reads one run from standard input, makes it and writes its record to
// standard output; the process's exit status.
int serve_ssh_helper();

}  // namespace vorn::exec
