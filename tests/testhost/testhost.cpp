/*
 * Runs commands on the test machine or inside one of its test hosts, and guards shared hosts with
 * file locks. What it knows of the hosts comes from files under the state folder: the host list,
 * the password, and a process id for each host whose namespaces nsenter joins. run, run_in and
 * regenerate_host_key all go through run_process, which turns every way a child can end into a
 * RunResult. Missing state files throw, while a failing command is only reported in its exit code.
 */
#include "tests/testhost/testhost.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "vorn_agent/core/child_process.h"

namespace vorn::testhost {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSet = VORN_TESTHOST_SET;
constexpr const char* kStateDir = VORN_TESTHOST_DIR;
constexpr const char* kScript = VORN_TESTHOST_SCRIPT;
// The timeout message in run_process spells out this number, so change both together.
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

// Runs `argv` (looked up on PATH; with `environment` in place of ours when
// given) in a process group of its own to its end, killed after the limit.
RunResult run_process(const std::vector<std::string>& argv,
                      const std::vector<std::string>* environment, const std::string& input) {
  platform::ChildRun child =
      platform::run_child(argv, input, Clock::now() + kRunLimit, environment);
  // The -1 stays when the child could not be started, which tells that case from a real exit code.
  RunResult result{-1, std::move(child.out), std::move(child.err)};
  switch (child.end) {
    case platform::ChildRun::End::exited:
      // A death by signal reads as a shell reports it.
      result.exit_code = child.exit_status < 0 ? 128 - child.exit_status : child.exit_status;
      break;
    case platform::ChildRun::End::timed_out:
      // 128 + 9 = 137, the same code a child killed by SIGKILL gets above from a status of -9.
      result.exit_code = 128 + SIGKILL;
      result.err += "\n[testhost: killed after 60 s]\n";
      break;
    case platform::ChildRun::End::failed:
      result.err += "testhost: cannot start " + argv[0] + ": " + child.error + "\n";
      break;
  }
  return result;
}

// Read anew for each command, so a host that has been restarted under another process id is still
// found. Trailing blanks would spoil the nsenter argument.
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
  // Names and addresses are read as pairs split by any white space, so neither may contain a
  // blank.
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
  // The list is filled once and not changed afterwards, so references handed out stay valid until
  // the process exits. If loading throws, the flag stays unset and the next call tries again.
  std::call_once(loaded, [] { hosts = load_hosts(); });
  for (const Host& h : hosts) {
    if (h.name == name) return h;
  }
  fail("no test host named " + std::string(name));
}

std::string password() {
  // Only line breaks are cut; a space at the end counts as part of the password.
  std::string text = read_state_file("password");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

RunResult run(const std::vector<std::string>& argv, const std::string& input) {
  if (argv.empty()) fail("run needs a program");
  return run_process(argv, nullptr, input);
}

RunResult run_in(const Host& host, const std::string& shell_command, const std::string& input) {
  // Joins the network, mount and host name namespaces but not a process id one, so process ids are
  // those the caller sees.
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
  // A public key line is type, key and an optional comment; the comment is dropped so that lines
  // can be compared by key alone.
  if (r.exit_code != 0 || !(fields >> type >> key)) {
    fail("cannot read the host key of " + host.name + ": " + describe(r));
  }
  return type + " " + key;
}

namespace {

// An open lock file held with flock(2) until the descriptor closes.
core::UniqueFd locked_file(const std::string& path) {
  // Close-on-exec keeps programs started meanwhile from inheriting the descriptor, which would
  // hold the lock after its owner has let go.
  core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) fail_errno("cannot open " + path);
  // Waits without a limit. Each call opens the file anew, so taking the same lock twice, even in
  // one process, blocks until the first holder is gone.
  while (flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) fail_errno("cannot lock " + path);
  }
  return fd;
}

}  // namespace

HostLock::HostLock(const Host& host)
    : fd_(locked_file(state_path("host/" + host.name + "/lock"))) {}

HostLock lock(const Host& host) { return HostLock(host); }

// One file serves all hosts, so holders wait for each other even when they use different hosts.
AgentPortLock::AgentPortLock() : fd_(locked_file(state_path("agent-port.lock"))) {}

}  // namespace vorn::testhost
