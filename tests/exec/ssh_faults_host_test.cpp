// SSH faults met by the real program on its fixed port while it runs an
// audit or a backup for the installer's page: the host's sshd killed in the
// middle of a command, the host's packets dropped before the connection and
// in the middle of a command, and a host that prints 10 MiB on both streams.
// Each ends in the failure the installer is meant to read, within the run's
// time-out, and the agent answers /health all along and keeps no connection
// of them open.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/agent_process.h"
#include "tests/support/http_client.h"
#include "tests/testhost/host_test.h"
#include "vorn_agent/exec/output_limit.h"

namespace vorn::exec {
namespace {

using vorn::testing::AgentProcess;
using vorn::testing::HttpAnswer;
using vorn::testing::kAgentPort;

// Stand-ins on the host, first on root's PATH. Each waits or floods only when
// its marker file in /run/vorn-ssh-fault exists, and first leaves
// "in-command" there, so a test knows the command has started.
constexpr const char* kStandIns = R"(set -e
mkdir -p /run/vorn-ssh-fault
cat >/usr/local/bin/hostname <<'EOF'
#!/bin/sh
if [ -e /run/vorn-ssh-fault/slow-hostname ]; then
  : >/run/vorn-ssh-fault/in-command
  sleep 60
fi
exec /usr/bin/hostname "$@"
EOF
# The audit and the backup send these commands' output (or their standard
# error) elsewhere, so the flood goes to the SSH channel's streams through
# the descriptors of the shell that sshd started (process $1).
cat >/usr/local/bin/vorn-ssh-fault-flood <<'EOF'
#!/bin/bash
{ echo FLOOD-OUT-BEGIN; yes 'a line of the host on standard output' | head -c 10485760; echo
  echo FLOOD-OUT-END; } >"/proc/$1/fd/1"
{ echo FLOOD-ERR-BEGIN; yes 'a line of the host on standard error' | head -c 10485760; echo
  echo FLOOD-ERR-END; } >"/proc/$1/fd/2"
EOF
cat >/usr/local/bin/df <<'EOF'
#!/bin/sh
if [ -e /run/vorn-ssh-fault/loud-df ]; then
  : >/run/vorn-ssh-fault/in-command
  exec /usr/local/bin/vorn-ssh-fault-flood $PPID
fi
exec /usr/bin/df "$@"
EOF
cat >/usr/local/bin/tar <<'EOF'
#!/bin/sh
if [ -e /run/vorn-ssh-fault/slow-tar ]; then
  : >/run/vorn-ssh-fault/in-command
  sleep 60
fi
if [ -e /run/vorn-ssh-fault/loud-tar ]; then
  : >/run/vorn-ssh-fault/in-command
  /usr/local/bin/vorn-ssh-fault-flood $PPID
  exit 2
fi
exec /usr/bin/tar "$@"
EOF
chmod 755 /usr/local/bin/hostname /usr/local/bin/df /usr/local/bin/tar \
  /usr/local/bin/vorn-ssh-fault-flood
)";

// Back to a host that answers: no dropped packets, no markers, an sshd on
// port 22 (started again the way the host started it when a test killed it).
constexpr const char* kReset =
    "nft delete table inet vorn_ssh_fault 2>/dev/null; rm -rf /run/vorn-ssh-fault "
    "/root/vorn-backups /tmp/vorn-*; "
    "listening() { grep -q ' 00000000:0016 00000000:0000 0A ' /proc/net/tcp; }; "
    "if ! listening; then rm -f /run/vorn-testhost/sshd.pid; "
    "/usr/sbin/sshd -f /etc/ssh/sshd_config -E /run/vorn-testhost/log/sshd.log "
    "</dev/null >/dev/null 2>&1; "
    "for i in $(seq 1000); do listening && break; sleep 0.01; done; fi; listening";

// Ends the listening sshd and every process under it: the sessions' sshd
// processes, their shells and the commands they run.
constexpr const char* kKillSshd =
    "tree() { echo $1; for c in $(cat /proc/$1/task/*/children 2>/dev/null); do tree $c; done; }; "
    "kill -9 $(tree $(cat /run/vorn-testhost/sshd.pid))";

// Every packet in and out of the host's network interface dropped.
constexpr const char* kBlackHole =
    "nft add table inet vorn_ssh_fault && "
    "nft add chain inet vorn_ssh_fault in '{ type filter hook input priority -10; }' && "
    "nft add chain inet vorn_ssh_fault out '{ type filter hook output priority -10; }' && "
    "nft add rule inet vorn_ssh_fault in iifname eth0 drop && "
    "nft add rule inet vorn_ssh_fault out oifname eth0 drop";

constexpr const char* kNoAnswer =
    "Wiren Board не ответил на служебное подключение. Проверь IP и что Mac в той же сети.";

// The agent's peak resident memory, from /proc.
long peak_resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::string detail_of(const HttpAnswer& answer) {
  const Json body = Json::parse(answer.body, nullptr, false);
  return body.is_object() ? body.value("detail", std::string("(no detail)")) : answer.raw;
}

class SshFaults : public testhost::HostTest {
 protected:
  SshFaults() : HostTest("sshfault", kReset) {
    sh(kStandIns);
    // The agent's own data folder, so that its known hosts start empty.
    agent_ = std::make_unique<AgentProcess>(std::vector<std::string>{"--agent"},
                                            std::vector<std::string>{"XDG_STATE_HOME=/tmp/state"});
  }
  ~SshFaults() override {
    agent_.reset();
    run_in(host(),
           "rm -f /usr/local/bin/hostname /usr/local/bin/df /usr/local/bin/tar "
           "/usr/local/bin/vorn-ssh-fault-flood");
  }

