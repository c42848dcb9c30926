/*
 * Sends a test's HTTP requests over plain loopback TCP and cuts the answers into parts without
 * interpreting them. http_get, http_post and http_options build their bytes with request_text and
 * hand them to exchange, which opens a Connection, sends, reads until the server closes and passes
 * the bytes to parse_answer. The end of the answer is known from that close alone, not from
 * Content-Length, so a server that keeps the connection open makes the read run into its deadline.
 * System call failures and timeouts throw; an answer that cannot be parsed does not.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace vorn::testing {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values, which a plain char above 127 can be.
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

std::runtime_error sys_error(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

// The pointer leads into `headers`, so it lasts only as long as this answer and its unchanged
// list.
const std::string* HttpAnswer::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return &value;
  }
  return nullptr;
}

std::vector<std::string> HttpAnswer::header_names() const {
  std::vector<std::string> names;
  for (const auto& header : headers) names.push_back(header.first);
  return names;
}

HttpAnswer parse_answer(std::string raw) {
  HttpAnswer answer;
  answer.raw = std::move(raw);
  const std::string& text = answer.raw;
  const std::size_t head_end = text.find("\r\n\r\n");
  const std::size_t line_end = text.find("\r\n");
  // Without a complete head only `raw` is filled and status stays 0, so a test can still show what
  // came.
  if (head_end == std::string::npos || line_end == std::string::npos) return answer;
  answer.status_line = text.substr(0, line_end);
  // In "HTTP/1.0 200 OK" the code starts at offset 9, and 12 characters are the least that hold
  // it.
  if (answer.status_line.size() >= 12 && answer.status_line.compare(0, 5, "HTTP/") == 0) {
    answer.status = std::atoi(answer.status_line.c_str() + 9);
  }
  std::size_t pos = line_end + 2;
  // The last header's line break is the first half of the blank-line marker at head_end, so `end`
  // is always found. With no headers pos starts at head_end + 2 and the loop is skipped.
  while (pos < head_end) {
    const std::size_t end = text.find("\r\n", pos);
    const std::string line = text.substr(pos, end - pos);
    const std::size_t colon = line.find(':');
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // A line without a colon is kept whole as a name with an empty value.
    answer.headers.emplace_back(line.substr(0, colon), value);
    pos = end + 2;
  }
  answer.body = text.substr(head_end + 4);
  return answer;
}

Connection::Connection(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw sys_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The message is built before close, which may change errno. The destructor does not run when
    // a constructor throws, so the socket is closed here.
    const auto error = sys_error("connect");
    ::close(fd_);
    throw error;
  }
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

void Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process. A call may take only part of the bytes; the loop sends the rest.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw sys_error("send");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string Connection::read_to_eof(double timeout_seconds) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers the whole read, so a server that drips bytes cannot extend it.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timeout_seconds));
  std::string out;
  char buf[65536];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) throw std::runtime_error("no end of the answer in time; got: " + out);
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw sys_error("poll");
    // Goes round to the check of `left`, which does the throwing.
    if (ready == 0) continue;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // A reset after the answer still leaves the answer readable above.
      if (errno == ECONNRESET) return out;
      throw sys_error("recv");
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

void Connection::shutdown_send() {
  if (::shutdown(fd_, SHUT_WR) != 0) throw sys_error("shutdown");
}

HttpAnswer exchange(std::uint16_t port, std::string_view raw_request, double timeout_seconds) {
  Connection connection(port);
  connection.send(raw_request);
  return parse_answer(connection.read_to_eof(timeout_seconds));
}

std::string request_text(std::string_view method, std::string_view target,
                         const HeaderList& headers, std::string_view body,
                         bool add_content_length) {
  std::string text(method);
  text += ' ';
  text += target;
  text += " HTTP/1.1\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  // Comes after the caller's headers; a caller that passes its own Content-Length must turn this
  // off or both are sent.
  if (add_content_length) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n";
  text += body;
  return text;
}

HttpAnswer http_get(std::uint16_t port, std::string_view target, const HeaderList& headers) {
  // The namespace is spelled out because the std::string argument would also bring in
  // std::exchange, a closer match for these two arguments.
  return testing::exchange(port, request_text("GET", target, headers, {}, false));
}

HttpAnswer http_post(std::uint16_t port, std::string_view target, std::string_view body,
                     const HeaderList& headers, double timeout_seconds) {
  return testing::exchange(port, request_text("POST", target, headers, body, true),
                           timeout_seconds);
}

HttpAnswer http_options(std::uint16_t port, std::string_view target, const HeaderList& headers) {
  return testing::exchange(port, request_text("OPTIONS", target, headers, {}, false));
}

}  // namespace vorn::testing
