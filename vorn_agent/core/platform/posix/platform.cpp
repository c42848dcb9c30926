#include "vorn_agent/core/platform.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string_view>

#include "vorn_agent/core/fd.h"
#include "vorn_agent/core/platform/posix/system_calls.h"
#include "vorn_agent/core/socket.h"

extern char** environ;

namespace vorn::platform {
namespace {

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
    ok_ = ok_ && posix::spawn_only_named_descriptors(actions_.get(), flags) &&
          posix_spawnattr_setflags(attr_.get(), flags) == 0 &&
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
  return {"/usr/bin/open", url};
#else
  return {"xdg-open", url};
#endif
}

#if defined(__APPLE__)
// A text sysctl value such as kern.osproductversion; "" when there is none.
std::string sysctl_text(const char* name) {
  std::size_t size = 0;
  if (sysctlbyname(name, nullptr, &size, nullptr, 0) != 0 || size == 0) return "";
  std::string value(size, '\0');
  if (sysctlbyname(name, value.data(), &size, nullptr, 0) != 0) return "";
  value.resize(std::min(value.find('\0'), size));
  return value;
}
#endif

// The words of `parts` that are not empty, one space apart.
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const std::string_view part : parts) {
    if (part.empty()) continue;
    if (!text.empty()) text += ' ';
    text += part;
  }
  return text;
}

}  // namespace

std::string os_description() {
  struct utsname info {};
  if (uname(&info) != 0) return system_name();
#if defined(__APPLE__)
  // "macOS 14.2.1 arm64 (Darwin 23.2.0)": the product's name and version,
  // the architecture, then the kernel's own name and release.
  const std::string product = sysctl_text("kern.osproductversion");
  std::string machine = sysctl_text("hw.machine");
  if (machine.empty()) machine = info.machine;
  const std::string kernel = joined({info.sysname, info.release});
  std::string text = joined({product.empty() ? "" : "macOS", product, machine});
  if (!kernel.empty()) text = text.empty() ? kernel : text + " (" + kernel + ")";
#else
  const std::string text = joined({info.sysname, info.release, info.version, info.machine});
#endif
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

std::vector<std::string> environment_now() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

bool is_absolute_path(std::string_view path) { return !path.empty() && path[0] == '/'; }

namespace {

// HOME where absolute, else the password database's home of the user.
std::string home_dir() {
  std::string home = env("HOME");
  if (is_absolute_path(home)) return home;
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
    return is_absolute_path(found->pw_dir) ? found->pw_dir : "";
  }
}

}  // namespace

std::string user_state_dir() {
#if defined(__APPLE__)
  const std::string home = home_dir();
  return home.empty() ? "" : home + "/Library/Application Support";
#else
  std::string state = env("XDG_STATE_HOME");
  if (is_absolute_path(state)) return state;
  const std::string home = home_dir();
  return home.empty() ? "" : home + "/.local/state";
#endif
}

char path_separator() {
#if defined(_WIN32)
  return '\\';
#else
  return '/';
#endif
}

std::string executable_path() { return posix::program_file(); }

std::string running_program() { return posix::running_image(); }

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

bool utc_time(std::time_t time, std::tm& out) { return gmtime_r(&time, &out) != nullptr; }

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

void prepare_standard_streams() {}

// exec replaces the image in place, and the new image takes over the
// listening sockets: there is no earlier run to wait for.
void wait_for_replaced_run() {}

