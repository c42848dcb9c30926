/*
 * Starts a peer program as a child process and learns its port from the first line it prints. The
 * constructor resolves the program, forks with the child's standard output on a pipe, then reads
 * that pipe against one deadline until a whole line is there. The pid and the pipe's read end stay
 * in the object until stop() kills and reaps the child and closes the pipe.
 */
#include "tests/support/peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "vorn_agent/core/fd.h"
#include "vorn_agent/core/platform.h"
#include "vorn_agent/core/text.h"

namespace vorn::testing {
namespace {

using Clock = std::chrono::steady_clock;

// execv after fork must not search PATH itself (not async-signal-safe).
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string path = platform::env("PATH");
  std::size_t start = 0;
  while (start <= path.size()) {
    // The last entry has no colon after it, so npos is cut to the size: "/usr/bin:/bin" gives ends
    // 8 and 13, and start 14 stops the loop. An empty PATH still gets one pass, which tries the
    // current directory.
    const std::size_t end = std::min(path.find(':', start), path.size());
    const std::string dir = path.substr(start, end - start);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  throw std::runtime_error(name + " not found on PATH");
}

}  // namespace

PeerProcess::PeerProcess(const std::vector<std::string>& argv, double timeout_seconds) {
  if (argv.empty()) throw std::invalid_argument("no program");
  const std::string program = find_program(argv[0]);
  // Built before the fork, as allocating is not async-signal-safe. The pointers lead into these
  // strings, which must stay unchanged until execv.
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  }
  // Taken before the fork so that the child can tell if its parent died before prctl took effect,
  // when no death signal would come.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    // The closes below may overwrite errno.
    const int err = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    throw std::runtime_error(std::string("fork: ") + std::strerror(err));
  }
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(126);
    const int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(pipe_fds[1], 1) < 0) ::_exit(126);
    ::execv(program.c_str(), pointers.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  out_ = pipe_fds[0];

  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timeout_seconds));
  std::string seen;
  for (;;) {
    const std::size_t line_end = seen.find('\n');
    if (line_end != std::string::npos) {
      const std::string line = seen.substr(0, line_end);
      if (const auto port = ready_port(line)) {
        port_ = *port;
        return;
      }
      // A constructor that throws runs no destructor, so each failure after the fork must call
      // stop() itself.
      stop();
      throw std::runtime_error(argv[0] + ": unexpected first line: " + line);
    }
    if (core::wait_for(out_, POLLIN, deadline) != core::Wait::ready) {
      stop();
      throw std::runtime_error(argv[0] + " did not report ready in time");
    }
    char buf[256];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      stop();
      throw std::runtime_error(argv[0] + " ended before it was ready: " + seen);
    }
    seen.append(buf, static_cast<std::size_t>(n));
  }
}

PeerProcess::~PeerProcess() { stop(); }

void PeerProcess::stop() {
  if (pid_ > 0) {
    (void)::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Makes a second call harmless: a reaped pid may be reused by another process.
    pid_ = -1;
  }
  if (out_ >= 0) {
    ::close(out_);
    out_ = -1;
  }
}

}  // namespace vorn::testing
