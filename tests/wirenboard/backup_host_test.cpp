// The controller backup against a test host standing in for a Wiren Board
// controller: the archive is taken back and read here.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/test_server.h"
#include "tests/support/http_client.h"
#include "tests/wirenboard/controller_fixture.h"
#include "vorn_agent/core/failure.h"
#include "vorn_agent/core/regex.h"
#include "vorn_agent/core/text.h"
#include "vorn_agent/exec/command_runner.h"
#include "vorn_agent/wirenboard/backup.h"
#include "vorn_agent/wirenboard/scripts.h"

namespace vorn::wirenboard {
namespace {

const std::string kArchive = kBackupArchivePath;

// A tar that starts three seconds late, first on the controller's PATH.
constexpr const char* kSlowTar =
    "printf '#!/bin/sh\\nsleep 3\\nexec /bin/tar \"$@\"\\n' >/usr/local/bin/tar && "
    "chmod 755 /usr/local/bin/tar";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (const std::string_view line : text::split_lines(text)) lines.emplace_back(line);
  return lines;
}

class BackupOnHost : public testing::ControllerTest {
 protected:
  BackupOnHost() : ControllerTest("wbbackup") {}

  // The archive's bytes, taken back from the controller.
  std::string archive_bytes() const { return sh("cat " + kArchive); }

  // Member names of the archive, read here.
  std::vector<std::string> members(const std::string& bytes) const {
    const testhost::RunResult r = testhost::run({"tar", "-tzf", "-"}, bytes);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return lines_of(r.out);
  }

  std::string member_text(const std::string& bytes, const std::string& name) const {
    const testhost::RunResult r = testhost::run({"tar", "-xzOf", "-", name}, bytes);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  // The first path component of each member after the two metadata files,
  // each once, in archive order.
  static std::vector<std::string> roots_after_metadata(const std::vector<std::string>& names) {
    std::vector<std::string> roots;
    for (std::size_t i = 2; i < names.size(); ++i) {
      static const char* const kRoots[] = {
          "opt/vorn-gateway",           "etc/wirenboard", "etc/wb-rules",
          "etc/wb-mqtt-serial.conf",    "etc/mosquitto",  "mnt/data/makesimple/checksum",
          "mnt/data/makesimple/.Backup"};
      for (const char* root : kRoots) {
        const std::string r(root);
        if ((names[i] == r || names[i].rfind(r + "/", 0) == 0) &&
            (roots.empty() || roots.back() != r)) {
          roots.push_back(r);
        }
      }
    }
    return roots;
  }

  Json backup() const { return backup_wb(request()); }

  std::string backup_failure(const Json& body) const {
    try {
      backup_wb(body);
    } catch (const Failure& failure) {
      return failure.what();
    }
    ADD_FAILURE() << "the backup did not fail";
    return "";
  }
};

TEST_F(BackupOnHost, ArchivesMetadataThenTheExistingPathsInOrder) {
  sh("mkdir -p /opt/vorn-gateway /etc/wirenboard /mnt/data/makesimple/.Backup && "
     "echo '{}' >/opt/vorn-gateway/cloud.json && echo hw >/etc/wirenboard/hardware.conf && "
     "echo '{}' >/etc/wb-mqtt-serial.conf && echo b >/mnt/data/makesimple/.Backup/1.bak");

  const Json result = backup();
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["mode"], "wb_backup");
  EXPECT_EQ(result["host"], host().address);
  EXPECT_EQ(result["remote_path"], kArchive);
  const std::vector<std::string> output = lines_of(result["output"]);
  ASSERT_EQ(output.size(), 2u) << result;
  EXPECT_NE(output[0].find(kArchive), std::string::npos) << output[0];
  EXPECT_EQ(output[1], "VORN_BACKUP_PATH=" + kArchive);

  const std::string bytes = archive_bytes();
  const std::vector<std::string> names = members(bytes);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "./backup-info.txt");
  EXPECT_EQ(names[1], "./existing-backups.txt");
  EXPECT_EQ(
      roots_after_metadata(names),
      (std::vector<std::string>{"opt/vorn-gateway", "etc/wirenboard", "etc/wb-mqtt-serial.conf",
                                "etc/mosquitto", "mnt/data/makesimple/.Backup"}));
  EXPECT_EQ(member_text(bytes, "opt/vorn-gateway/cloud.json"), "{}\n");

