// The Debian package as an installer meets it, on the `pkg` test host: its
// metadata and contents, `dpkg -i` into the host's overlays (so nothing
// reaches the machine's own /usr, /etc or /var), the user unit's command run
// exactly as systemd would run it (this machine has no systemd: ExecStart and
// the two output redirections are read from the installed unit), /health, the
// log files, a restart that keeps the main process, /v1/stop that ends it
// with status 0 (which Restart=on-failure leaves stopped), and removal that
// leaves no agent, listener, unit or enablement link behind.
//
// The maintainer scripts meet the machine's real systemctl (the host's
// stand-in is left out of their PATH): `systemctl --global` needs no running
// systemd.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/testhost/host_test.h"
#include "tests/testhost/testhost.h"
#include "vorn_agent/core/fd.h"
#include "vorn_agent/core/json.h"
#include "vorn_agent/server/settings.h"

namespace vorn::testhost {
namespace {

const std::string kVersion = VORN_PACKAGE_VERSION;
// The host has a /tmp of its own, and the build may live under the machine's
// /tmp (a CI clone): the package and the logo it must carry go into the host
// by their content, here.
constexpr const char* kFilesDir = "/run/vorn-pkg-files";
const std::string kPackage = std::string(kFilesDir) + "/vorn-agent_" + kVersion + "_amd64.deb";
const std::string kSourceLogo = std::string(kFilesDir) + "/source-logo.png";
// The PATH dpkg and its maintainer scripts get here: the system's own tools.
constexpr const char* kSystemPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin ";
constexpr const char* kProgram = "/usr/lib/vorn-agent/vorn-agent";
constexpr const char* kUnit = "/usr/lib/systemd/user/vorn-agent.service";
constexpr const char* kWantsLink = "/etc/systemd/user/default.target.wants/vorn-agent.service";
// The stand-in for the user manager keeps the main process id and the exit
// status here (the host's own /run).
constexpr const char* kManagerDir = "/run/vorn-pkg-unit";
// 127.0.0.1:48731 listening, as /proc/net/tcp writes it.
constexpr const char* kListenerAddress = "0100007F:BE5B";

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The [Service] settings of a unit file, the last value of each key.
std::map<std::string, std::string> service_settings(const std::string& unit) {
  std::map<std::string, std::string> settings;
  std::istringstream lines(unit);
  std::string line, section;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      section = line;
      continue;
    }
    const std::size_t eq = line.find('=');
    if (section == "[Service]" && eq != std::string::npos) {
      settings[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return settings;
}

// "append:/path" -> "/path"; anything else is no file the agent's logs can be.
std::string appended_file(const std::string& setting) {
  const std::string prefix = "append:";
  return setting.rfind(prefix, 0) == 0 ? setting.substr(prefix.size()) : "";
}

class PackageOnHost : public HostTest {
 protected:
  PackageOnHost()
      : HostTest("pkg",
                 // The recorded main process, unless its id now belongs to
                 // another program (the host shares the machine's ids).
                 std::string("p=$(cat /run/vorn-pkg-unit/main.pid 2>/dev/null) && "
                             "case $(readlink /proc/$p/exe) in /usr/lib/vorn-agent/vorn-agent*) "
                             "kill $p ;; esac; ") +
                     kSystemPath +
                     "dpkg --purge vorn-agent >/dev/null 2>&1; rm -rf /run/vorn-pkg-unit "
                     "/run/vorn-pkg-runtime /tmp/vorn-agent.log /tmp/vorn-agent.err.log; true") {}

  void SetUp() override {
    sh(std::string("mkdir -p ") + kFilesDir + " && cat >" + quoted(kPackage),
       core::read_whole_file(VORN_PACKAGE_FILE));
    sh("cat >" + quoted(kSourceLogo),
       core::read_whole_file(VORN_SOURCE_DIR "/assets/vorn-logo.png"));
  }

  void install() const {
    sh(std::string(kSystemPath) + "dpkg -i " + quoted(kPackage) + " >/dev/null");
  }

  // Waits (10 s at most) for a shell condition inside the host.
  bool eventually(const std::string& condition) const {
    return run_in(host(),
                  "for _ in $(seq 100); do " + condition + " && exit 0; sleep 0.1; done; exit 1")
               .exit_code == 0;
  }

  // Starts the unit's ExecStart with its output appended to the unit's two
  // files, as the user manager does; the supervising shell records the main
  // process id and, when it ends, its exit status.
  void start_unit_command(const std::map<std::string, std::string>& unit) const {
    const std::string command = unit.at("ExecStart") + " >>" +
                                quoted(appended_file(unit.at("StandardOutput"))) + " 2>>" +
                                quoted(appended_file(unit.at("StandardError"))) + " </dev/null";
    const std::string manager = command + " & echo $! >" + kManagerDir + "/main.pid.new && mv " +
                                kManagerDir + "/main.pid.new " + kManagerDir +
                                "/main.pid; wait $!; echo $? >" + kManagerDir + "/exit";
    sh(std::string("rm -rf ") + kManagerDir + " && mkdir -p " + kManagerDir + " && setsid sh -c " +
       quoted(manager) + " >/dev/null 2>&1 </dev/null &");
    ASSERT_TRUE(eventually(std::string("[ -s ") + kManagerDir + "/main.pid ]"));
  }

  std::string main_pid() const {
    return trimmed(sh(std::string("cat ") + kManagerDir + "/main.pid"));
  }

  // The status of the ended main process, or "" while it runs.
  std::string exit_status() const {
    return trimmed(sh(std::string("cat ") + kManagerDir + "/exit 2>/dev/null; true"));
  }

  // The inode of the socket listening on 127.0.0.1:48731, or "" without one.
  std::string listener_inode() const {
    return trimmed(sh(std::string("awk '$2 == \"") + kListenerAddress +
                      "\" && $4 == \"0A\" { print $10 }' /proc/net/tcp"));
  }

  // GET or POST on the agent inside the host: "<body>\n<status>".
  std::string call(const std::string& method, const std::string& path) const {
    return sh("curl -s -m 10 -X " + method + " -w '\\n%{http_code}' " +
              (method == "POST" ? "-H 'Content-Type: application/json' -d '{}' " : "") +
              "http://127.0.0.1:48731" + path + "; true");
  }

  Json health() const {
    const std::string answer = call("GET", "/health");
    const std::size_t cut = answer.rfind('\n');
    EXPECT_EQ(answer.substr(cut + 1), "200") << answer;
    return json::parse(answer.substr(0, cut));
  }

  bool healthy() const {
    return eventually("curl -s -f -m 2 -o /dev/null http://127.0.0.1:48731/health");
  }

  static std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  std::map<std::string, std::string> installed_unit() const {
    return service_settings(sh(std::string("cat ") + kUnit));
  }
};

TEST_F(PackageOnHost, MetadataNamesTheLinkedLibrariesLibcurlAndTheMaintainerScripts) {
  const std::string info = sh("dpkg-deb -I " + quoted(kPackage));
  const std::string fields[] = {
      "Package: vorn-agent", "Version: " + kVersion, "Architecture: amd64",
      "Maintainer: ",        "Description: ",        "Section: ",
      "Priority: "};
  for (const std::string& field : fields)
    EXPECT_NE(info.find("\n " + field), std::string::npos) << field;
  const std::string depends = sh("dpkg-deb -f " + quoted(kPackage) + " Depends");
  // What the program links, and libcurl, which it loads with dlopen.
  for (const char* library :
       {"libcurl4", "libssh-4", "libpcre2-8-0", "libutf8proc2", "libssl3", "libc6", "libstdc++6"}) {
    EXPECT_NE((", " + depends).find(std::string(", ") + library + " "), std::string::npos)
        << library << " in " << depends;
  }
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    EXPECT_NE(info.find(std::string("*  ") + script + " "), std::string::npos)
        << script << " is not there or not executable:\n"
        << info;
  }

  // The maintainer scripts are POSIX sh with nothing shellcheck finds.
  const RunResult lint_scripts = run_in(
      host(), "rm -rf /tmp/control && dpkg-deb -e " + quoted(kPackage) +
                  " /tmp/control && head -1 /tmp/control/postinst /tmp/control/prerm "
                  "/tmp/control/postrm | grep -c '^#!/bin/sh$' && "
                  "shellcheck -s sh /tmp/control/postinst /tmp/control/prerm /tmp/control/postrm");
  EXPECT_EQ(lint_scripts.exit_code, 0) << lint_scripts.out << lint_scripts.err;
  EXPECT_EQ(lint_scripts.out, "3\n");

  // Every entry of the layout, with its type, mode and (for the link) target.
  const std::string listing = sh("dpkg-deb -c " + quoted(kPackage));
  const char* const entries[] = {
      "-rwxr-xr-x ./usr/lib/vorn-agent/vorn-agent",
      "-rw-r--r-- ./usr/lib/vorn-agent/vorn-logo.png",
      "lrwxrwxrwx ./usr/bin/vorn-agent -> ../lib/vorn-agent/vorn-agent",
      "-rw-r--r-- ./usr/lib/systemd/user/vorn-agent.service",
      "-rw-r--r-- ./usr/lib/systemd/user-preset/80-vorn-agent.preset",
      "-rw-r--r-- ./usr/share/doc/vorn-agent/copyright",
      "-rw-r--r-- ./usr/share/doc/vorn-agent/changelog.gz",
      "-rw-r--r-- ./usr/share/man/man1/vorn-agent.1.gz",
      "-rw-r--r-- ./usr/share/lintian/overrides/vorn-agent",
  };
  std::istringstream lines(listing);
  std::vector<std::string> seen;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string mode, owner, size, date, time, rest;
    words >> mode >> owner >> size >> date >> time;
    std::getline(words, rest);
    EXPECT_EQ(owner, "root/root") << line;
    seen.push_back(mode + rest);
  }
  for (const char* entry : entries) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), entry), seen.end()) << entry << " in\n"
                                                                      << listing;
  }
  // Nothing outside /usr: the package leaves /etc to systemctl.
  for (const std::string& entry : seen)
    EXPECT_NE(entry.find(" ./usr/"), std::string::npos) << entry;

  // The program is stripped of its debugging sections.
  const std::string sections = sh("dpkg-deb --fsys-tarfile " + quoted(kPackage) +
                                  " | tar -xOf - ./usr/lib/vorn-agent/vorn-agent >/tmp/program && "
                                  "readelf -S -W /tmp/program");
  EXPECT_NE(sections.find(" .text "), std::string::npos) << sections;
  EXPECT_EQ(sections.find(".debug_"), std::string::npos) << sections;

  // lintian, where the machine has it: no error and no warning (what it
  // tells for information is printed).
  if (run_in(host(), "command -v lintian >/dev/null").exit_code == 0) {
    const RunResult lint = run_in(
        host(), "lintian --allow-root --tag-display-limit 0 -I -E --pedantic " + quoted(kPackage));
    std::cout << "lintian:\n" << lint.out << lint.err;
    for (const char* level : {"E: ", "W: "}) {
      EXPECT_EQ(lint.out.find(level), std::string::npos) << lint.out;
    }
  }
}

