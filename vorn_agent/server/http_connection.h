#pragma once

#include <string>
#include <string_view>

#include "vorn_agent/core/socket.h"
#include "vorn_agent/server/http_server.h"

// One accepted connection of the HTTP layer: its request head, its answer and
// its close.
namespace vorn::server {

// Serves the one request of an accepted connection and closes it. Malformed
// heads and methods other than GET, POST and OPTIONS are answered here; the
// rest goes to the handler, which reads the body only if it wants it.
void serve_connection(net::Socket socket, std::string client_ip, RequestHandler& handler);

// Answers 403 with `detail` in the API's JSON error form and closes, without
// reading a byte of the request; the log line gives `reason` as well.
void refuse_connection(net::Socket socket, std::string client_ip, RequestHandler& handler,
                       std::string_view detail, std::string_view reason);

// Reports a trouble of the server's own on standard error; never peer input.
void report_server_error(std::string_view text);

}  // namespace vorn::server
