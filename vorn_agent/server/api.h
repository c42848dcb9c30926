#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "vorn_agent/core/json.h"
#include "vorn_agent/server/agent_info.h"
#include "vorn_agent/server/http_server.h"

// The request handler of the local API: the route table, the cross-origin
// headers, the origin gate and the request body.
namespace vorn::server {

// A JSON answer with the cross-origin headers the request earns.
HttpResponse json_response(const HttpRequest& request, int status, const Json& payload);

// A page or image answer, without cross-origin headers.
HttpResponse bytes_response(int status, std::string body, std::string_view content_type,
                            std::string_view cache_control = "no-store");

// The JSON value of a POST body (an empty object when there is none). Throws
// Failure for a bad Content-Length, invalid UTF-8 or invalid JSON.
Json read_json(HttpRequest& request);

struct AgentHandlerOptions {
  // The agent's own port: the Host header and the dashboard's own origin
  // must name it. Tests that bind port 0 pass the port they got.
  int port = PORT;
  // Behind POST /v1/restart and /v1/stop, run 0.4 s after the answer has
  // gone out; restart_process and end_process unless replaced.
  std::function<void()> restart;
  std::function<void()> stop;
  // Where /logo.png comes from; find_logo_path unless replaced.
  std::function<std::string()> logo_path;
};

class AgentHandler : public RequestHandler {
 public:
  AgentHandler();
  explicit AgentHandler(AgentHandlerOptions options);

  HttpResponse handle(HttpRequest& request) override;
  void log_message(std::string_view client_ip, std::string_view message) override;
  void log_error(std::string_view client_ip, std::string_view message) override;

  HttpResponse do_OPTIONS(HttpRequest& request);
  HttpResponse do_GET(HttpRequest& request);
  HttpResponse do_POST(HttpRequest& request);

 private:
  bool host_allowed(const HttpRequest& request) const;
  bool origin_may_post(std::string_view origin) const;
  HttpResponse logo_response();
  HttpResponse control_response(const HttpRequest& request, const char* detail,
                                const std::function<void()>& action);

  AgentHandlerOptions options_;
};

}  // namespace vorn::server
