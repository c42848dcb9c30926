/*
 * Builds the web origin list once, on the first call, and hands every caller the same read-only
 * vector.
 */
#include "vorn_agent/server/agent_info.h"

#include "vorn_agent/server/settings.h"

namespace vorn::server {

const std::vector<std::string>& allowed_origins() {
  static const std::vector<std::string> origins = [] {
    std::vector<std::string> list = {
        std::string("https://") + settings::kCloudWebHost,
        std::string("https://www.") + settings::kCloudWebHost,
    };
    if (settings::kDevOrigins) {
      list.emplace_back("http://127.0.0.1:8000");
      list.emplace_back("http://localhost:8000");
    }
    return list;
  }();
  return origins;
}

}  // namespace vorn::server
