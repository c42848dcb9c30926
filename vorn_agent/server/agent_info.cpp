#include "vorn_agent/server/agent_info.h"

#include "vorn_agent/server/settings.h"

// The installer's program (agent_launcher's vorn-agent-package) compiles this
// file into itself with VORN_CLOUD_ORIGINS_ONLY=1: the linker takes the
// program's own definition and never pulls this library's copy in, so that
// program trusts the cloud's origins only, whatever the build tree's setting.
#ifndef VORN_CLOUD_ORIGINS_ONLY
#define VORN_CLOUD_ORIGINS_ONLY 0
#endif

namespace vorn::server {

const std::vector<std::string>& allowed_origins() {
  static const std::vector<std::string> origins = [] {
    std::vector<std::string> list = {
        std::string("https://") + settings::kCloudWebHost,
        std::string("https://www.") + settings::kCloudWebHost,
    };
    if (settings::kDevOrigins && !VORN_CLOUD_ORIGINS_ONLY) {
      list.emplace_back("http://127.0.0.1:8000");
      list.emplace_back("http://localhost:8000");
    }
    return list;
  }();
  return origins;
}

}  // namespace vorn::server
