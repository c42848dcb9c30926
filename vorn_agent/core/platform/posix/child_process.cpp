#include "vorn_agent/core/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string_view>

#include "vorn_agent/core/fd.h"
#include "vorn_agent/core/platform/posix/system_calls.h"
#include "vorn_agent/core/text.h"

extern char** environ;

namespace vorn::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  core::UniqueFd read;
  core::UniqueFd write;
};

bool make_pipe(Pipe& pipe) {
  int fds[2];
  if (!posix::open_pipe(fds)) return false;
  pipe.read.reset(fds[0]);
  pipe.write.reset(fds[1]);
  return true;
}

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    ok_ = ::posix_spawnattr_init(&attr_) == 0 && ok_;
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The child gets `in`, `out` and `err` as its standard streams, a process
  // group of its own (so a time-out can kill what it started) and the
  // default signal state, whatever this thread has blocked or ignored.
  bool prepare(int in, int out, int err) {
    if (!ok_) return false;
    sigset_t defaults;
    sigset_t empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    return ::posix_spawn_file_actions_adddup2(&actions_, in, STDIN_FILENO) == 0 &&
           ::posix_spawn_file_actions_adddup2(&actions_, out, STDOUT_FILENO) == 0 &&
           ::posix_spawn_file_actions_adddup2(&actions_, err, STDERR_FILENO) == 0 &&
           // A descriptor some library opened without close-on-exec must not
           // reach the remote side's programs either.
           posix::spawn_only_named_descriptors(&actions_, flags) &&
           ::posix_spawnattr_setpgroup(&attr_, 0) == 0 &&
           ::posix_spawnattr_setsigdefault(&attr_, &defaults) == 0 &&
           ::posix_spawnattr_setsigmask(&attr_, &empty) == 0 &&
           ::posix_spawnattr_setflags(&attr_, flags) == 0;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  bool ok_ = false;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Reads what is ready on `fd` into `sink`; false once the stream has ended
// (or failed), which closes it.
bool read_ready(core::UniqueFd& fd, std::string& gathered,
                const std::function<void(std::string_view)>* sink) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      const std::string_view bytes(buffer, static_cast<std::size_t>(n));
      if (sink != nullptr && *sink) {
        (*sink)(bytes);
      } else {
        gathered.append(bytes);
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    fd.reset();
    return false;
  }
}

// Writes as much of the input as the pipe takes; closes it when all is
// written or the program no longer reads (its end of the pipe is closed).
void write_ready(core::UniqueFd& fd, std::string_view input, std::size_t& written) {
  while (written < input.size()) {
    const ssize_t n = ::write(fd.get(), input.data() + written, input.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    break;
  }
  fd.reset();
}

int poll_timeout_ms(Clock::time_point deadline, bool has_pidfd) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  const long long cap = has_pidfd ? 1000 : 10;
  return static_cast<int>(std::clamp<long long>(left, 0, cap));
}

}  // namespace

ChildRun run_child(const std::vector<std::string>& argv, const std::optional<std::string>& input,
                   Clock::time_point deadline, const std::vector<std::string>* environment,
                   const ChildStreams* streams) {
  ChildRun run;
  const auto* out_sink = streams != nullptr ? &streams->out : nullptr;
  const auto* err_sink = streams != nullptr ? &streams->err : nullptr;
  if (argv.empty()) {
    run.error = "empty argument vector";
    return run;
  }
  // A program whose input we stop writing must not end the agent.
  posix::ignore_broken_pipes();

  Pipe in, out, err;
  core::UniqueFd null_input;
  if (!input) null_input.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if ((input && !make_pipe(in)) || (!input && null_input.get() < 0) || !make_pipe(out) ||
      !make_pipe(err)) {
    run.error = "cannot create a pipe: " + core::errno_text(errno);
    return run;
  }

  SpawnSetup setup;
  if (!setup.prepare(input ? in.read.get() : null_input.get(), out.write.get(), err.write.get())) {
    run.error = "cannot prepare the child process";
    return run;
  }
  const auto pointers = [](const std::vector<std::string>& strings) {
    std::vector<char*> list;
    for (const std::string& text : strings) list.push_back(const_cast<char*>(text.c_str()));
    list.push_back(nullptr);
    return list;
  };
  std::vector<char*> args = pointers(argv);
  std::vector<char*> env;
  if (environment) env = pointers(*environment);
  pid_t pid = -1;
  int spawn_error = 0;
  {
    const std::unique_lock<std::mutex> window = posix::hold_descriptor_window();
    spawn_error = ::posix_spawnp(&pid, args[0], setup.actions(), setup.attr(), args.data(),
                                 environment ? env.data() : environ);
  }
  if (spawn_error != 0) {
    run.error = "cannot run " + argv[0] + ": " + core::errno_text(spawn_error);
    return run;
  }
  // Only the child keeps these ends; end of file then means the child (and
  // whatever inherited them) closed its streams.
  in.read.reset();
  null_input.reset();
  out.write.reset();
  err.write.reset();

  const core::UniqueFd pidfd(posix::open_process_watch(pid));
  std::size_t written = 0;
  bool exited = false;
  bool plumbing_ok = set_nonblocking(out.read.get()) && set_nonblocking(err.read.get()) &&
                     (!input || set_nonblocking(in.write.get()));
  if (input && input->empty()) in.write.reset();

  while (plumbing_ok && !exited) {
    if (Clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      run.end = ChildRun::End::timed_out;
      return run;
    }
    pollfd fds[4];
    nfds_t count = 0;
    const auto watch = [&](const core::UniqueFd& fd, short events) {
      if (fd.get() >= 0) fds[count++] = pollfd{fd.get(), events, 0};
    };
    watch(out.read, POLLIN);
    watch(err.read, POLLIN);
    watch(in.write, POLLOUT);
    watch(pidfd, POLLIN);
    const int ready = ::poll(fds, count, poll_timeout_ms(deadline, pidfd.get() >= 0));
    if (ready < 0 && errno != EINTR) {
      run.error = "cannot wait for the child process: " + core::errno_text(errno);
      plumbing_ok = false;
      break;
    }
    if (out.read.get() >= 0) read_ready(out.read, run.out, out_sink);
    if (err.read.get() >= 0) read_ready(err.read, run.err, err_sink);
    if (in.write.get() >= 0) write_ready(in.write, *input, written);

    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      exited = true;
      run.exit_status = decode_status(status);
    }
  }
  if (!exited) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (run.error.empty()) run.error = "cannot set up the child's streams";
    return run;
  }
  // Everything the program wrote before it ended is in the pipes now; what
  // arrives later comes from processes it left behind, which are not waited
  // for.
  if (out.read.get() >= 0) read_ready(out.read, run.out, out_sink);
  if (err.read.get() >= 0) read_ready(err.read, run.err, err_sink);
  run.end = ChildRun::End::exited;
  return run;
}

std::optional<std::string> local_program_text(std::string_view bytes, std::string* problem) {
  if (!text::is_valid_utf8(bytes, problem)) return std::nullopt;
  return std::string(bytes);
}

}  // namespace vorn::platform
