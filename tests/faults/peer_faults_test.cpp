// The real program on its port (each case in its own network namespace)
// against hubs and a cloud that misbehave: each request ends in its failure
// text within the peer's time-out, and the agent keeps serving meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/faults/agent_under_fault.h"
#include "tests/spruthub/hub_peer.h"
#include "tests/support/agent_process.h"
#include "tests/support/fake_cloud.h"
#include "vorn_agent/core/json.h"

namespace vorn::faults {
namespace {

using spruthub::testpeer::HubPeer;
using spruthub::testpeer::kRawPeer;

constexpr const char* kLinkDown = "SprutHub live API недоступен: ";

// `count` times: a pause of `seconds`, then `hex` as raw bytes.
Json paced(int count, double seconds, const char* hex) {
  Json frames = Json::array();
  for (int i = 0; i < count; ++i) {
    frames.push_back(Json{{"pause", seconds}});
    frames.push_back(Json{{"raw_hex", hex}});
  }
  return frames;
}

Json raw(const char* hex) { return Json::array({Json{{"raw_hex", hex}}}); }

// The hub answers the handshake, then sends these frames and then holds the
// connection open or ends it.
TEST(HubFaults, LivePreviewEndsInTheLinkFailureAndTheAgentKeepsServing) {
  Json trickled = raw("810a");  // a text frame of 10 bytes, a byte every 7 s
  for (const Json& frame : paced(10, 7, "20")) trickled.push_back(frame);
  struct Case {
    const char* name;
    Json frames;
    const char* after;
    std::string detail;
  } cases[] = {
      // Each read waits at most the client's 8 s.
      {"stalls after the handshake", Json::array(), "hold", "SprutHub WebSocket: timed out"},
      {"closes in the middle of a frame", raw("810a7b226964223a"), "close",
       "SprutHub WebSocket оборвал соединение."},
      {"closes in the middle of the length", raw("817f000000"), "close",
       "SprutHub WebSocket оборвал соединение."},
      // The 64-bit length with its top bit set, which RFC 6455 forbids, and
      // the largest one it allows: refused before any of it is read.
      {"announces 2^63 bytes", raw("817f8000000000000000"), "hold",
       "SprutHub WebSocket: frame of 9223372036854775808 bytes exceeds the limit of 16777216"},
      {"announces 2^63-1 bytes", raw("817f7fffffffffffffff"), "hold",
       "SprutHub WebSocket: frame of 9223372036854775807 bytes exceeds the limit of 16777216"},
      // Masked, and refused before its masking key is awaited.
      {"announces 2^64-1 bytes, masked", raw("81ffffffffffffffffff"), "hold",
       "SprutHub WebSocket: frame of 18446744073709551615 bytes exceeds the limit of 16777216"},
      // Busy within every read's time-out, never answering: the request's
      // own limit ends it.
      {"pings every 7 s instead of answering", paced(10, 7, "8900"), "hold",
       "SprutHub WebSocket: no answer within 60 s"},
      {"trickles a frame a byte every 7 s", trickled, "hold",
       "SprutHub WebSocket: no answer within 60 s"},
  };
  std::vector<std::unique_ptr<HubPeer>> hubs;
  std::vector<FaultyRequest> requests;
  for (const Case& c : cases) {
    hubs.push_back(std::make_unique<HubPeer>(
        Json{{"handshake", "accept"}, {"frames", c.frames}, {"after", c.after}}, kRawPeer));
    requests.push_back({"/v1/sprut/live-preview", Json{{"host", "127.0.0.1"},
                                                       {"spruthub_port", hubs.back()->port()},
                                                       {"sprut_email", "owner@example.org"},
                                                       {"sprut_password", "hub-password"}}});
  }
  testing::AgentProcess agent({"--agent"});
  ASSERT_TRUE(testing::wait_healthy(10)) << agent.err();

  // The 60 s request limit and a margin.
  const FaultRun run = post_while_checking_health(requests, 90);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    expect_failure(run.answers[i], kLinkDown + cases[i].detail);
    // The login went out first, so the fault met the conversation, and the
    // agent ended it with its close frame (0x88, 0x80 and four mask bytes).
    const std::vector<Json> log = hubs[i]->wait_for("connection", 0);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["request"].get<std::string>().rfind("GET /spruthub HTTP/1.1", 0), 0u);
    const std::string sent = log[0]["received_hex"];
    EXPECT_EQ(sent.rfind("81", 0), 0u) << sent;
    ASSERT_GE(sent.size(), 12u);
    EXPECT_EQ(sent.substr(sent.size() - 12, 4), "8880") << sent;
  }
  expect_served_throughout(run);
}