  const std::vector<std::string> info = lines_of(member_text(bytes, "./backup-info.txt"));
  ASSERT_GE(info.size(), 7u);
  EXPECT_EQ(info[0], "VORN WB backup");
  static const core::Regex iso_time(R"(^created_at=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$)");
  EXPECT_TRUE(iso_time.search(info[1])) << info[1];
  EXPECT_EQ(info[2], "hostname=wbbackup");
  EXPECT_EQ(info[3].rfind("kernel=Linux wbbackup ", 0), 0u) << info[3];
  EXPECT_EQ(info[4], "disk:");
  EXPECT_EQ(info[5].rfind("Filesystem", 0), 0u) << info[5];
  EXPECT_EQ(member_text(bytes, "./existing-backups.txt"), "Existing VORN backups:\n");

  // Only root may read it: it holds the gateway's credentials. The metadata
  // folder and the partial archive are gone.
  EXPECT_EQ(sh("stat -c %a " + kArchive), "600\n");
  EXPECT_EQ(sh("ls -a /tmp /root/vorn-backups | grep -e vorn-wb-backup-meta -e partial || true"),
            "");
}

TEST_F(BackupOnHost, SecondBackupListsThePreviousAndReplacesIt) {
  backup();
  const std::string first = archive_bytes();
  sh("mkdir -p /etc/wb-rules && echo 'rule' >/etc/wb-rules/a.js");
  const Json second = backup();
  EXPECT_EQ(second["remote_path"], kArchive);

  const std::string bytes = archive_bytes();
  EXPECT_NE(bytes, first);
  const std::vector<std::string> listing = lines_of(member_text(bytes, "./existing-backups.txt"));
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[0], "Existing VORN backups:");
  const core::Regex line("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d " + std::to_string(first.size()) +
                         " " + kArchive + "$");
  EXPECT_TRUE(line.search(listing[1])) << listing[1];
  const std::vector<std::string> roots = roots_after_metadata(members(bytes));
  EXPECT_EQ(roots, (std::vector<std::string>{"etc/wb-rules", "etc/mosquitto"}));
}

TEST_F(BackupOnHost, NoneOfThePathsExist) {
  // The broker's folder comes from the machine's /etc: hidden for this test.
  sh("mv /etc/mosquitto /etc/mosquitto.hidden");
  const Json result = backup();
  EXPECT_EQ(result["remote_path"], kArchive);
  EXPECT_EQ(members(archive_bytes()),
            (std::vector<std::string>{"./backup-info.txt", "./existing-backups.txt"}));
}

TEST_F(BackupOnHost, FullDiskKeepsThePreviousArchive) {
  backup();
  const std::string previous = archive_bytes();
  // A backup folder just large enough for the last good archive, and data
  // that does not compress.
  sh("cp " + kArchive +
     " /tmp/previous.tgz && mount -t tmpfs -o size=" + std::to_string(previous.size() + 16384) +
     " vorn-full /root/vorn-backups && cp /tmp/previous.tgz " + kArchive +
     " && mkdir -p /etc/wirenboard && head -c 1048576 /dev/urandom >/etc/wirenboard/big");

  const std::string text = backup_failure(request());
  EXPECT_NE(text.find("VORN_BACKUP_ERROR: backup archive was not created"), std::string::npos)
      << text;
  EXPECT_EQ(archive_bytes(), previous);
  EXPECT_EQ(sh("ls -a /root/vorn-backups /tmp | grep -e partial -e vorn-wb-backup-meta || true"),
            "");
}

