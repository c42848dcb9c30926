// The plain HTTP client against loopback servers that answer scripted bytes:
// what it sends, how it reads every kind of answer, and that every wait ends.
#include "vorn_agent/core/plain_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "vorn_agent/core/fd.h"

namespace vorn::plain_http {
namespace {

using Clock = std::chrono::steady_clock;

// The port is left at zero, so bind takes a free one chosen by the kernel and tests never clash
// over a fixed number; `port_of` reads it back. Without `listening` the socket only holds its
// port, and a client that connects there is refused.
core::UniqueFd loopback_socket(bool listening) {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (listening && ::listen(fd.get(), 4) != 0)) {
    throw std::runtime_error("loopback socket: " + core::errno_text(errno));
  }
  return fd;
}

// Gives the port the kernel chose at bind. It comes in network byte order, hence ntohs before it
// goes into a request.
std::uint16_t port_of(int fd) {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    throw std::runtime_error("getsockname: " + core::errno_text(errno));
  }
  return ntohs(addr.sin_port);
}

// The client may close before the whole reply is out (a body over its cap).
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // One send may take only part of the data, so the loop drops what went out and goes on with
    // the rest. MSG_NOSIGNAL makes a connection closed by the client a failed send; without it
    // SIGPIPE would end the whole test process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Accepts one connection, reads the request (its head and as much body as
// it announces), then writes `reply` and closes, or keeps the connection
// open until the client goes (`hold`). `byte_by_byte` sends the reply one
// byte per write, so that every piece of the answer arrives on its own.
class ScriptedServer {
 public:
  // Tests fill this by position, so the order of the fields matters: `{reply, true}` holds the
  // connection, `{reply, false, true}` sends byte by byte.
  struct Script {
    std::string reply;
    bool hold = false;
    bool byte_by_byte = false;
  };

