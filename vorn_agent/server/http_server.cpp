#include "vorn_agent/server/http_server.h"

#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "vorn_agent/core/fd.h"
#include "vorn_agent/core/platform.h"
#include "vorn_agent/core/socket.h"
#include "vorn_agent/server/http_connection.h"

namespace vorn::server {
namespace {

constexpr std::chrono::seconds kSendTimeout{30};
constexpr std::size_t kMaxIdleWorkers = 64;
// A worker that waits this long in accept() without a connection ends, down
// to a few kept for the next request: a burst of connections leaves no crowd
// of idle threads (their stacks and heap caches) behind.
constexpr std::chrono::seconds kWorkerIdle{2};
constexpr std::size_t kWarmWorkers = 2;

}  // namespace

// The workers accept connections themselves, each blocked in accept() on the
// shared listening socket; the kernel wakes exactly one per connection. A
// worker that takes a connection when no other is left waiting starts one
// more first, so a connection never waits for a busy worker.
struct HttpServer::State {
  std::mutex mutex;
  // Workers waiting in accept(), or about to.
  std::size_t accepting = 0;
  bool stopping = false;
  std::shared_ptr<RequestHandler> handler;
  // Closed once the last worker has left.
  std::unique_ptr<net::Listener> listener;
};

namespace {

constexpr const char* kOtherAccount =
    "connection refused: it comes from a program of another account on this computer";
constexpr const char* kUnknownAccount =
    "connection refused: the account of the program it comes from cannot be told";

void serve_accepted(HttpServer::State& state, net::Listener::Accepted accepted) {
  const std::string error = net::set_send_timeout(accepted.socket.get(), kSendTimeout);
  if (!error.empty()) report_server_error("setsockopt(SO_SNDTIMEO): " + error);
  try {
    // Only the installer's own programs (and the system's) drive the agent:
    // another account's program gets no byte of its request read.
    const net::OwnerCheck peer = net::connection_peer_owner(accepted.socket.get());
    if (peer.owner == net::Owner::other || peer.owner == net::Owner::unknown) {
      refuse_connection(std::move(accepted.socket), std::move(accepted.peer_ip), *state.handler,
                        peer.owner == net::Owner::other ? kOtherAccount : kUnknownAccount,
                        peer.detail);
      return;
    }
    serve_connection(std::move(accepted.socket), std::move(accepted.peer_ip), *state.handler);
  } catch (const std::exception& e) {
    report_server_error(std::string("error serving a connection: ") + e.what());
  } catch (...) {
    report_server_error("error serving a connection");
  }
}

void start_worker(const std::shared_ptr<HttpServer::State>& state);

// `permanent`: the thread of serve(), which stays until stop().
void worker_loop(const std::shared_ptr<HttpServer::State>& state, bool permanent) {
  for (;;) {
    net::Listener::Accepted accepted = state->listener->accept();
    using Kind = net::Listener::Accepted::Kind;
    bool spare_needed = false;
    {
      std::lock_guard lock(state->mutex);
      if (state->stopping) {
        --state->accepting;
        return;
      }
      if (accepted.kind == Kind::idle && !permanent && state->accepting > kWarmWorkers) {
        --state->accepting;
        break;
      }
      if (accepted.kind == Kind::connection) {
        spare_needed = --state->accepting == 0;
        if (spare_needed) ++state->accepting;
      }
    }
    if (accepted.kind == Kind::failed) {
      // Out of descriptors or memory: wait a little instead of spinning.
      report_server_error("accept: " + accepted.error);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (accepted.kind != Kind::connection) continue;
    if (spare_needed) start_worker(state);
    serve_accepted(*state, std::move(accepted));
    std::lock_guard lock(state->mutex);
    if (state->stopping) return;
    // Enough others wait already; the permanent thread stays whatever their
    // count (serve() returning would end the agent).
    if (!permanent && state->accepting >= kMaxIdleWorkers) return;
    ++state->accepting;
  }
  // What this thread's work left in the heap goes back with it.
  platform::give_back_free_memory();
}

// Called with one place in `accepting` already counted for the new worker.
void start_worker(const std::shared_ptr<HttpServer::State>& state) {
  try {
    std::thread([state] { worker_loop(state, false); }).detach();
  } catch (const std::system_error& e) {
    report_server_error(std::string("cannot start a worker thread: ") + e.what());
    std::lock_guard lock(state->mutex);
    --state->accepting;
  }
}

}  // namespace

void write_log_line(std::string_view line) {
  std::string out(line);
  out += '\n';
  (void)core::write_standard_output(out);
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 414:
      return "Request-URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

HttpServer::HttpServer(const std::string& host, std::uint16_t port)
    : HttpServer(std::vector<std::string>{host}, port) {}

HttpServer::HttpServer(const std::vector<std::string>& hosts, std::uint16_t port) {
  // With port 0 the first address picks the port and the others bind the
  // same; one of them may be taken there, so a few ports are tried.
  for (int attempt = 0; attempt < (port == 0 ? 8 : 1); ++attempt) {
    states_.clear();
    try {
      std::uint16_t bound = port;
      for (const std::string& host : hosts) {
        auto state = std::make_shared<State>();
        try {
          state->listener = std::make_unique<net::Listener>(host, bound, kWorkerIdle);
        } catch (const net::Listener::Unavailable&) {
          // A computer without IPv6: the other addresses serve.
          if (states_.empty()) throw;
          continue;
        }
        bound = state->listener->port();
        states_.push_back(std::move(state));
      }
      port_ = bound;
      return;
    } catch (const net::Listener::Error& e) {
      if (port != 0 || attempt == 7) throw BindError(e.what());
    }
  }
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
  for (const std::shared_ptr<State>& state : states_) {
    {
      std::lock_guard lock(state->mutex);
      if (state->stopping) continue;
      state->stopping = true;
    }
    // Wakes every worker waiting in accept().
    state->listener->stop();
  }
}

void HttpServer::serve(std::shared_ptr<RequestHandler> handler) {
  for (const std::shared_ptr<State>& state : states_) {
    std::lock_guard lock(state->mutex);
    if (state->stopping) return;
    state->handler = handler;
    ++state->accepting;
  }
  // Each address has workers of its own; this thread is the first's.
  for (std::size_t i = 1; i < states_.size(); ++i) {
    const std::shared_ptr<State> state = states_[i];
    try {
      std::thread([state] { worker_loop(state, true); }).detach();
    } catch (const std::system_error& e) {
      report_server_error(std::string("cannot start a worker thread: ") + e.what());
      std::lock_guard lock(state->mutex);
      --state->accepting;
    }
  }
  worker_loop(states_.front(), true);
}

}  // namespace vorn::server
