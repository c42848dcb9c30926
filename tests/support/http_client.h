#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A raw-socket HTTP client for tests: it sends exactly the bytes it is given
// and reads the answer to the end of the connection, so tests see the
// server's answer byte for byte, headers in order.
namespace vorn::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer {
  std::string raw;          // everything received
  std::string status_line;  // "HTTP/1.0 200 OK"
  int status = 0;           // 0 when nothing parseable came back
  HeaderList headers;       // in order
  std::string body;

  // The first header of that name (letter case ignored), or nullptr.
  const std::string* header(std::string_view name) const;
  // The header names in order.
  std::vector<std::string> header_names() const;
};

// Splits raw answer bytes into status line, headers and body.
HttpAnswer parse_answer(std::string raw);

// One connection to 127.0.0.1:port, closed by the destructor.
class Connection {
 public:
  explicit Connection(std::uint16_t port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  void send(std::string_view bytes);
  // Reads until the server closes; throws after `timeout_seconds` without EOF.
  std::string read_to_eof(double timeout_seconds = 10);
  // Closes the sending side.
  void shutdown_send();

 private:
  int fd_ = -1;
};

// Sends `raw_request` on a new connection and reads the whole answer.
HttpAnswer exchange(std::uint16_t port, std::string_view raw_request, double timeout_seconds = 10);

// An HTTP/1.1 request head with the given headers, then `body`; a
// Content-Length of the body's size is added when `add_content_length`.
std::string request_text(std::string_view method, std::string_view target,
                         const HeaderList& headers = {}, std::string_view body = {},
                         bool add_content_length = true);

HttpAnswer http_get(std::uint16_t port, std::string_view target, const HeaderList& headers = {});
HttpAnswer http_post(std::uint16_t port, std::string_view target, std::string_view body,
                     const HeaderList& headers = {}, double timeout_seconds = 10);
HttpAnswer http_options(std::uint16_t port, std::string_view target,
                        const HeaderList& headers = {});

}  // namespace vorn::testing
