#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// An HTTP(S) client for the agent's outgoing requests (a gateway's state, the
// cloud's API), with the platform's certificate verification. On POSIX it
// runs on libcurl, which is loaded only when the first request is made: linked
// in, its chain of libraries would cost the idle agent more memory than
// everything else it holds. On Windows it runs on WinHTTP, with the system's
// certificate store and proxy settings.
namespace vorn::web {

// No answer the agent reads comes near this; a peer that sends more is cut off.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{16} << 20;

struct Request {
  std::string method = "GET";
  std::string url;  // http:// or https:// only
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent for POST (even when empty) and for any other method when not empty.
  std::string body;
  // Bounds the whole exchange: resolution, connection, TLS, request, answer.
  std::chrono::milliseconds timeout{10000};
  // When set, bounds the steps instead of the whole exchange: the connection
  // (resolution and TLS included) must be made within it, and after that the
  // exchange fails once nothing has moved either way for that long (up to a
  // second more on POSIX, where libcurl looks once a second), whatever moved
  // before, or once fewer than 1 byte a second (over the last five seconds)
  // has moved for that long; `timeout` is then not applied. A slow answer
  // that keeps arriving at a byte a second or more is not cut off.
  std::optional<std::chrono::milliseconds> step_timeout;
  // False for addresses on the site's own network, which a proxy named in the
  // environment (http_proxy and the like) would answer for wrongly.
  bool use_proxy = true;
  // When set (an IPv4 address literal), the connection goes to this address
  // on the URL's port, without a proxy, whatever the URL's host resolves to;
  // the host still names the server in the Host header and for TLS.
  std::optional<std::string> connect_address;
  // An answer with a status of 400 or above counts as a failure, with the same
  // text as curl's --fail ("The requested URL returned error: 404").
  bool http_error_fails = true;
  std::size_t max_body_bytes = kMaxBodyBytes;
};

struct Answer {
  long status = 0;  // the HTTP status; 0 when no answer came
  std::string body;
  // Why the request failed: connection, time-out, TLS, a malformed URL, an
  // HTTP error status, a body over the limit, libcurl missing. Redirects are
  // not followed: a 3xx answer is an answer like any other.
  std::optional<std::string> error;
  // The connection, TLS included, was made before the request ended: a
  // failure with this set came after the peer was reached (a stall, a drop).
  bool connected = false;

  bool ok() const { return !error; }
};

// Performs one request; never throws for anything the network or the peer
// does. Safe on any thread. HTTPS trusts the platform's certificate store, or
// on POSIX the CA file and folder named by SSL_CERT_FILE and SSL_CERT_DIR
// (OpenSSL's own variables) when they are set, as behind an inspecting proxy. Runs the
// request in a child process once run_fetches_in_child_processes was called,
// else in this one.
Answer fetch(const Request& request);

// The same, always in this process.
Answer fetch_in_this_process(const Request& request);

// From now on fetch runs each request in a short-lived child: `program`
// started with VORN_AGENT_FETCH_HELPER=1 in its environment, which must then
// call serve_fetch_helper() before anything else. Call it once, before any
// request thread starts. The agent does so: once used, libcurl and the TLS
// stack behind it keep some 8 MiB of library pages resident for the rest of
// a process's life, and the agent runs for days. The request (whose URL
// carries the install token) goes to the child on its standard input, never
// on its command line.
void run_fetches_in_child_processes(std::string program);

// True in a process started by fetch for one request.
bool is_fetch_helper();

// Reads one request from standard input, performs it, writes its answer to
// standard output; returns the process's exit status.
int serve_fetch_helper();

}  // namespace vorn::web
