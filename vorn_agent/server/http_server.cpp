#include "vorn_agent/server/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "vorn_agent/core/fd.h"
#include "vorn_agent/core/platform.h"
#include "vorn_agent/server/http_connection.h"

namespace vorn::server {
namespace {

constexpr int kSendTimeoutSeconds = 30;
constexpr std::size_t kMaxIdleWorkers = 64;
// A worker that waits this long in accept() without a connection ends, down
// to a few kept for the next request: a burst of connections leaves no crowd
// of idle threads (their stacks and heap caches) behind.
constexpr int kWorkerIdleSeconds = 2;
constexpr std::size_t kWarmWorkers = 2;
constexpr int kListenBacklog = 1024;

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
  core::UniqueFd listen_fd;
};

namespace {

void configure_accepted(int fd) {
  timeval tv{kSendTimeoutSeconds, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    report_server_error("setsockopt(SO_SNDTIMEO): " + core::errno_text(errno));
  }
}

void serve_accepted(HttpServer::State& state, int fd, const sockaddr_in& addr) {
  configure_accepted(fd);
  char ip[INET_ADDRSTRLEN] = "";
  if (::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip) == nullptr) ip[0] = '\0';
  try {
    serve_connection(fd, ip, *state.handler);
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
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    const int fd =
        ::accept4(state->listen_fd.get(), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    const int err = errno;
    bool spare_needed = false;
    {
      std::lock_guard lock(state->mutex);
      if (state->stopping) {
        --state->accepting;
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) {
        // accept() gives up after the receive time-out set on the socket.
        if ((err == EAGAIN || err == EWOULDBLOCK) && !permanent &&
            state->accepting > kWarmWorkers) {
          --state->accepting;
          break;
        }
      } else {
        spare_needed = --state->accepting == 0;
        if (spare_needed) ++state->accepting;
      }
    }
    if (fd < 0) {
      if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != ECONNABORTED &&
          err != EPROTO) {
        // Out of descriptors or memory: wait a little instead of spinning.
        report_server_error("accept: " + core::errno_text(err));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    if (spare_needed) start_worker(state);
    serve_accepted(*state, fd, addr);
    std::lock_guard lock(state->mutex);
    if (state->stopping || state->accepting >= kMaxIdleWorkers) return;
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
  (void)core::write_all(STDOUT_FILENO, out);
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
    : state_(std::make_shared<State>()) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    throw BindError("cannot bind " + host + ": not an IPv4 address");
  }
  const std::string where = host + ":" + std::to_string(port);
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw BindError("cannot create a socket: " + core::errno_text(errno));
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    throw BindError("cannot set SO_REUSEADDR: " + core::errno_text(errno));
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw BindError("cannot bind " + where + ": " + core::errno_text(errno));
  }
  if (::listen(fd.get(), kListenBacklog) != 0) {
    throw BindError("cannot listen on " + where + ": " + core::errno_text(errno));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw BindError("cannot read the bound address: " + core::errno_text(errno));
  }
  port_ = ntohs(addr.sin_port);

  timeval idle{kWorkerIdleSeconds, 0};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle) != 0) {
    throw BindError("cannot set SO_RCVTIMEO: " + core::errno_text(errno));
  }
  state_->listen_fd = std::move(fd);
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->stopping = true;
  }
  // Ends listening, which wakes every worker blocked in accept().
  (void)::shutdown(state_->listen_fd.get(), SHUT_RDWR);
}

void HttpServer::serve(std::shared_ptr<RequestHandler> handler) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->handler = std::move(handler);
    ++state_->accepting;
  }
  worker_loop(state_, true);
}

}  // namespace vorn::server