  void SetUp() override {
    ASSERT_TRUE(vorn::testing::wait_healthy(10)) << agent_->err();
    idle_descriptors_ = open_descriptors();
  }

  // Every connection the faults left behind is closed again.
  void TearDown() override {
    EXPECT_TRUE(vorn::testing::health_answers());
    EXPECT_EQ(open_descriptors(), idle_descriptors_);
  }

  int open_descriptors() const {
    int count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(agent_->pid()) + "/fd")) {
      ++count;
    }
    return count;
  }

  // Runs `path` in the background; once the host's command has begun (the
  // stand-in's marker; without `marker`, a second after the request), /health
  // must answer, then `fault` runs in the host.
  // The answer must come within `bound` seconds (the run's time-outs and a
  // margin), and /health answers after it too.
  HttpAnswer post_with_fault(const std::string& path, const Json& body, const std::string& fault,
                             double bound, bool marker = true) {
    auto pending = std::async(std::launch::async, [&] {
      return vorn::testing::http_post(kAgentPort, path, body.dump(), {{"Host", "127.0.0.1:48731"}},
                                      bound);
    });
    if (marker) {
      for (int i = 0;
           i < 1000 && run_in(host(), "[ -e /run/vorn-ssh-fault/in-command ]").exit_code != 0;
           ++i) {
        if (pending.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) break;
      }
    } else {
      pending.wait_for(std::chrono::seconds(1));
    }
    EXPECT_TRUE(vorn::testing::health_answers()) << "while " << path << " ran";
    if (!fault.empty()) sh(fault);
    HttpAnswer answer = pending.get();
    EXPECT_TRUE(vorn::testing::health_answers()) << "after " << path;
    return answer;
  }

  testhost::AgentPortLock port_;
  std::unique_ptr<AgentProcess> agent_;
  int idle_descriptors_ = 0;
};

TEST_F(SshFaults, SshdKilledDuringTheBackupFailsItAndTheNextRunWorksAgain) {
  sh(": >/run/vorn-ssh-fault/slow-tar");
  const HttpAnswer answer = post_with_fault("/v1/backup", request(), kKillSshd, 30);
  EXPECT_EQ(answer.status, 400) << answer.raw;
  EXPECT_EQ(detail_of(answer).rfind("the SSH connection failed: ", 0), 0u) << answer.raw;
  EXPECT_EQ(
      run_in(host(), "[ -e /root/vorn-backups/vorn-wb-backup-before-vorn-gateway.tgz ]").exit_code,
      1);

  sh(std::string("rm -f /run/vorn-ssh-fault/slow-tar; ") + kReset);
  const HttpAnswer again =
      vorn::testing::http_post(kAgentPort, "/v1/backup", request().dump(), {}, 60);
  EXPECT_EQ(again.status, 200) << again.raw;
}

