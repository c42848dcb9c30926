#include "vorn_agent/server/agent_info.h"

#include "vorn_agent/server/settings.h"

namespace vorn::server {

const std::array<std::string, 4>& allowed_origins() {
  static const std::array<std::string, 4> origins = {
      std::string("https://") + settings::kCloudWebHost,
      std::string("https://www.") + settings::kCloudWebHost,
      "http://127.0.0.1:8000",
      "http://localhost:8000",
  };
  return origins;
}

}  // namespace vorn::server
