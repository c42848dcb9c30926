#include "vorn_agent/core/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h first: windows.h would bring the old winsock.h.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "vorn_agent/core/platform/passed_listeners.h"
#include "vorn_agent/core/platform/socket_address.h"
#include "vorn_agent/core/platform/windows/handles.h"
#include "vorn_agent/core/platform/windows/wide.h"

namespace vorn::net {
namespace {

SOCKET sock(Handle socket) { return static_cast<SOCKET>(socket); }

constexpr int kListenBacklog = SOMAXCONN;

// Winsock wants WSAStartup once per process before any other call.
void start_winsock() {
  // The static's initialiser runs once even when several threads arrive together. A failed start
  // is not reported here; the socket calls that follow fail instead.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

// A socket children do not inherit: CreateProcess with inherited handles
// would otherwise hand the listening socket to every program the agent runs.
Socket new_socket(int family, int type, int protocol) {
  start_winsock();
  // WSASocketW, unlike socket(), makes an overlapped socket only when told to, and Winsock's send
  // timeouts depend on that flag.
  return Socket(static_cast<Handle>(WSASocketW(family, type, protocol, nullptr, 0,
                                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)));
}

bool set_blocking(Handle socket, bool blocking) {
  // FIONBIO takes nonzero for non-blocking, the reverse of the parameter.
  u_long mode = blocking ? 0 : 1;
  return ioctlsocket(sock(socket), FIONBIO, &mode) == 0;
}

// Splits milliseconds into whole seconds and the rest in microseconds: 2500 ms gives tv_sec 2 and
// tv_usec 500000.
timeval timeval_of(std::chrono::milliseconds left) {
  timeval tv{};
  tv.tv_sec = static_cast<long>(left.count() / 1000);
  tv.tv_usec = static_cast<long>((left.count() % 1000) * 1000);
  return tv;
}

}  // namespace

void close_socket(Handle socket) { ::closesocket(sock(socket)); }

// Sorts the calling thread's last Winsock error by what a caller can do: repeat the call at once,
// wait for the socket first, or give up. Call it straight after the failed call.
Failure last_failure() {
  const int code = WSAGetLastError();
  if (code == WSAEINTR) return Failure::interrupted;
  if (code == WSAEWOULDBLOCK || code == WSAEINPROGRESS) return Failure::would_block;
  return Failure::other;
}

std::string last_error_text() { return error_text(WSAGetLastError()); }
std::string error_text(int code) {
  return platform::windows::error_text(static_cast<unsigned long>(code));
}

long receive(Handle socket, char* out, std::size_t size) {
  // recv takes an int, so a larger size_t is capped at 1 GiB before the cast could turn it
  // negative. A short read is normal anyway.
  const int want = static_cast<int>(std::min<std::size_t>(size, 1u << 30));
  const int n = ::recv(sock(socket), out, want, 0);
  // 0 means the peer has closed its sending side; -1 sends the caller to last_failure().
  return n == SOCKET_ERROR ? -1 : n;
}

// Windows raises no signal for a peer that has gone.
long send(Handle socket, const char* data, std::size_t size) {
  const int want = static_cast<int>(std::min<std::size_t>(size, 1u << 30));
  const int n = ::send(sock(socket), data, want, 0);
  return n == SOCKET_ERROR ? -1 : n;
}

// Repeats send() until nothing is left, since one call may take only part of the data. On false
// some of it may already have gone out. A socket that would block counts as a failure here, so
// this suits blocking sockets; empty data succeeds without a call.
bool send_all(Handle socket, std::string_view data) {
  while (!data.empty()) {
    const long n = send(socket, data.data(), data.size());
    if (n < 0) {
      if (last_failure() == Failure::interrupted) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool input_pending(Handle socket) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(sock(socket), &readable);
  // A zero timeout makes select() look once and return. An error, being nonzero, counts as pending
  // too.
  timeval now{0, 0};
  return ::select(0, &readable, nullptr, nullptr, &now) != 0;
}

// Closes the sending half only: the peer reads the end of the stream after the data already sent,
// and receiving goes on.
bool shutdown_send(Handle socket) { return ::shutdown(sock(socket), SD_SEND) == 0; }

// select() rather than WSAPoll, which before Windows 10 2004 never reported a
// connection attempt that failed. Such a failure is reported only in the
// exception set, so a wait to write (a connection being made) names the
// socket there too. A wait to read does not: a closed or reset connection
// is readable, and Wine's server (8.0) mishandles one socket named in the
// read and the exception set of one call. When the peer's FIN or RST lands
// between its checks of the two entries, the call is left waiting with a
// result it never delivers; at the time-out the server writes past the
// result it allocated and dies, and every program of its prefix hangs.
core::Wait wait(Handle socket, Direction direction,
                std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return core::Wait::timeout;
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(sock(socket), &ready);
    timeval tv = timeval_of(left);
    int n = 0;
    if (direction == Direction::read) {
      n = ::select(0, &ready, nullptr, nullptr, &tv);
    } else {
      FD_SET(sock(socket), &failed);
      n = ::select(0, nullptr, &ready, &failed, &tv);
    }
    if (n > 0) return core::Wait::ready;
    if (n == 0) continue;  // the clock decides: select may wake a little early
    if (WSAGetLastError() != WSAEINTR) return core::Wait::error;
  }
}

void set_no_delay(Handle socket) {
  const BOOL one = TRUE;
  (void)::setsockopt(sock(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                     sizeof one);
}

// Returns the error's text, or an empty string on success. Winsock takes the timeout as a DWORD of
// milliseconds, so 30 s becomes 30000; 0 means no limit.
std::string set_send_timeout(Handle socket, std::chrono::seconds timeout) {
  const DWORD ms = static_cast<DWORD>(timeout.count() * 1000);
  if (::setsockopt(sock(socket), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms),
                   sizeof ms) != 0) {
    return last_error_text();
  }
  return "";
}

std::string peer_address(Handle socket) {
  sockaddr_storage address{};
  int length = sizeof address;
  if (::getpeername(sock(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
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
  start_winsock();
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // AI_NUMERICHOST makes a name fail instead of going out to a name server.
  hints.ai_flags = (literal_only ? AI_NUMERICHOST : 0) | AI_NUMERICSERV;
  ADDRINFOW* list = nullptr;
  const int code = ::GetAddrInfoW(platform::windows::widen(host).c_str(),
                                  std::to_wstring(port).c_str(), &hints, &list);
  Lookup result;
  if (code != 0) {
    // Only a definite "no such host" is no_name; other codes, such as a temporary resolver
    // failure, are failed.
    result.outcome = code == WSAHOST_NOT_FOUND ? Lookup::Outcome::no_name : Lookup::Outcome::failed;
    result.error = error_text(code);
    return result;
  }
  for (const ADDRINFOW* a = list; a != nullptr; a = a->ai_next) {
    // The sockaddr is copied as raw bytes, which hold IPv4 and IPv6 alike and outlive the list
    // freed below.
    result.addresses.push_back(Address{a->ai_family, a->ai_socktype, a->ai_protocol,
                                       std::string(reinterpret_cast<const char*>(a->ai_addr),
                                                   static_cast<std::size_t>(a->ai_addrlen))});
  }
  ::FreeAddrInfoW(list);
  result.outcome = result.addresses.empty() ? Lookup::Outcome::no_name : Lookup::Outcome::found;
  if (result.addresses.empty()) result.error = unknown_name_text();
  return result;
}

std::string unknown_name_text() { return error_text(WSAHOST_NOT_FOUND); }

// Starts a connection without waiting for it. A valid socket in the result means under way or
// already connected; otherwise error holds the reason.
Attempt start_connect(const Address& address) {
  Attempt attempt;
  attempt.socket = new_socket(address.family, address.type, address.protocol);
  if (!attempt.socket.valid() || !set_blocking(attempt.socket.get(), false)) {
    // Taken before reset(), since closing the socket may replace the last error.
    attempt.error = last_error_text();
    attempt.socket.reset();
    return attempt;
  }
  if (::connect(sock(attempt.socket.get()), reinterpret_cast<const sockaddr*>(address.bytes.data()),
                static_cast<int>(address.bytes.size())) != 0 &&
      WSAGetLastError() != WSAEWOULDBLOCK) {
    attempt.error = last_error_text();
    attempt.socket.reset();
  }
  return attempt;
}

// Reads the outcome of a connection attempt once wait() has reported the socket ready for writing;
// an empty string means connected.
std::string connect_result(Handle socket) {
  int error = 0;
  int length = sizeof error;
  if (::getsockopt(sock(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) !=
      0) {
    return last_error_text();
  }
  return error == 0 ? std::string() : error_text(error);
}

namespace {

using Registry = PassedListeners<SOCKET>;

// A handed-on socket bound to exactly `wanted`, no longer inheritable;
// INVALID_SOCKET when there is none.
SOCKET take_passed_listener(const sockaddr_storage& wanted) {
  const auto read_variable = [] {
    const std::wstring name = platform::windows::widen(kPassedListenersVariable);
    std::string value =
        platform::windows::narrow(platform::windows::environment_variable(name.c_str()));
    SetEnvironmentVariableW(name.c_str(), nullptr);
    return value;
  };
  const auto valid = [](long long handle) { return handle > 0; };
  // A socket bound to the address: Wine (8.0) answers no getsockopt on a
  // socket the process inherited, so its kind cannot be asked.
  const auto fits = [&](SOCKET socket) {
    sockaddr_storage bound{};
    int length = sizeof bound;
    return ::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) == 0 &&
           address::same(bound, wanted);
  };
  const std::optional<SOCKET> socket = Registry::kept().take(read_variable, valid, fits);
  if (!socket) return INVALID_SOCKET;
  SetHandleInformation(reinterpret_cast<HANDLE>(*socket), HANDLE_FLAG_INHERIT, 0);
  return *socket;
}

}  // namespace

Listener::Listener(const std::string& host, std::uint16_t port, std::chrono::seconds idle)
    : idle_(idle) {
  start_winsock();
  sockaddr_storage addr{};
  int addr_length = 0;
  if (!address::from_literal(host, port, addr, addr_length)) {
    throw Error("cannot bind " + host + ": not an IP address");
  }
  const std::string where = address::text(host, port);
  Socket listening;
  if (port != 0) {
    const SOCKET passed = take_passed_listener(addr);
    if (passed != INVALID_SOCKET) listening.reset(static_cast<Handle>(passed));
  }
  if (!listening.valid()) {
    listening = new_socket(addr.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (!listening.valid() && WSAGetLastError() == WSAEAFNOSUPPORT) {
      throw Unavailable("cannot create a socket for " + where + ": " + last_error_text());
    }
    if (!listening.valid()) throw Error("cannot create a socket: " + last_error_text());
    // Without it another program could bind the same address with
    // SO_REUSEADDR and take the installer's requests.
    const BOOL one = TRUE;
    if (::setsockopt(sock(listening.get()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&one), sizeof one) != 0) {
      throw Error("cannot set SO_EXCLUSIVEADDRUSE: " + last_error_text());
    }
    if (addr.ss_family == AF_INET6) {
      const DWORD only = 1;
      (void)::setsockopt(sock(listening.get()), IPPROTO_IPV6, IPV6_V6ONLY,
                         reinterpret_cast<const char*>(&only), sizeof only);
    }
    if (::bind(sock(listening.get()), reinterpret_cast<sockaddr*>(&addr), addr_length) != 0) {
      const int code = WSAGetLastError();
      const std::string text = "cannot bind " + where + ": " + error_text(code);
      if (code == WSAEADDRNOTAVAIL || code == WSAEAFNOSUPPORT) throw Unavailable(text);
      throw Error(text);
    }
    if (::listen(sock(listening.get()), kListenBacklog) != 0) {
      throw Error("cannot listen on " + where + ": " + last_error_text());
    }
  }
  int len = sizeof addr;
  if (::getsockname(sock(listening.get()), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw Error("cannot read the bound address: " + last_error_text());
  }
  port_ = ntohs(addr.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(addr).sin_port
                                          : reinterpret_cast<sockaddr_in6&>(addr).sin6_port);
  // Threads wait in select() on both sockets and accept without blocking: a
  // connection another thread took first leaves the others waiting again.
  if (!set_blocking(listening.get(), false)) {
    throw Error("cannot make the socket non-blocking: " + last_error_text());
  }
  // stop() sends one datagram to this socket and nobody reads it, so every
  // wait, now and later, sees it ready.
  Socket wake = new_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!wake.valid() ||
      ::bind(sock(wake.get()), reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0) {
    throw Error("cannot create the listener's wake-up socket: " + last_error_text());
  }
  socket_ = std::move(listening);
  wake_ = std::move(wake);
  Registry::kept().remember(sock(socket_.get()));
}

Listener::~Listener() { Registry::kept().forget(sock(socket_.get())); }

Listener::Accepted Listener::accept() {
  Accepted result;
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(sock(socket_.get()), &readable);
  FD_SET(sock(wake_.get()), &readable);
  timeval tv = timeval_of(std::chrono::duration_cast<std::chrono::milliseconds>(idle_));
  const int n = ::select(0, &readable, nullptr, nullptr, &tv);
  if (n == 0 || (n > 0 && FD_ISSET(sock(wake_.get()), &readable))) {
    result.kind = Accepted::Kind::idle;
    return result;
  }
  if (n < 0) {
    result.kind = WSAGetLastError() == WSAEINTR ? Accepted::Kind::retry : Accepted::Kind::failed;
    result.error = last_error_text();
    return result;
  }
  sockaddr_storage addr{};
  int len = sizeof addr;
  result.socket.reset(
      static_cast<Handle>(::accept(sock(socket_.get()), reinterpret_cast<sockaddr*>(&addr), &len)));
  if (!result.socket.valid()) {
    const int code = WSAGetLastError();
    const bool passing = code == WSAEWOULDBLOCK || code == WSAEINTR || code == WSAECONNRESET ||
                         code == WSAECONNABORTED;
    result.kind = passing ? Accepted::Kind::retry : Accepted::Kind::failed;
    result.error = error_text(code);
    return result;
  }
  // An accepted socket takes the listening one's modes; the connection code
  // waits itself and reads and writes blocking.
  SetHandleInformation(reinterpret_cast<HANDLE>(sock(result.socket.get())), HANDLE_FLAG_INHERIT, 0);
  (void)set_blocking(result.socket.get(), true);
  result.kind = Accepted::Kind::connection;
  char ip[INET6_ADDRSTRLEN] = "";
  const void* bytes =
      addr.ss_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6&>(addr).sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<sockaddr_in&>(addr).sin_addr);
  if (::inet_ntop(addr.ss_family, bytes, ip, sizeof ip) != nullptr) result.peer_ip = ip;
  return result;
}

// The wake-up socket sends the byte to its own address. The datagram stays queued, so one call
// ends the waits of all threads in accept().
void Listener::stop() {
  sockaddr_in to{};
  int len = sizeof to;
  if (::getsockname(sock(wake_.get()), reinterpret_cast<sockaddr*>(&to), &len) != 0) return;
  const char byte = 0;
  (void)::sendto(sock(wake_.get()), &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), len);
}

std::vector<Handle> pass_listeners_to_next_run() {
  auto [passed, list] = Registry::kept().pass_on([](SOCKET socket) {
    return SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT,
                                HANDLE_FLAG_INHERIT) != 0;
  });
  if (!list.empty()) {
    SetEnvironmentVariableW(platform::windows::widen(kPassedListenersVariable).c_str(),
                            platform::windows::widen(list).c_str());
  }
  std::vector<Handle> handles;
  for (const SOCKET socket : passed) handles.push_back(static_cast<Handle>(socket));
  return handles;
}

}  // namespace vorn::net