TEST_F(SshFaults, BlackHoledHostFailsTheAuditWithTheNoAnswerText) {
  struct Case {
    const char* name;
    const char* before;  // in the host before the request
    const char* fault;   // in the host once its command runs
    bool marker;         // whether the host's command gets to run
  } cases[] = {
      // The TCP connection never comes up: the 8-second connect time-out.
      {"before the connection", kBlackHole, "", false},
      // The connection is up and the access check runs when the packets stop:
      // the check's 12-second time-out.
      {"in the middle of the access check", ": >/run/vorn-ssh-fault/slow-hostname", kBlackHole,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sh(std::string(kReset) + "; mkdir -p /run/vorn-ssh-fault; " + c.before);
    const HttpAnswer answer = post_with_fault("/v1/audit", request(), c.fault, 40, c.marker);
    EXPECT_EQ(answer.status, 400) << answer.raw;
    EXPECT_EQ(detail_of(answer), kNoAnswer);
  }
}

TEST_F(SshFaults, TenMiBOnBothStreamsKeepBoundedOutputAndMemory) {
  // The audit's disk command ends in "|| true": a success. The in-process
  // client then drops its standard error, the system ssh command keeps it
  // (with the test client's key, no password); both keep the output up to the
  // limit.
  sh(": >/run/vorn-ssh-fault/loud-df");
  struct Way {
    const char* name;
    Json body;
    const char* stderr_end;
  } ways[] = {{"password", request(), ""},
              {"key", Json{{"host", host().address}}, "\nFLOOD-ERR-END"}};
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    sh("rm -f /run/vorn-ssh-fault/in-command");
    const HttpAnswer audit = post_with_fault("/v1/audit", way.body, "", 60);
    ASSERT_EQ(audit.status, 200) << audit.raw.substr(0, 2000);
    const Json record = Json::parse(audit.body);
    // The raw record keeps the kept output as it came, the summary cleaned.
    for (const Json* shown : {&record["raw"]["disk"]["stdout"], &record["system"]["disk"]}) {
      const std::string disk = *shown;
      EXPECT_LE(disk.size(), kKeptOutputBytes + 100);
      EXPECT_EQ(disk.rfind("FLOOD-OUT-BEGIN\na line of the host on standard output\n", 0), 0u);
      EXPECT_EQ(vorn::testing::count_of(disk, " bytes of output left out ...]\n"), 1);
      EXPECT_EQ(disk.substr(disk.size() - 14), "\nFLOOD-OUT-END");
    }
    const std::string err = record["raw"]["disk"]["stderr"];
    EXPECT_LE(err.size(), kKeptOutputBytes + 100);
    const std::string end = way.stderr_end;
    EXPECT_EQ(err.substr(err.size() - std::min(err.size(), end.size())), end);
    EXPECT_EQ(record["system"]["hostname"], "sshfault");
    EXPECT_LT(audit.body.size(), 4 * kKeptOutputBytes);
  }

  // The backup's archiver fails after flooding both streams: the failure
  // text is the merged output, bounded, ending in the script's error line.
  sh("rm /run/vorn-ssh-fault/loud-df /run/vorn-ssh-fault/in-command; "
     ": >/run/vorn-ssh-fault/loud-tar");
  const HttpAnswer backup = post_with_fault("/v1/backup", request(), "", 60);
  EXPECT_EQ(backup.status, 400);
  const std::string detail = detail_of(backup);
  EXPECT_LE(detail.size(), 2 * kKeptOutputBytes + 200);
  EXPECT_EQ(detail.rfind("FLOOD-OUT-BEGIN\n", 0), 0u) << detail.substr(0, 200);
  for (const char* part : {"\nFLOOD-OUT-END\nFLOOD-ERR-BEGIN\n", "\nFLOOD-ERR-END\n"}) {
    EXPECT_NE(detail.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(detail.substr(detail.size() - 50),
            "\nVORN_BACKUP_ERROR: backup archive was not created");

  // Three runs of 20 MiB each: the agent held a few MiB of them at a time.
  const long peak = peak_resident_kib(agent_->pid());
  EXPECT_GT(peak, 0);
  if (testing::kResidentMemoryIsMeaningful) {
    EXPECT_LT(peak, 64 * 1024) << "peak resident KiB";
  }
}

}  // namespace
}  // namespace vorn::exec
