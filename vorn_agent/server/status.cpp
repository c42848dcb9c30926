#include "vorn_agent/server/status.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "vorn_agent/core/files.h"
#include "vorn_agent/core/platform.h"
#include "vorn_agent/core/text.h"
#include "vorn_agent/exec/scrub.h"
#include "vorn_agent/server/agent_info.h"

namespace vorn::server {
namespace {

std::atomic<double> g_started_at{0.0};

double wall_clock_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(since_epoch).count();
}

// The version numbers of the compiler that built the agent: the agent's
// runtime is its C++ toolchain.
std::string runtime_version() {
#if defined(__clang__)
  const int parts[] = {__clang_major__, __clang_minor__, __clang_patchlevel__};
#elif defined(__GNUC__)
  const int parts[] = {__GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__};
#elif defined(_MSC_VER)
  const int parts[] = {_MSC_VER / 100, _MSC_VER % 100};
#else
  const int parts[] = {0};
#endif
  std::string text;
  for (int part : parts) {
    if (!text.empty()) text += '.';
    text += std::to_string(part);
  }
  return text;
}

// What cannot change while the process runs, gathered once so that /health
// costs no system calls beyond the clock, the working folder and a look at
// each log candidate.
struct FixedFacts {
  std::string local_api;
  std::string platform;
  std::string system;
  std::string python;
  Json capabilities;
};

const FixedFacts& fixed_facts() {
  static const FixedFacts facts{
      "http://" + std::string(HOST) + ":" + std::to_string(PORT),
      platform::os_description(),
      platform::system_name(),
      runtime_version(),
      Json::array({"wb_preflight", "wb_audit", "spruthub_discovery", "spruthub_audit",
                   "spruthub_structure", "spruthub_preview", "wb_backup", "connect_existing",
                   "install_new", "replace_after_backup", "remove_gateway", "local_dashboard"}),
  };
  return facts;
}

// Joins like the usual path join: an empty first part adds no separator and
// a part that already ends in one adds no second.
std::string join_path(std::string base, std::initializer_list<std::string_view> parts) {
  const char sep = platform::path_separator();
  for (std::string_view part : parts) {
    if (!base.empty() && base.back() != sep && base.back() != '/') base += sep;
    base += part;
  }
  return base;
}

// The text a log's tail starts with. `bytes` is the whole file when it is at
// most kLogTailBytes long; otherwise its last kLogTailBytes and the one byte
// before them, which tells whether they begin at a line start. Past a cut
// inside a line they begin after the first line end with text after it, or,
// where there is none, after the rest of a character split at the cut. Line
// ends are ASCII, so a cut just after one never splits a UTF-8 sequence.
std::string_view from_line_start(std::string_view bytes) {
  if (bytes.size() <= kLogTailBytes) return bytes;
  const char before = bytes.front();
  const std::string_view tail = bytes.substr(1);
  if (before == '\n' || (before == '\r' && tail.front() != '\n')) return tail;
  for (std::size_t i = 0; i + 1 < tail.size(); ++i) {
    if (tail[i] == '\n' || (tail[i] == '\r' && tail[i + 1] != '\n')) return tail.substr(i + 1);
  }
  std::size_t skip = 0;
  while (skip < 3 && (static_cast<unsigned char>(tail[skip]) & 0xC0) == 0x80) ++skip;
  return tail.substr(skip);
}

// The last `limit` lines of the text, joined with their line ends, trimmed.
std::string last_lines(std::string_view bytes, std::size_t limit) {
  const std::string text = vorn::text::normalize_newlines(vorn::text::decode_utf8_lossy(bytes));
  std::size_t begin = text.size();
  std::size_t taken = 0;
  // Walk back over line ends; a final line end does not start another line.
  std::size_t pos = text.size();
  if (pos > 0 && text[pos - 1] == '\n') --pos;
  while (taken < limit && begin > 0) {
    const std::size_t line_end = pos == 0 ? std::string::npos : text.rfind('\n', pos - 1);
    begin = line_end == std::string::npos ? 0 : line_end + 1;
    ++taken;
    pos = line_end == std::string::npos ? 0 : line_end;
  }
  return std::string(vorn::text::trim(std::string_view(text).substr(begin)));
}

}  // namespace

void mark_service_start() {
  g_started_at.store(wall_clock_seconds());
  (void)log_candidates();
  (void)fixed_facts();
}

double started_at() { return g_started_at.load(); }

std::vector<std::string> make_log_candidates(const std::string& local_app_data) {
  std::vector<std::string> candidates = {"/tmp/vorn-agent.log", "/tmp/vorn-agent.err.log"};
  // Joined with nothing, the Windows paths would be relative: read from the
  // working folder, which may be one anyone can write.
  if (local_app_data.empty()) return candidates;
  const std::string logs_dir = join_path(local_app_data, {"VORN Agent", "logs"});
  candidates.push_back(join_path(logs_dir, {"vorn-agent.out.log"}));
  candidates.push_back(join_path(logs_dir, {"vorn-agent.err.log"}));
  return candidates;
}

const std::vector<std::string>& log_candidates() {
  static const std::vector<std::string> candidates =
      make_log_candidates(platform::env("LOCALAPPDATA"));
  return candidates;
}

Json agent_capabilities() { return fixed_facts().capabilities; }

Json existing_logs(const std::vector<std::string>& candidates) {
  Json logs = Json::array();
  for (const std::string& path : candidates) {
    if (files::exists_as_itself(path)) logs.push_back(path);
  }
  return logs;
}

Json agent_status() {
  const FixedFacts& facts = fixed_facts();
  const double elapsed = wall_clock_seconds() - started_at();
  const long long uptime = elapsed > 0 ? static_cast<long long>(std::floor(elapsed)) : 0;

  Json status = Json::object();
  status["ok"] = true;
  status["service"] = "vorn-agent";
  status["state"] = "running";
  status["version"] = VERSION;
  status["host"] = HOST;
  status["port"] = PORT;
  status["local_api"] = facts.local_api;
  status["platform"] = facts.platform;
  status["system"] = facts.system;
  status["python"] = facts.python;
  status["pid"] = platform::process_id();
  status["cwd"] = platform::current_dir();
  status["uptime_seconds"] = uptime;
  status["capabilities"] = facts.capabilities;
  status["logs"] = existing_logs(log_candidates());
  return status;
}

std::string format_uptime(long long seconds) {
  if (seconds < 0) seconds = 0;
  const long long hours = seconds / 3600;
  const long long minutes = seconds % 3600 / 60;
  const long long rest = seconds % 60;
  if (hours != 0) return std::to_string(hours) + "h " + std::to_string(minutes) + "m";
  if (minutes != 0) return std::to_string(minutes) + "m " + std::to_string(rest) + "s";
  return std::to_string(rest) + "s";
}

Json read_recent_logs(std::size_t limit) { return read_recent_logs(log_candidates(), limit); }

Json read_recent_logs(const std::vector<std::string>& candidates, std::size_t limit) {
  Json entries = Json::array();
  for (const std::string& path : candidates) {
    const std::optional<std::string> bytes = platform::read_own_file_tail(path, kLogTailBytes + 1);
    if (!bytes) continue;
    Json entry = Json::object();
    entry["path"] = path;
    const std::string text = last_lines(from_line_start(*bytes), limit);
    entry["text"] = vorn::exec::scrub(std::string_view(text));
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace vorn::server
