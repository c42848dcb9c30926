#include "vorn_agent/core/web_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/build_paths.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/peer_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "vorn_agent/core/json.h"
#include "vorn_agent/core/socket.h"

namespace vorn::web {
namespace {

using testing::FakeCloud;
using testing::PeerProcess;
using testing::ScopedEnv;
using testing::TempDir;

const char* const kStandIn = vorn::testing::source_path("/tests/peers/gateway_standin.py");

std::vector<std::string> standin_command(const TempDir& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"python3", kStandIn, "--host",     "127.0.0.1",
                                   "--port",  "0",      "--log-file", dir.file("requests")};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string url_of(const PeerProcess& peer, const char* path = "/api/state") {
  return "http://127.0.0.1:" + std::to_string(peer.port()) + path;
}

// The requests the stand-in received, one JSON object per line.
std::vector<Json> requests_seen(const TempDir& dir) {
  std::vector<Json> out;
  const std::string log = testing::read_file(dir.file("requests"));
  std::size_t start = 0;
  while (start < log.size()) {
    const std::size_t end = log.find('\n', start);
    out.push_back(json::parse(std::string_view(log).substr(start, end - start)));
    start = end == std::string::npos ? log.size() : end + 1;
  }
  return out;
}

Request direct(std::string url) {
  Request request;
  request.url = std::move(url);
  request.timeout = std::chrono::seconds(10);
  request.use_proxy = false;
  return request;
}

TEST(WebClient, HttpErrorStatusesFailOnlyWhenAsked) {
  TempDir dir;
  PeerProcess peer(standin_command(dir, {"--status", "503", "--body", R"({"detail":"busy"})"}));
  Request request = direct(url_of(peer));
  const Answer failing = fetch(request);
  EXPECT_EQ(failing.status, 503);
  ASSERT_TRUE(failing.error);
  EXPECT_EQ(*failing.error, "The requested URL returned error: 503");
  EXPECT_EQ(failing.body, R"({"detail":"busy"})") << "the body of an error answer is kept";

  request.http_error_fails = false;
  const Answer kept = fetch(request);
  EXPECT_TRUE(kept.ok()) << kept.error.value_or("");
  EXPECT_EQ(kept.status, 503);
  EXPECT_EQ(kept.body, R"({"detail":"busy"})");
}

TEST(WebClient, PostSendsTheBodyAndTheCallersHeaders) {
  TempDir dir;
  PeerProcess peer(standin_command(dir, {}));
  Request request = direct(url_of(peer, "/install/report"));
  request.method = "POST";
  request.body = R"({"step":"одна"})";
  request.headers = {{"Content-Type", "application/json"}, {"X-Install-Token", "t-1"}};
  const Answer answer = fetch(request);
  EXPECT_EQ(answer.status, 405) << "the stand-in refuses every POST";

  const std::vector<Json> seen = requests_seen(dir);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["path"], "/install/report");
  EXPECT_EQ(seen[0]["body"], R"({"step":"одна"})");
  const Json& headers = seen[0]["headers"];
  EXPECT_NE(std::find(headers.begin(), headers.end(), Json::array({"X-Install-Token", "t-1"})),
            headers.end())
      << headers.dump();
  EXPECT_NE(
      std::find(headers.begin(), headers.end(), Json::array({"Content-Type", "application/json"})),
      headers.end())
      << headers.dump();
}

TEST(WebClient, BodiesOverTheLimitAreCutOff) {
  // With a length the limit applies before the body is read; without one,
  // while it arrives.
  for (const bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "Content-Length" : "until close");
    TempDir dir;
    testing::write_file(dir.file("big"), std::string(5000, 'x'));
    std::vector<std::string> args = {"--body-file", dir.file("big")};
    if (!with_length) args.push_back("--no-length");
    PeerProcess peer(standin_command(dir, args));
    Request request = direct(url_of(peer));
    request.max_body_bytes = 4096;
    const Answer over = fetch(request);
    ASSERT_TRUE(over.error);
    EXPECT_EQ(*over.error, "the answer is larger than 4096 bytes");

    request.max_body_bytes = 5000;
    const Answer fits = fetch(request);
    EXPECT_TRUE(fits.ok()) << fits.error.value_or("");
    EXPECT_EQ(fits.body.size(), 5000u);
  }
}

