#include "vorn_agent/core/platform/posix/system_calls.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#if defined(__linux__) && !defined(VORN_PORTABLE_POSIX)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif
#if defined(__GLIBC__) && !defined(VORN_PORTABLE_POSIX)
#include <malloc.h>
#endif
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <malloc/malloc.h>
#endif

namespace vorn::platform::posix {
namespace {

#if defined(__linux__)
// readlink(2) of `path` whole; "" when it cannot be read.
std::string read_link(const char* path) {
  std::vector<char> buffer(256);
  while (buffer.size() <= (1u << 16)) {
    const ssize_t n = ::readlink(path, buffer.data(), buffer.size());
    if (n < 0) return "";
    if (static_cast<std::size_t>(n) < buffer.size()) {
      return std::string(buffer.data(), static_cast<std::size_t>(n));
    }
    buffer.resize(buffer.size() * 2);
  }
  return "";
}

constexpr const char* kKernelImageLink = "/proc/self/exe";
#endif

// open_following_no_links where the system cannot open so.
[[maybe_unused]] int no_such_open(const std::string&, int) {
  errno = ENOSYS;
  return -1;
}

#if !defined(__linux__) || defined(VORN_PORTABLE_POSIX)
// close(2) that leaves errno as the failure before it set it.
void close_keeping_errno(int fd) {
  const int error = errno;
  ::close(fd);
  errno = error;
}

// Sets close-on-exec (and O_NONBLOCK when asked) on a descriptor just made;
// closes it and returns -1 when that fails.
int finish_descriptor(int fd, bool nonblocking) {
  if (fd < 0) return -1;
  const int status = nonblocking ? ::fcntl(fd, F_GETFL) : 0;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || status < 0 ||
      (nonblocking && ::fcntl(fd, F_SETFL, status | O_NONBLOCK) != 0)) {
    close_keeping_errno(fd);
    return -1;
  }
  return fd;
}

std::mutex& descriptor_window() {
  static std::mutex lock;
  return lock;
}

// The path the system started this program from, which may be relative or
// go through links. The Linux program built with the portable forms reads
// it from the kernel's link: only this one call differs from macOS's there.
std::string started_program() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  (void)::_NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (size == 0 || ::_NSGetExecutablePath(path.data(), &size) != 0) return "";
  path.resize(path.find('\0') == std::string::npos ? path.size() : path.find('\0'));
  return path;
#else
  return read_link(kKernelImageLink);
#endif
}

// finish_descriptor, and sending on the socket never raises SIGPIPE: the
// socket says so where the system has the option (set on each socket, as
// an accepted one need not take it from its listener); elsewhere the
// process ignores the signal.
int finish_socket(int fd, bool nonblocking) {
  ignore_broken_pipes();
  if (finish_descriptor(fd, nonblocking) < 0) return -1;
#if defined(SO_NOSIGPIPE)
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) {
    close_keeping_errno(fd);
    return -1;
  }
#endif
  return fd;
}
#endif

}  // namespace

#if defined(__linux__) && !defined(VORN_PORTABLE_POSIX)

std::unique_lock<std::mutex> hold_descriptor_window() { return {}; }

bool open_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

int open_socket(int family, int type, int protocol, bool nonblocking) {
  return ::socket(family, type | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), protocol);
}

int accept_connection(int listener, sockaddr* address, socklen_t* length) {
  return ::accept4(listener, address, length, SOCK_CLOEXEC);
}

long send_bytes(int socket, const char* data, std::size_t size) {
  return static_cast<long>(::send(socket, data, size, MSG_NOSIGNAL));
}

bool spawn_only_named_descriptors(posix_spawn_file_actions_t* actions, short&) {
  return ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1) == 0;
}

int open_process_watch(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

std::string program_file() { return read_link(kKernelImageLink); }

std::string running_image() {
  return ::access(kKernelImageLink, X_OK) == 0 ? std::string(kKernelImageLink) : program_file();
}

int open_following_no_links(const std::string& path, int flags) {
#if defined(SYS_openat2)
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS;
  return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
#else
  return no_such_open(path, flags);
#endif
}

int folder_walk_flags() { return O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC; }

#else

std::unique_lock<std::mutex> hold_descriptor_window() {
  return std::unique_lock<std::mutex>(descriptor_window());
}

bool open_pipe(int fds[2]) {
  const std::unique_lock<std::mutex> window = hold_descriptor_window();
  if (::pipe(fds) != 0) return false;
  if (finish_descriptor(fds[0], false) < 0) {
    close_keeping_errno(fds[1]);
    return false;
  }
  if (finish_descriptor(fds[1], false) < 0) {
    close_keeping_errno(fds[0]);
    return false;
  }
  return true;
}

int open_socket(int family, int type, int protocol, bool nonblocking) {
  const std::unique_lock<std::mutex> window = hold_descriptor_window();
  return finish_socket(::socket(family, type, protocol), nonblocking);
}

int accept_connection(int listener, sockaddr* address, socklen_t* length) {
  return finish_socket(::accept(listener, address, length), false);
}

long send_bytes(int socket, const char* data, std::size_t size) {
  return static_cast<long>(::send(socket, data, size, 0));
}

bool spawn_only_named_descriptors(posix_spawn_file_actions_t*, short& flags) {
#if defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
  flags = static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT);
#else
  (void)flags;
#endif
  return true;
}

int open_process_watch(pid_t) { return -1; }

std::string program_file() {
  const std::string started = started_program();
  if (started.empty()) return "";
  char resolved[PATH_MAX];
  return ::realpath(started.c_str(), resolved) != nullptr ? std::string(resolved) : "";
}

std::string running_image() { return program_file(); }

int open_following_no_links(const std::string& path, int flags) {
#if defined(O_NOFOLLOW_ANY)
  return ::open(path.c_str(), flags | O_NOFOLLOW_ANY);
#else
  return no_such_open(path, flags);
#endif
}

int folder_walk_flags() {
#if defined(O_SEARCH)
  return O_SEARCH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
  return O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif
}

#endif

void ignore_broken_pipes() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

void tune_heap() {
#if defined(__GLIBC__) && !defined(VORN_PORTABLE_POSIX)
  mallopt(M_ARENA_MAX, 4);
  // A fixed threshold: glibc's own moves up to the largest block freed, after
  // which large request bodies would come from (and stay in) the arenas.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

void release_free_heap() {
#if defined(__GLIBC__) && !defined(VORN_PORTABLE_POSIX)
  malloc_trim(0);
#elif defined(__APPLE__)
  (void)malloc_zone_pressure_relief(nullptr, 0);
#endif
}

}  // namespace vorn::platform::posix