namespace {

// Folders are walked by descriptor, one name at a time, so that no link is
// followed unseen.
// The systems' own bound on the links followed in one path.
constexpr int kMaxLinksFollowed = 40;

bool trusted_owner(uid_t uid) { return uid == 0 || uid == geteuid(); }

// Another user could have made the link, or swapped it since, unless the
// folder holding it is root's or ours and no one else may write it, or it is
// sticky (as /tmp is), where only the owner of a link may replace it, and the
// link is root's or ours. macOS's own /tmp is such a link (to /private/tmp).
bool may_follow(const struct stat& folder, const struct stat& link) {
  if (!trusted_owner(folder.st_uid) || !trusted_owner(link.st_uid)) return false;
  const bool others_may_write = (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return !others_may_write || (folder.st_mode & S_ISVTX) != 0;
}

std::optional<std::string> link_target(int folder, const std::string& name, off_t size) {
  // One byte more than the link held when it was looked at: a longer target
  // means it changed in between.
  std::string target(static_cast<std::size_t>(std::max<off_t>(size, 0)) + 1, '\0');
  const ssize_t n = readlinkat(folder, name.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return target;
}

// Puts the names of `path` (without empty ones and ".") before `rest`.
void push_names_front(std::deque<std::string>& rest, std::string_view path) {
  std::vector<std::string> names;
  while (!path.empty()) {
    const std::size_t end = std::min(path.find('/'), path.size());
    if (end != 0 && path.substr(0, end) != ".") names.emplace_back(path.substr(0, end));
    path.remove_prefix(std::min(end + 1, path.size()));
  }
  rest.insert(rest.begin(), names.begin(), names.end());
}

// O_NONBLOCK: a FIFO would otherwise hold the open until a writer came.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The file at absolute `path`, its links followed only where may_follow
// allows and never as the last name; an invalid descriptor otherwise.
core::UniqueFd open_by_walk(const std::string& path) {
  std::deque<std::string> rest;
  push_names_front(rest, path);
  core::UniqueFd folder(open("/", posix::folder_walk_flags()));
  int links = 0;
  while (folder.get() >= 0 && !rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    if (rest.empty()) return core::UniqueFd(openat(folder.get(), name.c_str(), kFileFlags));
    core::UniqueFd next(openat(folder.get(), name.c_str(), posix::folder_walk_flags()));
    if (next.get() >= 0) {
      folder = std::move(next);
      continue;
    }
    struct stat link {};
    struct stat holder {};
    if (fstatat(folder.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(link.st_mode) || fstat(folder.get(), &holder) != 0 || !may_follow(holder, link) ||
        ++links > kMaxLinksFollowed) {
      return core::UniqueFd();
    }
    const std::optional<std::string> target = link_target(folder.get(), name, link.st_size);
    if (!target) return core::UniqueFd();
    push_names_front(rest, *target);
    if (target->front() == '/') folder.reset(open("/", posix::folder_walk_flags()));
  }
  return core::UniqueFd();
}

// One call where the system has it (Linux 5.6 and macOS 11 on): the path
// opened with no link followed anywhere on it. /health looks at each log
// candidate, and a walk costs a call per name; a path through a link
// (ELOOP), or a kernel or sandbox without the call, goes the long way.
core::UniqueFd open_without_links(const std::string& path) {
  return core::UniqueFd(posix::open_following_no_links(path, kFileFlags));
}

// The file at `path` open for reading when read_own_file_tail may read it,
// with its status in `info`; an invalid descriptor otherwise.
core::UniqueFd open_own_file(const std::string& path, struct stat& info) {
  if (path.empty() || path.front() != '/') return core::UniqueFd();
  core::UniqueFd file = open_without_links(path);
  if (file.get() < 0 && errno == ENOENT) return core::UniqueFd();  // the usual: no such log
  if (file.get() < 0) file = open_by_walk(path);
  if (file.get() < 0 || fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_uid != geteuid() || info.st_nlink != 1) {
    return core::UniqueFd();
  }
  return file;
}

}  // namespace

std::optional<std::string> read_own_file_tail(const std::string& path, std::size_t max_bytes) {
  struct stat info {};
  const core::UniqueFd file = open_own_file(path, info);
  if (file.get() < 0) return std::nullopt;
  const auto size = static_cast<std::size_t>(std::max<off_t>(info.st_size, 0));
  const std::size_t wanted = std::min(size, max_bytes);
  const off_t start = static_cast<off_t>(size - wanted);
  std::string tail(wanted, '\0');
  std::size_t done = 0;
  while (done < wanted) {
    const ssize_t n =
        pread(file.get(), tail.data() + done, wanted - done, start + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;  // shrunk since: what there was
    done += static_cast<std::size_t>(n);
  }
  tail.resize(done);
  return tail;
}

void replace_process_image(const std::vector<std::string>& args) {
  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
  std::vector<std::string> run = args;
  if (run.empty()) run.push_back(executable_path());
  std::vector<char*> argv = c_argv(run);
  unblock_all_signals();
  // No other thread starts a child or leaves a new descriptor open to the
  // next image from here on; the lock is never given back.
  std::unique_lock<std::mutex> window = posix::hold_descriptor_window();
  (void)window.release();
  // The new run takes the listening sockets over: the port is never free.
  (void)net::pass_listeners_to_next_run();

  // In place first: same process id, and every other thread ends with the old image.
  const std::string image = posix::running_image();
  struct stat self {};
  const bool have_image = !image.empty() && stat(image.c_str(), &self) == 0;
  if (have_image) (void)execv(image.c_str(), argv.data());
  if (!run[0].empty()) (void)execvp(run[0].c_str(), argv.data());

  // The image could not be replaced: start the new run beside this one,
  // which inherits the listening sockets, and go at once.
  pid_t pid = 0;
  const char* program = have_image ? image.c_str() : run[0].c_str();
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
  pid_t child = -1;
  {
    const std::unique_lock<std::mutex> window = posix::hold_descriptor_window();
    child = fork();
  }
  if (child < 0) return;
  if (child == 0) _exit(opener.spawn(argv) ? 0 : 1);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string system_ssh_program() {
#if defined(__APPLE__)
  return "/usr/bin/ssh";
#else
  return "ssh";
#endif
}

void configure_service_heap() { posix::tune_heap(); }

void give_back_free_memory() { posix::release_free_heap(); }

}  // namespace vorn::platform
