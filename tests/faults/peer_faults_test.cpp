// The real program on its port (each case in its own network namespace)
// against hubs and a cloud that misbehave: each request ends in its failure
// text within the peer's time-out, and the agent keeps serving meanwhile.
#include <gtest/gtest.h>

#include <memory>
#include <string>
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
