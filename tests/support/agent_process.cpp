#include "tests/support/agent_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/build_paths.h"

extern char** environ;

namespace vorn::testing {
namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point deadline_after(double seconds) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The Windows build tree whose program the cases start under Wine, or "".
const std::string& windows_build() {
  static const std::string tree = [] {
    const char* value = std::getenv("VORN_WINDOWS_BUILD");
    return std::string(value != nullptr ? value : "");
  }();
  return tree;
}

// A Wine prefix of the agent's own: the registry files of the tree's prefix
// copied (a few MiB) and its drive C shared. Each prefix has a wineserver of
// its own, so ending that server ends every process the agent started, a
// restarted agent included, and nothing else.
void make_thin_prefix(const std::string& prefix) {
  namespace fs = std::filesystem;
  const fs::path source = fs::path(windows_build()) / "wine-prefix";
  fs::create_directories(fs::path(prefix) / "dosdevices");
  for (const char* name : {"system.reg", "user.reg", "userdef.reg", ".update-timestamp"}) {
    fs::copy_file(source / name, fs::path(prefix) / name);
  }
  fs::create_directory_symlink(source / "drive_c", fs::path(prefix) / "drive_c");
  fs::create_directory_symlink("../drive_c", fs::path(prefix) / "dosdevices" / "c:");
  fs::create_directory_symlink("/", fs::path(prefix) / "dosdevices" / "z:");
}

// The settings of Wine itself for every run: its own messages off, no
// desktop, and the Linux side read as UTF-8 (arguments, environment).
std::vector<std::string> wine_environment(const std::string& prefix) {
  return {"WINEPREFIX=" + prefix,          "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml=",
          "WINE_NO_DESKTOP_INTEGRATION=1", "DISPLAY=",       "LC_ALL=C.UTF-8"};
}

// Runs `wineserver -k` for the prefix: every process of it ends.
void end_wine_processes(const std::string& prefix) {
  const pid_t child = fork();
  if (child < 0) return;
  if (child == 0) {
    setenv("WINEPREFIX", prefix.c_str(), 1);
    execlp("wineserver", "wineserver", "-k", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

// Whether `environment` (NUL-separated entries) holds `entry`.
bool holds_entry(const std::string& environment, const std::string& entry) {
  std::size_t at = 0;
  for (std::size_t end; (end = environment.find('\0', at)) != std::string::npos; at = end + 1) {
    if (environment.compare(at, end - at, entry) == 0) return true;
  }
  return false;
}

// The processes whose environment names `prefix` as their Wine prefix: the
// prefix's servers, or every process of it. A Windows program's first thread
// may have ended while others run (Wine's own services do so): the process
// is then a zombie whose environment only its other threads show.
std::vector<pid_t> prefix_processes(const std::string& prefix, bool servers_only) {
  namespace fs = std::filesystem;
  const std::string entry = "WINEPREFIX=" + prefix;
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& process : fs::directory_iterator("/proc", error)) {
    const std::string name = process.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (servers_only && read_file((process.path() / "comm").string()).rfind("wineserver", 0) != 0) {
      continue;
    }
    std::error_code ignored;
    for (const auto& task : fs::directory_iterator(process.path() / "task", ignored)) {
      const std::string state = read_file((task.path() / "stat").string());
      const std::size_t close = state.rfind(')');
      if (close == std::string::npos || state.compare(close, 3, ") Z") == 0) continue;
      if (holds_entry(read_file((task.path() / "environ").string()), entry)) {
        found.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
    }
  }
  return found;
}

}  // namespace

// Wine's server now and then dies under its programs (an assertion of its
// own, a corrupted heap), and they then wait on it for ever: the agent's
// answers never come and the case would fail only at its time-outs, for a
// fault that is not the agent's. This watch looks at the prefix twice a
// second: when programs of it run and its server has been missing at three
// looks in a row (a program starts its server within its first moments, and
// a server ends by itself only after its last program), it says so plainly,
// names the loss in the file VORN_WINE_LOST_FILE names (so that
// support/wine-case.sh runs the case once more on a fresh server) and ends
// those programs, which fails the case at once.
class WineServerWatch {
 public:
  explicit WineServerWatch(std::string prefix)
      : prefix_(std::move(prefix)), thread_([this] { watch(); }) {}
  ~WineServerWatch() { stop(); }
  WineServerWatch(const WineServerWatch&) = delete;
  WineServerWatch& operator=(const WineServerWatch&) = delete;

  // Before the prefix is ended on purpose.
  void stop() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr int kMissingLooks = 3;

  void watch() {
    int missing = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(500), [this] { return stopping_; })) {
      if (!prefix_processes(prefix_, true).empty()) {
        missing = 0;
        continue;
      }
      const std::vector<pid_t> left = prefix_processes(prefix_, false);
      missing = left.empty() ? 0 : missing + 1;
      if (missing < kMissingLooks) continue;
      std::fprintf(stderr,
                   "agent_process: Wine's server of %s ended while the agent ran (a fault of "
                   "Wine, not of the agent): its programs are ended\n",
                   prefix_.c_str());
      if (const char* lost = std::getenv("VORN_WINE_LOST_FILE"); lost != nullptr && *lost) {
        std::ofstream(lost, std::ios::app) << prefix_ << "\n";
      }
      for (const pid_t pid : left) (void)::kill(pid, SIGKILL);
      return;
    }
  }

  const std::string prefix_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

namespace {

// Inherited entries that an override names are dropped, so no overridden name occurs twice:
// HOME=/a with the override HOME=/b leaves HOME=/b alone. LOCALAPPDATA goes in any case, but an
// override can add it back.
std::vector<std::string> child_environment(const std::vector<std::string>& overrides) {
  std::vector<std::string> result;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = name_of(entry);
    if (name == "LOCALAPPDATA") continue;
    bool replaced = false;
    for (const std::string& o : overrides) replaced = replaced || name_of(o) == name;
    if (!replaced) result.push_back(entry);
  }
  result.insert(result.end(), overrides.begin(), overrides.end());
  return result;
}

// The child's environment for a run under Wine: the Linux side as for the
// Linux program, and on the Windows side the overrides (but PATH, which the
// Linux programs Wine runs for it keep reading), private profile folders,
// and no LOCALAPPDATA unless asked for.
std::vector<std::string> windows_child_environment(const std::vector<std::string>& overrides,
                                                   const std::string& dir,
                                                   const std::string& prefix) {
  std::vector<std::string> result = child_environment(overrides);
  const std::vector<std::string> wine = wine_environment(prefix);
  result.insert(result.end(), wine.begin(), wine.end());
  bool local_app_data = false;
  for (const std::string& o : overrides) {
    if (name_of(o) == "PATH") continue;
    local_app_data = local_app_data || name_of(o) == "LOCALAPPDATA";
    result.push_back("VORN_WINENV_" + o);
  }
  for (const auto& [name, folder] : {std::pair<const char*, const char*>{"APPDATA", "roaming"},
                                     {"USERPROFILE", "profile"},
                                     {"TEMP", "temp"},
                                     {"TMP", "temp"}}) {
    std::filesystem::create_directories(dir + "/.windows/" + folder);
    result.push_back(std::string("VORN_WINENV_") + name + "=" +
                     windows_path(dir + "/.windows/" + folder));
  }
  if (!local_app_data) result.push_back("VORN_WINENV_UNSET=LOCALAPPDATA");
  result.push_back("VORN_WINPID_FILE=" + windows_path(dir + "/.windows/pid"));
  return result;
}

// The pointers lead into `strings`, which must stay alive and unchanged until execve() has read
// them. The null marks the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Turns a wait status into the exit code convention of the shell.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

bool agent_runs_windows() { return !windows_build().empty(); }

std::string windows_path(const std::string& unix_path) {
  std::string path = "Z:" + unix_path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

std::string agent_path(const std::string& unix_path) {
  return agent_runs_windows() ? windows_path(unix_path) : unix_path;
}

bool in_test_namespace() {
  // in-netns.sh mounts a tmpfs named "vorn-test-tmp" over /tmp.
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    // The spaces make /tmp match as a whole field, not as the start of a longer path.
    if (line.find(" /tmp ") != std::string::npos &&
        line.find("vorn-test-tmp") != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string agent_program() {
  return agent_runs_windows() ? windows_build() + "/vorn-agent.exe" : VORN_AGENT_BINARY;
}

AgentProcess::AgentProcess(std::vector<std::string> args, std::vector<std::string> env,
                           std::string program, std::optional<unsigned> account) {
  if (program.empty()) program = agent_program();
  std::string pattern = "/tmp/vorn-agent-run-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  if (account) {
    if (agent_runs_windows()) throw std::runtime_error("the Windows program runs as the test's user");
    if (chown(dir_.c_str(), *account, *account) != 0) throw std::runtime_error("chown failed");
    env.push_back("HOME=" + dir_);
  }

  std::vector<std::string> argv_strings;
  std::vector<std::string> env_strings;
  // A CA file for the cloud's test certificate: the Linux program reads
  // SSL_CERT_FILE; Wine shows a Windows program the machine's bundle as the
  // system's root store, so the child sees the file in the bundle's place.
  std::string ca_file;
  if (agent_runs_windows()) {
    prefix_ = dir_ + ".wine";
    make_thin_prefix(prefix_);
    argv_strings = {"wine", windows_path(windows_build() + "/windows_starter.exe"),
                    windows_path(program)};
    env_strings = windows_child_environment(env, dir_, prefix_);
    for (const std::string& o : env) {
      if (name_of(o) == "SSL_CERT_FILE") ca_file = o.substr(o.find('=') + 1);
    }
  } else {
    argv_strings = {program};
    env_strings = child_environment(env);
  }
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env_strings);
  const std::string out_path = dir_ + "/stdout";
  const std::string err_path = dir_ + "/stderr";
  const pid_t parent = getpid();

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on. The account first: a change
    // of it clears the death signal. The death signal survives the agent's
    // own restarts (exec), so no agent outlives a crashed test.
    if (account && (setgroups(0, nullptr) != 0 || setresgid(*account, *account, *account) != 0 ||
                    setresuid(*account, *account, *account) != 0)) {
      _exit(124);
    }
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
    if (!ca_file.empty()) {
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(ca_file.c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr, MS_BIND, nullptr) !=
              0) {
        _exit(125);
      }
    }
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    if (chdir(dir_.c_str()) != 0) _exit(126);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (!prefix_.empty()) wine_watch_ = std::make_unique<WineServerWatch>(prefix_);
}

AgentProcess::~AgentProcess() {
  kill();
  std::error_code ignored;
  if (!prefix_.empty()) {
    end_wine_processes(prefix_);
    std::filesystem::remove_all(prefix_, ignored);
  }
  std::filesystem::remove_all(dir_, ignored);
}

long AgentProcess::agent_pid() const {
  if (prefix_.empty()) return pid_;
  // The starter writes the line once the program has started.
  const auto deadline = deadline_after(20);
  std::string text;
  while ((text = read_file(dir_ + "/.windows/pid")).empty() || text.back() != '\n') {
    if (Clock::now() >= deadline) {
      ADD_FAILURE() << "the starter wrote no process id";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::stol(text);
}

bool AgentProcess::running() { return !wait_exit(0).has_value(); }

std::optional<int> AgentProcess::wait_exit(double timeout_seconds) {
  // A reaped child cannot be waited for again, so later calls answer from status_.
  if (status_) return status_;
  const auto deadline = deadline_after(timeout_seconds);
  while (true) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = exit_code_of(status);
      return status_;
    }
    if (done < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      status_ = -1;
      return status_;
    }
    // Checked after waitpid(), so a timeout of 0 still looks once, as running() needs.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string AgentProcess::out() const { return read_file(dir_ + "/stdout"); }
std::string AgentProcess::err() const { return read_file(dir_ + "/stderr"); }

bool AgentProcess::wait_for_output(std::string_view needle, int count, double timeout_seconds) {
  const auto deadline = deadline_after(timeout_seconds);
  while (count_of(out(), needle) < count) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void AgentProcess::kill() {
  if (wine_watch_) wine_watch_->stop();
  if (!prefix_.empty()) end_wine_processes(prefix_);
  if (pid_ <= 0 || status_) return;
  (void)::kill(pid_, SIGKILL);
  if (!wait_exit(10)) ADD_FAILURE() << "child " << pid_ << " did not end after SIGKILL";
}

HttpAnswer RecordedCalls::post(const std::string& path, const Json& body, double timeout_seconds) {
  HttpAnswer answer =
      http_post(kAgentPort, path, body.dump(), {{"Host", "127.0.0.1:48731"}}, timeout_seconds);
  answers_ += answer.raw + "\n";
  return answer;
}

bool health_answers() {
  try {
    return http_get(kAgentPort, "/health").status == 200;
  } catch (const std::exception&) {
    return false;  // refused: nothing listens yet
  }
}

bool wait_healthy(double timeout_seconds) {
  const auto deadline = deadline_after(timeout_seconds);
  while (!health_answers()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Matches do not overlap: "aa" occurs twice in "aaaa". `needle` must not be empty, or the position
// would never advance.
int count_of(std::string_view text, std::string_view needle) {
  int count = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace vorn::testing
