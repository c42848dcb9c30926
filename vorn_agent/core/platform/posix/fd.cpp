/*
 * Descriptor input and output on top of poll, read and write, whose loops retry a call that a
 * signal interrupted. Waiting and writing report failure by return value, while reading a whole
 * file throws; standard input goes through that same reader.
 */
#include "vorn_agent/core/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace vorn::core {

void close_fd(int fd) { ::close(fd); }

Wait wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Worked out afresh on each turn, so repeated signals cannot stretch the wait. Cut to whole
    // milliseconds: with 0.9 ms left this is 0, a timeout without polling.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Wait::timeout;
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready > 0) return Wait::ready;
    if (ready == 0) return Wait::timeout;
    if (errno != EINTR) return Wait::error;
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Part of the data may already be out; a full non-blocking descriptor (EAGAIN) ends here
      // too.
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string read_whole_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw std::runtime_error("cannot open " + path + ": " + errno_text(errno));
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("cannot read " + path + ": " + errno_text(errno));
    if (n == 0) return bytes;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
}

std::string read_standard_input() { return read_whole_file("/dev/stdin"); }

}  // namespace vorn::core
