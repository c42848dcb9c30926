#include "vorn_agent/exec/agent_data.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "vorn_agent/core/failure.h"
#include "vorn_agent/core/fd.h"
#include "vorn_agent/core/files.h"
#include "vorn_agent/core/platform.h"
#include "vorn_agent/core/text.h"
#include "vorn_agent/exec/host_identity.h"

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

// A host field's host and port: "[host]:port", or a host on port 22.
struct HostPort {
  std::string host;
  int port = 22;
  bool operator==(const HostPort&) const = default;
};

std::optional<HostPort> host_port_of(std::string_view field) {
  if (field.empty() || field[0] != '[') return HostPort{canonical_host(field), 22};
  const std::size_t close = field.find("]:");
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view digits = field.substr(close + 2);
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  int port = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  return HostPort{canonical_host(field.substr(1, close - 1)), port};
}

// Whether the host field of a recorded line (names separated by commas)
// names the host of `wanted`. Each name is compared in its canonical form,
// so lines an older version wrote under another spelling of the same
// address or name count for it too.
bool names_host(std::string_view hosts, const HostPort& wanted) {
  if (hosts.empty() || hosts[0] == '|' || hosts[0] == '@' || hosts[0] == '#') return false;
  while (true) {
    const std::size_t comma = hosts.find(',');
    if (host_port_of(hosts.substr(0, comma)) == wanted) return true;
    if (comma == std::string_view::npos) return false;
    hosts.remove_prefix(comma + 1);
  }
}

}  // namespace

KnownKey known_key(std::string_view known_hosts, std::string_view entry) {
  const std::optional<KnownLine> offered = fields_of(entry);
  if (!offered) return KnownKey::unknown;
  const std::optional<HostPort> host = host_port_of(offered->hosts);
  if (!host) return KnownKey::unknown;
  bool same_type = false;
  bool any = false;
  for (std::string_view line : text::split_lines(known_hosts)) {
    const std::optional<KnownLine> known = fields_of(line);
    if (!known || !names_host(known->hosts, *host)) continue;
    any = true;
    if (known->type != offered->type) continue;
    if (known->key == offered->key) return KnownKey::same;
    same_type = true;
  }
  if (same_type) return KnownKey::changed;
  return any ? KnownKey::other_type : KnownKey::unknown;
}

std::vector<std::string> known_key_types(std::string_view known_hosts, std::string_view name) {
  std::vector<std::string> types;
  const std::optional<HostPort> host = host_port_of(name);
  if (!host) return types;
  for (std::string_view line : text::split_lines(known_hosts)) {
    const std::optional<KnownLine> known = fields_of(line);
    if (!known || !names_host(known->hosts, *host)) continue;
    if (std::find(types.begin(), types.end(), known->type) == types.end()) {
      types.emplace_back(known->type);
    }
  }
  return types;
}

std::string agent_data_dir() {
  const std::string dir = data_dir_location();
  if (dir.empty()) throw Failure(kNoDataDir);
  const std::string error = files::create_folders(dir);
  if (!error.empty()) throw Failure("cannot create the agent data directory " + dir + ": " + error);
  return dir;
}

std::string known_hosts_path() { return files::join(agent_data_dir(), "known_hosts"); }

Added add_known_host(const std::string& path, const std::string& line) {
  // The lock is a file of its own beside the known hosts, which the rename
  // replaces; SSH runs in child processes of the agent take it too. Another
  // program may hold it for as long as it likes: the wait is bounded.
  const files::Lock lock(path + ".lock", kKnownHostsLockWait);
  if (lock.busy()) return Added::busy;
  if (!lock.held()) return Added::failed;
  // Read again under the lock: another connection may have added its host
  // since this one loaded the file.
  std::string content;
  if (files::exists(path)) {
    try {
      content = core::read_whole_file(path);
    } catch (const std::exception&) {
      return Added::failed;
    }
  }
  if (contains_line(content, line)) return Added::yes;
  if (!content.empty() && content.back() != '\n') content += '\n';
  content += line;
  content += '\n';

  return files::replace(path, content) ? Added::yes : Added::failed;
}

}  // namespace vorn::exec
