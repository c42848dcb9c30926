#pragma once

#include <array>
#include <string>

// The agent's fixed identity and address.
namespace vorn::server {

inline constexpr const char* VERSION = "0.1.40-backup-audit-fix";
inline constexpr const char* HOST = "127.0.0.1";
inline constexpr int PORT = 48731;
inline constexpr const char* SERVER_TOKEN = "VORNAgent/0.1";

// The web origins that receive cross-origin headers, compared as whole strings.
const std::array<std::string, 4>& allowed_origins();

}  // namespace vorn::server
