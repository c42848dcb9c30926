// The in-process SSH client run in child processes of the agent's program, as
// the agent runs it: the same records and failures as in this process, one
// known-hosts line per new host however many children add theirs at once,
// and a child that ends without an answer reported as a failed run.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/build_paths.h"
#include "tests/testhost/testhost.h"
#include "vorn_agent/core/failure.h"
#include "vorn_agent/core/fd.h"
#include "vorn_agent/core/text.h"
#include "vorn_agent/exec/agent_data.h"
#include "vorn_agent/exec/ssh_client.h"

namespace vorn::exec {
namespace {

// Each test runs with run_password_ssh switched to child processes and a state folder that starts
// empty. The tests then compare its records with those of run_password_ssh_in_this_process, or
// with fixed values, and read back the known-hosts file the children wrote. The switch and
// XDG_STATE_HOME belong to the whole process, not to the fixture object.
class SshInChildProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    // A known-hosts file of this test's own, which the children find too.
    state_ =
        std::filesystem::temp_directory_path() / ("vorn-ssh-child-" + std::to_string(::getpid()));
    // The name depends only on the process id, so tests in one process share it; lines left from
    // before would break the exact comparison of known hosts.
    std::filesystem::remove_all(state_);
    std::filesystem::create_directories(state_);
    ::setenv("XDG_STATE_HOME", state_.c_str(), 1);
    run_ssh_in_child_processes(VORN_AGENT_BINARY);
  }
  void TearDown() override {
    // Replaces whatever program the test left set, /bin/false included.
    run_ssh_in_child_processes("");
    std::filesystem::remove_all(state_);
  }

  static Json request(int port = 22) {
    return {{"host", testhost::host("wb1").address},
            {"port", port},
            {"password", testhost::password()}};
  }

  std::filesystem::path state_;
};

TEST_F(SshInChildProcesses, RecordsAndFailuresAreThoseOfARunInThisProcess) {
  const std::string command = "echo out; echo noise >&2; exit 3";
  const Json in_child = run_password_ssh(request(), command, 20);
  EXPECT_EQ(in_child, run_password_ssh_in_this_process(request(), command, 20));
  // Equality alone would also hold for two identical connection failures; this shows that the
  // command ran.
  EXPECT_EQ(in_child["stdout_raw"], "out");

  // cat ends only when its input is closed, so "done" after the text proves that the child passed
  // on both the bytes and the end of input.
  EXPECT_EQ(run_password_ssh(request(), "cat; printf done", 20, std::string("в\nход\n")),
            Json::parse(R"({"ok": true, "exit_code": 0, "stdout": "в\nход\ndone", "stderr": "",
                "stdout_raw": "в\nход\ndone", "stderr_raw": ""})"));

  Json wrong = request();
  wrong["password"] = "not-the-password";
  EXPECT_EQ(run_password_ssh(wrong, "true", 20),
            run_password_ssh_in_this_process(wrong, "true", 20));

  Json bad_port = request();
  bad_port["port"] = "twenty-two";
  // Both start empty, so if neither call throws, the check on `here` fails instead of two empty
  // texts matching.
  std::string here, there;
  try {
    run_password_ssh_in_this_process(bad_port, "true", 20);
  } catch (const Failure& e) {
    here = e.what();
  }
  try {
    run_password_ssh(bad_port, "true", 20);
  } catch (const Failure& e) {
    there = e.what();
  }
  EXPECT_FALSE(here.empty());
  EXPECT_EQ(there, here);
}

TEST_F(SshInChildProcesses, ConcurrentFirstConnectionsLeaveOneLineEach) {
  std::vector<std::thread> threads;
  // Sized before the threads start: each writes only its own element and nothing reallocates, so
  // no lock is needed.
  std::vector<Json> records(16);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] { records[i] = run_password_ssh(request(2201 + i), "true", 30); });
  }
  for (auto& thread : threads) thread.join();
  for (const Json& record : records) EXPECT_EQ(record["ok"], true) << record;

  const std::string key = testhost::host_public_key_line(testhost::host("wb1"));
  std::set<std::string> expected;
  for (int i = 0; i < 16; ++i) {
    // A port other than 22 is part of the entry's name, so one host and key give 16 different
    // lines, from [address]:2201 to [address]:2216.
    expected.insert("[" + testhost::host("wb1").address + "]:" + std::to_string(2201 + i) + " " +
                    key);
  }
  const std::string content = core::read_whole_file(known_hosts_path());
  // A set, because the children may finish in any order.
  std::set<std::string> lines;
  for (std::string_view line : text::split_lines(content)) lines.emplace(line);
  EXPECT_EQ(lines, expected);
}

TEST_F(SshInChildProcesses, AChildThatEndsWithoutAnAnswerIsAFailedRun) {
  // /bin/false exits at once and writes nothing.
  run_ssh_in_child_processes("/bin/false");
  const Json record = run_password_ssh(request(), "true", 20);
  EXPECT_EQ(record["ok"], false);
  EXPECT_EQ(record["exit_code"], 255);
  // rfind from position 0 matches only a prefix, leaving the rest of the message free.
  EXPECT_EQ(record["stderr"].get<std::string>().rfind(
                "ssh: the SSH client process ended without an answer", 0),
            0u)
      << record;
  EXPECT_FALSE(record.contains("stdout_raw"));
}

}  // namespace
}  // namespace vorn::exec