// The descriptors above the standard streams that process `pid` holds
// without close-on-exec, each as its number and what it is.
std::vector<std::string> inheritable_descriptors(pid_t pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(proc / "fd", error)) {
    const std::string fd = entry.path().filename();
    if (std::stoi(fd) <= 2) continue;
    std::ifstream info(proc / "fdinfo" / fd);
    long flags = -1;
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("flags:", 0) == 0) flags = std::stol(line.substr(6), nullptr, 8);
    }
    // A descriptor closed since it was listed has no flags left.
    if (flags >= 0 && (flags & O_CLOEXEC) == 0) {
      found.push_back(fd + " " + std::filesystem::read_symlink(entry.path(), error).string());
    }
  }
  return found;
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream list(task.path() / "children");
    for (pid_t child = 0; list >> child;) children.push_back(child);
  }
  return children;
}

bool holds_a_socket(pid_t pid) {
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    if (std::filesystem::read_symlink(entry.path(), error).string().rfind("socket:", 0) == 0) {
      return true;
    }
  }
  return false;
}

// Mid-request, the agent holds its listening socket, the accepted connection
// and the pipes to the child that talks to the hub, and the child its own
// connection: none of them may reach a program either starts. What the
// agent was started with is its starter's business (a child may get that
// where the spawn has no way to close every other descriptor).
TEST(HubFaults, NoDescriptorOfTheAgentOrItsChildIsInheritableMidRequest) {
  HubPeer hub(Json{{"handshake", "accept"}, {"frames", Json::array()}, {"after", "hold"}},
              kRawPeer);
  testing::AgentProcess agent({"--agent"});
  ASSERT_TRUE(testing::wait_healthy(10)) << agent.err();
  const std::vector<std::string> inherited = inheritable_descriptors(agent.pid());
  auto answer = std::async(std::launch::async, [&] {
    return testing::http_post(testing::kAgentPort, "/v1/sprut/live-preview",
                              Json{{"host", "127.0.0.1"},
                                   {"spruthub_port", hub.port()},
                                   {"sprut_email", "owner@example.org"},
                                   {"sprut_password", "hub-password"}}
                                  .dump(),
                              {{"Host", "127.0.0.1:48731"}}, 60);
  });
  std::vector<pid_t> children;
  for (int i = 0; i < 500; ++i) {
    children = children_of(agent.pid());
    if (!children.empty() && holds_a_socket(children.front())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(children.size(), 1u);
  ASSERT_TRUE(holds_a_socket(children.front()));
  EXPECT_EQ(inheritable_descriptors(agent.pid()), inherited);
  for (const std::string& descriptor : inheritable_descriptors(children.front())) {
    EXPECT_NE(std::find(inherited.begin(), inherited.end(), descriptor), inherited.end())
        << descriptor;
  }
  // The stalled hub's read time-out ends the request.
  expect_failure(answer.get(), kLinkDown + std::string("SprutHub WebSocket: timed out"));
}

// Rules for GET .../agent-payload, the first cloud read of an installation
// (after its progress report, before any controller is reached).
TEST(CloudFaults, PayloadReadEndsInTheTimeOutOrSucceedsWhenFastEnough) {
  // The agent gives a call up once fewer than 1 byte a second has moved for
  // the call's 25 s step time-out, with libcurl's text.
  const std::string too_slow =
      "Operation too slow. Less than 1 bytes/sec transferred the last 25 seconds";
  const std::string padded_list = "[" + std::string(70, ' ') + "]";
  struct Case {
    const char* name;
    Json rule;
    std::string detail;
  } cases[] = {
      {"stalls before the headers", {{"stall", 90}}, too_slow},
      {"stalls after the headers", {{"status", 200}, {"body", "{}"}, {"drip", 90}}, too_slow},
      {"trickles a byte every 2.5 s",
       {{"status", 200}, {"body", padded_list}, {"drip", 2.5}},
       too_slow},
      // 72 bytes at 2.5 a second: longer than the 25 s, and fast enough, so
      // the whole body arrives and is read as the cloud's answer.
      {"trickles 2.5 bytes a second",
       {{"status", 200}, {"body", padded_list}, {"drip", 0.4}},
       "Cloud returned unexpected payload"},
  };
  std::vector<std::unique_ptr<testing::FakeCloud>> clouds;
  std::vector<FaultyRequest> requests;
  for (const Case& c : cases) {
    clouds.push_back(std::make_unique<testing::FakeCloud>());
    clouds.back()->answer("GET", "/agent-payload", c.rule);
    requests.push_back({"/v1/install", Json{{"install_mode", "install_new"},
                                            {"token", "fault-job"},
                                            {"install_url", clouds.back()->install_url()}}});
  }
  testing::AgentProcess agent({"--agent"});
  ASSERT_TRUE(testing::wait_healthy(10)) << agent.err();

  // The longest case takes some 29 s; the margin is for slow builds.
  const FaultRun run = post_while_checking_health(requests, 60);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    expect_failure(run.answers[i], cases[i].detail);
    const std::vector<Json> sent = clouds[i]->requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["path"], "/install/fault-job/progress");
    EXPECT_EQ(sent[1]["path"], "/install/fault-job/agent-payload");
  }
  expect_served_throughout(run);
}

}  // namespace
}  // namespace vorn::faults
