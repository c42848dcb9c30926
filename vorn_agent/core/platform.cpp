#include "vorn_agent/core/platform.h"

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace vorn::platform {
namespace {

// Where the kernel shows the running program's own file; exec'ing it keeps a
// restart working even when argv[0] was relative or the PATH has changed.
constexpr const char* kSelfExe = "/proc/self/exe";

// argv for the exec family: pointers into `args`, null-terminated.
std::vector<char*> c_argv(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Signals blocked on the calling thread survive exec; the timer thread that
// runs a restart must not hand such a mask to the new image.
void unblock_all_signals() {
  sigset_t none;
  if (sigemptyset(&none) == 0) (void)pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

class SpawnFileActions {
 public:
  SpawnFileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnFileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttributes() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

// How an opener is started: in a new session, standard streams on /dev/null,
// an empty signal mask and default signal actions. Built before fork so the
// forked child only has to call posix_spawnp.
class DetachedSpawn {
 public:
  DetachedSpawn() {
    ok_ = actions_.ok() && attr_.ok();
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      const int flags = fd == STDIN_FILENO ? O_RDONLY : O_WRONLY;
      ok_ = ok_ && posix_spawn_file_actions_addopen(actions_.get(), fd, "/dev/null", flags, 0) == 0;
    }
    sigset_t none;
    sigset_t all;
    ok_ = ok_ && sigemptyset(&none) == 0 && sigfillset(&all) == 0;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
    flags = static_cast<short>(flags | POSIX_SPAWN_SETSID);
#endif
    ok_ = ok_ && posix_spawnattr_setflags(attr_.get(), flags) == 0 &&
          posix_spawnattr_setsigmask(attr_.get(), &none) == 0 &&
          posix_spawnattr_setsigdefault(attr_.get(), &all) == 0;
  }
  bool ok() const { return ok_; }

  // Returns false when the program could not be started.
  bool spawn(const std::vector<char*>& argv) {
    pid_t pid = 0;
    return posix_spawnp(&pid, argv[0], actions_.get(), attr_.get(), argv.data(), environ) == 0;
  }

 private:
  SpawnFileActions actions_;
  SpawnAttributes attr_;
  bool ok_ = false;
};

std::vector<std::string> browser_command(const std::string& url) {
#if defined(_WIN32)
  // The empty title keeps "start" from taking a quoted URL as the window title.
  return {"cmd", "/c", "start", "", url};
#elif defined(__APPLE__)
  return {"open", url};
#else
  return {"xdg-open", url};
#endif
}

}  // namespace

std::string os_description() {
  struct utsname info {};
  if (uname(&info) != 0) return system_name();
  std::string text;
  for (const char* part : {info.sysname, info.release, info.version, info.machine}) {
    if (part[0] == '\0') continue;
    if (!text.empty()) text += ' ';
    text += part;
  }
  return one_line(text.empty() ? system_name() : text);
}

std::string system_name() {
  struct utsname info {};
  if (uname(&info) != 0 || info.sysname[0] == '\0') return "Unknown";
  return one_line(info.sysname);
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string home_dir() {
  std::string home = env("HOME");
  if (!home.empty()) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (true) {
    const int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return "";
    return found->pw_dir;
  }
}

char path_separator() {
#if defined(_WIN32)
  return '\\';
#else
  return '/';
#endif
}

std::string executable_path() {
  std::vector<char> buffer(256);
  while (buffer.size() <= (1u << 16)) {
    const ssize_t n = readlink(kSelfExe, buffer.data(), buffer.size());
    if (n < 0) return "";
    if (static_cast<std::size_t>(n) < buffer.size()) {
      return std::string(buffer.data(), static_cast<std::size_t>(n));
    }
    buffer.resize(buffer.size() * 2);
  }
  return "";
}

std::string running_program() {
  return ::access(kSelfExe, X_OK) == 0 ? std::string(kSelfExe) : executable_path();
}

std::string current_dir() {
  std::vector<char> buffer(256);
  while (buffer.size() <= (1u << 16)) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) return buffer.data();
    if (errno != ERANGE) return "";
    buffer.resize(buffer.size() * 2);
  }
  return "";
}

long process_id() { return static_cast<long>(getpid()); }

void replace_process_image(const std::vector<std::string>& args) {
  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
  std::vector<std::string> run = args;
  if (run.empty()) run.push_back(executable_path());
  std::vector<char*> argv = c_argv(run);
  unblock_all_signals();

  // In place first: same process id, and every other thread ends with the old image.
  struct stat self {};
  if (stat(kSelfExe, &self) == 0) (void)execv(kSelfExe, argv.data());
  if (!run[0].empty()) (void)execvp(run[0].c_str(), argv.data());

  // The image could not be replaced: start the new run beside this one and
  // go at once, so that the port is free by the time the new run binds.
  pid_t pid = 0;
  const char* program = stat(kSelfExe, &self) == 0 ? kSelfExe : run[0].c_str();
  const int rc = posix_spawnp(&pid, program, nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    const std::string message =
        "VORN Agent cannot restart: " + std::string(std::strerror(rc)) + "\n";
    (void)!write(STDERR_FILENO, message.data(), message.size());
    _exit(1);
  }
  _exit(0);
}

void end_process_now(int status) { _exit(status); }

void open_in_browser(const std::string& url) {
  const std::vector<std::string> command = browser_command(url);
  std::vector<char*> argv = c_argv(command);
  DetachedSpawn opener;
  if (!opener.ok()) return;
  // The opener runs as a grandchild: the intermediate child ends at once, so
  // the opener is adopted by init (no zombie here) and nothing waits on the
  // browser, which some openers keep running until it closes.
  const pid_t child = fork();
  if (child < 0) return;
  if (child == 0) _exit(opener.spawn(argv) ? 0 : 1);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

void configure_service_heap() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 4);
  // A fixed threshold: glibc's own moves up to the largest block freed, after
  // which large request bodies would come from (and stay in) the arenas.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

void give_back_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace vorn::platform
