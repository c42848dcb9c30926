#include "vorn_agent/exec/agent_data.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "vorn_agent/core/failure.h"
#include "vorn_agent/core/fd.h"
#include "vorn_agent/core/platform.h"
#include "vorn_agent/core/text.h"

namespace vorn::exec {
namespace {

namespace fs = std::filesystem;

std::string data_dir_location() {
  const std::string system = text::to_lower(platform::system_name());
  const std::string home = platform::home_dir();
  if (system.rfind("win", 0) == 0) {
    std::string base = platform::env("LOCALAPPDATA");
    if (base.empty()) base = platform::env("APPDATA");
    if (base.empty()) base = home;
    return (fs::path(base) / "VORN Agent").string();
  }
  if (system == "darwin") {
    return (fs::path(home) / "Library" / "Application Support" / "VORN Agent").string();
  }
  std::string base = platform::env("XDG_STATE_HOME");
  if (base.empty()) base = (fs::path(home) / ".local" / "state").string();
  return (fs::path(base) / "vorn-agent").string();
}

// The known-hosts file's lock, across threads and processes alike (SSH runs
// may happen in child processes of the agent): flock on a file of its own
// beside it, each holder with its own descriptor.
class KnownHostsLock {
 public:
  explicit KnownHostsLock(const std::string& path)
      : fd_(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    while (fd_.get() >= 0 && ::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) fd_.reset();
    }
  }
  bool held() const { return fd_.get() >= 0; }

 private:
  core::UniqueFd fd_;
};

bool contains_line(std::string_view text, std::string_view line) {
  for (std::string_view existing : text::split_lines(text)) {
    if (existing == line) return true;
  }
  return false;
}

}  // namespace

std::string agent_data_dir() {
  const std::string dir = data_dir_location();
  std::error_code error;
  fs::create_directories(dir, error);
  if (error)
    throw Failure("cannot create the agent data directory " + dir + ": " + error.message());
  return dir;
}

std::string known_hosts_path() { return (fs::path(agent_data_dir()) / "known_hosts").string(); }

bool add_known_host(const std::string& path, const std::string& line) {
  const KnownHostsLock lock(path);
  if (!lock.held()) return false;
  // Read again under the lock: another connection may have added its host
  // since this one loaded the file.
  std::string content;
  if (::access(path.c_str(), F_OK) == 0) {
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

  const std::string temporary = path + ".tmp." + std::to_string(platform::process_id());
  core::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return false;
  const bool written = core::write_all(fd.get(), content) && ::fsync(fd.get()) == 0;
  fd.reset();
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace vorn::exec