  // The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns: its connection waits in the backlog until `serve` accepts it. The thread
  // gets its own copy of the script and starts in the body, when the mutex and the other members
  // declared after it already exist.
  explicit ScriptedServer(Script script) : listener_(loopback_socket(true)) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    port_ = port_of(listener_.get());
    thread_ = std::thread([this, script = std::move(script)] { serve(script); });
  }
  // Nobody reads the byte from the pipe, so it stays readable and this one write ends whichever
  // wait `serve` is in and every later one. The join comes before the closes because the thread
  // polls the pipe until it returns.
  ~ScriptedServer() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  std::uint16_t port() const { return port_; }
  // `serve` stores the request before it sends the first byte of the reply, so once `fetch` has
  // returned an answer the request is here in full.
  std::string received() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  // False once the test is over.
  bool readable(int fd) const {
    // Waits without a time limit for data on `fd` or for the stop byte. The stop byte wins when
    // both are ready. A connection closed by the client also counts as readable; the recv that
    // follows then returns 0 and ends the caller's loop.
    pollfd fds[] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    return ::poll(fds, 2, -1) > 0 && fds[1].revents == 0;
  }

  // Runs on the server's thread and serves a single connection. Leaving it at any point closes
  // that connection through `conn`, which is how the client sees the end of the stream.
  void serve(const Script& script) {
    if (!readable(listener_.get())) return;
    const core::UniqueFd conn(::accept(listener_.get(), nullptr, nullptr));
    if (conn.get() < 0) return;
    std::string request;
    char buffer[4096];
    // `complete` is asked first, so there is no wait for more once the request is whole. The
    // request is read to its end before the reply because closing a socket with unread bytes can
    // reset the connection and lose the reply on its way.
    while (!complete(request) && readable(conn.get())) {
      const ssize_t n = ::recv(conn.get(), buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      received_ = request;
    }
    // An empty reply makes the piece zero bytes long, but the loop below then does not run at all,
    // so it cannot stand still. The connection is closed without a word, or held silent with
    // `hold`.
    const std::size_t piece = script.byte_by_byte ? 1 : script.reply.size();
    for (std::size_t at = 0; at < script.reply.size(); at += piece) {
      const std::string_view part = std::string_view(script.reply).substr(at, piece);
      if (!send_all(conn.get(), part)) return;
      // The pause lets the client read one byte before the next is sent; writes that follow at
      // once could arrive together.
      if (script.byte_by_byte) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Until the client closes its end or the test ends.
    while (script.hold && readable(conn.get()) &&
           ::recv(conn.get(), buffer, sizeof buffer, 0) > 0) {
    }
  }

  // Whether the head and the announced body have arrived. A request whose blank line is at offset
  // 80 and which announces 7 bytes is complete at 80 + 4 + 7 = 91 bytes. The name is looked for in
  // exactly this spelling, 16 characters with its colon and blank; found only after the head it is
  // body text, and the request counts as having no body.
  static bool complete(const std::string& request) {
    const std::size_t head = request.find("\r\n\r\n");
    if (head == std::string::npos) return false;
    const std::size_t field = request.find("Content-Length: ");
    if (field == std::string::npos || field > head) return true;
    return request.size() >= head + 4 + std::stoul(request.substr(field + 16));
  }

  core::UniqueFd listener_;
  // The read end, polled by the thread, then the write end, used by the destructor.
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  // Guards `received_`, which the server's thread writes and the test's thread reads. Mutable, so
  // that the const `received` can lock it.
  mutable std::mutex mutex_;
  std::string received_;
};

// A zero timeout keeps the default of `Request`. The request copies only the port, so the server
// must outlive the fetch.
Request get_from(const ScriptedServer& server, std::chrono::milliseconds timeout = {}) {
  Request request;
  request.host = "127.0.0.1";
  request.port = server.port();
  request.target = "/api/state";
  if (timeout.count() > 0) request.timeout = timeout;
  return request;
}

// For tests that look at the answer alone. The server lives until `fetch` has returned; its
// destructor then joins the thread, so each call leaves nothing running.
Answer answer_to(const std::string& reply) {
  const ScriptedServer server({reply});
  return fetch(get_from(server));
}

// Serves both as a failure message and as a way to compare two answers in one check. `connected`
// is not in the text, so equal descriptions say nothing about it.
std::string describe(const Answer& answer) {
  return "status " + std::to_string(answer.status) + ", body \"" + answer.body + "\", error \"" +
         answer.error.value_or("(none)") + "\"";
}

// The rows share one rule: the status is 0 until a whole, valid status line has been read, and is
// kept when the header or the body fails afterwards. With an error the body is empty, even if part
// of it had arrived, as in the row that gets 5 of 10 bytes.
TEST(PlainHttp, AnswersAreRead) {
  // The padding alone is as long as the limit, so the name in front of it takes the header over,
  // however the status line is counted.
  const std::string long_header = "X-Padding: " + std::string(kMaxHeadBytes, 'a') + "\r\n";
  const struct {
    const char* name;
    std::string reply;
    int status;
    std::string body;
    std::optional<std::string> error;
  } cases[] = {
      {"as long as announced", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello",
       std::nullopt},
      {"what follows the announced length is not read",
       "HTTP/1.1 200 OK\r\ncontent-length:  2 \r\n\r\nhello", 200, "he", std::nullopt},
      {"to the end of the stream without a length",
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello world", 200, "hello world",
       std::nullopt},
      {"bare line feeds and a status without a reason", "HTTP/1.0 200\nContent-Length: 2\n\nok",
       200, "ok", std::nullopt},
      {"an empty body", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", 200, "", std::nullopt},
      {"a folded header line", "HTTP/1.0 200 OK\r\nX-A: 1\r\n  2\r\nContent-Length: 1\r\n\r\nz",
       200, "z", std::nullopt},
      {"204 has no body", "HTTP/1.0 204 No Content\r\nContent-Length: 9\r\n\r\n", 204, "",
       std::nullopt},
      {"a 3xx is an answer like any other", "HTTP/1.0 302 Found\r\nLocation: /x\r\n\r\nmoved", 302,
       "moved", std::nullopt},
      {"404 is a failure", "HTTP/1.0 404 Not Found\r\nContent-Length: 2\r\n\r\nno", 404, "",
       "The requested URL returned error: 404"},
      {"500 is a failure", "HTTP/1.0 500 Oops\r\n\r\n", 500, "",
       "The requested URL returned error: 500"},
      {"a short body", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nhello", 200, "",
       "the answer's body ended after 5 of the 10 bytes its Content-Length announced"},
      {"closed after the status line", "HTTP/1.0 200 OK\r\n", 200, "",
       "the answer ended inside its header"},
      {"closed inside the status line", "HTTP/1.0 20", 0, "",
       "the answer ended inside its status line"},
      {"closed without a word", "", 0, "", "the server closed the connection without an answer"},
      {"another protocol", "SSH-2.0-OpenSSH_9.2\r\n", 0, "",
       "the answer does not begin with an HTTP status line"},
      {"a status of two digits", "HTTP/1.0 20 OK\r\n\r\n", 0, "",
       "the answer does not begin with an HTTP status line"},
      {"a status of four digits", "HTTP/1.0 2000 OK\r\n\r\n", 0, "",
       "the answer does not begin with an HTTP status line"},
      {"HTTP/2", "HTTP/2 200 OK\r\n\r\n", 0, "",
       "the answer does not begin with an HTTP status line"},
      {"a header line without a colon", "HTTP/1.0 200 OK\r\nContent-Length 2\r\n\r\nok", 200, "",
       "the answer holds a header line that is not \"name: value\""},
      {"a length that is not a number", "HTTP/1.0 200 OK\r\nContent-Length: 2x\r\n\r\nok", 200, "",
       "the answer's Content-Length is not one whole number"},
      {"a negative length", "HTTP/1.0 200 OK\r\nContent-Length: -1\r\n\r\nok", 200, "",
       "the answer's Content-Length is not one whole number"},
      {"two different lengths",
       "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok!", 200, "",
       "the answer's Content-Length is not one whole number"},
      {"a length over the cap", "HTTP/1.0 200 OK\r\nContent-Length: 16777217\r\n\r\n", 200, "",
       "the answer's body is larger than 16777216 bytes"},
      {"a length past any number",
       "HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", 200, "",
       "the answer's Content-Length is not one whole number"},
      {"chunks are refused",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200, "",
       "the answer's body comes in a Transfer-Encoding (such as chunked), which an HTTP/1.0 "
       "client does not read"},
      {"a header over its limit", "HTTP/1.0 200 OK\r\n" + long_header + "\r\nok", 200, "",
       "the answer's header is longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = answer_to(c.reply);
    EXPECT_EQ(answer.status, c.status) << describe(answer);
    EXPECT_EQ(answer.body, c.body) << describe(answer);
    EXPECT_EQ(answer.error, c.error) << describe(answer);
    // Holds for the failures too: the connection was made, even where the server closed it without
    // a word.
    EXPECT_TRUE(answer.connected);
  }
}

// The reply announces its length, which is what makes a cut inside the body visible: without it
// the client would take the early close for the end of the body.
TEST(PlainHttp, EveryCutOfAnAnswerIsAFailure) {
  const std::string reply =
      "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n"
      "{\"ok\":true}";
  // The offset just past the first line feed, here 17. A cut after 16 bytes still has the carriage
  // return but no line feed, so the status is 0; from 17 on it is 200, though the answer fails.
  const std::size_t status_line = reply.find('\n') + 1;
  for (std::size_t cut = 0; cut < reply.size(); ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
    const Answer answer = answer_to(reply.substr(0, cut));
    EXPECT_TRUE(answer.error.has_value()) << describe(answer);
    EXPECT_EQ(answer.status, cut >= status_line ? 200 : 0) << describe(answer);
    EXPECT_EQ(answer.body, "");
  }
  const Answer whole = answer_to(reply);
  EXPECT_EQ(describe(whole), describe(Answer{200, "{\"ok\":true}", std::nullopt, true}));
}

// The first reply ends by its length and the second by the close, so both ways of finding the end
// of a body are read in single bytes.
TEST(PlainHttp, AnAnswerArrivingByteByByteIsReadWhole) {
  for (const char* reply : {"HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nabcd",
                            "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nabcd"}) {
    SCOPED_TRACE(reply);
    const ScriptedServer server({reply, false, true});
    const Answer answer = fetch(get_from(server));
    EXPECT_EQ(describe(answer), describe(Answer{200, "abcd", std::nullopt, true}));
  }
}

// The cap is inclusive: a body of exactly `kMaxBodyBytes` is read whole, and one byte more is a
// failure with an empty body, not a shortened one.
TEST(PlainHttp, BodiesToTheEndOfTheStreamAreCapped) {
  const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
  const ScriptedServer at_cap({head + std::string(kMaxBodyBytes, 'x')});
  const Answer whole = fetch(get_from(at_cap));
  // The message is evaluated only when the check fails, which is when `error` holds a value to
  // dereference.
  EXPECT_FALSE(whole.error) << *whole.error;
  EXPECT_EQ(whole.body.size(), kMaxBodyBytes);

  const ScriptedServer over_cap({head + std::string(kMaxBodyBytes + 1, 'x')});
  const Answer over = fetch(get_from(over_cap));
  EXPECT_EQ(over.error, "the answer's body is larger than 16777216 bytes");
  EXPECT_EQ(over.body, "");

  // The caller's own cap, announced and not.
  for (const char* reply : {"HTTP/1.0 200 OK\r\n\r\n12345",
                            "HTTP/1.0 200 OK\r\n"
                            "Content-Length: 5\r\n\r\n12345"}) {
    const ScriptedServer server({reply});
    Request request = get_from(server);
    // One byte less than the replies carry, so both the announced body and the one that runs to
    // the close are over it.
    request.max_body_bytes = 4;
    EXPECT_EQ(fetch(request).error, "the answer's body is larger than 4 bytes") << reply;
  }
}

// The received text is compared whole, so an added, missing or reordered header line fails here.
// The Host line carries the port, and only the request with a body has Content-Type and
// Content-Length.
TEST(PlainHttp, SendsOnlyTheHeadHttpNeeds) {
  const ScriptedServer get({"HTTP/1.0 200 OK\r\n\r\n"});
  Request request = get_from(get);
  request.target = "/api/state?x=1";
  ASSERT_TRUE(fetch(request).ok());
  EXPECT_EQ(get.received(), "GET /api/state?x=1 HTTP/1.0\r\nHost: 127.0.0.1:" +
                                std::to_string(get.port()) + "\r\nConnection: close\r\n\r\n");

  const ScriptedServer post({"HTTP/1.0 200 OK\r\n\r\n"});
  // Built anew for the second server, since each one has its own port and accepts a single
  // connection.
  request = get_from(post);
  request.method = "POST";
  request.target = "/v1/stop";
  request.body = "{\"a\":1}";
  ASSERT_TRUE(fetch(request).ok());
  EXPECT_EQ(post.received(),
            "POST /v1/stop HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(post.port()) +
                "\r\nConnection: close\r\nContent-Type: application/json\r\n"
                "Content-Length: 7\r\n\r\n{\"a\":1}");
}

TEST(PlainHttp, TheStatusLineAloneIsEnoughWhenTheBodyIsNotWanted) {
  // The server holds the connection after its status line: reading on would
  // wait for the deadline.
  for (const char* reply : {"HTTP/1.0 200 OK\r\n", "HTTP/1.0 503 Busy\r\n"}) {
    SCOPED_TRACE(reply);
    const ScriptedServer server({reply, true});
    Request request = get_from(server, std::chrono::milliseconds(5000));
    request.read_body = false;
    // Without this the 503 would come back as an error, as 404 and 500 do in `AnswersAreRead`.
    request.http_error_fails = false;
    const Answer answer = fetch(request);
    EXPECT_EQ(answer.error, std::nullopt) << describe(answer);
    // The code follows the nine characters of "HTTP/1.0 ", so it is the three characters from
    // offset 9.
    EXPECT_EQ(answer.status, std::stoi(std::string(reply).substr(9, 3)));
  }
}

TEST(PlainHttp, APeerThatStopsTalkingTimesOut) {
  const struct {
    const char* name;
    std::string reply;
    int status;
  } cases[] = {
      {"never answers", "", 0},
      {"stops inside the body", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nhello", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Held open, because a close would be reported as an answer that ended early and not as a
    // timeout.
    const ScriptedServer server({c.reply, true});
    const auto start = Clock::now();
    const Answer answer = fetch(get_from(server, std::chrono::milliseconds(300)));
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(answer.error, "timed out");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_TRUE(answer.connected);
    // The lower bound is a little under the 300 ms asked for, to allow for timer rounding, and
    // shows that the client did wait. The upper one is wide, so that a busy machine does not fail
    // the test.
    EXPECT_GE(elapsed, std::chrono::milliseconds(250));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
  }
}

TEST(PlainHttp, ConnectionFailuresAreTheSystemsTexts) {
  // Kept until the end of the test, so that no other process can take the port and start answering
  // on it.
  const core::UniqueFd bound = loopback_socket(false);  // bound, not listening: refuses
  Request request;
  request.host = "127.0.0.1";
  request.port = port_of(bound.get());
  const Answer answer = fetch(request);
  EXPECT_EQ(answer.error, "Connection refused");
  EXPECT_EQ(answer.status, 0);
  EXPECT_FALSE(answer.connected);
}

TEST(PlainHttp, RequestsThatWouldBreakTheHeadAreNotSent) {
  // Were any of them sent, the refused port would answer "Connection refused".
  const core::UniqueFd bound = loopback_socket(false);
  const struct {
    const char* name;
    std::string method, host, target, error;
  } cases[] = {
      {"a header in the path", "GET", "127.0.0.1", "/x HTTP/1.0\r\nX-Evil: 1",
       "the request path does not begin with \"/\" or holds a blank or a control character"},
      {"a path without its slash", "GET", "127.0.0.1", "x",
       "the request path does not begin with \"/\" or holds a blank or a control character"},
      {"a blank in the method", "GET /", "127.0.0.1", "/",
       "the request method is not a single word"},
      {"a line end in the host", "GET", "127.0.0.1\r\nX: y", "/",
       "the host holds a blank or a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    request.method = c.method;
    request.host = c.host;
    request.port = port_of(bound.get());
    request.target = c.target;
    const Answer answer = fetch(request);
    // The text is what shows that the request was stopped before connecting: `connected` is false
    // for a refused connection too.
    EXPECT_EQ(answer.error, c.error);
    EXPECT_FALSE(answer.connected);
  }
}

// The parts come out ready for a request: the port defaults to 80, an absent path becomes "/",
// also in front of a bare query, and the fragment after "#" is dropped. The scheme is matched
// without regard to case.
TEST(PlainHttp, UrlsAreTakenApart) {
  const struct {
    const char* url;
    std::optional<Url> parts;
    const char* reason;  // when there are no parts
  } cases[] = {
      {"http://127.0.0.1:48731/health", Url{"127.0.0.1", 48731, "/health"}, ""},
      {"HTTP://wb-7.local/api/state?x=1#top", Url{"wb-7.local", 80, "/api/state?x=1"}, ""},
      {"http://wb_7:8088", Url{"wb_7", 8088, "/"}, ""},
      {"http://wb?x=1", Url{"wb", 80, "/?x=1"}, ""},
      {"file:///etc/hostname", std::nullopt, "only http:// URLs are fetched"},
      {"https://127.0.0.1/", std::nullopt, "only http:// URLs are fetched"},
      {"http://", std::nullopt, "the host is not a host name or an IPv4 address"},
      {"http://x@127.0.0.1/", std::nullopt, "the host is not a host name or an IPv4 address"},
      {"http://[::1]:80/", std::nullopt, "the host is not a host name or an IPv4 address"},
      {"http://wb:8088:80/", std::nullopt, "the host is not a host name or an IPv4 address"},
      {"http://wb:0/", std::nullopt, "the port is not a number from 1 to 65535"},
      {"http://wb:65536/", std::nullopt, "the port is not a number from 1 to 65535"},
      {"http://wb:/", std::nullopt, "the port is not a number from 1 to 65535"},
      {"http://wb:+80/", std::nullopt, "the port is not a number from 1 to 65535"},
      {"http://wb/a b", std::nullopt, "the path holds a blank or a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string reason;
    const std::optional<Url> parts = parse_url(c.url, reason);
    // An assertion and not an expectation: past it both sides have parts or neither has, so the
    // dereferences below are valid.
    ASSERT_EQ(parts.has_value(), c.parts.has_value()) << reason;
    if (parts) {
      EXPECT_EQ(parts->host, c.parts->host);
      EXPECT_EQ(parts->port, c.parts->port);
      EXPECT_EQ(parts->target, c.parts->target);
    } else {
      EXPECT_EQ(reason, c.reason);
    }
  }
}

}  // namespace
}  // namespace vorn::plain_http
