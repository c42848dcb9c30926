// The Windows installer as an installer meets it, under Wine: the package
// from the Windows tree (`make windows-package`) installed silently into a
// Wine prefix of the test's own whose user is "Иван Петров" (a name with a
// space and Cyrillic letters, so every path on the way has both); the files,
// the Start Menu shortcut and its target, the logon entry and the installed-
// apps entry, read through Windows' own interfaces (windows_probe.exe); the
// logon entry's exact command run as the shell runs it, with /health, the two
// log files, a restart and a stop; a higher version installed over a running
// agent; and removal through the installed-apps entry's own command, which
// must leave no program, entry or listener behind and keep the user's data.
// The cases run in order, in a private network namespace (in-netns.sh), so
// the agent's port is the test's own. Wine's HOME is inside the test's folder
// and Wine's desktop integration is off: nothing reaches the machine's menus.
//
// A second case signs the package with a certificate made for the test and
// checks the signatures of the programs and of the installer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/build_paths.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"
#include "vorn_agent/core/child_process.h"
#include "vorn_agent/core/json.h"
#include "vorn_agent/core/text.h"
#include "vorn_agent/server/agent_info.h"

extern char** environ;

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;
using platform::ChildRun;

constexpr const char* kUser = "Иван Петров";
constexpr const char* kVersion = VORN_PACKAGE_VERSION;
constexpr const char* kNextVersion = VORN_NEXT_PACKAGE_VERSION;
constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// The request line of `vorn-agent.exe --stop` in the agent's log.
constexpr const char* kLauncherStop = "\"POST /v1/stop HTTP/1.0\" 200";

std::string windows_tree() {
  const char* tree = std::getenv("VORN_WINDOWS_BUILD");
  return tree == nullptr ? "" : tree;
}

// The folder of the program the package carries (vorn-agent-package), with
// the starter and the logo beside it.
std::string package_program() { return windows_tree() + "/package-program"; }

// A setting of the Windows tree, read from its cache.
std::string windows_setting(const std::string& name) {
  const std::string cache = read_file(windows_tree() + "/CMakeCache.txt");
  const std::string key = "\n" + name + ":";
  const std::size_t at = cache.find(key);
  if (at == std::string::npos) return "";
  const std::size_t value = cache.find('=', at) + 1;
  return cache.substr(value, cache.find('\n', value) - value);
}

std::string package_file(const std::string& folder, const std::string& version) {
  return folder + "/vorn-agent-" + version + "-x64.msi";
}

ChildRun run(const std::vector<std::string>& argv, const std::vector<std::string>* env = nullptr,
             double seconds = 120) {
  return platform::run_child(argv, std::nullopt, platform::deadline_after(seconds), env);
}

// The probe's output lines (CR LF or LF), empty ones kept.
std::vector<std::string> lines_of(const std::string& text) {
  const std::vector<std::string_view> lines = text::split_lines(text);
  return {lines.begin(), lines.end()};
}

// Builds a package from `program_dir` as `make windows-package` does.
ChildRun build_package(const std::string& program_dir, const std::string& version,
                       const std::string& output_dir, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {"cmake", "-DPROGRAM_DIR=" + program_dir, "-DVERSION=" + version,
                                   "-DICON=" + windows_tree() + "/icons/vorn-agent.ico",
                                   "-DOUTPUT_DIR=" + output_dir};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("-P");
  argv.push_back(std::string(VORN_SOURCE_DIR) + "/cmake/build_windows_package.cmake");
  return run(argv);
}

