#include "agent_launcher/local_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "vorn_agent/core/fd.h"

namespace vorn::launcher {
namespace {

using Clock = std::chrono::steady_clock;

// "http://127.0.0.1:48731/health" -> address, port and path.
bool parse_url(std::string_view url, sockaddr_in& addr, std::string_view& path) {
  constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme) return false;
  url.remove_prefix(kScheme.size());
  const std::size_t slash = url.find('/');
  path = slash == std::string_view::npos ? "/" : url.substr(slash);
  const std::string_view authority = url.substr(0, slash);
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string host(authority.substr(0, colon));
  const std::string_view port_text = authority.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535)
    return false;
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1;
}

bool connect_by(int fd, const sockaddr_in& addr, Clock::time_point deadline) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  if (core::wait_for(fd, POLLOUT, deadline) != core::Wait::ready) return false;
  int error = 0;
  socklen_t len = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

bool send_by(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (core::wait_for(fd, POLLOUT, deadline) != core::Wait::ready) return false;
    } else {
      return false;
    }
  }
  return true;
}

// "HTTP/1.0 200 OK" -> 200; 0 when the line is not an HTTP status line.
int status_of(std::string_view line) {
  if (line.substr(0, 5) != "HTTP/" || line.size() < 12) return 0;
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos || line.size() < blank + 4) return 0;
  int status = 0;
  const char* digits = line.data() + blank + 1;
  const auto [end, ec] = std::from_chars(digits, digits + 3, status);
  if (ec != std::errc() || end != digits + 3 || status < 100) return 0;
  return status;
}

}  // namespace

int local_http_status(std::string_view method, std::string_view url, std::string_view body,
                      std::chrono::milliseconds timeout, bool read_whole_answer) {
  const auto deadline = Clock::now() + timeout;
  sockaddr_in addr{};
  std::string_view path;
  if (!parse_url(url, addr, path)) return 0;
  core::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0 || !connect_by(socket.get(), addr, deadline)) return 0;

  char port_text[8];
  const auto port_end =
      std::to_chars(port_text, port_text + sizeof port_text, ntohs(addr.sin_port)).ptr;
  char host_text[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &addr.sin_addr, host_text, sizeof host_text);
  std::string head(method);
  head += ' ';
  head += path;
  head += " HTTP/1.0\r\nHost: ";
  head += host_text;
  head += ':';
  head.append(port_text, port_end);
  head += "\r\n";
  if (!body.empty()) {
    head += "Content-Type: application/json\r\nContent-Length: ";
    head += std::to_string(body.size());
    head += "\r\n";
  }
  head += "\r\n";
  head += body;
  if (!send_by(socket.get(), head, deadline)) return 0;

  std::string answer;
  int status = 0;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(socket.get(), buf, sizeof buf, 0);
    if (n > 0) {
      answer.append(buf, static_cast<std::size_t>(n));
      const std::size_t line_end = answer.find('\n');
      if (status == 0 && line_end != std::string::npos) {
        status = status_of(std::string_view(answer).substr(0, line_end));
        if (status == 0 || !read_whole_answer) return status;
      }
      if (status == 0 && answer.size() > 8192) return 0;
      continue;
    }
    if (n == 0) return status;
    if (errno != EAGAIN && errno != EINTR) return status;
    if (core::wait_for(socket.get(), POLLIN, deadline) != core::Wait::ready) return status;
  }
}

}  // namespace vorn::launcher