TEST_F(PackageOnHost, InstallsTheProgramBesideItsLogoTheLinkTheUnitAndEnablesItForEveryUser) {
  install();
  EXPECT_EQ(trimmed(sh("dpkg-query -W -f='${Status} ${Version}' vorn-agent")),
            "install ok installed " + kVersion);
  sh(std::string("test -x ") + kProgram + " && test -f /usr/lib/vorn-agent/vorn-logo.png");
  EXPECT_EQ(trimmed(sh("readlink /usr/bin/vorn-agent")), "../lib/vorn-agent/vorn-agent");
  EXPECT_EQ(trimmed(sh("readlink -f /usr/bin/vorn-agent")), kProgram);
  EXPECT_EQ(sh("cmp /usr/lib/vorn-agent/vorn-logo.png " + quoted(kSourceLogo) + " && echo same"),
            "same\n");
  EXPECT_EQ(sh("head -1 /usr/share/doc/vorn-agent/copyright"),
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n");
  EXPECT_EQ(sh("grep -v '^#' /usr/lib/systemd/user-preset/80-vorn-agent.preset"),
            "enable vorn-agent.service\n");

  // Enabled for every user: the link systemd's user managers follow at login.
  EXPECT_EQ(trimmed(sh(std::string("readlink ") + kWantsLink)), kUnit);
  EXPECT_EQ(sh(std::string(kSystemPath) + "systemctl --global is-enabled vorn-agent.service"),
            "enabled\n");

  const std::map<std::string, std::string> unit = installed_unit();
  EXPECT_EQ(unit.at("ExecStart"), "/usr/bin/vorn-agent --start");
  EXPECT_EQ(unit.at("StandardOutput"), "append:/tmp/vorn-agent.log");
  EXPECT_EQ(unit.at("StandardError"), "append:/tmp/vorn-agent.err.log");
  EXPECT_EQ(unit.at("Restart"), "on-failure");
  // systemd's own reading of the unit finds nothing wrong with it.
  // (A user manager's runtime folder is all it needs of a session.)
  const RunResult verify = run_in(
      host(),
      std::string(
          "mkdir -p -m 700 /run/vorn-pkg-runtime && XDG_RUNTIME_DIR=/run/vorn-pkg-runtime ") +
          kSystemPath + "systemd-analyze --user verify " + kUnit + " 2>&1");
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
}

TEST_F(PackageOnHost, UnitCommandServesLogsKeepsItsPidThroughRestartAndStaysStoppedAfterStop) {
  install();
  const std::map<std::string, std::string> unit = installed_unit();
  ASSERT_FALSE(appended_file(unit.at("StandardOutput")).empty());
  ASSERT_FALSE(appended_file(unit.at("StandardError")).empty());
  start_unit_command(unit);
  ASSERT_TRUE(healthy()) << sh("cat /tmp/vorn-agent.err.log; true");

  const std::string pid = main_pid();
  Json status = health();
  EXPECT_EQ(status["pid"].get<long>(), std::stol(pid));
  EXPECT_EQ(status["logs"], Json::array({"/tmp/vorn-agent.log", "/tmp/vorn-agent.err.log"}));
  // The main process is the package's program, started through the link.
  EXPECT_EQ(trimmed(sh("readlink /proc/" + pid + "/exe")), kProgram);
  EXPECT_EQ(sh("tr '\\0' ' ' </proc/" + pid + "/cmdline"), "/usr/bin/vorn-agent --start ");
  // Its standard output and error are the two log files, opened for appending.
  for (const auto& [fd, path] : {std::pair<int, const char*>{1, "/tmp/vorn-agent.log"},
                                 std::pair<int, const char*>{2, "/tmp/vorn-agent.err.log"}}) {
    const std::string stream = "/proc/" + pid + "/fd/" + std::to_string(fd);
    EXPECT_EQ(trimmed(sh("readlink " + stream)), path);
    const std::string flags =
        sh("sed -n 's/^flags:[[:space:]]*//p' /proc/" + pid + "/fdinfo/" + std::to_string(fd));
    EXPECT_NE(std::stoul(flags, nullptr, 8) & 02000, 0u) << path << " flags " << flags;
  }
  // What the agent prints lands there: its start line, then one a request.
  EXPECT_EQ(sh("grep -c ' listening on http://127.0.0.1:48731' /tmp/vorn-agent.log"), "1\n");
  EXPECT_NE(sh("cat /tmp/vorn-agent.log").find("/health"), std::string::npos);
  // The logo is found beside the program, through /proc/self/exe.
  EXPECT_EQ(sh("curl -s -m 10 -o /tmp/logo.png -w '%{http_code} %{content_type}' "
               "http://127.0.0.1:48731/logo.png"),
            "200 image/png");
  EXPECT_EQ(sh("cmp /tmp/logo.png /usr/lib/vorn-agent/vorn-logo.png && echo same"), "same\n");

  // A restart: the same main process with a new image (its uptime counted
  // again), which the manager never sees end; the new image takes over the
  // listening socket, so the port is never free between them.
  const std::string socket_before = listener_inode();
  ASSERT_FALSE(socket_before.empty());
  EXPECT_NE(call("POST", "/v1/restart").find("\n200"), std::string::npos);
  ASSERT_TRUE(eventually("[ \"$(grep -c ' listening on http://127.0.0.1:48731' "
                         "/tmp/vorn-agent.log)\" = 2 ]"));
  ASSERT_TRUE(healthy());
  EXPECT_EQ(listener_inode(), socket_before);
  status = health();
  EXPECT_EQ(status["pid"].get<long>(), std::stol(pid));
  EXPECT_EQ(main_pid(), pid);
  EXPECT_EQ(exit_status(), "");
  EXPECT_EQ(sh("tr '\\0' ' ' </proc/" + pid + "/cmdline"), "/usr/bin/vorn-agent --start ");
  EXPECT_EQ(trimmed(sh("readlink /proc/" + pid + "/fd/1")), "/tmp/vorn-agent.log");
  // The new image appends to the same file: a second start line.
  EXPECT_EQ(sh("grep -c ' listening on http://127.0.0.1:48731' /tmp/vorn-agent.log"), "2\n");

  // /v1/stop ends it with status 0: Restart=on-failure starts nothing again.
  EXPECT_NE(call("POST", "/v1/stop").find("\n200"), std::string::npos);
  ASSERT_TRUE(eventually(std::string("[ -s ") + kManagerDir + "/exit ]"));
  EXPECT_EQ(exit_status(), "0");
  EXPECT_EQ(listener_inode(), "");
}

// The package is built without the development origins: a page served on
// port 8000 of the installer's computer gets neither cross-origin headers nor
// a POST through, while the cloud's page does.
TEST_F(PackageOnHost, InstalledAgentRefusesTheDevelopmentOrigins) {
  install();
  start_unit_command(installed_unit());
  ASSERT_TRUE(healthy());
  const std::string cloud = std::string("https://") + settings::kCloudWebHost;
  const struct {
    std::string origin;
    std::string post_status;
    bool allowed;
  } cases[] = {
      {"http://localhost:8000", "403", false},
      {"http://127.0.0.1:8000", "403", false},
      {cloud, "200", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    for (const char* method : {"OPTIONS", "POST"}) {
      // The answer's head, then its status.
      const std::string answer =
          sh(std::string("curl -s -m 10 -o /dev/null -D - -w '%{http_code}' -X ") + method +
             " -H " + quoted("Origin: " + c.origin) +
             " -H 'Content-Type: application/json' -d '{}' http://127.0.0.1:48731/v1/start; true");
      const std::string status =
          answer.substr(answer.size() - std::min<std::size_t>(3, answer.size()));
      EXPECT_EQ(status, std::string(method) == "POST" ? c.post_status : "200") << method << answer;
      EXPECT_EQ(
          answer.find("Access-Control-Allow-Origin: " + c.origin + "\r\n") != std::string::npos,
          c.allowed)
          << method << answer;
    }
  }
}

TEST_F(PackageOnHost, UpgradeEndsTheOldProgramAndKeepsTheUnitEnabled) {
  install();
  start_unit_command(installed_unit());
  ASSERT_TRUE(healthy());
  // The same version again goes through prerm's upgrade and postinst's
  // configure with the old version, as a newer one would.
  install();
  ASSERT_TRUE(eventually(std::string("[ -s ") + kManagerDir + "/exit ]"));
  EXPECT_EQ(exit_status(), "143");
  EXPECT_EQ(listener_inode(), "");
  EXPECT_EQ(trimmed(sh(std::string("readlink ") + kWantsLink)), kUnit);
  EXPECT_EQ(trimmed(sh("dpkg-query -W -f='${Status}' vorn-agent")), "install ok installed");
}

// Both ways of removing the package end the agent the unit started and leave
// nothing of the package behind.
class RemovalOnHost : public PackageOnHost, public ::testing::WithParamInterface<const char*> {};

TEST_P(RemovalOnHost, EndsTheAgentAndLeavesNoListenerUnitOrLink) {
  install();
  start_unit_command(installed_unit());
  ASSERT_TRUE(healthy());
  const std::string pid = main_pid();

  sh(std::string(kSystemPath) + "dpkg " + GetParam() + " vorn-agent >/dev/null");
  // prerm has ended the main process (SIGTERM: a clean stop for the unit)
  // before the files went.
  ASSERT_TRUE(eventually(std::string("[ -s ") + kManagerDir + "/exit ]"));
  EXPECT_EQ(exit_status(), "143");
  EXPECT_EQ(run_in(host(), "kill -0 " + pid).exit_code, 1);
  EXPECT_EQ(listener_inode(), "");
  for (const std::string& path :
       {std::string(kUnit), std::string(kWantsLink), std::string("/usr/lib/vorn-agent"),
        std::string("/usr/bin/vorn-agent"),
        std::string("/usr/lib/systemd/user-preset/80-vorn-agent.preset"),
        std::string("/usr/share/doc/vorn-agent"),
        std::string("/usr/share/man/man1/vorn-agent.1.gz")}) {
    EXPECT_NE(run_in(host(), "test -e " + path + " || test -L " + path).exit_code, 0) << path;
  }
  EXPECT_NE(
      sh(std::string(kSystemPath) + "systemctl --global is-enabled vorn-agent.service 2>&1; true"),
      "enabled\n");
  EXPECT_EQ(sh("dpkg-query -W -f='${Status}' vorn-agent 2>/dev/null; true").find("ok installed"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(RemoveAndPurge, RemovalOnHost, ::testing::Values("--remove", "--purge"));

}  // namespace
}  // namespace vorn::testhost
