#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// The agent's own files (its data folder, the known hosts) the same way on
// every system; paths are UTF-8.
namespace vorn::files {

// `folder` and `name` joined by this system's separator.
std::string join(std::string_view folder, std::string_view name);

// Creates the folder and its missing parents; "" on success, else the
// system's reason.
std::string create_folders(const std::string& path);

// The folder that holds `path`: the text before its last separator, the
// root itself for a name in the root ("/", "C:\\"); "" without a separator.
std::string parent(std::string_view path);

bool exists(const std::string& path);

// Whether something is at `path`, the last component judged as itself: a
// link counts as there whatever it points to, and its target is never
// looked at. False for an empty path or one holding a NUL.
bool exists_as_itself(const std::string& path);

// Replaces the file at `path` whole with `content`, readable and writable by
// this user only: written to a temporary file beside it, flushed to disk, and
// renamed over it, so a reader sees the old file or the new one and never
// part of either. False when it cannot.
bool replace(const std::string& path, std::string_view content);

// An exclusive lock on the file at `path` (made when missing), held until the
// object goes, across threads and processes alike: each holder opens the
// file anew. Waits at most `wait` for another holder to let go; busy() then
// tells that apart from a file that cannot be opened or locked at all.
class Lock {
 public:
  Lock(const std::string& path, std::chrono::milliseconds wait);
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  bool held() const { return held_; }
  bool busy() const { return busy_; }

 private:
  std::intptr_t handle_ = -1;
  bool held_ = false;
  bool busy_ = false;
};

}  // namespace vorn::files
