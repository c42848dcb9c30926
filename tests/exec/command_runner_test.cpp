#include "vorn_agent/exec/command_runner.h"

#include <fcntl.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "vorn_agent/core/files.h"
#include "vorn_agent/exec/agent_data.h"
#include "vorn_agent/exec/output_limit.h"
#include "vorn_agent/exec/scrub.h"

namespace vorn::exec {
namespace {

namespace fs = std::filesystem;

Json sh(const std::string& script, double timeout = 20,
        const std::optional<std::string>& input = std::nullopt) {
  return run_local({"sh", "-c", script}, timeout, input);
}

using vorn::testing::ScopedEnv;

// Running and not merely waiting to be reaped by whoever inherited it.
bool alive(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the pid can be signalled. A killed process
  // that nobody has reaped still passes, so its state letter, the third field of its stat file, is
  // read too.
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, name, state;
  stat >> pid_field >> name >> state;
  return state != "Z";
}

using testing::TempDir;

TEST(SshCommand, GivesTheFourteenArguments) {
  EXPECT_EQ(ssh_command("10.0.0.5", 222, "root", "hostname 2>/dev/null"),
            (std::vector<std::string>{"ssh", "-o", "StrictHostKeyChecking=accept-new", "-o",
                                      "CheckHostIP=yes", "-o", "NumberOfPasswordPrompts=1", "-o", "ConnectTimeout=8", "-p",
                                      "222", "--", "root@10.0.0.5", "hostname 2>/dev/null"}));
  // A user name that looks like an option stays behind the end-of-options marker.
  const auto vector = ssh_command("-oProxyCommand=x", 22, "-l", "bash -s");
  EXPECT_EQ(vector[11], "--");
  EXPECT_EQ(vector[12], "-l@-oProxyCommand=x");
}

// CR LF counts as one line end before lone CRs are converted: "a\r\r\nb" gives two LFs, where the
// other order would give three. A final LF is added only when the text does not end with one.
TEST(NormalizeRemoteShellScript, MakesLineEndsLfAndEndsWithOne) {
  const struct {
    const char* name;
    std::string script;
    std::string expected;
  } cases[] = {
      {"empty", "", "\n"},
      {"mark, CR LF, no final end",
       "\xEF\xBB\xBF"
       "echo a\r\necho b",
       "echo a\necho b\n"},
      {"lone CR", "a\rb\r", "a\nb\n"},
      {"only one mark dropped", "\xEF\xBB\xBF\xEF\xBB\xBFx\n", "\xEF\xBB\xBFx\n"},
      {"mark inside kept", "a\xEF\xBB\xBF\n", "a\xEF\xBB\xBF\n"},
      {"CR CR LF", "a\r\r\nb", "a\n\nb\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_remote_shell_script(c.script), c.expected) << c.name;
  }
  EXPECT_EQ(ssh_stdin_bytes("a\r\nb\rc"), "a\nb\nc");
  EXPECT_EQ(process_output_text("ok \xFF"), "ok \xEF\xBF\xBD");
}

TEST(RunLocal, CompletedRunGivesTrimmedMaskedAndRawStreams) {
  // Raw means unmasked, not untrimmed: the blanks around both texts are gone from the raw members
  // too. Exit code 3 makes ok false, but the run still counts as completed and keeps them.
  const Json record = sh("printf '  token=abcdef123456 \\n'; printf ' err \\n' >&2; exit 3");
  EXPECT_EQ(record, Json::parse(R"({"ok": false, "exit_code": 3,
      "stdout": "token=***", "stderr": "err",
      "stdout_raw": "token=abcdef123456", "stderr_raw": "err"})"))
      << record.dump();
  EXPECT_EQ(sh("true")["ok"], true);
}

TEST(RunLocal, DecodesStrictlyWithoutInputAndWithReplacementWithInput) {
  // Without input: CR LF and lone CR become LF; bytes that are not UTF-8 fail the run.
  EXPECT_EQ(sh("printf 'a\\r\\nb\\rc'")["stdout_raw"], "a\nb\nc");
  // Octal 377 is byte 0xFF, which UTF-8 never contains. The shell itself exits with 0, so the 124
  // comes from the decoding.
  const Json invalid = sh("printf 'ok\\377'");
  EXPECT_EQ(invalid["exit_code"], 124);
  EXPECT_FALSE(invalid.contains("stdout_raw"));
  EXPECT_NE(invalid["stderr"].get<std::string>().find("decode"), std::string::npos) << invalid;

  // With input: replacement characters, line ends as they came.
  const Json with_input = sh("cat; printf 'x\\r\\ny\\377'", 20, "in\r\n");
  EXPECT_EQ(with_input["stdout_raw"], "in\nx\r\ny\xEF\xBF\xBD") << with_input;
}

TEST(RunLocal, PassesInputAndClosesIt) {
  // wc only ends once its input is closed.
  const Json record = sh("wc -l", 20, "one\r\ntwo\rthree\n");
  // The input holds only two LFs; wc counts 3 because the lone CR became LF before it was written.
  EXPECT_EQ(record["stdout_raw"], "3");
  // A program that never reads its input still ends normally.
  EXPECT_EQ(sh("exit 0", 20, std::string(1 << 20, 'x'))["exit_code"], 0);
}

TEST(RunLocal, LargeOutputOnBothStreamsAndLargeInputDoNotDeadlock) {
  // Each stream carries 10 MiB, far more than a pipe buffers. Reading one stream to its end before
  // the other would leave the shell blocked on the unread one and the reader waiting for the
  // shell.
  const Json record =
      sh("head -c 10485760 /dev/zero | tr '\\0' a; head -c 10485760 /dev/zero | "
         "tr '\\0' b >&2");
  ASSERT_EQ(record["exit_code"], 0);
  // Of each stream the beginning and the end are kept (output_limit.h).
  const auto kept_line = [](char c, std::size_t total) {
    // A run of one letter has no line end to cut at, so both parts have their exact sizes and the
    // note counts total minus kKeptOutputBytes.
    return std::string(kKeptOutputBytes - kKeptTailBytes, c) + "\n[... " +
           std::to_string(total - kKeptOutputBytes) + " bytes of output left out ...]\n" +
           std::string(kKeptTailBytes, c);
  };
  EXPECT_TRUE(record["stdout_raw"] == kept_line('a', 10485760));
  EXPECT_TRUE(record["stderr_raw"] == kept_line('b', 10485760));

  // cat echoes its input while we are still writing it.
  const std::string input(8 << 20, 'z');
  const Json echoed = sh("cat; cat /dev/null >&2", 60, input);
  EXPECT_TRUE(echoed["stdout_raw"] == kept_line('z', input.size()));
}

TEST(RunLocal, TimeOutKillsTheWholeProcessGroup) {
  TempDir dir;
  const std::string pid_file = dir.path() + "/pid";
  const auto start = std::chrono::steady_clock::now();
  // At 0.5 seconds the shell is still waiting for its background sleep, with "partial" already
  // printed. That word is dropped from the record, so half an output cannot pass for a whole one.
  const Json record = sh("sleep 30 & echo $! > " + pid_file + "; echo partial; wait", 0.5);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(record["ok"], false);
  EXPECT_EQ(record["exit_code"], 124);
  EXPECT_EQ(record["stdout"], "");
  EXPECT_FALSE(record.contains("stdout_raw"));
  const std::string text = record["stderr"];
  EXPECT_NE(text.find("timed out after 0.5 seconds"), std::string::npos) << text;
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  EXPECT_EQ(ssh_error_message(record),
            "Wiren Board не ответил на служебное подключение. Проверь IP и что Mac в той же сети.");

  std::ifstream in(pid_file);
  pid_t background = 0;
  // Stops here on a failed read, because kill with pid 0 would address this test's own process
  // group.
  ASSERT_TRUE(in >> background);
  // The background sleep was in the child's group and died with it.
  for (int i = 0; i < 100 && alive(background); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(alive(background)) << "background process " << background << " survived";
}

TEST(RunLocal, ChildLeftRunningInBackgroundDoesNotHoldTheRun) {
  // The child exits at once; what it left behind keeps the pipes open.
  const Json record = sh("(sleep 5 &) ; echo done", 20);
  EXPECT_EQ(record["stdout_raw"], "done");
}

TEST(RunLocal, ChildInheritsOnlyItsThreeStreams) {
  // A descriptor opened without close-on-exec, as a library might.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  // With the descriptor closed in the child, test fails and echo is skipped, so the expected
  // result is an empty stdout together with a non-zero exit code.
  const Json record = sh("test -e /proc/self/fd/" + std::to_string(leaked) + " && echo inherited");
  ::close(leaked);
  EXPECT_EQ(record["stdout_raw"], "") << record;
}

TEST(RunLocal, FailureToStartAndSignalsAreReported) {
  // The program is started without a shell; through sh the shell would start and end with 127
  // instead.
  const Json missing = run_local({"vorn-no-such-program"});
  EXPECT_EQ(missing["exit_code"], 124);
  EXPECT_EQ(missing["stdout"], "");
  EXPECT_NE(missing["stderr"].get<std::string>().find("No such file"), std::string::npos)
      << missing;
  EXPECT_EQ(missing.size(), 4u);

  // Death by a signal is reported as the negated number, here -15, which no exit status from 0 to
  // 255 can equal.
  EXPECT_EQ(sh("kill -TERM $$")["exit_code"], -SIGTERM);
}

TEST(RunSsh, WithoutPasswordRunsTheSystemSshCommand) {
  // With no ssh on PATH the run cannot start: 124 with the system's text.
  TempDir empty;
  ScopedEnv path("PATH", empty.path());
  const Json request = {{"host", "192.168.0.220"}, {"password", nullptr}};
  const Json record = run_ssh(request, "hostname");
  EXPECT_EQ(record["ok"], false);
  EXPECT_EQ(record["exit_code"], 124);
  EXPECT_NE(record["stderr"].get<std::string>().find("ssh"), std::string::npos) << record;
  EXPECT_EQ(run_ssh_script(request, "hostname")["exit_code"], 124);
}

TEST(AgentDataDir, FollowsXdgStateHomeThenHome) {
  TempDir dir;
  {
    ScopedEnv state("XDG_STATE_HOME", dir.path() + "/state");
    EXPECT_EQ(agent_data_dir(), dir.path() + "/state/vorn-agent");
    EXPECT_EQ(known_hosts_path(), dir.path() + "/state/vorn-agent/known_hosts");
    // Asking for the path also creates the directory, with its missing parents.
    EXPECT_TRUE(fs::is_directory(dir.path() + "/state/vorn-agent"));
  }
  ScopedEnv state("XDG_STATE_HOME", "");
  ScopedEnv home("HOME", dir.path() + "/home");
  EXPECT_EQ(agent_data_dir(), dir.path() + "/home/.local/state/vorn-agent");
  EXPECT_TRUE(fs::is_directory(dir.path() + "/home/.local/state/vorn-agent"));
}

TEST(AgentDataDir, ARelativeFolderSettingIsPassedOver) {
  TempDir dir;
  const std::string home = dir.path() + "/home";
  const struct {
    std::optional<std::string> state, home;
    std::string expected;
  } cases[] = {
      {"rel", home, home + "/.local/state/vorn-agent"},
      {"./state", home, home + "/.local/state/vorn-agent"},
      {dir.path() + "/state", "rel", dir.path() + "/state/vorn-agent"},
  };
  // Relative folders would be made in the folder the agent runs in.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE("XDG_STATE_HOME=" + c.state.value_or("(unset)") +
                 " HOME=" + c.home.value_or("(unset)"));
    ScopedEnv state("XDG_STATE_HOME", c.state);
    ScopedEnv home_var("HOME", c.home);
    EXPECT_EQ(agent_data_dir(), c.expected);
    EXPECT_FALSE(fs::exists(dir.path() + "/rel"));
    EXPECT_FALSE(fs::exists(dir.path() + "/.local"));
  }
  fs::current_path(before);
}

// A user with no absolute HOME and no entry in the password database has no
// folder for the known hosts: SSH with a password is refused before any
// connection, and nothing is made in the folder the agent runs in.
TEST(AgentDataDir, WithoutAnyAbsoluteFolderSshIsRefused) {
  constexpr uid_t kUnlisted = 54321;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user the system does not list";
  ASSERT_EQ(::getpwuid(kUnlisted), nullptr);
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string expected_failure =
      "the agent has no folder for its data and known hosts: neither the user's folder settings "
      "(LOCALAPPDATA and APPDATA on Windows, XDG_STATE_HOME and HOME elsewhere) nor the system "
      "name an absolute folder";
  const auto check = [&] {
    if (::setgid(kUnlisted) != 0 || ::setuid(kUnlisted) != 0) _exit(2);
    ::unsetenv("XDG_STATE_HOME");
    ::setenv("HOME", "", 1);
    if (::chdir(dir.path().c_str()) != 0) _exit(2);
    std::string problems;
    try {
      problems += "made " + agent_data_dir() + "\n";
    } catch (const std::exception& e) {
      if (e.what() != expected_failure) problems += std::string("threw ") + e.what() + "\n";
    }
    // Port 1 of loopback: a connection, had one been tried, is refused.
    const Json record =
        run_ssh({{"host", "127.0.0.1"}, {"port", 1}, {"password", "pw"}}, "true", 10);
    if (record["exit_code"] != 255 ||
        record["stderr"] != "Host key verification failed: " + expected_failure) {
      problems += "ssh gave " + record.dump() + "\n";
    }
    if (!fs::is_empty(dir.path())) problems += "the working folder is not empty\n";
    std::fprintf(stderr, "%s", problems.empty() ? "ok" : problems.c_str());
    _exit(0);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "^ok$");
}

TEST(AgentDataDir, FailureToCreateIsRaised) {
  TempDir dir;
  std::ofstream(dir.path() + "/file") << "x";
  ScopedEnv state("XDG_STATE_HOME", dir.path() + "/file");
  EXPECT_THROW(agent_data_dir(), std::exception);
}

TEST(KnownHosts, TheKeyAHostOffersIsReadAgainstEveryLineOfThatHost) {
  const std::string ed = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOfferedKey";
  const std::string other_ed = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIRecordedKey";
  const std::string rsa = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQ";
  const struct {
    const char* name;
    std::string file;
    KnownKey expected;
  } cases[] = {
      {"no file text", "", KnownKey::unknown},
      {"the same line", "10.0.0.5 " + ed + "\n", KnownKey::same},
      {"last line without a line end", "h2 " + rsa + "\n10.0.0.5 " + ed, KnownKey::same},
      {"tabs, CRLF and a comment", "10.0.0.5\t" + ed + "  installer@laptop\r\n", KnownKey::same},
      {"one name of a list", "wb,10.0.0.5,wb.local " + ed + "\n", KnownKey::same},
      {"another key of the type", "10.0.0.5 " + other_ed + "\n", KnownKey::changed},
      {"a changed line and the same one", "10.0.0.5 " + other_ed + "\n10.0.0.5 " + ed + "\n",
       KnownKey::same},
      {"only another type", "10.0.0.5 " + rsa + "\n", KnownKey::other_type},
      {"another port", "[10.0.0.5]:2222 " + other_ed + "\n", KnownKey::unknown},
      {"a longer name", "10.0.0.50 " + other_ed + "\n", KnownKey::unknown},
      {"a name inside another", "10.0.0.5x,x10.0.0.5 " + other_ed + "\n", KnownKey::unknown},
      {"a hashed line", "|1|c2FsdA==|aGFzaA== " + other_ed + "\n", KnownKey::unknown},
      {"a line of two fields", "10.0.0.5 ssh-ed25519\n", KnownKey::unknown},
      // Lines an older version wrote under another spelling of the address.
      {"hexadecimal", "0x0a000005 " + other_ed + "\n", KnownKey::changed},
      {"two parts", "10.5 " + other_ed + "\n", KnownKey::changed},
      {"octal parts", "012.0.0.05 " + ed + "\n", KnownKey::same},
      {"IPv4-mapped IPv6", "wb,::ffff:10.0.0.5 " + other_ed + "\n", KnownKey::changed},
      {"port 22 in brackets", "[10.0.0.5]:22 " + other_ed + "\n", KnownKey::changed},
      {"brackets without a port", "[10.0.0.5] " + other_ed + "\n", KnownKey::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(known_key(c.file, "10.0.0.5 " + ed), c.expected);
  }
  EXPECT_EQ(known_key("WB.Local " + ed + "\n", "wb.local " + ed), KnownKey::same);
  EXPECT_EQ(known_key("[wb]:2222 " + ed + "\n", "[wb]:2222 " + ed), KnownKey::same);
  EXPECT_EQ(known_key("[WB.local.]:2222 " + other_ed + "\n", "[wb.local]:2222 " + ed),
            KnownKey::changed);
  EXPECT_EQ(known_key("[0:0::1]:2222 " + other_ed + "\n", "[::1]:2222 " + ed), KnownKey::changed);
}

TEST(KnownHosts, KeyTypesAreThoseOfTheHostsLinesInFileOrder) {
  const std::string file =
      "10.0.0.5 ssh-rsa AAAA1\n"
      "[10.0.0.5]:2222 ecdsa-sha2-nistp256 AAAA2\n"
      "wb,0x0a000005 ssh-ed25519 AAAA3\n"
      "10.0.0.6 ecdsa-sha2-nistp384 AAAA4\n"
      "10.0.0.5 ssh-rsa AAAA5\n";
  EXPECT_EQ(known_key_types(file, "10.0.0.5"), (std::vector<std::string>{"ssh-rsa", "ssh-ed25519"}));
  EXPECT_EQ(known_key_types(file, "[10.0.0.5]:2222"),
            (std::vector<std::string>{"ecdsa-sha2-nistp256"}));
  EXPECT_EQ(known_key_types(file, "10.0.0.7"), (std::vector<std::string>{}));
}

TEST(KnownHosts, AdditionWaitsBoundedlyForAnotherHolderOfTheLock) {
  TempDir dir;
  const std::string path = dir.path() + "/known_hosts";
  // Another program's lock: a descriptor of its own on the lock file.
  const files::Lock other(path + ".lock", std::chrono::milliseconds(0));
  ASSERT_TRUE(other.held());
  EXPECT_EQ(add_known_host(path, "10.0.0.5 ssh-ed25519 AAAA"), Added::busy);
  EXPECT_FALSE(fs::exists(path));
}

TEST(KnownHosts, ConcurrentAdditionsAllSurviveWhole) {
  TempDir dir;
  const std::string path = dir.path() + "/known_hosts";
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&path, i] {
      EXPECT_EQ(add_known_host(path, "[10.0.0." + std::to_string(i) + "]:2222 ssh-ed25519 AAAA" +
                                         std::string(60, static_cast<char>('a' + i))),
                Added::yes);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(add_known_host(path, "[10.0.0.3]:2222 ssh-ed25519 AAAA" + std::string(60, 'd')),
            Added::yes);

  std::ifstream in(path);
  std::string line;
  std::set<std::string> lines;
  while (std::getline(in, line)) {
    EXPECT_EQ(line.find("ssh-ed25519 AAAA"), line.find(' ') + 1) << line;
    lines.insert(line);
  }
  EXPECT_EQ(lines.size(), 16u);
  EXPECT_FALSE(fs::exists(path + ".tmp." + std::to_string(::getpid())));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace vorn::exec
