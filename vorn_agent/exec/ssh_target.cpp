#include "vorn_agent/exec/ssh_target.h"

#include "vorn_agent/core/failure.h"
#include "vorn_agent/core/request.h"
#include "vorn_agent/exec/host_identity.h"

namespace vorn::exec {

SshTarget ssh_target(const Json& request) {
  SshTarget target;
  target.host = request::require_string(request, "host");
  target.username = request::require_string(request, "username", "root");
  if (const Json* password = request::member(request, "password");
      password != nullptr && password->is_string()) {
    target.password = password->get<std::string>();
  }
  request::refuse_control_characters("host", target.host);
  request::refuse_control_characters("username", target.username);
  request::refuse_control_characters("password", target.password);
  target.identity = canonical_host(target.host);
  const Json* port = request::member(request, "port");
  if (port != nullptr && !json::is_empty(*port)) {
    const std::optional<long long> n = json::whole_number(*port);
    if (!n) throw Failure("port must be a whole number, got " + json::dump(*port));
    if (*n < 1 || *n > 65535) throw Failure("port is invalid");
    target.port = static_cast<int>(*n);
  }
  return target;
}

}  // namespace vorn::exec
