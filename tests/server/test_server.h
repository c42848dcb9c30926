#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "vorn_agent/server/api.h"
#include "vorn_agent/server/http_server.h"

namespace vorn::server {

// The agent's request handler served in-process on 127.0.0.1 with a free
// port. The restart and stop actions only count, so no test ends or replaces
// the test process.
class TestServer {
 public:
  explicit TestServer(AgentHandlerOptions options = {}) : server_("127.0.0.1", 0) {
    options.port = server_.port();
    // The timer threads may outlive this object; the counts live on with them.
    if (!options.restart) options.restart = [counts = counts_] { ++counts->restarts; };
    if (!options.stop) options.stop = [counts = counts_] { ++counts->stops; };
    if (!options.logo_path) options.logo_path = [] { return std::string(); };
    thread_ = std::thread([this, handler = std::make_shared<AgentHandler>(std::move(options))] {
      server_.serve(handler);
    });
  }
  ~TestServer() {
    server_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return server_.port(); }
  std::string host_header() const { return "127.0.0.1:" + std::to_string(port()); }

  int restarts() const { return counts_->restarts; }
  int stops() const { return counts_->stops; }

 private:
  struct Counts {
    std::atomic<int> restarts{0};
    std::atomic<int> stops{0};
  };
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
  HttpServer server_;
  std::thread thread_;
};

// Sends everything written to a descriptor (standard output unless told)
// into a pipe while it lives; finish() restores it and returns the text.
class OutputCapture {
 public:
  explicit OutputCapture(int fd = STDOUT_FILENO) : fd_(fd) {
    std::fflush(nullptr);
    if (::pipe(pipe_) != 0) throw std::runtime_error("pipe");
    saved_ = ::dup(fd_);
    if (saved_ < 0 || ::dup2(pipe_[1], fd_) < 0) throw std::runtime_error("dup2");
  }
  ~OutputCapture() {
    restore();
    ::close(pipe_[0]);
  }

  std::string finish() {
    restore();
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(pipe_[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    ::close(pipe_[1]);
    saved_ = -1;
  }

  int fd_;
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
};

}  // namespace vorn::server
