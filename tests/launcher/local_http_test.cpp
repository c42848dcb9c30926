// The launcher's loopback client against scripted servers: what counts as an
// answer, what is sent, and that every wait is bounded.
#include "agent_launcher/local_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace vorn::launcher {
namespace {

// Upper limit for cases that should finish far sooner; the time-out test passes a shorter one of
// its own.
constexpr std::chrono::milliseconds kTimeout{1500};

// Accepts one connection, reads the request head (and a body, if any
// arrives at once), then writes `reply` after `delay` and closes.
class ScriptedServer {
 public:
  // The socket is already listening when the constructor returns, so a client may connect at once,
  // even before the thread reaches accept.
  ScriptedServer(std::string reply, std::chrono::milliseconds delay = {}) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing leaves the port at 0, which lets the kernel pick a free one; getsockname reads it
    // back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    // Started in the constructor's body, when all members exist, including received_, which is
    // declared after thread_. The lambda keeps `this`, so the object must stay where it is.
    thread_ = std::thread([this, reply = std::move(reply), delay] {
      const int conn = ::accept(fd_, nullptr, nullptr);
      // Reached when the destructor shuts the listening socket down before any client has come.
      if (conn < 0) return;
      char buf[4096];
      // The head may arrive in several pieces. Reading stops at the blank line, so a body is kept
      // only as far as it came in the same read.
      while (received_.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        received_.append(buf, static_cast<std::size_t>(n));
      }
      // The client may have given up during the delay. MSG_NOSIGNAL then turns the failed send
      // into an error instead of a SIGPIPE that would end the test program.
      std::this_thread::sleep_for(delay);
      (void)!::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(conn);
    });
  }
  // The order matters: shutdown wakes a thread still blocked in accept, join waits for it, and
  // only then is the descriptor closed, so the thread never uses a closed or reused number.
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // What the client sent; valid once the answer was read.
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string received_;
};

TEST(LocalHttp, StatusOfWhateverAnswers) {
  const struct {
    const char* name;
    std::string reply;
    // 0 stands for no usable answer.
    int status;
  } cases[] = {
      {"200 with a body that is not the agent's", "HTTP/1.0 200 OK\r\n\r\nnot json", 200},
      {"200 over HTTP/1.1, status line only", "HTTP/1.1 200 OK\r\n", 200},
      {"an error status", "HTTP/1.0 503 Service Unavailable\r\n\r\n", 503},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", 0},
      {"a status that is not three digits", "HTTP/1.0 20 OK\r\n\r\n", 0},
      {"closed without a word", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One server for each case, since it accepts a single connection.
    ScriptedServer server(c.reply);
    const std::string url = server.url("/health");
    EXPECT_EQ(local_http_status("GET", url, "", kTimeout), c.status);
  }
}

TEST(LocalHttp, SendsAHeadOfItsOwnAndTheJsonBody) {
  ScriptedServer server("HTTP/1.0 200 OK\r\n\r\n{\"ok\": true}");
  const std::string url = server.url("/v1/stop");
  EXPECT_EQ(local_http_status("POST", url, "{}", kTimeout, true), 200);
  const std::string& sent = server.received();
  EXPECT_EQ(sent.substr(0, sent.find("\r\n")), "POST /v1/stop HTTP/1.0");
  EXPECT_NE(sent.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(sent.find("\r\nContent-Length: 2\r\n"), std::string::npos);
  // The last six characters are the blank line's four and the two of the body, matching the
  // Content-Length of 2.
  EXPECT_EQ(sent.substr(sent.size() - 6), "\r\n\r\n{}");
}

TEST(LocalHttp, NoAnswerWithinTheTimeOutCountsAsNone) {
  ScriptedServer server("HTTP/1.0 200 OK\r\n\r\n", std::chrono::milliseconds(1500));
  const std::string url = server.url("/health");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(local_http_status("GET", url, "", std::chrono::milliseconds(200)), 0);
  // The bound lies below the server's delay of 1500 ms, so a client that waited for the reply
  // would fail. The server's destructor runs after this check and does not count.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
}

TEST(LocalHttp, NobodyListeningOrABadAddressIsNoAnswer) {
  // Port 9 on loopback: nothing listens there in the test's own namespace.
  EXPECT_EQ(local_http_status("GET", "http://127.0.0.1:9/health", "", kTimeout), 0);
  // A host name and an https address give the same 0 as a refused connection, so callers have one
  // value to test for.
  EXPECT_EQ(local_http_status("GET", "http://localhost:48731/health", "", kTimeout), 0);
  EXPECT_EQ(local_http_status("GET", "https://127.0.0.1:48731/health", "", kTimeout), 0);
}

}  // namespace
}  // namespace vorn::launcher