TEST(WebClient, RefusesWhatWouldLeaveHttp) {
  TempDir dir;
  PeerProcess peer(standin_command(dir, {"--body", "{}"}));
  const struct {
    const char* name;
    Request request;
  } cases[] = {
      {"file scheme", direct("file:///etc/hostname")},
      {"NUL inside the URL", direct(url_of(peer) + std::string("\0/other", 7))},
      {"header with a line break",
       [&] {
         Request r = direct(url_of(peer));
         r.headers = {{"X-A", "1\r\nX-Injected: 2"}};
         return r;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = fetch(c.request);
    EXPECT_FALSE(answer.ok());
    EXPECT_FALSE(answer.error.value_or("").empty());
    EXPECT_EQ(answer.status, 0);
  }
  EXPECT_TRUE(requests_seen(dir).empty()) << "nothing reached the peer";
}

TEST(WebClient, TimeOutBoundsTheWholeExchange) {
  TempDir dir;
  PeerProcess peer(standin_command(dir, {"--delay", "20", "--body", "{}"}));
  Request request = direct(url_of(peer));
  request.timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  const Answer answer = fetch(request);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(answer.error);
  EXPECT_NE(answer.error->find("timed out"), std::string::npos) << *answer.error;
  EXPECT_LT(elapsed, 10.0);
}

TEST(WebClient, StepTimeOutBoundsEachWaitNotTheWholeExchange) {
  testing::FakeCloud cloud;
  const std::string url = "http://127.0.0.1:" + std::to_string(cloud.port()) + "/install/t/x";
  Request request = direct(url);
  request.method = "POST";
  request.timeout = std::chrono::milliseconds(1);  // not applied with a step time-out
  request.step_timeout = std::chrono::seconds(2);

  // Twelve bytes over about three seconds, longer than a step: no wait comes
  // near one, even on a busy machine.
  cloud.answer("POST", "/x", {{"status", 200}, {"body", "0123456789ab"}, {"drip", 0.25}});
  const Answer dripped = fetch(request);
  EXPECT_TRUE(dripped.ok()) << dripped.error.value_or("");
  EXPECT_EQ(dripped.body, "0123456789ab");

  cloud.answer("POST", "/x", {{"stall", 30}});
  const Answer stalled = fetch(request);
  ASSERT_TRUE(stalled.error);
  EXPECT_NE(stalled.error->find("Operation too slow"), std::string::npos) << *stalled.error;
  EXPECT_TRUE(stalled.connected) << "the peer was reached before it went silent";
}

// A peer that takes the request and never answers ends the wait a step
// after the last byte moved, over HTTP and HTTPS, whatever was sent before
// it: libcurl's rate over its last seconds counted a request body just sent
// as movement, and a POST with a step of 2 s ended after some 7 s (one of
// 20 s after 26 s). libcurl's client only: the test CA is in the Windows
// client's trust store only for the program under test.
#ifndef _WIN32
TEST(WebClient, ASilentPeerEndsTheWaitAStepAfterTheLastByte) {
  constexpr std::chrono::seconds kStep{2};
  for (const FakeCloud::Tls tls : {FakeCloud::Tls::none, FakeCloud::Tls::good}) {
    FakeCloud cloud(tls);
    const ScopedEnv ca_file("SSL_CERT_FILE", cloud.ca_file().empty()
                                                 ? std::nullopt
                                                 : std::optional<std::string>(cloud.ca_file()));
    for (const char* method : {"POST", "GET"}) {
      SCOPED_TRACE(cloud.install_url() + " " + method);
      cloud.answer(method, "/progress", {{"stall", 30}});
      Request request = direct(cloud.install_url() + "/install/t/progress");
      request.method = method;
      if (request.method == "POST") {
        request.headers = {{"Content-Type", "application/json"}};
        request.body = R"({"stage":"install","status":"running","message":")" +
                       std::string(400, 'm') + "\"}";
      }
      request.step_timeout = kStep;
      const auto start = std::chrono::steady_clock::now();
      const Answer answer = fetch(request);
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("%s %s: %.2f s\n", cloud.install_url().c_str(), method, elapsed);
      ASSERT_TRUE(answer.error);
      EXPECT_EQ(*answer.error, "Operation too slow. Less than 1 bytes/sec transferred the last 2 "
                               "seconds");
      EXPECT_TRUE(answer.connected);
      EXPECT_GE(elapsed, 1.9);
      // A step and the second libcurl may take to look again, with room to
      // spare on a busy machine; the rate alone took 5 s more.
      EXPECT_LT(elapsed, 4.5);
    }
  }
}
#endif

TEST(WebClient, TellsAPeerNeverReachedFromOneThatFailedLater) {
  std::string base;
  {
    testing::FakeCloud cloud;
    cloud.answer("GET", "/x", {{"close", true}});
    base = "http://127.0.0.1:" + std::to_string(cloud.port());
    const Answer dropped = fetch(direct(base + "/x"));
    ASSERT_TRUE(dropped.error);
    EXPECT_TRUE(dropped.connected) << *dropped.error;
    const Answer answered = fetch(direct(base + "/y"));
    EXPECT_EQ(answered.status, 404);
    EXPECT_TRUE(answered.connected);
  }
  // The peer is gone and its port closed.
  const Answer refused = fetch(direct(base + "/x"));
  ASSERT_TRUE(refused.error);
  EXPECT_FALSE(refused.connected) << *refused.error;
}

// A redirect is an answer like any other: the URL's token must not travel
// to wherever a Location points, and a POST must not be sent again.
TEST(WebClient, RedirectsAreAnswersNotFollowed) {
  FakeCloud cloud;
  const std::string base = "http://127.0.0.1:" + std::to_string(cloud.port());
  for (const int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    cloud.clear_requests();
    cloud.answer("POST", "/x",
                 {{"status", status}, {"headers", {{"Location", base + "/y"}}}, {"body", "moved"}});
    Request request = direct(base + "/install/t/x");
    request.method = "POST";
    request.body = "{}";
    const Answer answer = fetch(request);
    EXPECT_TRUE(answer.ok()) << answer.error.value_or("");
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(answer.body, "moved");
    EXPECT_EQ(cloud.requests().size(), 1u);
  }
}

// The values of a recorded request's headers called `name` (in lower case).
std::vector<std::string> header_values(const Json& request, std::string_view name) {
  std::vector<std::string> out;
  for (const Json& header : request["headers"]) {
    const std::string key = header[0];
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      out.push_back(header[1]);
    }
  }
  return out;
}

