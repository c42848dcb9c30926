// The command runner against a real OpenSSH server on an isolated test host:
// the in-process client with the root password, and the system ssh command
// with the test client's key.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

#include <chrono>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "tests/testhost/testhost.h"
#include "vorn_agent/core/fd.h"
#include "vorn_agent/core/text.h"
#include "vorn_agent/exec/agent_data.h"
#include "vorn_agent/exec/command_runner.h"
#include "vorn_agent/exec/output_limit.h"
#include "vorn_agent/exec/scrub.h"
#include "vorn_agent/exec/ssh_client.h"

namespace vorn::exec {
namespace {

using testhost::Host;

enum class Way { password, key };

std::string way_name(Way way) { return way == Way::password ? "password" : "key"; }

Json request_for(const Host& host, Way way, int port = 22) {
  Json request = {{"host", host.address}, {"port", port}};
  if (way == Way::password) request["password"] = testhost::password();
  return request;
}

std::string file_or_empty(const std::string& path) {
  try {
    return core::read_whole_file(path);
  } catch (const std::exception&) {
    return "";
  }
}

class BothWays : public ::testing::TestWithParam<Way> {
 protected:
  // The system ssh command warns on standard error when it records a host for
  // the first time; one connection beforehand keeps that out of the cases.
  void SetUp() override {
    ASSERT_EQ(run_ssh(request_for(testhost::host("wb1"), GetParam()), "true", 20)["ok"], true);
  }
};

TEST_P(BothWays, RunsACommandAndAScript) {
  const Host& host = testhost::host("wb1");
  const Json request = request_for(host, GetParam());
  const Json command = run_ssh(request, "hostname", 20);
  EXPECT_EQ(command["ok"], true) << command;
  EXPECT_EQ(command["stdout"], host.name);

  const Json script = run_ssh_script(request, "set -e\nname=$(hostname)\necho \"on $name\"\n", 20);
  EXPECT_EQ(script["ok"], true) << script;
  EXPECT_EQ(script["stdout"], "on " + host.name);
}

TEST_P(BothWays, NonZeroExitKeepsBothStreams) {
  const Json record =
      run_ssh(request_for(testhost::host("wb1"), GetParam()), "echo out; echo err >&2; exit 3", 20);
  EXPECT_EQ(record["ok"], false);
  EXPECT_EQ(record["exit_code"], 3);
  EXPECT_EQ(record["stderr_raw"], "err");
  EXPECT_EQ(record["stdout_raw"], "out");
  if (GetParam() == Way::password) {
    // The in-process client hands callers the merged text in both members.
    EXPECT_EQ(record["stdout"], "out\nerr");
    EXPECT_EQ(record["stderr"], "out\nerr");
  } else {
    EXPECT_EQ(record["stdout"], "out");
    EXPECT_EQ(record["stderr"], "err");
  }
}

TEST_P(BothWays, SecretsAreMaskedOnlyInThePublicMembers) {
  const Json record = run_ssh(request_for(testhost::host("wb1"), GetParam()),
                              "echo 'password=Sup3rSecret-42'; echo ok >&2", 20);
  ASSERT_EQ(record["ok"], true) << record;
  EXPECT_EQ(record["stdout"], "password=***");
  EXPECT_EQ(record["stdout_raw"], "password=Sup3rSecret-42");
  EXPECT_EQ(public_command_result(record).dump().find("Sup3rSecret"), std::string::npos);
}

TEST_P(BothWays, ScriptArrivesNormalised) {
  const Host& host = testhost::host("wb1");
  const std::string target = "/tmp/script-rest-" + way_name(GetParam());
  // bash reads the script line by line from its input, so `cat` receives the
  // rest of the script exactly as it arrived; a byte-order mark left in front
  // would make the first word an unknown command.
  const std::string script =
      "\xEF\xBB\xBF"
      "cat > " +
      target + "\r\nsecond line\r\nthird";
  const Json record = run_ssh_script(request_for(host, GetParam()), script, 20);
  ASSERT_EQ(record["ok"], true) << record;
  const testhost::RunResult rest = testhost::run_in(host, "od -An -c " + target);
  ASSERT_EQ(rest.exit_code, 0) << rest.err;
  const testhost::RunResult bytes = testhost::run_in(host, "cat " + target);
  EXPECT_EQ(bytes.out, "second line\nthird\n") << rest.out;
}

// A stream of `total` bytes of `c` on one line, as the runner keeps it.
std::string kept_line(char c, std::size_t total) {
  return std::string(kKeptOutputBytes - kKeptTailBytes, c) + "\n[... " +
         std::to_string(total - kKeptOutputBytes) + " bytes of output left out ...]\n" +
         std::string(kKeptTailBytes, c);
}

TEST_P(BothWays, TenMebibytesOnEachStreamCompleteWithTheirBeginningAndEndKept) {
  const Json record = run_ssh(request_for(testhost::host("wb1"), GetParam()),
                              "head -c 10485760 /dev/zero | tr '\\0' a; "
                              "head -c 10485760 /dev/zero | tr '\\0' b >&2; exit 7",
                              120);
  ASSERT_EQ(record["exit_code"], 7) << record["stderr"].get<std::string>().substr(0, 200);
  EXPECT_TRUE(record["stdout_raw"] == kept_line('a', 10485760));
  EXPECT_TRUE(record["stderr_raw"] == kept_line('b', 10485760));
}

TEST_P(BothWays, ClosedPortAndUnknownNameAreConnectionFailures) {
  const Host& host = testhost::host("wb1");
  const Json closed = run_ssh(request_for(host, GetParam(), 2299), "true", 20);
  EXPECT_EQ(closed["exit_code"], 255) << closed;
  EXPECT_EQ(ssh_error_message(closed),
            "Wiren Board не принимает служебное подключение: порт закрыт или доступ выключен.");

  // The client namespace has no route out: the name fails without a query
  // leaving the machine.
  Json unknown = request_for(host, GetParam());
  unknown["host"] = "vorn-no-such-controller.invalid";
  const Json unresolved = run_ssh(unknown, "true", 20);
  EXPECT_EQ(unresolved["exit_code"], 255) << unresolved;
  EXPECT_EQ(ssh_error_message(unresolved), "Неверный адрес WB: Agent не смог найти такой host.");
}

TEST_P(BothWays, CommandOutlivingItsTimeOutIsStopped) {
  const auto start = std::chrono::steady_clock::now();
  const Json record =
      run_ssh(request_for(testhost::host("wb1"), GetParam()), "echo partial; sleep 30", 1.5);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(record["ok"], false);
  EXPECT_EQ(record["exit_code"], 124) << record;
  EXPECT_NE(record["stderr"].get<std::string>().find("timed out"), std::string::npos);
  EXPECT_EQ(ssh_error_message(record),
            "Wiren Board не ответил на служебное подключение. Проверь IP и что Mac в той же сети.");
  if (GetParam() == Way::password) {
    // The in-process client keeps what arrived before the time-out.
    EXPECT_EQ(record["stderr"], "SSH command timed out");
    EXPECT_EQ(record["stdout"], "partial");
    EXPECT_EQ(record["stdout_raw"], "partial");
  } else {
    // The killed ssh command leaves nothing to report.
    EXPECT_EQ(record["stdout"], "");
    EXPECT_FALSE(record.contains("stdout_raw"));
  }
}

INSTANTIATE_TEST_SUITE_P(Ssh, BothWays, ::testing::Values(Way::password, Way::key),
                         [](const ::testing::TestParamInfo<Way>& case_info) {
                           return way_name(case_info.param);
                         });

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

TEST(PasswordSsh, WrongPasswordIsRefused) {
  Json request = request_for(testhost::host("wb1"), Way::password);
  request["password"] = "not-the-password";
  run_ssh(request, "hostname", 20);  // first use opens what libssh and OpenSSL keep
  const std::size_t descriptors = open_descriptors();
  const Json record = run_ssh(request, "hostname", 20);
  // The session owns the socket it was handed and closes it on the way out.
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_EQ(record, Json::parse(R"({"ok": false, "exit_code": 255, "stdout": "",
      "stderr": "Permission denied: Wiren Board did not accept the SSH password"})"));
  EXPECT_EQ(ssh_error_message(record),
            "Wiren Board не принял админ-доступ: проверь пароль root или разрешенный пользователь "
            "для служебного доступа.");
}

TEST(PasswordSsh, ExitZeroDropsStandardError) {
  const Json record =
      run_ssh(request_for(testhost::host("wb1"), Way::password), "echo out; echo noise >&2", 20);
  EXPECT_EQ(record, Json::parse(R"({"ok": true, "exit_code": 0, "stdout": "out", "stderr": "",
      "stdout_raw": "out", "stderr_raw": ""})"));
}

TEST(PasswordSsh, FirstConnectionTrustsTheKeyAndAChangedKeyIsRefused) {
  const Host& host = testhost::host("rekey");
  const testhost::HostLock lock(host);
  const std::string path = known_hosts_path();
  const Json request = request_for(host, Way::password);

  ASSERT_EQ(run_ssh(request, "true", 20)["ok"], true);
  const std::string first = file_or_empty(path);
  EXPECT_EQ(first, host.address + " " + testhost::host_public_key_line(host) + "\n");
  // A second connection finds the key known and leaves the file alone.
  ASSERT_EQ(run_ssh(request, "true", 20)["ok"], true);
  EXPECT_EQ(file_or_empty(path), first);

  testhost::regenerate_host_key(host);
  const Json refused = run_ssh(request, "touch /tmp/should-not-run", 20);
  EXPECT_EQ(refused["exit_code"], 255);
  const std::string text = refused["stderr"];
  EXPECT_EQ(text.rfind("Host key verification failed: ", 0), 0u) << text;
  EXPECT_EQ(file_or_empty(path), first);
  EXPECT_EQ(testhost::run_in(host, "test -e /tmp/should-not-run").exit_code, 1);
  EXPECT_EQ(ssh_error_message(refused),
            "Компьютер остановил проверку доверия к Wiren Board. Нужно обновить trusted host для "
            "этого WB.");
}

std::string upper_case(std::string name) {
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// Spellings of the host's IPv4 address that the resolver takes, and its
// name, in upper case and with a trailing dot.
std::vector<std::string> other_spellings(const Host& host) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  EXPECT_EQ(std::sscanf(host.address.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d), 4);
  const unsigned whole = a << 24 | b << 16 | c << 8 | d;
  char hex[16], octal[32];
  std::snprintf(hex, sizeof hex, "0x%08x", whole);
  std::snprintf(octal, sizeof octal, "0%o.0%o.0%o.0%o", a, b, c, d);
  return {std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c << 8 | d),
          hex,
          std::to_string(whole),
          octal,
          "::ffff:" + host.address,
          host.name,
          upper_case(host.name) + "."};
}

std::string known_hosts_of(Way way) {
  return way == Way::password ? known_hosts_path() : "/root/.ssh/known_hosts";
}

TEST_P(BothWays, AChangedKeyIsRefusedUnderEverySpellingOfTheHost) {
  const Host& host = testhost::host("rekey");
  const testhost::HostLock lock(host);
  const std::string path = known_hosts_of(GetParam());
  const std::string before = file_or_empty(path);
  ASSERT_EQ(run_ssh(request_for(host, GetParam()), "true", 20)["ok"], true);
  // ssh hashes the names it records (Debian's HashKnownHosts).
  const std::string known = file_or_empty(path);
  ASSERT_GT(known.size(), before.size()) << known;
  const std::string recorded_for_address =
      testhost::run({"ssh-keygen", "-F", host.address, "-f", path}).out;

  testhost::regenerate_host_key(host);
  for (const std::string& spelling : other_spellings(host)) {
    SCOPED_TRACE(spelling);
    Json request = request_for(host, GetParam());
    request["host"] = spelling;
    const Json refused = run_ssh(request, "touch /tmp/should-not-run", 20);
    EXPECT_EQ(refused["exit_code"], 255) << refused;
    const std::string text = refused["stderr"];
    if (GetParam() == Way::password) {
      EXPECT_EQ(text.rfind("Host key verification failed: the host key of " + spelling +
                               " has changed: the server offers ssh-ed25519 SHA256:",
                           0),
                0u)
          << text;
      EXPECT_NE(text.find(", which differs from the key in " + path), std::string::npos) << text;
      EXPECT_EQ(file_or_empty(path), known);
    } else {
      EXPECT_NE(text.find("Host key verification failed."), std::string::npos) << text;
      // For a name new to it, ssh records the name's key before its check
      // of the address refuses; what it holds for the address stays.
      const bool is_name = spelling.find_first_of("kK") != std::string::npos;
      if (!is_name) {
        EXPECT_EQ(file_or_empty(path), known);
      }
      EXPECT_EQ(testhost::run({"ssh-keygen", "-F", host.address, "-f", path}).out,
                recorded_for_address);
    }
    EXPECT_EQ(testhost::run_in(host, "test -e /tmp/should-not-run").exit_code, 1);
  }
}

TEST(PasswordSsh, ANameIsRecordedWithItsAddressAndTheAddressKeepsItsKey) {
  const Host& host = testhost::host("rekey");
  const testhost::HostLock lock(host);
  const std::string path = known_hosts_path();
  Json by_name = request_for(host, Way::password);
  by_name["host"] = host.name;
  ASSERT_EQ(run_ssh(by_name, "true", 20)["ok"], true);
  const std::string key = testhost::host_public_key_line(host);
  EXPECT_EQ(file_or_empty(path), host.name + "," + host.address + " " + key + "\n");
  // The address alone is known from then on.
  ASSERT_EQ(run_ssh(request_for(host, Way::password), "true", 20)["ok"], true);
  EXPECT_EQ(file_or_empty(path), host.name + "," + host.address + " " + key + "\n");

  // Another spelling of the name is the same host.
  testhost::regenerate_host_key(host);
  by_name["host"] = "REKEY.";
  const Json refused = run_ssh(by_name, "true", 20);
  EXPECT_NE(refused["stderr"].get<std::string>().find("differs from the key in"),
            std::string::npos)
      << refused;
  EXPECT_EQ(file_or_empty(path), host.name + "," + host.address + " " + key + "\n");
}

TEST(PasswordSsh, AKnownHostsFileAnotherProgramKeepsLockedFailsTheFirstConnection) {
  const Host& host = testhost::host("wb1");
  const std::string path = known_hosts_path();
  // Another program's lock, let go of well after the agent's wait.
  const core::UniqueFd other(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_GE(other.get(), 0);
  ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::seconds(15));
    ::flock(other.get(), LOCK_UN);
  });
  const Json record = run_ssh(request_for(host, Way::password), "touch /tmp/locked-run", 40);
  release.join();
  const Json busy = {{"ok", false},
                    {"exit_code", 255},
                    {"stdout", ""},
                    {"stderr", "the known hosts file " + path +
                                   " is busy: another program holds its lock " + path + ".lock"}};
  EXPECT_EQ(record, busy);
  EXPECT_EQ(file_or_empty(path), "");
  EXPECT_EQ(testhost::run_in(host, "test -e /tmp/locked-run").exit_code, 1);
}

TEST(PasswordSsh, ConcurrentFirstConnectionsLeaveOneLineEach) {
  const Host& host = testhost::host("wb1");
  const std::string path = known_hosts_path();
  std::vector<std::thread> threads;
  std::vector<Json> records(16);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back(
        [&, i] { records[i] = run_ssh(request_for(host, Way::password, 2201 + i), "true", 30); });
  }
  for (auto& thread : threads) thread.join();
  for (const Json& record : records) EXPECT_EQ(record["ok"], true) << record;

  const std::string key = testhost::host_public_key_line(host);
  std::set<std::string> expected;
  for (int i = 0; i < 16; ++i) {
    expected.insert("[" + host.address + "]:" + std::to_string(2201 + i) + " " + key);
  }
  const std::string content = file_or_empty(path);
  std::set<std::string> lines;
  for (std::string_view line : text::split_lines(content)) lines.emplace(line);
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace vorn::exec
