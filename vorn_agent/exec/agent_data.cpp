#include "vorn_agent/exec/agent_data.h"

#include <string_view>

#include "vorn_agent/core/failure.h"
#include "vorn_agent/core/fd.h"
#include "vorn_agent/core/files.h"
#include "vorn_agent/core/platform.h"
#include "vorn_agent/core/text.h"

namespace vorn::exec {
namespace {

std::string data_dir_location() {
  const std::string system = text::to_lower(platform::system_name());
  const std::string home = platform::home_dir();
  if (system.rfind("win", 0) == 0) {
    std::string base = platform::env("LOCALAPPDATA");
    if (base.empty()) base = platform::env("APPDATA");
    if (base.empty()) base = home;
    return files::join(base, "VORN Agent");
  }
  if (system == "darwin") {
    return files::join(files::join(files::join(home, "Library"), "Application Support"),
                       "VORN Agent");
  }
  std::string base = platform::env("XDG_STATE_HOME");
  if (base.empty()) base = files::join(files::join(home, ".local"), "state");
  return files::join(base, "vorn-agent");
}

bool contains_line(std::string_view text, std::string_view line) {
  for (std::string_view existing : text::split_lines(text)) {
    if (existing == line) return true;
  }
  return false;
}

}  // namespace

std::string agent_data_dir() {
  const std::string dir = data_dir_location();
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
