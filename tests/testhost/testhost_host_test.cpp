#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/testhost/testhost.h"
#include "vorn_agent/core/fd.h"

namespace vorn::testhost {
namespace {

namespace fs = std::filesystem;

// The walks below that go by name use this list. The ssh login case has its own table, because it
// also needs ports, so a new host has to be added to both.
const char* const kHostNames[] = {
    "wb1",     "rekey",  "gw",     "nomqtt",   "wbaudit", "wbbackup", "hubaudit", "hubscan",
    "hubprev", "wbinst", "wblife", "wbremove", "wbvenv",  "sshfault", "canary",   "pkg"};

// The system ssh client with the key in ~/.ssh, the way the agent calls it.
RunResult system_ssh(const Host& h, const std::string& command, int port = 22) {
  // With accept-new, ssh records the key of an unknown host without asking but still refuses a
  // known host whose key has changed. The exit code is the remote command's own, or 255 when ssh
  // itself fails.
  return run({"ssh", "-o", "StrictHostKeyChecking=accept-new", "-o", "NumberOfPasswordPrompts=1",
              "-o", "ConnectTimeout=8", "-p", std::to_string(port), "--", "root@" + h.address,
              command});
}

std::string local_file(const std::string& path) {
  // A file that cannot be opened gives an empty string and no error, so a caller that compares
  // contents must rule out the empty case first.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Column widths follow the longest unit name on the machine.
bool matches(const std::string& text, const std::string& pattern) {
  // regex_match has to cover the whole text, so patterns include the leading spaces and the final
  // newline, and a second line of output makes the match fail.
  return std::regex_match(text, std::regex(pattern));
}

// A TCP connection attempt to the host: 0 when it connected, else the errno.
int connect_error(const Host& h, int port) {
  // The socket is non-blocking so that connect returns at once with EINPROGRESS and the wait below
  // sets the limit of 8 seconds, not the kernel's much longer retries.
  core::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return errno;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // inet_pton takes a numeric address only, so no name lookup can slow this down or change its
  // result.
  if (inet_pton(AF_INET, h.address.c_str(), &address.sin_addr) != 1) return EINVAL;
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  if (core::wait_for(fd.get(), POLLOUT, deadline) != core::Wait::ready) return ETIMEDOUT;
  // Writable only means that the attempt has ended. SO_ERROR tells how: 0 for a connection,
  // ECONNREFUSED when the host answered but nothing listens on the port.
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

// The TestHostSet cases go through every host, one after another. They run as
// one step before any other case that uses the hosts (tests/CMakeLists.txt):
// among the others, each waiting in turn for a host that a queue of cases
// holds, they could wait for most of the run.
TEST(TestHostSet, SystemSshLogsInWithTheKeyOnEveryHostAndPortAndFindsTheStandIns) {
  struct Case {
    const char* host;
    int port;
  } cases[] = {{"wb1", 22},      {"wb1", 2201},    {"wb1", 2216},   {"rekey", 22},
               {"gw", 22},       {"nomqtt", 22},   {"wbaudit", 22}, {"wbbackup", 22},
               {"hubaudit", 22}, {"hubscan", 22},  {"hubprev", 22}, {"wbinst", 22},
               {"wblife", 22},   {"wbremove", 22}, {"wbvenv", 22},  {"sshfault", 22},
               {"canary", 22},   {"pkg", 22}};
  for (const Case& c : cases) {
    // The lock below lasts for one turn of the loop, so the walk holds one host at a time and
    // cannot deadlock with another test.
    const Host& h = host(c.host);
    // A fault test may have the host's sshd or network down meanwhile.
    const HostLock held = lock(h);
    const RunResult r = system_ssh(h, "hostname; command -v systemctl docker", c.port);
    EXPECT_EQ(r.exit_code, 0) << c.host << ":" << c.port << " " << r.err;
    EXPECT_EQ(r.out, std::string(c.host) + "\n/usr/local/bin/systemctl\n/usr/local/bin/docker\n")
        << c.host << ":" << c.port;
  }
}

TEST(TestHosts, PasswordLoginTakesTheTestPasswordOnlyAndKeepsTheKeyPathApart) {
  // ssh reads the password from an askpass program; this /tmp is the test's own.
  const std::string askpass = "/tmp/askpass-" + std::to_string(getpid());
  // The wrong password is the right one with a letter added, and 255 is ssh's own exit code for a
  // refused login, since "echo in" never runs then.
  struct Case {
    const char* name;
    std::string password;
    int exit_code;
    const char* out;
    const char* err_part;
  } cases[] = {
      {"right password", password(), 0, "in\n", ""},
      {"wrong password", password() + "x", 255, "", "Permission denied"},
  };
  for (const Case& c : cases) {
    {
      // The inner block closes the stream before ssh starts the script: the text must be on disk,
      // and Linux refuses to execute a file that is still open for writing.
      std::ofstream script(askpass);
      script << "#!/bin/sh\nprintf '%s\\n' '" << c.password << "'\n";
    }
    // A new file has no execute permission, and ssh has to run this one. Mode 0700 also keeps the
    // password from other users.
    fs::permissions(askpass, fs::perms::owner_all);
    // SSH_ASKPASS_REQUIRE=force makes ssh ask the script even when there is a terminal or no
    // display. Public key login is off because the key in ~/.ssh would otherwise let the wrong
    // password case in.
    const RunResult r =
        run({"env", "SSH_ASKPASS=" + askpass, "SSH_ASKPASS_REQUIRE=force", "ssh", "-o",
             "StrictHostKeyChecking=accept-new", "-o", "PubkeyAuthentication=no", "-o",
             "PreferredAuthentications=password", "-o", "NumberOfPasswordPrompts=1", "-o",
             "ConnectTimeout=8", "--", "root@" + host("gw").address, "echo in"});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    // An empty err_part is found at position 0 of any text, so the right password case accepts
    // whatever ssh prints, such as its note about a newly recorded host key.
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << c.name << ": " << r.err;
  }
  fs::remove(askpass);
}

TEST(TestHosts, RunInPassesInputAndKeepsTheStreamsAndExitCodeApart) {
  const RunResult r = run_in(host("wb1"), "cat; echo problem >&2; exit 7", "line one\nline two\n");
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.out, "line one\nline two\n");
  EXPECT_EQ(r.err, "problem\n");

  // More than a pipe holds in each direction at once.
  const std::string big(1 << 20, 'x');
  // Input and output have to be served together. The input is 1048576 bytes and a Linux pipe holds
  // 64 KiB by default, so cat stops reading once its output pipe is full; a runner that wrote all
  // the input before reading would hang.
  const RunResult echoed = run_in(host("wb1"), "cat; head -c 300000 /dev/zero >&2", big);
  EXPECT_EQ(echoed.exit_code, 0);
  EXPECT_EQ(echoed.out.size(), big.size());
  EXPECT_EQ(echoed.err.size(), 300000u);
}

TEST(TestHostSet, EveryHostHasItsOwnNameAndEmptyFoldersOverTheMachinesSystem) {
  const std::string debian_version = local_file("/etc/debian_version");
  // An unreadable file would come back empty and take the version out of the comparison below.
  ASSERT_FALSE(debian_version.empty());
  for (const char* name : kHostNames) {
    // A fault test may have put a slow stand-in for hostname on its host.
    const HostLock held = lock(host(name));
    const RunResult r =
        run_in(host(name),
               "hostname; cat /etc/hostname /etc/debian_version; stat -c '%a' /root "
               "/root/.ssh/authorized_keys /tmp");
    EXPECT_EQ(r.exit_code, 0) << name << ": " << r.err;
    // The version text brings its own newline. For wb1 the output is "wb1", "wb1", the version,
    // then the modes 700, 600 and 1777, each on its own line.
    EXPECT_EQ(r.out, std::string(name) + "\n" + name + "\n" + debian_version + "700\n600\n1777\n")
        << name;
  }
  // Whatever the machine keeps in /opt is not on a host.
  std::string probe;
  for (const fs::directory_entry& entry : fs::directory_iterator("/opt")) {
    probe += " '" + entry.path().string() + "'";
  }
  // With an empty /opt on the machine there is no name to look for. Otherwise the host prints just
  // those names that exist there too, so no output means none came through.
  if (!probe.empty()) {
    const RunResult r =
        run_in(host("wb1"), "for p in" + probe + "; do [ ! -e \"$p\" ] || echo \"$p\"; done");
    EXPECT_EQ(r.out, "") << "machine's entries seen on the host";
  }
}

TEST(TestHosts, WhatAHostWritesStaysOnTheHost) {
  // This case takes no lock on wb1; the process id in the names keeps its files apart from those
  // of another test program running at the same time.
  const std::string tag = "vorn-testhost-probe-" + std::to_string(getpid());
  const std::string paths[] = {
      "/opt/" + tag + "/file",
      "/etc/systemd/system/" + tag + ".service",
      "/etc/wirenboard/" + tag,
      "/var/lib/sprut-test-" + tag + "/file",
      "/mnt/data/" + tag,
      "/usr/local/bin/" + tag,
      "/usr/share/" + tag + "/file",
      "/usr/share/zoneinfo/" + tag,
      "/bin/" + tag,
      "/tmp/" + tag,
      "/root/" + tag,
  };
  const Host& h = host("wb1");
  for (const std::string& path : paths) {
    // Reading the file back proves that the write took place. Without that, a refused write would
    // also leave nothing outside and the next check would prove nothing.
    const RunResult wrote = run_in(h, "mkdir -p \"$(dirname '" + path + "')\" && echo on-host >'" +
                                          path + "' && cat '" + path + "'");
    EXPECT_EQ(wrote.out, "on-host\n") << path << ": " << wrote.err;
    EXPECT_FALSE(fs::exists(path)) << path << " showed up outside the host";
  }
  // And the other way: this program's /tmp is not the host's.
  const std::string mine = "/tmp/" + tag + "-client";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // host is asked about it.
  std::ofstream(mine) << "client";
  EXPECT_EQ(run_in(h, "[ -e '" + mine + "' ] && echo seen || echo unseen").out, "unseen\n");
  fs::remove(mine);

  std::string cleanup = "rm -rf";
  for (const std::string& path : paths) cleanup += " '" + path + "'";
  // The list names files, so the folders that mkdir made for this run are added here. Shared
  // parents such as /etc/wirenboard stay.
  run_in(h, cleanup + " /opt/" + tag + " /var/lib/sprut-test-" + tag + " /usr/share/" + tag);
}

// A script that sets the time zone by copying a zone file onto /etc/localtime
// writes through the link into the machine's /usr/share/zoneinfo.
TEST(TestHosts, CopyOntoTheLocaltimeLinkChangesTheZoneFileOnTheHostOnly) {
  ASSERT_TRUE(fs::is_symlink("/etc/localtime"));
  const std::string target = fs::canonical("/etc/localtime").string();
  // Searching backwards from position 0 can only match at the start, so this is a test for the
  // prefix.
  ASSERT_EQ(target.rfind("/usr/share/zoneinfo/", 0), 0u) << target;
  const std::string original = local_file(target);
  const std::string zone = "/usr/share/zoneinfo/Etc/GMT-7";
  // If both zone files were equal, the copy would change nothing and the check on the machine's
  // file could not fail.
  ASSERT_NE(local_file(zone), original) << "the machine's zone is " << zone << " already";

  const Host& h = host("nomqtt");
  const HostLock held = lock(h);
  // Still a link afterwards, so the copy went into its target.
  const RunResult copied =
      run_in(h, "cp " + zone + " /etc/localtime && readlink -f /etc/localtime && cmp " + zone +
                    " " + target + " && echo same");
  // Had cp replaced the link with a plain file, readlink would print /etc/localtime here. cmp
  // prints nothing for equal files, so "same" shows that the link's target received the copy.
  EXPECT_EQ(copied.out, target + "\nsame\n") << copied.err;
  EXPECT_EQ(local_file(target), original) << target << " changed on the machine";

  // The shell's redirection follows the link too, so this puts the original bytes back into the
  // target. The checks after the copy are EXPECTs so that a failure there still reaches this step.
  const RunResult restored = run_in(h, "cat >/etc/localtime && cat " + target, original);
  EXPECT_EQ(restored.out, original) << restored.err;
}

TEST(TestHostSet, MqttBrokerListensWhereTheHostHasOne) {
  for (const std::string name : kHostNames) {
    // The name is a std::string so that == compares text and not pointers. ECONNREFUSED also shows
    // that the host itself is up, since an unreachable one would give a different error.
    const int error = name == "nomqtt" ? ECONNREFUSED : 0;  // the only host without a broker
    const HostLock held = lock(host(name));
    EXPECT_EQ(connect_error(host(name), 1883), error) << name;
  }
}

TEST(TestHosts, ClientNamespaceHasNoRouteOutAndNamesDoNotResolve) {
  const RunResult routes = run({"ip", "route", "show"});
  ASSERT_EQ(routes.exit_code, 0) << routes.err;
  EXPECT_EQ(routes.out.find("default"), std::string::npos) << routes.out;
  EXPECT_NE(routes.out.find("10.213.1.0/30 dev wb1"), std::string::npos) << routes.out;

  // The lookup has to fail quickly as well: a resolver that waits for servers it cannot reach
  // would hold up each test that meets a name.
  const auto started = std::chrono::steady_clock::now();
  addrinfo* found = nullptr;
  const int error = getaddrinfo("vorn-testhost-unresolvable.example", "22", nullptr, &found);
  if (found != nullptr) freeaddrinfo(found);
  EXPECT_NE(error, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// A unit of this test's own on wb1, removed again afterwards.
class SystemctlStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // The quoted EOF keeps $GREETING, $$ and $(pwd) from being expanded while the unit is written,
    // so they get their values when the service starts. exec puts sleep in the shell's place under
    // the same process id, so the id in probe.out remains that of the running service.
    const RunResult r =
        run_in(h_,
               "cat >/etc/systemd/system/vorn-probe.service <<'EOF'\n"
               "[Unit]\nDescription=Probe unit\n[Service]\n"
               "WorkingDirectory=/opt\nEnvironment=GREETING=hello\n"
               "ExecStart=/bin/sh -c 'echo \"$GREETING $$ $(pwd)\" >/tmp/probe.out; "
               "exec sleep 600'\n"
               "[Install]\nWantedBy=multi-user.target\nEOF\n"
               "printf '[Service]\\nExecStart=/bin/sh -c \"exit 3\"\\n' "
               ">/etc/systemd/system/vorn-broken.service\n"
               "systemctl daemon-reload");
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  void TearDown() override {
    // The units are stopped and disabled while their files still exist. The result is not checked,
    // because a test may have stopped or disabled them already.
    run_in(h_,
           "systemctl stop vorn-probe vorn-broken; systemctl disable vorn-probe; "
           "rm -f /etc/systemd/system/vorn-probe.service /etc/systemd/system/vorn-broken.service "
           "/tmp/probe.out");
  }

  // h_ must stay declared before lock_, which is initialised from it. The lock goes with the
  // fixture object, after TearDown, so the cleanup is still covered. A test body must not lock
  // this host again: it would wait for itself.
  const Host& h_ = host("wb1");
  HostLock lock_ = lock(h_);
};

TEST_F(SystemctlStandIn, StartRunsExecStartForRealAndStopEndsIt) {
  RunResult r = run_in(h_, "systemctl is-active vorn-probe");
  // systemctl is-active exits with 3 for a unit that is not active.
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "inactive\n");

  r = run_in(h_, "systemctl start vorn-probe && systemctl is-active --quiet vorn-probe");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // The service runs in /opt with its environment; its process lives.
  r = run_in(h_,
             "for i in $(seq 100); do [ -s /tmp/probe.out ] && break; sleep 0.05; done; "
             "read -r greeting pid dir </tmp/probe.out; echo \"$greeting $dir\"; "
             "kill -0 \"$pid\" && echo alive");
  EXPECT_EQ(r.out, "hello /opt\nalive\n") << r.err;

  r = run_in(h_, "systemctl list-units --type=service --no-legend --no-pager | grep vorn-probe");
  // Only the gap after the unit name may vary. The other columns are fixed: "active" is padded to
  // the 8 letters of "inactive" and "dead" to the 7 of "running", each followed by one space.
  EXPECT_TRUE(matches(r.out, "  vorn-probe\\.service +loaded active   running Probe unit\n"))
      << r.out;
  r = run_in(h_, "systemctl status vorn-probe | head -3");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Active: active (running)"), std::string::npos) << r.out;

  // ps prints nothing for a process that is gone and a state starting with Z for one that has
  // ended but was not yet reaped. Both count as ended, whereas kill -0 would still succeed on the
  // second.
  r = run_in(h_,
             "systemctl stop vorn-probe; systemctl is-active vorn-probe; echo $?; "
             "read -r greeting pid dir </tmp/probe.out; "
             "case \"$(ps -o stat= -p \"$pid\")\" in '' | Z*) echo gone ;; esac");
  EXPECT_EQ(r.out, "inactive\n3\ngone\n");
  // Inactive units are listed with --all only.
  EXPECT_EQ(run_in(h_, "systemctl list-units --type=service --no-legend | grep -c vorn-probe").out,
            "0\n");
  r = run_in(h_, "systemctl list-units --type=service --all --no-legend | grep vorn-probe");
  EXPECT_TRUE(matches(r.out, "  vorn-probe\\.service +loaded inactive dead    Probe unit\n"))
      << r.out;
}

TEST_F(SystemctlStandIn, EnableDisableAndAFailingServiceReportLikeSystemd) {
  RunResult r = run_in(h_,
                       "systemctl enable vorn-probe 2>/dev/null; systemctl is-enabled vorn-probe; "
                       "systemctl list-unit-files --no-legend | grep vorn-probe");
  EXPECT_TRUE(matches(r.out, "enabled\nvorn-probe\\.service +enabled         enabled\n")) << r.out;
  r = run_in(h_,
             "systemctl disable vorn-probe 2>/dev/null; systemctl is-enabled vorn-probe; echo $?");
  EXPECT_EQ(r.out, "disabled\n1\n");

  // The start can return before the process has ended, so the loop polls for the failure, 100
  // times with pauses of 0.05 seconds, about 5 seconds at least. The 3 expected below is
  // is-active's code for "not active", not the 3 the service itself exits with.
  r = run_in(h_,
             "systemctl start vorn-broken; for i in $(seq 100); do "
             "systemctl is-failed --quiet vorn-broken && break; sleep 0.05; done; "
             "systemctl is-active vorn-broken; echo $?");
  EXPECT_EQ(r.out, "failed\n3\n");

  r = run_in(h_, "systemctl start vorn-missing; echo $?; systemctl is-active vorn-missing");
  // 5 is systemctl's code for a unit that is not found. is-active still answers "inactive" for
  // such a unit.
  EXPECT_EQ(r.out, "5\ninactive\n");
  EXPECT_EQ(r.err, "Failed to start vorn-missing.service: Unit vorn-missing.service not found.\n");
}

TEST(TestHosts, DockerStandInListsTheSeededContainers) {
  const Host& h = host("gw");
  const HostLock held = lock(h);
  // The doubled backslash leaves \t for the shell, whose single quotes pass it on, so it is
  // docker's format that turns it into a tab.
  const std::string format = "docker ps --format '{{.Names}}\\t{{.Image}}\\t{{.Status}}'";
  RunResult r = run_in(h, format);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");

  // One line per container with tabs between the fields: name, image, status, and a last field
  // left empty here. The status text decides the rest: "Up 3 hours" is listed by a plain ps and
  // inspected as running, "Exited (0) 2 days ago" needs -a and is inspected as exited.
  run_in(h,
         "printf 'spruthub\\tspruthub/spruthub:1.9\\tUp 3 hours\\t\\nold\\tbusybox\\tExited (0) 2 "
         "days ago\\t\\n' >/run/vorn-testhost/docker/containers");
  EXPECT_EQ(run_in(h, format).out, "spruthub\tspruthub/spruthub:1.9\tUp 3 hours\n");
  EXPECT_EQ(run_in(h, format + " -a").out,
            "spruthub\tspruthub/spruthub:1.9\tUp 3 hours\nold\tbusybox\tExited (0) 2 days ago\n");
  // The answers follow the order of the arguments, not of the file, so "old" comes first.
  EXPECT_EQ(run_in(h, "docker inspect --format '{{.State.Status}}' old spruthub").out,
            "exited\nrunning\n");
  // The list is emptied again because this case starts by expecting no containers.
  run_in(h, ": >/run/vorn-testhost/docker/containers");
}

TEST(TestHosts, RegeneratedHostKeyIsTheOneTheNextConnectionGets) {
  const Host& h = host("rekey");
  const HostLock held = lock(h);
  const std::string before = host_public_key_line(h);
  // The key data begins with a four-byte length of 11, and its three leading zero bytes are "AAAA"
  // in base64.
  ASSERT_EQ(before.rfind("ssh-ed25519 AAAA", 0), 0u) << before;
  // The new key stays after the test. A client that recorded the old one refuses the host until
  // that record is removed; ssh-keyscan does not look at such records.
  regenerate_host_key(h);
  const std::string after = host_public_key_line(h);
  EXPECT_NE(after, before);
  const RunResult scanned = run({"ssh-keyscan", "-t", "ed25519", h.address});
  EXPECT_EQ(scanned.out, h.address + " " + after + "\n") << scanned.err;
}

TEST(TestHosts, HostLockLetsOneHolderInAtATime) {
  const Host& h = host("nomqtt");
  // The optional lets the test drop the lock in the middle of its scope.
  std::optional<HostLock> first(lock(h));
  std::atomic<bool> second_in{false};
  std::thread second([&] {
    const HostLock held = lock(h);
    second_in = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // This must not be an ASSERT: returning here would destroy a thread that was not joined, which
  // ends the whole program.
  EXPECT_FALSE(second_in) << "the second holder got in while the first held the lock";
  // The release has to come before the join, or the second thread would wait for the lock and the
  // join for the thread, without end.
  first.reset();
  second.join();
  EXPECT_TRUE(second_in);
}

}  // namespace
}  // namespace vorn::testhost
