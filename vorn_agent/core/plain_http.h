#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// One plain HTTP/1.0 exchange over a TCP connection of our own: the gateway
// state that the controller preflight reads and the launcher's probes of the
// agent on this computer. Both speak only to the site's own network or to
// loopback, so there is no proxy and no TLS, and the idle agent keeps none of
// the memory a full HTTP library would map. One request per connection: the
// server ends the answer by closing, unless it gives a Content-Length.
namespace vorn::plain_http {

// No answer the agent reads comes near this; a peer that sends more is cut off.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{16} << 20;

// The status line and headers together; no server we talk to sends a tenth.
inline constexpr std::size_t kMaxHeadBytes = std::size_t{64} << 10;

struct Request {
  std::string method = "GET";
  std::string host;  // a name or an address literal; also the Host header's
  std::uint16_t port = 80;
  std::string target = "/";  // the path and query of the request line
  // Sent as application/json when not empty; no body at all when empty.
  std::string body;
  // Bounds the whole exchange: resolution, connection, request and answer.
  std::chrono::milliseconds timeout{10000};
  // An answer with a status of 400 or above counts as a failure, with the
  // same text as curl's --fail ("The requested URL returned error: 404").
  bool http_error_fails = true;
  // False: the answer ends with its status line; headers and body stay unread.
  bool read_body = true;
  std::size_t max_body_bytes = kMaxBodyBytes;
};

struct Answer {
  // The status of the answer's status line; 0 when none was read. It is kept
  // when a later step fails (a short body, a time-out while reading it).
  int status = 0;
  std::string body;  // empty when the exchange failed
  // Why the exchange failed. Before a connection exists these are the texts
  // of tcp::connect ("Connection refused", "timed out", "Name or service not
  // known"); afterwards the system's for the socket, "timed out", the HTTP
  // error status, or a text naming what is wrong with the answer. A body sent
  // in chunks (Transfer-Encoding: chunked, which no server may send to an
  // HTTP/1.0 request) is refused, not decoded.
  std::optional<std::string> error;
  bool connected = false;  // whether the TCP connection was made

  bool ok() const { return !error; }
};

// Performs one request; never throws for anything the network or the peer
// does. Safe on any thread. The request carries no headers beyond Host,
// Connection: close and, with a body, its type and length.
Answer fetch(const Request& request);

// The pieces of "http://host[:port][/path[?query]]" (the scheme in any
// letter case, the port 80 when not given, the path "/" when none; a
// fragment is never sent).
struct Url {
  std::string host;
  std::uint16_t port = 80;
  std::string target = "/";
};

// Only ASCII letters, digits, '-', '.' and '_': a host name or an IPv4
// address, and nothing that a URL would read as user information, a port, a
// path or an address in brackets.
bool is_plain_host(std::string_view host);

// The URL's pieces, with a plain host only; otherwise `reason` says what is
// wrong, in words that follow "<url> is not a valid URL: ".
std::optional<Url> parse_url(std::string_view url, std::string& reason);

}  // namespace vorn::plain_http
