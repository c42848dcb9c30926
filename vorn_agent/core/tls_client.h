#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vorn_agent/core/socket.h"

// A TLS client session over a connected non-blocking socket, with the system's
// own TLS: OpenSSL on POSIX, Schannel on Windows. The peer is always checked
// against the system's trust store and the name it was reached by, so a
// session that has shaken hands speaks with the host named and no other.
namespace vorn::tls {

using Clock = std::chrono::steady_clock;

class Error : public std::runtime_error {
 public:
  enum class Kind {
    timed_out,  // the deadline passed while waiting for the socket
    socket,     // waiting on the socket failed; what() is the system's text
    tls,        // the session failed; what() names the step and the cause:
                // "TLS handshake failed: hostname mismatch: ..."
  };
  Error(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Waits until the session's socket can move bytes `direction`; throws Error
// (timed_out at `until`, socket when the wait itself fails) otherwise. Both
// systems' sessions wait this way.
void wait_for_socket(net::Handle socket, net::Direction direction,
                     std::chrono::steady_clock::time_point until);

class Client {
 public:
  // `socket` stays the caller's and must outlive the session.
  explicit Client(net::Handle socket);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Shakes hands by `deadline` and verifies the peer's certificate chain
  // against the system's trust store and `host`: a name (also sent as SNI) or
  // an address literal, which the certificate must list as an IP address.
  // Failures name the cause the way OpenSSL does ("TLS handshake failed:
  // unable to get local issuer certificate: ...", "... IP address mismatch").
  void handshake(const std::string& host, Clock::time_point deadline);
  // At most `size` bytes of the peer's data, waiting for some until
  // `deadline`; 0 once the peer has ended the session, with close_notify or
  // by closing the connection.
  std::size_t read_some(char* out, std::size_t size, Clock::time_point deadline);
  // All of `data`, by `deadline`.
  void write_all(std::string_view data, Clock::time_point deadline);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vorn::tls