// A Wine prefix of the test's own, made afresh for a user named kUser.
class WinePrefix {
 public:
  WinePrefix() : home_(dir_.file("home")), prefix_(dir_.file("prefix")) {
    fs::create_directories(home_);
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const std::string name = text.substr(0, text.find('='));
      if (name == "HOME" || name == "USER" || name == "LOGNAME" || name == "DISPLAY" ||
          name.rfind("WINE", 0) == 0 || name.rfind("XDG_", 0) == 0 || name == "LOCALAPPDATA" ||
          name == "APPDATA") {
        continue;
      }
      env_.push_back(text);
    }
    for (const std::string& entry :
         {"WINEPREFIX=" + prefix_, std::string("WINEDEBUG=-all"),
          std::string("WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d"),
          std::string("WINE_NO_DESKTOP_INTEGRATION=1"), std::string("DISPLAY="),
          std::string("LC_ALL=C.UTF-8"), "HOME=" + home_, std::string("USER=") + kUser,
          std::string("LOGNAME=") + kUser}) {
      env_.push_back(entry);
    }
  }
  ~WinePrefix() { (void)run({"wineserver", "-k"}, &env_, 30); }
  WinePrefix(const WinePrefix&) = delete;
  WinePrefix& operator=(const WinePrefix&) = delete;

  bool make() {
    const ChildRun boot = wine({"wineboot", "--init"}, 300);
    // The program is for Windows 10 and later; a new prefix says 7.
    const ChildRun version =
        wine({"reg", "add", "HKCU\\Software\\Wine", "/v", "Version", "/d", "win10", "/f"});
    (void)run({"wineserver", "--wait"}, &env_, 60);
    return boot.exit_status == 0 && version.exit_status == 0;
  }

  // Runs a Windows program under Wine. Its output goes through a file, never
  // a pipe: programs it leaves running (the agent) would keep a pipe open.
  ChildRun wine(const std::vector<std::string>& args, double seconds = 120) const {
    const std::string out = dir_.file("wine-output");
    std::vector<std::string> argv = {"sh", "-c", "out=$1; shift; \"$@\" >\"$out\" 2>&1 </dev/null",
                                     "sh", out,  "wine"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildRun result = run(argv, &env_, seconds);
    result.out = read_file(out);
    return result;
  }

  ChildRun probe(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {windows_tree() + "/windows_probe.exe"};
    argv.insert(argv.end(), args.begin(), args.end());
    return wine(argv);
  }

  // The user's profile folder as Windows names it, and its Linux path.
  std::string profile() const { return std::string("C:\\users\\") + kUser; }
  std::string linux_profile() const { return prefix_ + "/drive_c/users/" + kUser; }
  std::string program_folder() const {
    return profile() + "\\AppData\\Local\\Programs\\VORN Agent";
  }
  std::string linux_program_folder() const {
    return linux_profile() + "/AppData/Local/Programs/VORN Agent";
  }
  std::string linux_logs() const { return linux_profile() + "/AppData/Local/VORN Agent/logs"; }
  std::string shortcut() const {
    return profile() +
           "\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\VORN Agent.lnk";
  }
  // A path on the prefix's drive C as Linux names it.
  std::string linux_path(const std::string& windows) const {
    if (windows.size() < 3 || (windows.compare(0, 3, "C:\\") != 0 && windows.compare(0, 3, "c:\\") != 0)) {
      return "";
    }
    std::string path = prefix_ + "/drive_c/" + windows.substr(3);
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
  }
  std::string linux_shortcut() const {
    return linux_profile() +
           "/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/VORN Agent.lnk";
  }
  const std::string& home() const { return home_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string home_;
  std::string prefix_;
  std::vector<std::string> env_;
};

// The status record, or null while nothing answers (a restart's gap).
Json status_record() {
  try {
    const HttpAnswer answer = http_get(kAgentPort, "/health");
    if (answer.status == 200) return json::parse(answer.body);
  } catch (const std::exception&) {
  }
  return Json();
}

long agent_pid_now() {
  const Json status = status_record();
  return status.is_object() && status["pid"].is_number_integer() ? status["pid"].get<long>() : -1;
}

bool port_refuses() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kAgentPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0;
  ::close(fd);
  return refused;
}

