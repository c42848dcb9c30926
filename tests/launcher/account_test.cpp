// The real program running as an ordinary account (uid 4242) while programs
// of another account (uid 65534, "nobody") on the same computer try to drive
// it, take its addresses or pass for it. Linux only: the Windows program's
// check is another one (README).
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/http_client.h"
#include "vorn_agent/core/json.h"
#include "vorn_agent/server/agent_info.h"

namespace vorn::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uid_t kAgentAccount = 4242;
constexpr uid_t kOtherAccount = 65534;
constexpr uid_t kRoot = 0;
constexpr const char* kRefusal =
    "connection refused: it comes from a program of another account on this computer";

enum class Family { v4, v6 };

const char* name_of(Family family) { return family == Family::v4 ? "127.0.0.1" : "[::1]"; }

// The agent's address in that family.
struct Address {
  sockaddr_storage bytes{};
  socklen_t length = 0;
};
Address agent_address(Family family) {
  Address address;
  if (family == Family::v4) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address.bytes);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(kAgentPort);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.length = sizeof v4;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address.bytes);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(kAgentPort);
    v6.sin6_addr = in6addr_loopback;
    address.length = sizeof v6;
  }
  return address;
}

// Runs `body` in a forked child as `uid` (its group too) and gives back what
// it wrote to the pipe it is handed, and its exit status.
struct ChildResult {
  int status = -1;
  std::string output;
};
ChildResult run_as(uid_t uid, const std::function<int(int)>& body) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      _exit(120);
    }
    _exit(body(pipe_fds[1]));
  }
  close(pipe_fds[1]);
  ChildResult result;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

int connect_to_agent(Family family) {
  const Address address = agent_address(family);
  const int s = socket(address.bytes.ss_family, SOCK_STREAM, 0);
  if (s < 0) return -1;
  if (connect(s, reinterpret_cast<const sockaddr*>(&address.bytes), address.length) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Sends `request` as `uid` and reads the answer to its end (10 s at most).
HttpAnswer exchange_as(uid_t uid, Family family, const std::string& request) {
  const ChildResult child = run_as(uid, [&](int out) {
    const int s = connect_to_agent(family);
    if (s < 0) return 2;
    const timeval tv{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!request.empty() && send(s, request.data(), request.size(), MSG_NOSIGNAL) < 0) return 3;
    char buffer[4096];
    for (ssize_t n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;) {
      if (write(out, buffer, static_cast<std::size_t>(n)) != n) return 4;
    }
    return 0;
  });
  EXPECT_EQ(child.status, 0) << "the client as uid " << uid << " failed";
  return parse_answer(child.output);
}

// Whether a socket of `uid` can bind the agent's address, with both of
// Linux's sharing options.
bool can_bind_as(uid_t uid, Family family) {
  return run_as(uid, [family](int) {
           const Address address = agent_address(family);
           const int s = socket(address.bytes.ss_family, SOCK_STREAM, 0);
           const int on = 1;
           setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
           setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
           if (family == Family::v6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
           return bind(s, reinterpret_cast<const sockaddr*>(&address.bytes), address.length) == 0
                      ? 0
                      : 1;
         }).status == 0;
}

Json json_of(const HttpAnswer& answer) {
  try {
    return json::parse(answer.body);
  } catch (const std::exception&) {
    return Json();
  }
}

class OtherAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(in_test_namespace()) << "run this test through tests/support/in-netns.sh";
    if (agent_runs_windows()) GTEST_SKIP() << "the Linux program's accounts";
    agent_.emplace(std::vector<std::string>{"--agent"}, std::vector<std::string>{}, "",
                   kAgentAccount);
    ASSERT_TRUE(wait_healthy(10)) << "no answer on /health; stderr: " << agent_->err();
  }

  std::optional<AgentProcess> agent_;
};

// Another account's program gets 403 on every route and address, and the
// stop it asks for does not happen; the agent's own account and root are
// served.
TEST_F(OtherAccount, IsRefusedWhereTheOwnAccountAndRootAreServed) {
  const std::string origin = server::allowed_origins().front();
  const std::string status = request_text("GET", "/v1/status");
  const std::string preflight = request_text("POST", "/v1/preflight", {{"Origin", origin}},
                                             R"({"host": "127.0.0.1", "password": "x"})");
  const std::string stop = request_text("POST", "/v1/stop", {}, "{}");
  const struct {
    uid_t uid;
    Family family;
    const std::string& request;
    int status;
  } cases[] = {
      {kOtherAccount, Family::v4, status, 403},   {kOtherAccount, Family::v6, status, 403},
      {kOtherAccount, Family::v4, preflight, 403}, {kOtherAccount, Family::v6, preflight, 403},
      {kOtherAccount, Family::v4, stop, 403},     {kOtherAccount, Family::v6, stop, 403},
      {kAgentAccount, Family::v4, status, 200},   {kAgentAccount, Family::v6, status, 200},
      {kAgentAccount, Family::v4, preflight, 200}, {kRoot, Family::v4, status, 200},
      {kRoot, Family::v6, status, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("uid " + std::to_string(c.uid) + " on " + name_of(c.family) + ": " +
                 c.request.substr(0, c.request.find('\r')));
    const HttpAnswer answer = exchange_as(c.uid, c.family, c.request);
    EXPECT_EQ(answer.status, c.status) << answer.raw;
    const Json body = json_of(answer);
    if (c.status == 403) {
      EXPECT_EQ(body, Json({{"ok", false}, {"detail", kRefusal}})) << answer.raw;
      EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), nullptr) << answer.raw;
    } else {
      EXPECT_NE(body.value("detail", ""), kRefusal) << answer.raw;
    }
  }
  // Longer than the stop delay: the refused stops must have done nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(agent_->running());
  EXPECT_EQ(http_get(kAgentPort, "/health").status, 200);
}

