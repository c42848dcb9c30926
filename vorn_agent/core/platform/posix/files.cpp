#include "vorn_agent/core/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "vorn_agent/core/fd.h"
#include "vorn_agent/core/platform.h"

namespace vorn::files {
namespace {

constexpr std::chrono::milliseconds kLockRetry{20};

}  // namespace

std::string join(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string parent(std::string_view path) {
  const std::size_t cut = path.rfind('/');
  if (cut == std::string_view::npos) return {};
  return std::string(path.substr(0, cut == 0 ? 1 : cut));
}

std::string create_folders(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  return error ? error.message() : "";
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool exists_as_itself(const std::string& path) {
  struct stat info {};
  return !path.empty() && path.find('\0') == std::string::npos && ::lstat(path.c_str(), &info) == 0;
}

bool replace(const std::string& path, std::string_view content) {
  const std::string temporary = path + ".tmp." + std::to_string(platform::process_id());
  core::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return false;
  // Synced before the rename, so that a crash does not leave the final name on data that never
  // reached the disk.
  const bool written = core::write_all(fd.get(), content) && ::fsync(fd.get()) == 0;
  fd.reset();
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// flock on a descriptor of this holder's own.
Lock::Lock(const std::string& path, std::chrono::milliseconds wait)
    : handle_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
  // flock has no time-out of its own: it is asked without blocking until
  // the wait is over.
  const auto until = std::chrono::steady_clock::now() + wait;
  while (handle_ >= 0 && !held_) {
    if (::flock(static_cast<int>(handle_), LOCK_EX | LOCK_NB) == 0) {
      held_ = true;
    } else if (errno == EWOULDBLOCK) {
      if (std::chrono::steady_clock::now() >= until) {
        busy_ = true;
        break;
      }
      std::this_thread::sleep_for(kLockRetry);
    } else if (errno != EINTR) {
      break;
    }
  }
}

Lock::~Lock() {
  // Closing the descriptor drops the lock; the file stays for the next holder.
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

}  // namespace vorn::files
