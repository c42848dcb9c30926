#include "vorn_agent/server/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "vorn_agent/core/fd.h"
#include "vorn_agent/server/http_connection.h"

namespace vorn::server {
namespace {

constexpr int kSendTimeoutSeconds = 30;
constexpr std::size_t kMaxIdleWorkers = 64;
constexpr int kListenBacklog = 1024;

struct Job {
  int fd;
  std::string client_ip;
};

}  // namespace

struct HttpServer::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> queue;
  // Workers waiting for a connection, less the connections queued for them.
  std::size_t idle = 0;
  bool stopping = false;
  std::shared_ptr<RequestHandler> handler;
  core::UniqueFd stop_read;
  core::UniqueFd stop_write;

  ~State() {
    for (const Job& job : queue) ::close(job.fd);
  }
};

namespace {

void run_job(HttpServer::State& state, Job job) {
  try {
    serve_connection(job.fd, std::move(job.client_ip), *state.handler);
  } catch (const std::exception& e) {
    report_server_error(std::string("error serving a connection: ") + e.what());
  } catch (...) {
    report_server_error("error serving a connection");
  }
}

void worker_loop(std::shared_ptr<HttpServer::State> state, Job job) {
  for (;;) {
    run_job(*state, std::move(job));
    std::unique_lock lock(state->mutex);
    if (state->stopping || state->idle >= kMaxIdleWorkers) return;
    ++state->idle;
    state->wake.wait(lock, [&] { return !state->queue.empty() || state->stopping; });
    if (state->queue.empty()) {
      --state->idle;
      return;
    }
    job = std::move(state->queue.front());
    state->queue.pop_front();
  }
}

void hand_over(const std::shared_ptr<HttpServer::State>& state, Job job) {
  {
    std::lock_guard lock(state->mutex);
    if (state->idle > 0) {
      --state->idle;
      state->queue.push_back(std::move(job));
      state->wake.notify_one();
      return;
    }
  }
  const int fd = job.fd;
  try {
    std::thread(worker_loop, state, std::move(job)).detach();
  } catch (const std::system_error& e) {
    report_server_error(std::string("cannot start a worker thread: ") + e.what());
    ::close(fd);
  }
}

void configure_accepted(int fd) {
  timeval tv{kSendTimeoutSeconds, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    report_server_error("setsockopt(SO_SNDTIMEO): " + core::errno_text(errno));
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
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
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

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw BindError("cannot create a pipe: " + core::errno_text(errno));
  }
  state_->stop_read.reset(pipe_fds[0]);
  state_->stop_write.reset(pipe_fds[1]);
  listen_fd_ = fd.release();
}

HttpServer::~HttpServer() {
  stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void HttpServer::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  const char byte = 'x';
  (void)!::write(state_->stop_write.get(), &byte, 1);
}

void HttpServer::serve(std::shared_ptr<RequestHandler> handler) {
  state_->handler = std::move(handler);
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {state_->stop_read.get(), POLLIN, 0}};
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->stopping) return;
    }
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      configure_accepted(fd);
      char ip[INET_ADDRSTRLEN] = "";
      if (::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip) == nullptr) ip[0] = '\0';
      hand_over(state_, Job{fd, ip});
      continue;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        report_server_error("poll on the listening socket: " + core::errno_text(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    // Out of descriptors or memory: wait a little instead of spinning.
    report_server_error("accept: " + core::errno_text(err));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace vorn::server
