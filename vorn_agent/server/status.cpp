#include "vorn_agent/server/status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "vorn_agent/core/fd.h"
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
// costs no system calls beyond the clock, the working folder and four stats.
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

bool read_exactly(int fd, char* out, std::size_t size, off_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, out + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // an error, or the file shrank under us
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Line ends as the text reads after CR LF and lone CR have become LF.
std::size_t count_line_ends(std::string_view bytes) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n') ++count;
    if (bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n')) ++count;
  }
  return count;
}

// The file's bytes from a line start on, holding at least its last `limit`
// lines. Log files grow by a line per request, so only the tail is read;
// line ends are ASCII, so a cut just after one never splits a UTF-8
// sequence. nullopt when the file cannot be read as a regular file.
std::optional<std::string> read_tail_bytes(const std::string& path, std::size_t limit) {
  // O_NONBLOCK keeps a FIFO in place of a log from blocking the request.
  core::UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) return std::nullopt;
  struct stat info {};
  if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;

  std::string tail;
  off_t start = info.st_size;
  std::size_t chunk = 64 * 1024;
  while (start > 0) {
    const off_t step = std::min<off_t>(start, static_cast<off_t>(chunk));
    std::string block(static_cast<std::size_t>(step), '\0');
    if (!read_exactly(file.get(), block.data(), block.size(), start - step)) return std::nullopt;
    start -= step;
    tail.insert(0, block);
    // More line ends than lines wanted: the first, possibly partial, line is
    // not among the last `limit`.
    if (count_line_ends(tail) > limit) break;
    chunk *= 2;
  }
  return tail;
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

bool path_exists(const std::string& path) {
  struct stat info {};
  return !path.empty() && stat(path.c_str(), &info) == 0;
}

}  // namespace

void mark_service_start() {
  g_started_at.store(wall_clock_seconds());
  (void)log_candidates();
  (void)fixed_facts();
}

double started_at() { return g_started_at.load(); }

std::vector<std::string> make_log_candidates(const std::string& local_app_data) {
  const std::string logs_dir = join_path(local_app_data, {"VORN Agent", "logs"});
  return {
      "/tmp/vorn-agent.log",
      "/tmp/vorn-agent.err.log",
      join_path(logs_dir, {"vorn-agent.out.log"}),
      join_path(logs_dir, {"vorn-agent.err.log"}),
  };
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
    if (path_exists(path)) logs.push_back(path);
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
    if (!path_exists(path)) continue;
    const std::optional<std::string> tail = read_tail_bytes(path, limit);
    if (!tail) continue;
    Json entry = Json::object();
    entry["path"] = path;
    const std::string text = last_lines(*tail, limit);
    entry["text"] = vorn::exec::scrub(std::string_view(text));
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace vorn::server
