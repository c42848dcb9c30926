#include "agent_launcher/local_http.h"

#include <optional>
#include <string>

#include "vorn_agent/core/plain_http.h"
#include "vorn_agent/core/socket.h"

namespace vorn::launcher {

int local_http_status(std::string_view method, std::string_view url, std::string_view body,
                      std::chrono::milliseconds timeout, bool read_whole_answer) {
  std::string reason;
  const std::optional<plain_http::Url> parts = plain_http::parse_url(url, reason);
  // Only an IPv4 literal: a name would need the resolver, which may be slow
  // or answer with another computer.
  if (!parts || !net::is_ipv4_literal(parts->host)) return 0;

  plain_http::Request request;
  request.method = std::string(method);
  request.host = parts->host;
  request.port = parts->port;
  request.target = parts->target;
  request.body = std::string(body);
  request.timeout = timeout;
  // The caller judges the status itself, and may not want the body at all.
  request.http_error_fails = false;
  request.read_body = read_whole_answer;
  return plain_http::fetch(request).status;
}

}  // namespace vorn::launcher
