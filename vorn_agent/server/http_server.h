#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The HTTP/1.0 layer of the local API: one request per connection, each on a
// worker thread of an elastic pool, answers written and the connection closed.
// The head is parsed here; the body is read only when the handler asks, so a
// handler can refuse a request before a byte of its body is read.
namespace vorn::server {

using Headers = std::vector<std::pair<std::string, std::string>>;

class HttpRequest {
 public:
  std::string client_ip;
  std::string request_line;  // as received, without the line end
  std::string method;
  std::string target;
  std::string version;  // "HTTP/1.0", "HTTP/1.1"; empty for a two-word request line
  Headers headers;      // in arrival order, values trimmed

  // The first header of that name (letter case ignored), or nullptr.
  const std::string* header(std::string_view name) const;

  // Reads exactly `length` body bytes; throws std::runtime_error when the
  // peer closes or stalls before sending them.
  std::string read_body(std::size_t length);

  // Set by the server; reads body bytes from the connection.
  std::function<std::string(std::size_t)> body_reader;
};

struct HttpResponse {
  int status = 200;
  Headers headers;  // written in this order after Server and Date
  std::string body;
  // Runs once the answer has been written and the connection closed.
  std::function<void()> after_close;
};

// What the server calls for each request. Only GET, POST and OPTIONS reach
// handle(); the server answers other methods and malformed heads itself.
// A handle() that throws closes the connection without an answer after a
// report on standard error.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual HttpResponse handle(HttpRequest& request) = 0;
  // One line of the request log, for the client at `client_ip`.
  virtual void log_message(std::string_view client_ip, std::string_view message) = 0;
  // Reports on standard error a request that failed without an answer.
  virtual void log_error(std::string_view client_ip, std::string_view message) = 0;
};

// Writes the line and a line end to standard output in a single write(2), so
// lines of concurrent requests never interleave and nothing stays buffered.
void write_log_line(std::string_view line);

// The reason phrase of a status code ("Not Found").
std::string_view reason_phrase(int status);

class BindError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HttpServer {
 public:
  // Binds host:port (an IPv4 or IPv6 literal) with a close-on-exec socket,
  // or takes over the one a restarted run passed on; port 0 picks a free
  // port. Throws BindError.
  HttpServer(const std::string& host, std::uint16_t port);
  // The same port on each of `hosts`, the first one picking it when `port`
  // is 0. An address after the first that the computer does not have (no
  // IPv6) is left out; one that is taken is a BindError, as for the first.
  HttpServer(const std::vector<std::string>& hosts, std::uint16_t port);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }

  // Accepts and serves until stop(), the calling thread being one of the
  // workers; a new worker starts whenever all others are busy. Workers keep
  // `handler` alive. A connection from a program of another account (root
  // and the system account aside) is answered 403 before a byte of its
  // request is read.
  void serve(std::shared_ptr<RequestHandler> handler);

  // Makes serve() return (tests); connections being served finish on their
  // own. Safe from any thread.
  void stop();

  struct State;

 private:
  std::uint16_t port_ = 0;
  // One per address, each with workers of its own.
  std::vector<std::shared_ptr<State>> states_;
};

}  // namespace vorn::server
