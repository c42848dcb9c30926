#pragma once

#include <string>
#include <vector>

// The agent's fixed identity and address.
namespace vorn::server {

inline constexpr const char* VERSION = "0.1.40-backup-audit-fix";
inline constexpr const char* HOST = "127.0.0.1";
inline constexpr const char* HOST_V6 = "::1";
inline constexpr int PORT = 48731;
inline constexpr const char* SERVER_TOKEN = "VORNAgent/0.1";

// The web origins that receive cross-origin headers, compared as whole
// strings: the cloud's two, then the two development origins where the build
// has them (settings::kDevOrigins; packages do not).
const std::vector<std::string>& allowed_origins();

}  // namespace vorn::server