// The answer comes before a byte of the request: a peer that sends nothing
// hears it at once, not after the head's time-out.
TEST_F(OtherAccount, IsAnsweredBeforeItsRequestIsRead) {
  for (const Family family : {Family::v4, Family::v6}) {
    SCOPED_TRACE(name_of(family));
    const auto start = Clock::now();
    const HttpAnswer answer = exchange_as(kOtherAccount, family, "");
    EXPECT_EQ(answer.status, 403) << answer.raw;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  }
  EXPECT_EQ(count_of(agent_->out(), std::string("code 403, message ") + kRefusal + " (uid 65534)"),
            2)
      << agent_->out();
}

// A program that sends its request and closes at once leaves a socket the
// kernel shows as root's (an orphan, then a TIME_WAIT remnant): the agent
// must not take that for root. The agent is held still meanwhile, so the
// socket has surely gone before it looks.
TEST_F(OtherAccount, ThatClosedBeforeTheCheckIsStillRefused) {
  for (const Family family : {Family::v4, Family::v6}) {
    SCOPED_TRACE(name_of(family));
    ASSERT_EQ(kill(agent_->pid(), SIGSTOP), 0);
    const std::string stop = request_text("POST", "/v1/stop", {}, "{}");
    const ChildResult sent = run_as(kOtherAccount, [&](int) {
      const int s = connect_to_agent(family);
      if (s < 0) return 2;
      if (send(s, stop.data(), stop.size(), MSG_NOSIGNAL) < 0) return 3;
      close(s);
      return 0;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(kill(agent_->pid(), SIGCONT), 0);
    EXPECT_EQ(sent.status, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    EXPECT_TRUE(agent_->running()) << agent_->out();
    EXPECT_EQ(agent_->out().find("/v1/stop"), std::string::npos) << agent_->out();
  }
}

// Neither address is free for another account's program while the agent
// runs, nor at any moment of a restart.
TEST_F(OtherAccount, CannotBindEitherAddressEvenDuringARestart) {
  for (const Family family : {Family::v4, Family::v6}) {
    EXPECT_FALSE(can_bind_as(kOtherAccount, family)) << name_of(family);
  }
  const ChildResult taker = [&] {
    std::thread restart([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      (void)http_post(kAgentPort, "/v1/restart", "");
    });
    // A bounded loop from before the restart until well after it.
    const ChildResult result = run_as(kOtherAccount, [](int out) {
      const auto end = Clock::now() + std::chrono::seconds(3);
      const Address addresses[] = {agent_address(Family::v4), agent_address(Family::v6)};
      while (Clock::now() < end) {
        for (const Address& address : addresses) {
          const int s = socket(address.bytes.ss_family, SOCK_STREAM, 0);
          const int on = 1;
          setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
          if (address.bytes.ss_family == AF_INET6) {
            setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
          }
          const bool got =
              bind(s, reinterpret_cast<const sockaddr*>(&address.bytes), address.length) == 0;
          close(s);
          if (got) {
            const char* which = address.bytes.ss_family == AF_INET ? "127.0.0.1" : "[::1]";
            (void)!write(out, which, std::strlen(which));
            return 1;
          }
        }
      }
      return 0;
    });
    restart.join();
    return result;
  }();
  EXPECT_EQ(taker.status, 0) << "another account bound " << taker.output << " during the restart";
  ASSERT_TRUE(agent_->wait_for_output("listening on", 2, 10)) << agent_->out() << agent_->err();
  EXPECT_TRUE(wait_healthy(5));
  EXPECT_TRUE(agent_->running());
}

// `--start` finds something answering /health on the port; only an agent of
// its own account counts as started.
TEST(OtherAccountPort, StartFailsWhenAnotherAccountHoldsThePort) {
  ASSERT_TRUE(in_test_namespace()) << "run this test through tests/support/in-netns.sh";
  if (agent_runs_windows()) GTEST_SKIP() << "the Linux program's accounts";
  // A program of another account answering like an agent.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t impostor = fork();
  ASSERT_GE(impostor, 0);
  if (impostor == 0) {
    close(ready[0]);
    if (setgroups(0, nullptr) != 0 || setresgid(kOtherAccount, kOtherAccount, kOtherAccount) != 0 ||
        setresuid(kOtherAccount, kOtherAccount, kOtherAccount) != 0) {
      _exit(120);
    }
    const Address address = agent_address(Family::v4);
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    // Its connections' TIME_WAIT must not keep the agent after it out.
    const int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(s, reinterpret_cast<const sockaddr*>(&address.bytes), address.length) != 0 ||
        listen(s, 16) != 0) {
      _exit(121);
    }
    (void)!write(ready[1], "x", 1);
    for (;;) {
      const int c = accept(s, nullptr, nullptr);
      if (c < 0) continue;
      char scratch[4096];
      (void)!recv(c, scratch, sizeof scratch, 0);
      const char answer[] = "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"ok\":true}";
      (void)!send(c, answer, sizeof answer - 1, MSG_NOSIGNAL);
      close(c);
    }
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the impostor could not listen";
  close(ready[0]);

  // A stand-in for the desktop's opener, first on the PATH, that records
  // what it was asked to open: nothing may be opened for the impostor.
  const std::string opener_dir = "/tmp/account-opener";
  std::filesystem::create_directories(opener_dir);
  std::filesystem::permissions(opener_dir, std::filesystem::perms::all);
  write_file(opener_dir + "/xdg-open", "#!/bin/sh\necho \"$1\" >> " + opener_dir + "/opened\n",
             true);
  const std::string path = "PATH=" + opener_dir + ":" + std::getenv("PATH");
  for (const char* flag : {"--start", "--dashboard"}) {
    SCOPED_TRACE(flag);
    AgentProcess start({flag}, {path}, "", kAgentAccount);
    const std::optional<int> status = start.wait_exit(10);
    ASSERT_TRUE(status.has_value()) << start.out() << start.err();
    EXPECT_EQ(*status, 1) << start.out() << start.err();
    EXPECT_NE(
        start.err().find("VORN Agent cannot start: port 48731 is held by a program of another "
                         "account"),
        std::string::npos)
        << start.err();
  }
  kill(impostor, SIGKILL);
  waitpid(impostor, nullptr, 0);
  EXPECT_EQ(read_file(opener_dir + "/opened"), "") << "the page was opened for the impostor";

  // An agent of its own account is taken as started.
  AgentProcess agent({"--agent"}, {}, "", kAgentAccount);
  ASSERT_TRUE(wait_healthy(10)) << agent.err();
  AgentProcess start({"--start"}, {}, "", kAgentAccount);
  EXPECT_EQ(start.wait_exit(10), 0) << start.err();
  EXPECT_TRUE(agent.running());
}

}  // namespace
}  // namespace vorn::testing
