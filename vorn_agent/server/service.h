#pragma once

// The agent service: fixes its start time, binds 127.0.0.1:48731 and
// [::1]:48731 (when the computer has IPv6), prints the start line and serves
// until the process ends. Throws BindError when the port cannot be bound
// (before anything is printed).
namespace vorn::server {
int run_service();
}  // namespace vorn::server
