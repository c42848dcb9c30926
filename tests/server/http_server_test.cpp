/*
 * Sends hand-written request bytes to a running server over real sockets and checks what comes
 * back: status, headers, error page and log output. Most cases go through the fixture's
 * exchange(), which sends one whole request and returns the parsed answer. Tests about stalled,
 * half-closed or simultaneous peers open connections themselves, because there the moment at which
 * bytes arrive or sending ends is what matters. Log checks need the output capture started before
 * the request is sent. The last test builds its servers itself, since it depends on when a port is
 * taken and released.
 */
#include "vorn_agent/server/http_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/server/test_server.h"
#include "tests/support/http_client.h"
#include "vorn_agent/server/agent_info.h"

namespace vorn::server {
namespace {

using testing::HttpAnswer;

// GoogleTest builds a new fixture for each test, so every TEST_F here talks to its own server and
// no connection or log line carries over.
class HttpServerTest : public ::testing::Test {
 protected:
  TestServer server;
  std::uint16_t port() const { return server.port(); }
  HttpAnswer exchange(const std::string& raw) { return testing::exchange(port(), raw, 5); }
};

TEST_F(HttpServerTest, EveryAnswerStartsWithStatusLineServerAndDate) {
  // The request says HTTP/1.1 on purpose: the status line must still say HTTP/1.0.
  const HttpAnswer answer =
      exchange("GET /health HTTP/1.1\r\nHost: " + server.host_header() + "\r\n\r\n");
  EXPECT_EQ(answer.status_line, "HTTP/1.0 200 OK");
  // Fatal, because the checks below index headers[0] and headers[1].
  ASSERT_GE(answer.headers.size(), 2u);
  EXPECT_EQ(answer.headers[0], (std::pair<std::string, std::string>("Server", "VORNAgent/0.1")));
  EXPECT_EQ(answer.headers[1].first, "Date");
  // Only the shape is checked, not the time itself. The day needs two digits, so the sixth must be
  // written 06.
  EXPECT_TRUE(std::regex_match(
      answer.headers[1].second,
      std::regex(
          R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)")))
      << answer.headers[1].second;
  // A handler's answer has no Connection header, unlike the layer's error pages, which carry
  // "close".
  EXPECT_EQ(answer.header("Connection"), nullptr);
}

// The layer's own error answers: an HTML page, no cross-origin headers.
TEST_F(HttpServerTest, MalformedHeadsAndOtherMethodsAreAnsweredByTheLayer) {
  const struct {
    const char* name;
    std::string request;
    int status;
    // Matched as a substring of the page, so "Unsupported method" also accepts a page that goes on
    // to name the method.
    const char* message;  // in the page; "" for an answer from the handler
  } cases[] = {
      {"bad version word", "GET /health HTTP/x\r\n\r\n", 400, "Bad request version"},
      {"version without minor", "GET /health HTTP/1\r\n\r\n", 400, "Bad request version"},
      {"version not digits", "GET /health HTTP/1.a\r\n\r\n", 400, "Bad request version"},
      {"lower-case protocol", "GET /health http/1.0\r\n\r\n", 400, "Bad request version"},
      {"version 2", "GET /health HTTP/2.0\r\n\r\n", 505, "Invalid HTTP version"},
      {"one word", "GET\r\n\r\n", 400, "Bad request syntax"},
      {"four words", "GET /health HTTP/1.0 extra\r\n\r\n", 400, "Bad request syntax"},
      {"two words, not GET", "POST /v1/start\r\n\r\n", 400, "Bad HTTP/0.9 request type"},
      {"two words, GET", "GET /health\r\n\r\n", 200, ""},
      {"bare line feeds", "GET /health HTTP/1.0\n\n", 200, ""},
      {"tabs between words", "GET\t/health\tHTTP/1.0\r\n\r\n", 200, ""},
      {"version 1.1", "GET /health HTTP/1.1\r\n\r\n", 200, ""},
      {"header without colon", "GET /health HTTP/1.0\r\nNoColon\r\n\r\n", 400, "Bad header line"},
      {"folded header", "GET /health HTTP/1.0\r\nA: b\r\n  c\r\n\r\n", 400, "Bad header line"},
      {"blank in name", "GET /health HTTP/1.0\r\nBad Name: x\r\n\r\n", 400, "Bad header line"},
      {"empty name", "GET /health HTTP/1.0\r\n: x\r\n\r\n", 400, "Bad header line"},
      {"PUT", "PUT /v1/stop HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}", 501, "Unsupported method"},
      {"DELETE", "DELETE /health HTTP/1.0\r\n\r\n", 501, "Unsupported method ('DELETE')"},
      {"lower-case get", "get /health HTTP/1.0\r\n\r\n", 501, "Unsupported method ('get')"},
      {"PATCH", "PATCH / HTTP/1.1\r\n\r\n", 501, "Unsupported method"},
  };
  const std::string origin = "Origin: " + allowed_origins()[0] + "\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The allowed origin shows that the layer's answers never carry the
    // cross-origin headers; it goes after the request line.
    std::string request = c.request;
    // Each request in the table must contain a line feed. Without one, find() gives npos, npos + 1
    // wraps to 0, and the header would land before the request line. Searching for the line feed
    // alone serves both "\r\n" and bare "\n" cases. In the bad-header cases the origin therefore
    // precedes the faulty line.
    request.insert(request.find('\n') + 1, origin);
    const HttpAnswer answer = exchange(request);
    EXPECT_EQ(answer.status, c.status) << answer.raw;
    if (*c.message == '\0') continue;
    // Compared as a whole list, so an additional header, a missing one or a changed order fails.
    const std::vector<std::string> expected = {"Server", "Date", "Content-Type", "Content-Length",
                                               "Connection"};
    EXPECT_EQ(answer.header_names(), expected);
    EXPECT_EQ(*answer.header("Content-Type"), "text/html;charset=utf-8");
    EXPECT_EQ(*answer.header("Connection"), "close");
    EXPECT_EQ(*answer.header("Content-Length"), std::to_string(answer.body.size()));
    EXPECT_NE(answer.body.find(c.message), std::string::npos) << answer.body;
  }
}

// The refusal keeps its Content-Length header although no page follows it.
TEST_F(HttpServerTest, HeadGets501WithoutABody) {
  const HttpAnswer answer = exchange("HEAD /health HTTP/1.0\r\n\r\n");
  EXPECT_EQ(answer.status, 501);
  EXPECT_EQ(answer.body, "");
  EXPECT_NE(answer.header("Content-Length"), nullptr);
}

TEST_F(HttpServerTest, HeadSizeLimits) {
  // 10 + 90 + 2 = 102 bytes, so 100 of these lines make about 10 KB and reach the header count
  // limit well before the size limit.
  const std::string header_line = "X-Filler: " + std::string(90, 'f') + "\r\n";
  auto with_headers = [&](std::size_t count) {
    std::string request = "GET /health HTTP/1.0\r\n";
    for (std::size_t i = 0; i < count; ++i) request += header_line;
    return request + "\r\n";
  };
  // The request line limit counts the line end: 5 bytes of "GET /", 65520 of path, 9 of "
  // HTTP/1.0" and 2 of "\r\n" make 65536, which passes and gets 404 for the unknown path; one more
  // byte gives 414. In the last case the 60000 bytes go in at offset 30, just before the first
  // header's colon. That line grows to 60102 bytes, still under 65536, while the whole head
  // reaches 70224, so it is the total that is refused.
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"request line at the limit", "GET /" + std::string(65536 - 16, 'a') + " HTTP/1.0\r\n\r\n",
       404},
      {"request line over the limit", "GET /" + std::string(65536 - 15, 'a') + " HTTP/1.0\r\n\r\n",
       414},
      {"request line without end", "GET /" + std::string(70000, 'a'), 414},
      {"100 headers", with_headers(100), 200},
      {"101 headers", with_headers(101), 431},
      {"one huge header", "GET /health HTTP/1.0\r\nX: " + std::string(70000, 'x') + "\r\n\r\n",
       431},
      {"head over 64 KiB", with_headers(100).replace(30, 0, std::string(60000, 'y')), 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exchange(c.request).status, c.status);
  }
}

TEST_F(HttpServerTest, EmptyRequestsAreClosedWithoutAnAnswer) {
  // One capture spans all four connections, so a log line from any of them fails the test.
  OutputCapture capture;
  for (const char* request : {"", "\r\n", "\n", "   \r\n"}) {
    SCOPED_TRACE(std::string("request: \"") + request + "\"");
    testing::Connection connection(port());
    connection.send(request);
    // For the empty string nothing is sent at all, so the end of input is the only thing the
    // server sees.
    connection.shutdown_send();
    EXPECT_EQ(connection.read_to_eof(5), "");
  }
  EXPECT_EQ(capture.finish(), "");
}

TEST_F(HttpServerTest, AHalfClosedRequestLineWithoutLineEndIsStillAnswered) {
  testing::Connection connection(port());
  connection.send("GET /health HTTP/1.0");
  // The end of input takes the place of the missing line end and of the blank line after the
  // headers.
  connection.shutdown_send();
  EXPECT_EQ(testing::parse_answer(connection.read_to_eof(5)).status, 200);
}

// A peer that stalls holds only its own worker.
TEST_F(HttpServerTest, StalledClientsDoNotDelayOthers) {
  testing::Connection half_head(port());
  half_head.send("GET /health HTTP/1.0\r\nHost: 127");
  testing::Connection half_body(port());
  // Announces 50 body bytes and sends 5, so the server is left waiting for the other 45.
  half_body.send("POST /v1/start HTTP/1.0\r\nContent-Length: 50\r\n\r\n{\"a\":");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(exchange("GET /health HTTP/1.0\r\n\r\n").status, 200);

  // Once the stalled peers give up, each gets the answer to what it sent.
  half_head.shutdown_send();
  // The cut-off header line counts as complete, so its value "127" is judged as the host and
  // refused; the same GET without a Host header gets 200 above.
  EXPECT_EQ(testing::parse_answer(half_head.read_to_eof(5)).status, 403) << "Host: 127";
  half_body.shutdown_send();
  const HttpAnswer cut = testing::parse_answer(half_body.read_to_eof(5));
  EXPECT_EQ(cut.status, 400);
  EXPECT_NE(cut.body.find("request body ended early"), std::string::npos) << cut.body;
}

TEST_F(HttpServerTest, ManyConcurrentRequestsAreAllServed) {
  // Every connection's head stays incomplete until all are open, so the
  // server holds all of them at once.
  constexpr int kConnections = 200;
  std::vector<std::unique_ptr<testing::Connection>> connections;
  for (int i = 0; i < kConnections; ++i) {
    connections.push_back(std::make_unique<testing::Connection>(port()));
    connections.back()->send(i % 2 ? "GET /health HTTP/1.0\r\n"
                                   : "POST /v1/start HTTP/1.0\r\nContent-Length: 2\r\n");
  }
  // The blank line completes every head at last, and "{}" is the two-byte body that the POST
  // requests announced.
  for (auto& connection : connections) connection->send("\r\n{}");
  int answered = 0;
  for (auto& connection : connections) {
    answered += testing::parse_answer(connection->read_to_eof(20)).status == 200;
  }
  EXPECT_EQ(answered, kConnections);
}

TEST_F(HttpServerTest, RequestLogLines) {
  const struct {
    const char* name;
    // The control character case splits its literal after \x01 because a hex escape swallows every
    // hex digit that follows: "\x01b" would be the single byte 0x1b.
    std::string request;
    // The exact output, so the header value and body of the second case must not appear. An error
    // from the layer logs its code line first and then the request line; a 404 from the handler
    // logs the request line only.
    std::string log;
  } cases[] = {
      {"normal", "GET /health HTTP/1.0\r\n\r\n", "127.0.0.1 - \"GET /health HTTP/1.0\" 200 -\n"},
      {"not found with a body",
       "POST /v1/nothing HTTP/1.1\r\nContent-Length: 17\r\nX-Secret: hdr\r\n\r\n"
       "{\"a\":\"body-only\"}",
       "127.0.0.1 - \"POST /v1/nothing HTTP/1.1\" 404 -\n"},
      {"layer error", "PUT /x HTTP/1.0\r\n\r\n",
       "127.0.0.1 - code 501, message Unsupported method ('PUT')\n"
       "127.0.0.1 - \"PUT /x HTTP/1.0\" 501 -\n"},
      {"bad version", "GET / HTTP/x\r\n\r\n",
       "127.0.0.1 - code 400, message Bad request version ('HTTP/x')\n"
       "127.0.0.1 - \"GET / HTTP/x\" 400 -\n"},
      {"token in the query", "GET /health?token=abc123 HTTP/1.0\r\n\r\n",
       "127.0.0.1 - \"GET /health?token=*** HTTP/1.0\" 404 -\n"},
      {"control characters",
       "GET /a\x1b[2J\x7f\x01"
       "b HTTP/1.0\r\n\r\n",
       "127.0.0.1 - \"GET /a\\x1b[2J\\x7f\\x01b HTTP/1.0\" 404 -\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Started anew for each case, so finish() returns the lines of this request alone.
    OutputCapture capture;
    exchange(c.request);
    EXPECT_EQ(capture.finish(), c.log);
  }
}

TEST(HttpServerBind, ABusyPortIsABindErrorAndAFreedPortBindsAgainAtOnce) {
  // Declared outside the block so that the number outlives the first server, whose end frees the
  // port.
  std::uint16_t port = 0;
  {
    TestServer first;
    port = first.port();
    // A served connection is needed here: without one, binding again below would not put address
    // reuse to the test.
    EXPECT_EQ(testing::exchange(port, "GET /health HTTP/1.0\r\n\r\n").status, 200);
    try {
      HttpServer second("127.0.0.1", port);
      // Reached only when the constructor did not throw.
      ADD_FAILURE() << "a second server bound the same port";
    } catch (const BindError& e) {
      EXPECT_NE(std::string(e.what()).find("Address already in use"), std::string::npos)
          << e.what();
    }
  }
  // The connection above left the port in TIME_WAIT; address reuse lets a
  // new image of the agent bind it straight away.
  EXPECT_NO_THROW(HttpServer("127.0.0.1", port));
}

}  // namespace
}  // namespace vorn::server
