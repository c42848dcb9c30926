#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "vorn_agent/core/json.h"

// The status record behind /health and /v1/status, and the log tails.
namespace vorn::server {

// Fixes STARTED_AT and the log candidates (the environment is read once).
// Called by the service just before it binds.
void mark_service_start();

// Seconds since the epoch, with fraction, at which the service started.
double started_at();

// The log candidate paths (four, or two without LOCALAPPDATA), in order,
// fixed at start.
const std::vector<std::string>& log_candidates();

// The candidates for a given LOCALAPPDATA value: the two /tmp files, then the
// files under <local_app_data>/VORN Agent/logs, which an unset or empty value
// leaves out.
std::vector<std::string> make_log_candidates(const std::string& local_app_data);

Json agent_status();
Json agent_capabilities();

// "59s", "1m 0s", "1h 1m"; negative counts as 0.
std::string format_uptime(long long seconds);

// Of each log file only its last 64 KiB are read, whatever its lines: any
// local user can put a file at /tmp/vorn-agent.log, and GET / reads it.
inline constexpr std::size_t kLogTailBytes = 64 * 1024;

// One {path, text} entry per log candidate the agent reads (a regular file of
// its own user reached without a foreign link: platform::read_own_file_tail):
// the last `limit` lines that start in its last kLogTailBytes, trimmed and
// masked.
Json read_recent_logs(std::size_t limit = 80);
Json read_recent_logs(const std::vector<std::string>& candidates, std::size_t limit);

// The candidates that exist now, in candidate order, each judged as itself
// (a link is listed without its target being looked at); read_recent_logs
// reads only some of them.
Json existing_logs(const std::vector<std::string>& candidates);

}  // namespace vorn::server
