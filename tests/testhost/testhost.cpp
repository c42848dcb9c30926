#include "tests/testhost/testhost.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace vorn::testhost {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSet = VORN_TESTHOST_SET;
constexpr const char* kStateDir = VORN_TESTHOST_DIR;
constexpr const char* kScript = VORN_TESTHOST_SCRIPT;
constexpr auto kRunLimit = std::chrono::seconds(60);

// What an SSH login of root gets on Debian, so that a command run inside a
// host finds the same programs as a script sent over SSH.
const std::vector<std::string> kHostEnvironment = {
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
    "HOME=/root",
    "USER=root",
    "LOGNAME=root",
    "SHELL=/bin/bash",
};

std::string state_path(const std::string& relative) {
  return std::string(kStateDir) + "/" + relative;
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("testhost: " + what); }

[[noreturn]] void fail_errno(const std::string& what) {
  fail(what + ": " + core::errno_text(errno));
}

std::string read_state_file(const std::string& relative) {
  std::ifstream in(state_path(relative));
  if (!in) {
    fail("cannot read " + state_path(relative) +
         " (the test hosts are not up: ctest brings them up through testhosts_up)");
  }
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct Pipe {
  core::UniqueFd read;
  core::UniqueFd write;
};

Pipe make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) fail_errno("pipe2");
  return Pipe{core::UniqueFd(fds[0]), core::UniqueFd(fds[1])};
}

void set_nonblocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) fail_errno("fcntl");
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Keeps SIGPIPE from ending the test when the child closes its input early:
// blocked for this thread while it writes, and any that came is taken back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    if (pthread_sigmask(SIG_BLOCK, &pipe_, &old_) != 0) fail("pthread_sigmask failed");
  }
  ~SigpipeBlock() {
    const timespec none{0, 0};
    while (sigtimedwait(&pipe_, nullptr, &none) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
};

// Feeds `input` and collects both streams until they close or the limit
// passes; false when the limit passed.
bool exchange(core::UniqueFd& in, core::UniqueFd& out, core::UniqueFd& err,
              const std::string& input, RunResult& result) {
  const Clock::time_point deadline = Clock::now() + kRunLimit;
  SigpipeBlock no_sigpipe;
  std::size_t written = 0;
  if (input.empty()) in.reset();
  while (out.get() >= 0 || err.get() >= 0) {
    pollfd fds[3] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {in.get(), POLLOUT, 0}};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    const int ready = poll(fds, 3, static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail_errno("poll");
    }
    if (fds[2].revents != 0) {
      const ssize_t n = ::write(in.get(), input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in.reset();
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      core::UniqueFd& fd = i == 0 ? out : err;
      char buffer[16384];
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        fd.reset();
      }
    }
  }
  return true;
}

// Starts `argv` (looked up on PATH; with `environment` in place of ours when
// given) in a process group of its own and runs it to its end.
RunResult run_process(std::vector<std::string> argv, const std::vector<std::string>* environment,
                      const std::string& input) {
  Pipe in = make_pipe();
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  std::vector<char*> args = pointers(argv);
  std::vector<std::string> env_strings = environment ? *environment : std::vector<std::string>{};
  std::vector<char*> env = pointers(env_strings);

  const pid_t pid = fork();
  if (pid < 0) fail_errno("fork");
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    setpgid(0, 0);
    if (dup2(in.read.get(), 0) < 0 || dup2(out.write.get(), 1) < 0 ||
        dup2(err.write.get(), 2) < 0) {
      _exit(126);
    }
    // Nothing of the test's own (sockets, files) reaches the host's services.
    if (close_range(3, ~0U, 0) != 0) _exit(126);
    if (environment) {
      execvpe(args[0], args.data(), env.data());
    } else {
      execvp(args[0], args.data());
    }
    const char message[] = "testhost: cannot start the program\n";
    [[maybe_unused]] const ssize_t ignored = ::write(2, message, sizeof message - 1);
    _exit(127);
  }
  in.read.reset();
  out.write.reset();
  err.write.reset();
  set_nonblocking(in.write.get());

  RunResult result{-1, "", ""};
  const bool finished = exchange(in.write, out.read, err.read, input, result);
  if (!finished) {
    kill(-pid, SIGKILL);
    result.err += "\n[testhost: killed after 60 s]\n";
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail_errno("waitpid");
  }
  result.exit_code = exit_code_of(status);
  return result;
}

std::string anchor_of(const Host& host) {
  std::string pid = read_state_file("host/" + host.name + "/pid");
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  return pid;
}

std::string describe(const RunResult& r) {
  return "exit " + std::to_string(r.exit_code) + ", stdout: " + r.out + ", stderr: " + r.err;
}

std::vector<Host> load_hosts() {
  std::vector<Host> hosts;
  std::istringstream lines(read_state_file("hosts"));
  std::string name, address;
  while (lines >> name >> address) hosts.push_back(Host{name, address});
  if (hosts.empty()) fail("no hosts in " + state_path("hosts"));
  return hosts;
}

}  // namespace

const Host& host(std::string_view name) {
  static std::once_flag loaded;
  static std::vector<Host> hosts;
  std::call_once(loaded, [] { hosts = load_hosts(); });
  for (const Host& h : hosts) {
    if (h.name == name) return h;
  }
  fail("no test host named " + std::string(name));
}

std::string password() {
  std::string text = read_state_file("password");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

RunResult run(const std::vector<std::string>& argv, const std::string& input) {
  if (argv.empty()) fail("run needs a program");
  return run_process(argv, nullptr, input);
}

RunResult run_in(const Host& host, const std::string& shell_command, const std::string& input) {
  return run_process({"nsenter", "--target", anchor_of(host), "--net", "--mount", "--uts", "--",
                      "/bin/sh", "-c", shell_command},
                     &kHostEnvironment, input);
}

void regenerate_host_key(const Host& host) {
  const RunResult r =
      run_process({"bash", kScript, "rekey", kSet, kStateDir, host.name}, nullptr, "");
  if (r.exit_code != 0) fail("new host key for " + host.name + " failed: " + describe(r));
}

std::string host_public_key_line(const Host& host) {
  const RunResult r = run_in(host, "cat /etc/ssh/ssh_host_ed25519_key.pub");
  std::istringstream fields(r.out);
  std::string type, key;
  if (r.exit_code != 0 || !(fields >> type >> key)) {
    fail("cannot read the host key of " + host.name + ": " + describe(r));
  }
  return type + " " + key;
}

HostLock::HostLock(const Host& host) {
  const std::string path = state_path("host/" + host.name + "/lock");
  fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (fd_.get() < 0) fail_errno("cannot open " + path);
  while (flock(fd_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) fail_errno("cannot lock " + path);
  }
}

HostLock lock(const Host& host) { return HostLock(host); }

}  // namespace vorn::testhost
