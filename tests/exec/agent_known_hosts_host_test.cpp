// Trust on first use through the real program: the first audit of a host
// writes its key to the known hosts in the agent's data folder (under
// XDG_STATE_HOME on Linux, LOCALAPPDATA on Windows), and once the host's key
// has changed nothing runs there and the file stays as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/http_client.h"
#include "tests/testhost/testhost.h"
#include "vorn_agent/core/json.h"

namespace vorn::testing {
namespace {

// The agent's data folder under the user folder `data`, as it names it on
// the system it runs on.
std::string data_dir_in(const std::string& data) {
  return data + (agent_runs_windows() ? "/VORN Agent" : "/vorn-agent");
}

// The program with `data` as its user folder on either system.
std::vector<std::string> data_folder_env(const std::string& data) {
  return {"XDG_STATE_HOME=" + data, "LOCALAPPDATA=" + agent_path(data)};
}

TEST(AgentKnownHosts, FirstAuditTrustsTheKeyAndAChangedKeyIsRefused) {
  const testhost::Host& host = testhost::host("rekey");
  const testhost::HostLock lock(host);
  const testhost::AgentPortLock port;
  ASSERT_EQ(testhost::run_in(host, "rm -rf /root/vorn-backups").exit_code, 0);
  // A user folder as on Windows, with Cyrillic letters and a space in it.
  const std::string data = "/tmp/Users/Иван Петров/AppData/Local";
  AgentProcess agent({"--agent"}, data_folder_env(data));
  ASSERT_TRUE(wait_healthy(10)) << agent.err();
  const std::string path = data_dir_in(data) + "/known_hosts";
  RecordedCalls calls;
  const Json target = {
      {"host", host.address}, {"username", "root"}, {"password", testhost::password()}};

  const HttpAnswer first = calls.post("/v1/audit", target, 60);
  ASSERT_EQ(first.status, 200) << first.raw;
  const std::string known = read_file(path);
  EXPECT_EQ(known, host.address + " " + testhost::host_public_key_line(host) + "\n");
  ASSERT_EQ(calls.post("/v1/audit", target, 60).status, 200);
  EXPECT_EQ(read_file(path), known);

  testhost::regenerate_host_key(host);
  const HttpAnswer refused = calls.post("/v1/backup", target, 60);
  EXPECT_EQ(Json::parse(refused.body)["ok"], false) << refused.raw;
  EXPECT_NE(refused.body.find("Нужно обновить trusted host для этого WB."), std::string::npos)
      << refused.raw;
  EXPECT_EQ(read_file(path), known);
  EXPECT_EQ(testhost::run_in(host, "test -e /root/vorn-backups").exit_code, 1)
      << "the backup ran on a host whose key had changed";
}

// The host offers an RSA key beside its ed25519 one while the test lasts.
class RsaKeyBeside {
 public:
  explicit RsaKeyBeside(const testhost::Host& host) : host_(host) {
    const testhost::RunResult r = testhost::run_in(
        host_,
        "rm -f /etc/ssh/vorn_test_rsa_key* && "
        "ssh-keygen -q -t rsa -b 2048 -N '' -C rsa -f /etc/ssh/vorn_test_rsa_key && "
        "echo 'HostKey /etc/ssh/vorn_test_rsa_key' >>/etc/ssh/sshd_config");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    testhost::regenerate_host_key(host_);  // sshd reads its configuration again
  }
  ~RsaKeyBeside() {
    testhost::run_in(host_,
                     "sed -i '/vorn_test_rsa_key/d' /etc/ssh/sshd_config && "
                     "rm -f /etc/ssh/vorn_test_rsa_key /etc/ssh/vorn_test_rsa_key.pub");
    testhost::regenerate_host_key(host_);
  }
  std::string public_key_line() const {
    const std::string line =
        testhost::run_in(host_, "cut -d' ' -f1,2 /etc/ssh/vorn_test_rsa_key.pub").out;
    return line.substr(0, line.find('\n'));
  }

 private:
  const testhost::Host& host_;
};

// A data folder whose path the system's narrow file names cannot hold
// (Cyrillic letters) and in which libssh would read %-sequences.
TEST(AgentKnownHosts, ARecordedKeyTypeIsAskedForBesideANewerOneUnderAnyFolderName) {
  const testhost::Host& host = testhost::host("rekey");
  const testhost::HostLock lock(host);
  const testhost::AgentPortLock port;
  const RsaKeyBeside rsa(host);
  const std::string data = "/tmp/Users/Иван 100% Петров/AppData/Local";
  const std::string dir = data_dir_in(data);
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
  const std::string path = dir + "/known_hosts";
  const std::string known = host.address + " " + rsa.public_key_line() + "\n";
  write_file(path, known);
  AgentProcess agent({"--agent"}, data_folder_env(data));
  ASSERT_TRUE(wait_healthy(10)) << agent.err();
  RecordedCalls calls;
  const Json target = {
      {"host", host.address}, {"username", "root"}, {"password", testhost::password()}};

  const HttpAnswer audit = calls.post("/v1/audit", target, 60);
  ASSERT_EQ(audit.status, 200) << audit.raw;
  EXPECT_EQ(read_file(path), known);
}

// Another spelling of the address, or the host's name, is the same host to
// the real program too.
TEST(AgentKnownHosts, AChangedKeyIsRefusedUnderAnotherSpellingOfTheHost) {
  const testhost::Host& host = testhost::host("rekey");
  const testhost::HostLock lock(host);
  const testhost::AgentPortLock port;
  const std::string data = "/tmp/Users/Иван Петров/AppData/Local";
  AgentProcess agent({"--agent"}, data_folder_env(data));
  ASSERT_TRUE(wait_healthy(10)) << agent.err();
  const std::string path = data_dir_in(data) + "/known_hosts";
  RecordedCalls calls;
  Json target = {{"host", host.address}, {"username", "root"}, {"password", testhost::password()}};
  ASSERT_EQ(calls.post("/v1/audit", target, 60).status, 200);
  const std::string known = read_file(path);

  testhost::regenerate_host_key(host);
  for (const std::string spelling : {"10.213.514", "0x0ad50202", "181731842", "012.0325.02.02",
                                     "::ffff:10.213.2.2", "rekey"}) {
    SCOPED_TRACE(spelling);
    ASSERT_EQ(host.address, "10.213.2.2");
    target["host"] = spelling;
    const HttpAnswer refused = calls.post("/v1/audit", target, 60);
    EXPECT_EQ(refused.status, 400) << refused.raw;
    EXPECT_NE(refused.body.find("Нужно обновить trusted host для этого WB."), std::string::npos)
        << refused.raw;
    EXPECT_EQ(read_file(path), known);
  }
}

}  // namespace
}  // namespace vorn::testing
