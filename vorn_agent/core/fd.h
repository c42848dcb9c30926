#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace vorn::core {

// Closes a descriptor (a C runtime one on Windows).
void close_fd(int fd);

// Owns a file descriptor and closes it on every way out.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) close_fd(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

enum class Wait { ready, timeout, error };

// Waits until `fd` reports one of `events` (poll(2) flags) or `deadline`
// passes; interruptions are retried. POSIX only: sockets wait through
// net::wait on every system.
Wait wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline);

// Writes all of `data`, retrying short writes and interruptions; false on an
// error.
bool write_all(int fd, std::string_view data);

// The process's own streams, as bytes: no line-end translation on any system.
bool write_standard_output(std::string_view data);
bool write_standard_error(std::string_view data);
// All of standard input, until its end; throws std::runtime_error when it
// cannot be read.
std::string read_standard_input();

// The whole content of a file; throws std::runtime_error naming the file and
// the system's reason when it cannot be opened or read.
std::string read_whole_file(const std::string& path);

// The system's text for an errno value.
std::string errno_text(int err);

}  // namespace vorn::core
