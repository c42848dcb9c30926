#pragma once

#include <string>

// The agent's own files on its computer.
namespace vorn::exec {

// The per-user directory of the agent's files, created with its parents when
// missing; throws Failure when it cannot be created.
std::string agent_data_dir();

// The in-process SSH client's known-hosts file (OpenSSH format) inside the
// agent data directory.
std::string known_hosts_path();

// Adds `line` (one OpenSSH known-hosts entry) to the file at `path`. Writers
// in this process take turns, and each rewrite replaces the file whole
// through a temporary file and a rename, so concurrent first connections
// never leave a garbled or half-written file. False when it cannot be
// written.
bool add_known_host(const std::string& path, const std::string& line);

}  // namespace vorn::exec