// Waits until nothing answers on the agent's port any more.
bool wait_gone(double seconds) {
  const auto deadline = platform::deadline_after(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (port_refuses()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Waits until an agent other than `pid` answers.
long wait_for_new_agent(long pid, double seconds) {
  const auto deadline = platform::deadline_after(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    const long now = agent_pid_now();
    if (now > 0 && now != pid) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

std::string start_line() {
  return std::string("VORN Agent ") + server::VERSION + " listening on http://127.0.0.1:48731";
}

class WindowsPackage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(windows_tree().empty()) << "VORN_WINDOWS_BUILD names no Windows tree";
    ASSERT_TRUE(in_test_namespace()) << "runs inside in-netns.sh only";
    prefix_ = new WinePrefix;
  }
  static void TearDownTestSuite() {
    delete prefix_;
    prefix_ = nullptr;
  }
  static WinePrefix* prefix_;
};
WinePrefix* WindowsPackage::prefix_ = nullptr;

TEST_F(WindowsPackage, InstallsForTheUserWithTheirFilesShortcutLogonEntryAndAppsEntry) {
  const std::string msi = package_file(windows_tree() + "/package", kVersion);
  ASSERT_TRUE(fs::exists(msi)) << msi << " is missing: build the windows-package target first";
  ASSERT_TRUE(prefix_->make());
  const WinePrefix& wine = *prefix_;

  const ChildRun install = wine.wine({"msiexec", "/i", windows_path(msi), "/qn"});
  ASSERT_EQ(install.exit_status, 0) << install.out;

  for (const char* name : {"vorn-agent.exe", "vorn-agent-start.exe", "vorn-logo.png"}) {
    const std::string installed = read_file(wine.linux_program_folder() + "/" + name);
    EXPECT_FALSE(installed.empty()) << name;
    EXPECT_TRUE(installed == read_file(package_program() + "/" + name)) << name << " differs";
  }

  // The zip carries the same program.
  const std::string unpacked = wine.dir().file("zip");
  fs::create_directories(unpacked);
  ASSERT_EQ(run({"sh", "-c", "cd \"$0\" && cmake -E tar xf \"$1\"", unpacked,
                 windows_tree() + "/package/vorn-agent-" + kVersion + "-x64.zip"})
                .exit_status,
            0);
  EXPECT_TRUE(read_file(unpacked + "/VORN Agent/vorn-agent.exe") ==
              read_file(package_program() + "/vorn-agent.exe"));

  ASSERT_TRUE(fs::exists(wine.linux_shortcut()));
  const ChildRun shortcut = wine.probe({"shortcut", wine.shortcut()});
  ASSERT_EQ(shortcut.exit_status, 0) << shortcut.out;
  const std::vector<std::string> link = lines_of(shortcut.out);
  ASSERT_EQ(link.size(), 4u) << shortcut.out;
  EXPECT_EQ(link[0], wine.program_folder() + "\\vorn-agent-start.exe");
  EXPECT_EQ(link[1], "--open");
  EXPECT_EQ(link[2], wine.program_folder() + "\\");
  // The entry shows the agent's icon, the one the build made, from the copy
  // Windows Installer keeps for the product.
  const std::string icon = read_file(windows_tree() + "/icons/vorn-agent.ico");
  ASSERT_FALSE(icon.empty());
  ASSERT_GE(link[3].size(), 2u);
  EXPECT_EQ(link[3].substr(link[3].size() - 2), ",0") << link[3];
  const std::string shortcut_icon = link[3].substr(0, link[3].size() - 2);
  EXPECT_TRUE(read_file(wine.linux_path(shortcut_icon)) == icon) << shortcut_icon;

  const ChildRun logon = wine.probe({"value", "HKCU", kRunKey, "VORN Agent"});
  ASSERT_EQ(logon.exit_status, 0) << logon.out;
  EXPECT_EQ(lines_of(logon.out),
            std::vector<std::string>{"\"" + wine.program_folder() + "\\vorn-agent-start.exe\""});

  const ChildRun apps = wine.probe({"uninstall", "VORN Agent"});
  ASSERT_EQ(apps.exit_status, 0) << apps.out;
  const std::vector<std::string> entries = lines_of(apps.out);
  ASSERT_EQ(entries.size(), 1u) << apps.out;
  EXPECT_EQ(entries[0].rfind(std::string(kVersion) + "\tMsiExec.exe /X{", 0), 0u) << entries[0];
  // The installed-apps entry shows the same icon.
  const std::string apps_icon = entries[0].substr(entries[0].rfind('\t') + 1);
  EXPECT_EQ(apps_icon, shortcut_icon);
  EXPECT_TRUE(read_file(wine.linux_path(apps_icon)) == icon) << apps_icon;

  // The installation starts the agent at once, as the logon entry will.
  ASSERT_TRUE(wait_healthy(30));
  const Json status = status_record();
  const std::string logs = wine.profile() + "\\AppData\\Local\\VORN Agent\\logs\\";
  EXPECT_EQ(status["logs"],
            Json::array({logs + "vorn-agent.out.log", logs + "vorn-agent.err.log"}));
  EXPECT_EQ(status["cwd"], wine.program_folder()) << status.dump();

  // The installed program trusts the cloud's pages only, whichever origins
  // the tree's own program (the one the other Windows cases run) trusts.
  const std::string cloud = windows_setting("VORN_CLOUD_WEB_HOST");
  ASSERT_FALSE(cloud.empty());
  const struct {
    std::string origin;
    int status;
  } origins[] = {
      {"http://localhost:8000", 403},
      {"http://127.0.0.1:8000", 403},
      {"https://" + cloud, 200},
      {"https://www." + cloud, 200},
  };
  for (const auto& c : origins) {
    SCOPED_TRACE("Origin: " + c.origin);
    const HttpAnswer answer = http_post(kAgentPort, "/v1/start", "{}", {{"Origin", c.origin}});
    EXPECT_EQ(answer.status, c.status) << answer.raw;
  }
}

TEST_F(WindowsPackage, TheLogonCommandRunsTheAgentWithItsOutputInTheLogFiles) {
  const WinePrefix& wine = *prefix_;
  ASSERT_EQ(http_post(kAgentPort, "/v1/stop", "{}").status, 200);
  ASSERT_TRUE(wait_gone(20));
  const std::string out_log = wine.linux_logs() + "/vorn-agent.out.log";
  const int starts = count_of(read_file(out_log), start_line());

  // The shell runs the Run key's command line as it stands.
  const ChildRun logon = wine.probe({"run", "HKCU", kRunKey, "VORN Agent"});
  ASSERT_EQ(logon.exit_status, 0) << logon.out;
  ASSERT_TRUE(wait_healthy(30));
  const long first = agent_pid_now();
  const int probes = count_of(read_file(out_log), "\"GET /health HTTP/1.1\" 200");
  ASSERT_EQ(http_get(kAgentPort, "/health").status, 200);
  std::string out = read_file(out_log);
  EXPECT_EQ(count_of(out, start_line()), starts + 1) << out;
  EXPECT_EQ(count_of(out, "\"GET /health HTTP/1.1\" 200"), probes + 1) << out;
  EXPECT_TRUE(fs::exists(wine.linux_logs() + "/vorn-agent.err.log"));

  // A restart runs the program again with the same streams: its start line
  // goes to the same file.
  ASSERT_EQ(http_post(kAgentPort, "/v1/restart", "{}").status, 200);
  const long second = wait_for_new_agent(first, 30);
  ASSERT_GT(second, 0);
  out = read_file(out_log);
  EXPECT_EQ(count_of(out, start_line()), starts + 2) << out;

  ASSERT_EQ(http_post(kAgentPort, "/v1/stop", "{}").status, 200);
  EXPECT_TRUE(wait_gone(20));
  EXPECT_EQ(count_of(read_file(out_log), "\"POST /v1/stop HTTP/1.1\" 200"), 2);

  // Without the program beside it the starter fails, and says why in the
  // error log.
  const std::string program = wine.linux_program_folder() + "/vorn-agent.exe";
  fs::rename(program, program + ".away");
  const ChildRun failed = wine.probe({"run", "HKCU", kRunKey, "VORN Agent"});
  fs::rename(program + ".away", program);
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_NE(read_file(wine.linux_logs() + "/vorn-agent.err.log")
                .find("VORN Agent cannot start vorn-agent.exe: error 2\n"),
            std::string::npos);
  EXPECT_TRUE(port_refuses());
}

TEST_F(WindowsPackage, AHigherVersionReplacesTheRunningAgent) {
  const WinePrefix& wine = *prefix_;
  ASSERT_EQ(wine.probe({"run", "HKCU", kRunKey, "VORN Agent"}).exit_status, 0);
  ASSERT_TRUE(wait_healthy(30));
  const long old_pid = agent_pid_now();
  const std::string out_log = wine.linux_logs() + "/vorn-agent.out.log";
  const int launcher_stops = count_of(read_file(out_log), kLauncherStop);

  // The next package: the same program, a logo of its own, so that the
  // running agent shows which files it came from.
  const std::string program = wine.dir().file("next-program");
  fs::create_directories(program);
  for (const char* name : {"vorn-agent.exe", "vorn-agent-start.exe"}) {
    fs::copy_file(package_program() + "/" + name, program + "/" + name);
  }
  const std::string logo = read_file(package_program() + "/vorn-logo.png") + "next";
  write_file(program + "/vorn-logo.png", logo);
  const std::string output = wine.dir().file("next");
  const ChildRun built = build_package(program, kNextVersion, output);
  ASSERT_EQ(built.exit_status, 0) << built.out << built.err;

  const ChildRun upgrade =
      wine.wine({"msiexec", "/i", windows_path(package_file(output, kNextVersion)), "/qn"});
  ASSERT_EQ(upgrade.exit_status, 0) << upgrade.out;
  const long new_pid = wait_for_new_agent(old_pid, 30);
  ASSERT_GT(new_pid, 0);
  const HttpAnswer served = http_get(kAgentPort, "/logo.png");
  EXPECT_EQ(served.status, 200);
  EXPECT_TRUE(served.body == logo) << "the agent serves the old package's logo";
  // The old agent was asked to stop (by `vorn-agent.exe --stop`, which
  // speaks HTTP/1.0) before its files were replaced.
  EXPECT_EQ(count_of(read_file(out_log), kLauncherStop), launcher_stops + 1);

  const ChildRun apps = wine.probe({"uninstall", "VORN Agent"});
  const std::vector<std::string> entries = lines_of(apps.out);
  ASSERT_EQ(entries.size(), 1u) << apps.out;
  EXPECT_EQ(entries[0].rfind(std::string(kNextVersion) + "\t", 0), 0u) << entries[0];

  // The older package refuses to install over the newer one, before it
  // touches the running agent.
  const ChildRun downgrade = wine.wine(
      {"msiexec", "/i", windows_path(package_file(windows_tree() + "/package", kVersion)), "/qn"});
  EXPECT_NE(downgrade.exit_status, 0);
  EXPECT_EQ(agent_pid_now(), new_pid);
  EXPECT_EQ(lines_of(wine.probe({"uninstall", "VORN Agent"}).out), entries);
}

TEST_F(WindowsPackage, RemovalThroughTheAppsEntryLeavesOnlyTheUsersData) {
  const WinePrefix& wine = *prefix_;
  ASSERT_TRUE(health_answers()) << "the upgraded agent should still run";
  const int launcher_stops =
      count_of(read_file(wine.linux_logs() + "/vorn-agent.out.log"), kLauncherStop);
  const ChildRun apps = wine.probe({"uninstall", "VORN Agent"});
  const std::vector<std::string> entries = lines_of(apps.out);
  ASSERT_EQ(entries.size(), 1u) << apps.out;
  // "MsiExec.exe /X{...}", the command the installed-apps list runs.
  // "version<TAB>command<TAB>icon".
  const std::size_t tab = entries[0].find('\t');
  const std::string command = entries[0].substr(tab + 1, entries[0].find('\t', tab + 1) - tab - 1);
  const std::string product = command.substr(command.find("/X") + 2);
  const ChildRun removal = wine.wine({"msiexec", "/x", product, "/qn"});
  ASSERT_EQ(removal.exit_status, 0) << removal.out;

  EXPECT_TRUE(wait_gone(20)) << "an agent still listens on 48731";
  EXPECT_EQ(count_of(read_file(wine.linux_logs() + "/vorn-agent.out.log"), kLauncherStop),
            launcher_stops + 1);
  EXPECT_FALSE(fs::exists(wine.linux_program_folder()));
  EXPECT_FALSE(fs::exists(wine.linux_shortcut()));
  EXPECT_EQ(wine.probe({"value", "HKCU", kRunKey, "VORN Agent"}).exit_status, 2);
  EXPECT_EQ(wine.probe({"key", "HKCU", "Software\\VORN\\VORN Agent"}).exit_status, 2);
  EXPECT_TRUE(lines_of(wine.probe({"uninstall", "VORN Agent"}).out).empty());
  // The user's data folder stays: its logs (and known hosts) are theirs.
  EXPECT_TRUE(fs::exists(wine.linux_logs() + "/vorn-agent.out.log"));
  // Wine made no menu entries or desktop files for the shortcut.
  EXPECT_FALSE(fs::exists(wine.home() + "/.local/share/applications"));
  EXPECT_FALSE(fs::exists(wine.home() + "/Desktop/VORN Agent.desktop"));
}

// The signing step, ready for the owners' certificate: a CA and a code-signing
// certificate made here, with a passphrase on the key that must reach
// osslsigncode through its file only.
TEST(WindowsPackageSigning, SignsTheProgramsAndTheInstallerWithTheGivenCertificate) {
  ASSERT_FALSE(windows_tree().empty()) << "VORN_WINDOWS_BUILD names no Windows tree";
  const TempDir dir;
  const std::string pass = dir.file("pass");
  write_file(pass, "test-passphrase-0123\n");
  write_file(dir.file("leaf.ext"),
             "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
             "extendedKeyUsage=codeSigning\n");
  const std::string script =
      "set -e; cd \"$0\"; "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj /CN=vorn-test-signing-ca -addext basicConstraints=critical,CA:TRUE 2>/dev/null; "
      "openssl req -newkey rsa:2048 -passout file:pass -keyout leaf.key -out leaf.csr "
      "-subj /CN=vorn-test-publisher 2>/dev/null; "
      "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile leaf.ext -out leaf.pem 2>/dev/null";
  ASSERT_EQ(run({"sh", "-c", script, dir.path()}).exit_status, 0);

  const std::string output = dir.file("signed");
  const ChildRun built =
      build_package(package_program(), kVersion, output,
                    {"-DSIGN_CERT=" + dir.file("leaf.pem"), "-DSIGN_KEY=" + dir.file("leaf.key"),
                     "-DSIGN_PASS_FILE=" + pass});
  ASSERT_EQ(built.exit_status, 0) << built.out << built.err;

  const auto verify = [&](const std::string& file) {
    return run({"osslsigncode", "verify", "-CAfile", dir.file("ca.pem"), "-in", file});
  };
  const std::string msi = package_file(output, kVersion);
  const ChildRun installer = verify(msi);
  EXPECT_EQ(installer.exit_status, 0) << installer.out << installer.err;
  EXPECT_NE(installer.out.find("vorn-test-publisher"), std::string::npos) << installer.out;
  // The programs inside are signed too: the zip holds the same signed file.
  const std::string unpacked = dir.file("unpacked");
  fs::create_directories(unpacked);
  ASSERT_EQ(run({"sh", "-c", "cd \"$0\" && cmake -E tar xf \"$1\"", unpacked,
                 output + "/vorn-agent-" + kVersion + "-x64.zip"})
                .exit_status,
            0);
  const ChildRun program = verify(unpacked + "/VORN Agent/vorn-agent.exe");
  EXPECT_EQ(program.exit_status, 0) << program.out << program.err;

  // The unsigned build is unsigned; a signature by another CA does not verify.
  EXPECT_NE(verify(package_file(windows_tree() + "/package", kVersion)).exit_status, 0);
  ASSERT_EQ(run({"sh", "-c",
                 "cd \"$0\" && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key "
                 "-out other.pem -days 2 -subj /CN=other-ca 2>/dev/null",
                 dir.path()})
                .exit_status,
            0);
  EXPECT_NE(
      run({"osslsigncode", "verify", "-CAfile", dir.file("other.pem"), "-in", msi}).exit_status, 0);
}

}  // namespace
}  // namespace vorn::testing
