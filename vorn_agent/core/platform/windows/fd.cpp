#include "vorn_agent/core/fd.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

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

// A file another process is replacing (the known hosts, written by one
// request while another's SSH run checks its host) refuses to open for a
// moment: the replacing rename holds the new file without sharing it. So a
// refused open is tried again for up to two seconds, as the writer retries
// its rename.
std::string read_whole_file(const std::string& path) {
  constexpr int kAttempts = 40;
  const std::wstring wide = platform::windows::widen(path);
  for (int attempt = 1;; ++attempt) {
    UniqueFd fd(::_wopen(wide.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT));
    if (fd.get() >= 0) return read_all(fd.get(), path);
    const int error = errno;
    const unsigned long system_error = _doserrno;
    const bool refused = system_error == ERROR_SHARING_VIOLATION ||
                         system_error == ERROR_ACCESS_DENIED ||
                         system_error == ERROR_LOCK_VIOLATION;
    if (!refused || attempt == kAttempts) {
      throw std::runtime_error("cannot open " + path + ": " + errno_text(error));
    }
    Sleep(50);
  }
}

std::string read_standard_input() { return read_all(0, "standard input"); }

}  // namespace vorn::core