// With a connection address the request goes to that address, past the
// proxy the environment names, while the Host header names the URL's host
// as written, whatever a resolver would make of it.
TEST(WebClient, ConnectionAddressTakesTheConnectionWhileTheUrlNamesTheServer) {
  FakeCloud cloud;
  const std::string port = std::to_string(cloud.port());
  const ScopedEnv proxy("http_proxy", "http://127.0.0.1:1");
  const ScopedEnv no_proxy("no_proxy", std::nullopt);
  const ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  for (const std::string host : {"localhost", "LocalHost..", "127.0.0.1."}) {
    SCOPED_TRACE(host);
    cloud.clear_requests();
    Request request = direct("http://" + host + ":" + port + "/install/t/x");
    request.use_proxy = true;
    request.connect_address = "127.0.0.1";
    const Answer answer = fetch(request);
    EXPECT_EQ(answer.status, 404) << answer.error.value_or("");
    const std::vector<Json> seen = cloud.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(header_values(seen[0], "host"), std::vector<std::string>{host + ":" + port});
  }
}

#if defined(_WIN32)
// WinHTTP checks a certificate against the name it connected to: reaching
// the address while checking the URL's host would need that check turned
// off, so the request is refused before anything is sent. On the address
// itself there is no other name to check, and localhost through a loopback
// address is reached by its name (Windows resolves it to this computer
// without asking anyone), so its certificate is checked for localhost: the
// test CA is in no store, so that is the one the secure channel refuses.
TEST(WebClient, HttpsToANameThroughAnotherAddressIsRefused) {
  FakeCloud cloud(FakeCloud::Tls::good);
  const std::string port = std::to_string(cloud.port());
  const struct {
    const char* host;
    const char* error;
  } cases[] = {
      {"cloud.invalid",
       "HTTPS to cloud.invalid through the address 127.0.0.1 is not supported on Windows: the "
       "certificate would be checked for the address"},
      {"127.0.0.2",
       "HTTPS to 127.0.0.2 through the address 127.0.0.1 is not supported on Windows: the "
       "certificate would be checked for the address"},
      {"localhost",
       "SSL connect error: the secure channel could not be set up (the server's certificate may "
       "not be trusted)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Request request = direct("https://" + std::string(c.host) + ":" + port + "/install/t/x");
    request.connect_address = "127.0.0.1";
    const Answer answer = fetch(request);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(*answer.error, c.error);
    EXPECT_FALSE(answer.connected);
  }
  EXPECT_TRUE(cloud.requests().empty());
}
#endif

// The test CA is in no store the system trusts: every certificate of it is
// refused, before the request crosses the connection, and the peer counts
// as never reached.
TEST(WebClient, HttpsRefusesEveryCertificateTheSystemDoesNotTrust) {
  const ScopedEnv ca_file("SSL_CERT_FILE", std::nullopt);
  const ScopedEnv ca_dir("SSL_CERT_DIR", std::nullopt);
  for (const FakeCloud::Tls tls : {FakeCloud::Tls::good, FakeCloud::Tls::other_name,
                                   FakeCloud::Tls::expired, FakeCloud::Tls::self_signed}) {
    SCOPED_TRACE(static_cast<int>(tls));
    FakeCloud cloud(tls);
    const Answer answer = fetch(direct(cloud.install_url() + "/install/t/agent-payload"));
    ASSERT_TRUE(answer.error);
    EXPECT_FALSE(answer.connected) << *answer.error;
    EXPECT_EQ(answer.status, 0);
    EXPECT_TRUE(cloud.requests().empty());
  }
}

// A peer that takes the connection and never answers the TLS handshake:
// the connection was never made, under either kind of time-out.
TEST(WebClient, AHandshakeThatNeverEndsIsNoConnection) {
  // Never accepted: the system completes the TCP handshake and keeps what
  // the client sends.
  const net::Listener silent("127.0.0.1", 0, std::chrono::seconds(30));
  Request whole = direct("https://127.0.0.1:" + std::to_string(silent.port()) + "/x");
  whole.timeout = std::chrono::milliseconds(300);
  Request step = whole;
  step.step_timeout = std::chrono::milliseconds(300);
  step.timeout = std::chrono::milliseconds(1);
  for (const Request& request : {whole, step}) {
    SCOPED_TRACE(request.step_timeout ? "step" : "whole");
    const Answer answer = fetch(request);
    ASSERT_TRUE(answer.error);
    EXPECT_NE(answer.error->find("time"), std::string::npos) << *answer.error;
    EXPECT_FALSE(answer.connected) << *answer.error;
  }
}

// The agent runs each request in a child process of its own program; what
// comes back must be what the request gives in this process.
TEST(WebClient, ChildProcessGivesTheSameAnswers) {
  testing::FakeCloud cloud;
  cloud.answer("GET", "/bytes", {{"status", 201}, {"body_base64", "AP/+DQoA"}});
  cloud.answer("GET", "/gone", {{"close", true}});
  const std::string base = "http://127.0.0.1:" + std::to_string(cloud.port());
  Request post = direct(base + "/install/t/progress");
  post.method = "POST";
  post.headers = {{"Content-Type", "application/json"}};
  post.body = std::string("{\"a\":\"\0\xff\"}", 9);
  Request stalled = direct(base + "/bytes");
  stalled.step_timeout = std::chrono::milliseconds(1000);
  const std::vector<Request> requests = {direct(base + "/bytes"),
                                         direct(base + "/gone"),
                                         direct(base + "/missing"),
                                         post,
                                         stalled,
                                         direct("http://127.0.0.1:1/")};
  std::vector<Answer> here;
  for (const Request& request : requests) here.push_back(fetch(request));

  run_fetches_in_child_processes(VORN_AGENT_BINARY);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].url);
    const Answer child = fetch(requests[i]);
    EXPECT_EQ(child.status, here[i].status);
    EXPECT_EQ(child.body, here[i].body);
    EXPECT_EQ(child.error, here[i].error);
    EXPECT_EQ(child.connected, here[i].connected);
  }
  run_fetches_in_child_processes("");
  EXPECT_EQ(here[0].body, std::string("\0\xff\xfe\r\n\0", 6));
  const std::vector<Json> sent = cloud.requests();
  ASSERT_EQ(sent.size(), 10u);
  EXPECT_EQ(sent[3]["body"], sent[8]["body"]);
}

}  // namespace
}  // namespace vorn::web
