#include "vorn_agent/exec/agent_data.h"

#include <optional>
#include <string_view>

#include "vorn_agent/core/failure.h"
#include "vorn_agent/core/fd.h"
#include "vorn_agent/core/files.h"
#include "vorn_agent/core/platform.h"
#include "vorn_agent/core/text.h"

namespace vorn::exec {
namespace {

// "" when the user has no folder for it (platform::user_state_dir).
std::string data_dir_location() {
  const std::string base = platform::user_state_dir();
  if (base.empty()) return "";
  const std::string system = text::to_lower(platform::system_name());
  const bool windows_or_mac = system.rfind("win", 0) == 0 || system == "darwin";
  return files::join(base, windows_or_mac ? "VORN Agent" : "vorn-agent");
}

bool contains_line(std::string_view text, std::string_view line) {
  for (std::string_view existing : text::split_lines(text)) {
    if (existing == line) return true;
  }
  return false;
}

// The first three fields of a known-hosts line, split on spaces and tabs.
struct KnownLine {
  std::string_view hosts, type, key;
};

std::optional<KnownLine> fields_of(std::string_view line) {
  std::string_view parts[3];
  std::size_t count = 0;
  std::size_t i = 0;
  while (count < 3) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    parts[count++] = line.substr(start, i - start);
  }
  if (count < 3) return std::nullopt;
  return KnownLine{parts[0], parts[1], parts[2]};
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool names_host(std::string_view hosts, std::string_view host) {
  if (hosts.empty() || hosts[0] == '|' || hosts[0] == '@' || hosts[0] == '#') return false;
  while (true) {
    const std::size_t comma = hosts.find(',');
    if (same_ignoring_ascii_case(hosts.substr(0, comma), host)) return true;
    if (comma == std::string_view::npos) return false;
    hosts.remove_prefix(comma + 1);
  }
}

}  // namespace

KnownKey known_key(std::string_view known_hosts, std::string_view entry) {
  const std::optional<KnownLine> offered = fields_of(entry);
  if (!offered) return KnownKey::unknown;
  bool same_type = false;
  bool any = false;
  for (std::string_view line : text::split_lines(known_hosts)) {
    const std::optional<KnownLine> known = fields_of(line);
    if (!known || !names_host(known->hosts, offered->hosts)) continue;
    any = true;
    if (known->type != offered->type) continue;
    if (known->key == offered->key) return KnownKey::same;
    same_type = true;
  }
  if (same_type) return KnownKey::changed;
  return any ? KnownKey::other_type : KnownKey::unknown;
}

std::string agent_data_dir() {
  const std::string dir = data_dir_location();
  if (dir.empty()) throw Failure(kNoDataDir);
  const std::string error = files::create_folders(dir);
  if (!error.empty()) throw Failure("cannot create the agent data directory " + dir + ": " + error);
  return dir;
}

std::string known_hosts_path() { return files::join(agent_data_dir(), "known_hosts"); }

bool add_known_host(const std::string& path, const std::string& line) {
  // The lock is a file of its own beside the known hosts, which the rename
  // replaces; SSH runs in child processes of the agent take it too.
  const files::Lock lock(path + ".lock");
  if (!lock.held()) return false;
  // Read again under the lock: another connection may have added its host
  // since this one loaded the file.
  std::string content;
  if (files::exists(path)) {
    try {
      content = core::read_whole_file(path);
    } catch (const std::exception&) {
      return false;
    }
  }
  if (contains_line(content, line)) return true;
  if (!content.empty() && content.back() != '\n') content += '\n';
  content += line;
  content += '\n';

  return files::replace(path, content);
}

}  // namespace vorn::exec
