#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn_agent/core/fd.h"

// TCP sockets the same way on every system: a descriptor on POSIX, a Winsock
// SOCKET on Windows, behind one owning type and a few calls. Nothing above
// core touches the system's socket calls.
namespace vorn::net {

// A socket as the system knows it: an int descriptor or a SOCKET, widened.
using Handle = std::intptr_t;
inline constexpr Handle kNoSocket = -1;

// Closes the socket with the system's own call.
void close_socket(Handle socket);

// Owns a socket and closes it on every way out.
class Socket {
 public:
  Socket() = default;
  explicit Socket(Handle socket) : socket_(socket) {}
  Socket(Socket&& other) noexcept : socket_(std::exchange(other.socket_, kNoSocket)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) reset(std::exchange(other.socket_, kNoSocket));
    return *this;
  }
  ~Socket() { reset(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  Handle get() const { return socket_; }
  bool valid() const { return socket_ != kNoSocket; }
  Handle release() { return std::exchange(socket_, kNoSocket); }
  void reset(Handle socket = kNoSocket) {
    if (socket_ != kNoSocket) close_socket(socket_);
    socket_ = socket;
  }

 private:
  Handle socket_ = kNoSocket;
};

// What the last failed call on this thread met.
enum class Failure {
  interrupted,  // by a signal: call again
  would_block,  // nothing to move now on a non-blocking socket: wait, then call again
  other,        // the connection or the call failed; see last_error_text()
};
Failure last_failure();
// The system's text for the last failed socket call on this thread.
std::string last_error_text();
// The system's text for a socket error code (SO_ERROR's, say).
std::string error_text(int code);

// recv(2): the bytes read (at most `size`), 0 at the end of the stream, -1 on
// a failure.
long receive(Handle socket, char* out, std::size_t size);
// send(2) without raising SIGPIPE on a peer that has gone: the bytes sent, or
// -1 on a failure.
long send(Handle socket, const char* data, std::size_t size);
// Sends all of `data` on a blocking socket, retrying interruptions.
bool send_all(Handle socket, std::string_view data);
// Whether a byte is waiting or the peer has closed or reset, without
// waiting or taking anything.
bool input_pending(Handle socket);
// Half-closes the sending side.
bool shutdown_send(Handle socket);

enum class Direction { read, write };
// Waits until the socket can be read (or has ended), or written (or a
// connection attempt has finished either way), or `deadline` passes.
core::Wait wait(Handle socket, Direction direction, std::chrono::steady_clock::time_point deadline);

// Sends small writes at once (TCP_NODELAY).
void set_no_delay(Handle socket);
// Bounds each blocking send on the socket; the system's text on a failure,
// "" on success.
std::string set_send_timeout(Handle socket, std::chrono::seconds timeout);

// The numeric address of a connected socket's peer ("10.0.0.5", "fe80::1"),
// "" when the system cannot tell.
std::string peer_address(Handle socket);

// Whether `host` is an IPv4 address literal ("127.0.0.1"), as inet_pton reads
// one.
bool is_ipv4_literal(const std::string& host);

// One address of a name, as the resolver gave it for a TCP connection.
struct Address {
  int family = 0;
  int type = 0;
  int protocol = 0;
  std::string bytes;  // the system's socket address
};

struct Lookup {
  enum class Outcome { found, no_name, failed };
  Outcome outcome = Outcome::failed;
  std::vector<Address> addresses;  // in the resolver's order
  std::string error;               // the resolver's text, unless found
};
// getaddrinfo for a TCP connection to `port`; with `literal_only`, only an
// address literal is taken (no_name for anything else, at once). Blocks as
// long as the system's resolver does.
Lookup look_up(const std::string& host, std::uint16_t port, bool literal_only);
// The resolver's text for a name it does not know ("Name or service not
// known").
std::string unknown_name_text();

// A connection to `address` under way on a new non-blocking socket that
// children do not inherit; wait for Direction::write, then ask
// connect_result. `error` is set instead when it could not even start.
struct Attempt {
  Socket socket;
  std::string error;
};
Attempt start_connect(const Address& address);
// How the attempt ended once the socket was ready: "" when connected, else
// the system's text ("Connection refused").
std::string connect_result(Handle socket);

// A listening TCP socket on one loopback address, served by several threads
// that each wait in accept(). Its children never inherit it, and no other
// program can bind the same address while it is open (Windows would let one
// with SO_REUSEADDR, and give it the connections).
class Listener {
 public:
  class Error : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };
  // The system has no such address to bind (no IPv6 on the computer):
  // EADDRNOTAVAIL or EAFNOSUPPORT, as against an address that is taken.
  class Unavailable : public Error {
   public:
    using Error::Error;
  };

  // Binds `host` (an IPv4 or IPv6 literal) and `port` (0: any free one) and
  // listens, or takes over the socket a restarted run passed on for that
  // address (pass_listeners_to_next_run). A thread waiting in accept() gives
  // up after `idle`. Throws Error with a text naming the step and the
  // system's reason ("cannot bind 127.0.0.1:48731: Address already in use").
  Listener(const std::string& host, std::uint16_t port, std::chrono::seconds idle);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const { return port_; }

  struct Accepted {
    enum class Kind {
      connection,  // `socket` is the new connection (blocking), `peer_ip` its address
      idle,        // nobody came within `idle`, or stop() was called
      retry,       // the attempt came to nothing (a peer that left at once): wait again
      failed,      // the system refused (out of descriptors or memory); see error
    };
    Kind kind = Kind::failed;
    Socket socket;
    std::string peer_ip;
    std::string error;
  };
  // Waits for the next connection. Safe from several threads at once.
  Accepted accept();

  // Wakes every thread waiting in accept(), and all later calls return at
  // once; the socket stays open until the Listener goes.
  void stop();

 private:
  Socket socket_;
  // Windows: a datagram socket whose readiness wakes the waiting threads.
  Socket wake_;
  std::chrono::seconds idle_;
  std::uint16_t port_ = 0;
};

// The open listening sockets, made ready for the run that replaces this one
// (a new image of this process, or a new process) to take over, so that the
// port is never free between the two runs: each is made inheritable and the
// environment names them. The handles to hand to a new process. Called just
// before the replacing run starts; nothing else starts children then.
std::vector<Handle> pass_listeners_to_next_run();

// Whose program holds a loopback socket: the other end of a connection
// accepted here, or the listener on an address.
enum class Owner {
  own,        // this program's account, root or the system account
  other,      // a program of another account
  unknown,    // the system could not say (the peer has gone, no answer)
  not_shown,  // this system never shows the owner (Wine): nothing to check
};
struct OwnerCheck {
  Owner owner = Owner::unknown;
  std::string detail;  // what was found or failed, for a log line
};
// The owner of the socket at the other end of `connection`, a TCP connection
// accepted on a loopback listener. Quick: one question to the kernel on a
// channel each thread keeps.
OwnerCheck connection_peer_owner(Handle connection);
// The owner of the socket listening on `host`:`port` (an IPv4 or IPv6
// literal), the one a connection to that address would reach.
OwnerCheck listener_owner(const std::string& host, std::uint16_t port);

}  // namespace vorn::net
