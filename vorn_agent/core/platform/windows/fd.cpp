/*
 * Moves whole byte strings through C runtime descriptors, looping because one call may transfer
 * only part of them. A failed write comes back as false, possibly after some bytes went out, while
 * a failed open or read throws with the source's name. Files and standard input share one read
 * loop.
 */
#include "vorn_agent/core/fd.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <climits>
#include <stdexcept>

#include "vorn_agent/core/platform/windows/wide.h"

namespace vorn::core {

void close_fd(int fd) { ::_close(fd); }

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // _write returns its count as an int, so a 3 GiB string asks first for 2147483647 bytes.
    const auto ask = static_cast<unsigned>(std::min<std::size_t>(data.size(), INT_MAX));
    const int n = ::_write(fd, data.data(), ask);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {

std::string read_all(int fd, const std::string& name) {
  std::string bytes;
  char buf[65536];
  for (;;) {
    const int n = ::_read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("cannot read " + name + ": " + errno_text(errno));
    if (n == 0) return bytes;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string read_whole_file(const std::string& path) {
  // Without _O_BINARY the runtime would turn CR LF into LF and stop at Ctrl-Z.
  UniqueFd fd(
      ::_wopen(platform::windows::widen(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT));
  if (fd.get() < 0) throw std::runtime_error("cannot open " + path + ": " + errno_text(errno));
  return read_all(fd.get(), path);
}

std::string read_standard_input() { return read_all(0, "standard input"); }

}  // namespace vorn::core
