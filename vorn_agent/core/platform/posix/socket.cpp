#include "vorn_agent/core/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "vorn_agent/core/platform/passed_listeners.h"
#include "vorn_agent/core/platform/posix/system_calls.h"
#include "vorn_agent/core/platform/socket_address.h"

namespace vorn::net {
namespace {

int fd_of(Handle socket) { return static_cast<int>(socket); }

// An upper bound on connections waiting for accept; the kernel may cap it lower.
constexpr int kListenBacklog = 1024;

}  // namespace

void close_socket(Handle socket) { ::close(fd_of(socket)); }

// Call it directly after the failing call: it judges whatever errno holds at that moment.
Failure last_failure() {
  if (errno == EINTR) return Failure::interrupted;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return Failure::would_block;
  return Failure::other;
}

std::string last_error_text() { return core::errno_text(errno); }
std::string error_text(int code) { return core::errno_text(code); }

// Returns 0 once the peer has ended its side, and -1 with the reason in errno.
long receive(Handle socket, char* out, std::size_t size) {
  return static_cast<long>(::recv(fd_of(socket), out, size, 0));
}

long send(Handle socket, const char* data, std::size_t size) {
  return platform::posix::send_bytes(fd_of(socket), data, size);
}

// The kernel may take less than it is offered: if 10 bytes go in and 4 are taken, the next round
// sends the remaining 6. After false, part of the data may already be out, and the count is not
// reported. A send time-out, or a full buffer on a non-blocking socket, also ends in false.
bool send_all(Handle socket, std::string_view data) {
  while (!data.empty()) {
    const long n = send(socket, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// True means that a read would not block, not that data is there: an ended stream (recv gives 0)
// and a broken connection count too. MSG_PEEK leaves the byte in place for the next receive.
bool input_pending(Handle socket) {
  char byte;
  return ::recv(fd_of(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT) != -1 || errno != EAGAIN;
}

// Closes the sending half only: the peer sees the end of the data, while its answer can still be
// received.
bool shutdown_send(Handle socket) { return ::shutdown(fd_of(socket), SHUT_WR) == 0; }

core::Wait wait(Handle socket, Direction direction,
                std::chrono::steady_clock::time_point deadline) {
  return core::wait_for(fd_of(socket), direction == Direction::read ? POLLIN : POLLOUT, deadline);
}

// Small writes go out at once instead of waiting for earlier ones to be acknowledged. A refusal is
// ignored, as it costs only speed.
void set_no_delay(Handle socket) {
  const int one = 1;
  (void)::setsockopt(fd_of(socket), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Returns an empty string on success, otherwise the reason. A time-out of 0 seconds means that
// sends may block without limit.
std::string set_send_timeout(Handle socket, std::chrono::seconds timeout) {
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  if (::setsockopt(fd_of(socket), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return core::errno_text(errno);
  }
  return "";
}

std::string peer_address(Handle socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd_of(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
  char text[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, text, sizeof text, nullptr,
                    0, NI_NUMERICHOST) != 0) {
    return "";
  }
  return text;
}

bool is_ipv4_literal(const std::string& host) {
  in_addr address{};
  return host.find('\0') == std::string::npos && ::inet_pton(AF_INET, host.c_str(), &address) == 1;
}

Lookup look_up(const std::string& host, std::uint16_t port, bool literal_only) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // With AI_NUMERICHOST a host name fails at once instead of causing a DNS query.
  hints.ai_flags = (literal_only ? AI_NUMERICHOST : 0) | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const int code = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  // For EAI_SYSTEM the real cause is in errno, so it is saved before building the result can
  // change it.
  const int saved_errno = errno;
  Lookup result;
  if (code != 0) {
    result.outcome = code == EAI_NONAME ? Lookup::Outcome::no_name : Lookup::Outcome::failed;
    result.error = code == EAI_SYSTEM ? core::errno_text(saved_errno) : ::gai_strerror(code);
    return result;
  }
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    // Copies the raw socket address, whose length differs between IPv4 and IPv6, because the list
    // is freed below.
    result.addresses.push_back(Address{a->ai_family, a->ai_socktype, a->ai_protocol,
                                       std::string(reinterpret_cast<const char*>(a->ai_addr),
                                                   static_cast<std::size_t>(a->ai_addrlen))});
  }
  ::freeaddrinfo(list);
  result.outcome = result.addresses.empty() ? Lookup::Outcome::no_name : Lookup::Outcome::found;
  if (result.addresses.empty()) result.error = unknown_name_text();
  return result;
}

std::string unknown_name_text() { return ::gai_strerror(EAI_NONAME); }

Attempt start_connect(const Address& address) {
  Attempt attempt;
  attempt.socket.reset(
      platform::posix::open_socket(address.family, address.type, address.protocol, true));
  if (!attempt.socket.valid()) {
    attempt.error = last_error_text();
    return attempt;
  }
  // A non-blocking connect that a signal interrupts goes on in the
  // background, just as one that reports EINPROGRESS.
  if (::connect(fd_of(attempt.socket.get()),
                reinterpret_cast<const sockaddr*>(address.bytes.data()),
                static_cast<socklen_t>(address.bytes.size())) != 0 &&
      errno != EINPROGRESS && errno != EINTR) {
    attempt.error = last_error_text();
    attempt.socket.reset();
  }
  return attempt;
}

// Empty means no error, which is also the answer while the connect is still pending. Reading
// SO_ERROR clears it, so a second call no longer reports the same failure.
std::string connect_result(Handle socket) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd_of(socket), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    return last_error_text();
  }
  return error == 0 ? std::string() : core::errno_text(error);
}

namespace {

using Registry = PassedListeners<int>;

// A passed-on socket listening on exactly `wanted`, close-on-exec again; -1
// when there is none. Anything the variable names that is no listening TCP
// socket is left alone.
int take_passed_listener(const sockaddr_storage& wanted) {
  const auto read_variable = [] {
    const char* list = std::getenv(kPassedListenersVariable);
    std::string value = list == nullptr ? "" : list;
    ::unsetenv(kPassedListenersVariable);
    return value;
  };
  const auto valid = [](long long fd) { return fd > STDERR_FILENO && fd < 65536; };
  const auto fits = [&](int fd) {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    int listening = 0;
    socklen_t option_length = sizeof listening;
    int type = 0;
    socklen_t type_length = sizeof type;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0 &&
           address::same(bound, wanted) &&
           ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) == 0 && type == SOCK_STREAM &&
           ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &option_length) == 0 &&
           listening != 0;
  };
  const std::optional<int> fd = Registry::kept().take(read_variable, valid, fits);
  if (!fd) return -1;
  (void)::fcntl(*fd, F_SETFD, FD_CLOEXEC);
  return *fd;
}

}  // namespace

Listener::Listener(const std::string& host, std::uint16_t port, std::chrono::seconds idle)
    : idle_(idle) {
  sockaddr_storage addr{};
  socklen_t addr_length = 0;
  if (!address::from_literal(host, port, addr, addr_length)) {
    throw Error("cannot bind " + host + ": not an IP address");
  }
  const std::string where = address::text(host, port);
  Socket fd(port == 0 ? -1 : take_passed_listener(addr));
  if (!fd.valid()) {
    fd.reset(platform::posix::open_socket(addr.ss_family, SOCK_STREAM, 0, false));
    if (!fd.valid() && errno == EAFNOSUPPORT) {
      throw Unavailable("cannot create a socket for " + where + ": " + last_error_text());
    }
    if (!fd.valid()) throw Error("cannot create a socket: " + last_error_text());
    // Another program cannot bind the port all the same (that would take
    // SO_REUSEPORT); this only lets an agent started after one that ended
    // bind again at once while the last connections wait out their TIME_WAIT.
    const int one = 1;
    if (::setsockopt(fd_of(fd.get()), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
      throw Error("cannot set SO_REUSEADDR: " + last_error_text());
    }
    // [::1] alone, never the IPv4 side as well.
    if (addr.ss_family == AF_INET6 &&
        ::setsockopt(fd_of(fd.get()), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
      throw Error("cannot set IPV6_V6ONLY: " + last_error_text());
    }
    if (::bind(fd_of(fd.get()), reinterpret_cast<sockaddr*>(&addr), addr_length) != 0) {
      const int error = errno;
      const std::string text = "cannot bind " + where + ": " + core::errno_text(error);
      if (error == EADDRNOTAVAIL || error == EAFNOSUPPORT) throw Unavailable(text);
      throw Error(text);
    }
    if (::listen(fd_of(fd.get()), kListenBacklog) != 0) {
      throw Error("cannot listen on " + where + ": " + last_error_text());
    }
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd_of(fd.get()), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw Error("cannot read the bound address: " + last_error_text());
  }
  port_ = ntohs(addr.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(addr).sin_port
                                          : reinterpret_cast<sockaddr_in6&>(addr).sin6_port);
  // accept() gives up after the receive time-out set on the listening socket.
  timeval tv{static_cast<time_t>(idle_.count()), 0};
  if (::setsockopt(fd_of(fd.get()), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    throw Error("cannot set SO_RCVTIMEO: " + last_error_text());
  }
  socket_ = std::move(fd);
  Registry::kept().remember(fd_of(socket_.get()));
}

Listener::~Listener() { Registry::kept().forget(fd_of(socket_.get())); }

Listener::Accepted Listener::accept() {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  Accepted result;
  result.socket.reset(platform::posix::accept_connection(fd_of(socket_.get()),
                                                         reinterpret_cast<sockaddr*>(&addr), &len));
  if (result.socket.valid()) {
    result.kind = Accepted::Kind::connection;
    char ip[INET6_ADDRSTRLEN] = "";
    const void* bytes =
        addr.ss_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6&>(addr).sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in&>(addr).sin_addr);
    if (::inet_ntop(addr.ss_family, bytes, ip, sizeof ip) != nullptr) result.peer_ip = ip;
    return result;
  }
  const int err = errno;
  if (err == EAGAIN || err == EWOULDBLOCK) {
    result.kind = Accepted::Kind::idle;
  } else if (err == EINTR || err == ECONNABORTED || err == EPROTO) {
    result.kind = Accepted::Kind::retry;
  } else {
    // Stopped (EINVAL once shut down) or out of descriptors or memory.
    result.kind = Accepted::Kind::failed;
    result.error = core::errno_text(err);
  }
  return result;
}

// The descriptor stays open, so its number cannot be reused while other threads are still leaving
// accept().
void Listener::stop() {
  // Ends listening, which wakes every thread blocked in accept().
  (void)::shutdown(fd_of(socket_.get()), SHUT_RDWR);
}

std::vector<Handle> pass_listeners_to_next_run() {
  // Inherited by the next image: the agent's own children never get a
  // descriptor beyond their standard streams, whatever its flags (where the
  // spawn cannot promise that, replace_process_image holds off spawns from
  // here on).
  auto [passed, list] =
      Registry::kept().pass_on([](int fd) { return ::fcntl(fd, F_SETFD, 0) == 0; });
  if (!list.empty()) ::setenv(kPassedListenersVariable, list.c_str(), 1);
  return {passed.begin(), passed.end()};
}

}  // namespace vorn::net
