#pragma once

#include <string>

#include "vorn_agent/core/json.h"

namespace vorn::exec {

// Where and as whom an SSH run goes, read from a request body.
struct SshTarget {
  std::string host;      // as the request wrote it, for the answers
  std::string identity;  // canonical_host(host): what is connected to and checked
  int port = 22;
  std::string username;
  std::string password;  // empty selects the system ssh command
};

// Reads host, port, username and password from the request; throws Failure
// with the member's text ("host is required", "port is invalid", ...).
// `identity` is the host's canonical form.
SshTarget ssh_target(const Json& request);

}  // namespace vorn::exec