TEST_F(BackupOnHost, FileChangingWhileArchivedIsNoFailure) {
  sh("mkdir -p /etc/wirenboard && head -c 8388608 /dev/zero >/etc/wirenboard/growing.log");
  // Appends for a few seconds at most, then ends by itself.
  sh("(for i in $(seq 400); do head -c 65536 /dev/zero; sleep 0.005; done "
     ">>/etc/wirenboard/growing.log) >/dev/null 2>&1 & echo $! >/tmp/writer.pid");
  // The same tar on its own sees the change (exit status 1). (GNU tar reads
  // nothing when it writes to /dev/null.)
  const testhost::RunResult plain = testhost::run_in(
      host(), "tar -czf /tmp/probe.tgz --warning=no-file-changed -C / etc/wirenboard");
  EXPECT_EQ(plain.exit_code, 1) << plain.err;

  const Json result = backup();
  EXPECT_EQ(result["remote_path"], kArchive);
  sh("kill $(cat /tmp/writer.pid) 2>/dev/null || true");
  const std::vector<std::string> roots = roots_after_metadata(members(archive_bytes()));
  ASSERT_FALSE(roots.empty());
  EXPECT_EQ(roots.front(), "etc/wirenboard");
}

// A power cut right after the rename must not leave an empty archive under
// the fixed name: the partial archive reaches the disk before it is renamed.
TEST_F(BackupOnHost, FlushesThePartialArchiveBeforeTheRename) {
  sh("printf '#!/bin/sh\\n{ echo \"sync $*\"; ls /root/vorn-backups; } >>/tmp/sync.log\\n"
     "exec /usr/bin/sync \"$@\"\\n' >/usr/local/bin/sync && chmod 755 /usr/local/bin/sync");
  backup();
  EXPECT_EQ(
      lines_of(sh("cat /tmp/sync.log")),
      (std::vector<std::string>{
          "sync -- " + kArchive + ".partial", "vorn-wb-backup-before-vorn-gateway.tgz.partial",
          "sync -- /root/vorn-backups", "vorn-wb-backup-before-vorn-gateway.tgz"}));
  sh("rm -f /tmp/sync.log");
}

TEST_F(BackupOnHost, WrongPasswordStopsBeforeTheScript) {
  const std::string text = backup_failure(request("not-the-password"));
  EXPECT_EQ(text.rfind("Wiren Board не принял админ-доступ", 0), 0u) << text;
  EXPECT_EQ(sh("test -e /root/vorn-backups && echo present || echo absent"), "absent\n");
}

// The agent gives up on a run at its time-out while the script goes on on
// the controller: a second run must neither delete nor replace its partial
// archive, and the first still finishes.
TEST_F(BackupOnHost, ControllerLockHoldsOffASecondRunWhileTheFirstGoesOn) {
  sh(kSlowTar);
  const Json first =
      exec::run_ssh_script(request(), scripts::with_controller_lock(scripts::backup_script()), 1);
  EXPECT_EQ(first["exit_code"], 124) << first;

  const std::string text = backup_failure(request());
  EXPECT_NE(text.find("another VORN backup or install is still running on this controller"),
            std::string::npos)
      << text;

  // The first run renames its archive once tar is done.
  std::string state;
  for (int i = 0; i < 200; ++i) {
    state = sh("ls -a /root/vorn-backups");
    if (state.find("tgz\n") != std::string::npos && state.find("partial") == std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(state.find("partial"), std::string::npos) << state;
  EXPECT_GE(members(archive_bytes()).size(), 2u);
}

// Two requests for one controller through the local API: one makes the
// backup, the other is refused at once, and the archive is whole.
TEST_F(BackupOnHost, ConcurrentBackupsThroughTheApiDoNotMeet) {
  sh(kSlowTar);
  server::TestServer server;
  const std::string body = request().dump();
  auto post = [&] { return vorn::testing::http_post(server.port(), "/v1/backup", body, {}, 60); };
  auto first = std::async(std::launch::async, post);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const vorn::testing::HttpAnswer second = post();
  const vorn::testing::HttpAnswer made = first.get();

  EXPECT_EQ(made.status, 200) << made.raw;
  EXPECT_EQ(Json::parse(made.body)["remote_path"], kArchive);
  EXPECT_EQ(second.status, 400) << second.raw;
  EXPECT_NE(Json::parse(second.body)["detail"].get<std::string>().find(
                "Agent уже выполняет на этом Wiren Board другую операцию записи"),
            std::string::npos)
      << second.body;
  EXPECT_GE(members(archive_bytes()).size(), 2u);

  // Once the first has ended, the controller takes the next backup.
  sh("rm -f /usr/local/bin/tar");
  EXPECT_EQ(post().status, 200);
}

}  // namespace
}  // namespace vorn::wirenboard
