#include "vorn_agent/wirenboard/controller.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vorn_agent/core/failure.h"
#include "vorn_agent/exec/host_identity.h"
#include "vorn_agent/wirenboard/audit.h"
#include "vorn_agent/wirenboard/backup.h"

namespace vorn::wirenboard {
namespace {

// A credentials file that was found counts even when its content is not valid JSON, while a read
// error leaves `found` false and counts for nothing. Archives, staging folders and logs do not
// make a gateway either.
TEST(GatewayPresentInAudit, CountsFileFolderAndUnitOnly) {
  const Json not_found = {{"found", false}};
  const Json unreadable = {{"found", false}, {"error", "timed out"}};
  const Json invalid = {{"found", true}, {"valid", false}};
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::string services;
    Json cloud_json;
    bool expected;
  };
  const Case cases[] = {
      {"nothing", {}, "", not_found, false},
      {"credentials file that is not JSON", {}, "", invalid, true},
      {"unreadable credentials file", {}, "", unreadable, false},
      {"gateway folder", {"4.0K\t/opt/vorn-gateway"}, "", not_found, true},
      {"backups and leftovers",
       {"12K\t/root/vorn-backups", "4.0K\t/tmp/vorn-install", "8.0K\t/var/log/vorn-gateway.log"},
       "",
       not_found,
       false},
      {"unit in any letter case",
       {},
       "  VORN-Gateway.service loaded active running x",
       not_found,
       true},
      {"other unit", {}, "  vorn-agent.service loaded active running", not_found, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gateway_present_in_audit(c.paths, c.services, c.cloud_json), c.expected) << c.name;
  }
}

// A marker with nothing behind it is skipped: in the third case the first line yields no path, so
// the second gives /root/b.tgz.
TEST(BackupRemotePath, TakesTheFirstMarkerUpToWhiteSpace) {
  const struct {
    const char* output;
    const char* expected;
  } cases[] = {
      {"-rw------- 1 root root 12K x.tgz\nVORN_BACKUP_PATH=/root/a.tgz", "/root/a.tgz"},
      {"VORN_BACKUP_PATH=/root/a.tgz trailing\nVORN_BACKUP_PATH=/root/b.tgz", "/root/a.tgz"},
      {"VORN_BACKUP_PATH=\nVORN_BACKUP_PATH=/root/b.tgz", "/root/b.tgz"},
      {"no marker here", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(backup_remote_path(c.output), c.expected) << c.output;
}

exec::SshTarget target(const std::string& host, int port) {
  exec::SshTarget t;
  t.host = host;
  t.identity = exec::canonical_host(host);
  t.port = port;
  return t;
}

TEST(ControllerWriteLock, OneWriterPerHostAndPort) {
  {
    const ControllerWriteLock held(target("wb.local", 22));
    EXPECT_THROW(ControllerWriteLock(target("WB.Local.", 22)), Failure);
    const ControllerWriteLock address(target("10.249.61.2", 22));
    for (const char* spelling : {"0x0af93d02", "10.249.15618", "::ffff:10.249.61.2"}) {
      EXPECT_THROW(ControllerWriteLock(target(spelling, 22)), Failure) << spelling;
    }
    const ControllerWriteLock other_port(target("wb.local", 2222));
    const ControllerWriteLock other_host(target("wb2.local", 22));
  }
  // Released with its scope, also when the operation failed.
  try {
    const ControllerWriteLock held(target("wb.local", 22));
    throw Failure("the backup failed");
  } catch (const Failure&) {
  }
  EXPECT_NO_THROW(ControllerWriteLock(target("wb.local", 22)));
}

}  // namespace
}  // namespace vorn::wirenboard
