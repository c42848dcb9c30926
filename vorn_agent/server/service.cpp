#include "vorn_agent/server/service.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "vorn_agent/core/platform.h"
#include "vorn_agent/server/agent_info.h"
#include "vorn_agent/server/api.h"
#include "vorn_agent/server/http_server.h"
#include "vorn_agent/server/status.h"

namespace vorn::server {

int run_service() {
  platform::configure_service_heap();
  platform::wait_for_replaced_run();
  mark_service_start();
  // Browsers try localhost on ::1 first: the agent holds both addresses.
  HttpServer server(std::vector<std::string>{HOST, HOST_V6}, static_cast<std::uint16_t>(PORT));
  // Anything the launcher printed goes first; the start line itself is one
  // unbuffered write, out before the first request is served.
  std::fflush(stdout);
  write_log_line(std::string("VORN Agent ") + VERSION + " listening on http://" + HOST + ":" +
                 std::to_string(PORT));
  server.serve(std::make_shared<AgentHandler>());
  return 0;
}

}  // namespace vorn::server
