/*
 * Supplies the far end of a connection, as a bare socket or a loopback TCP server, plus the
 * handshake value a WebSocket client expects. LoopbackPeer::start() accepts one client on a
 * thread, takes its request head with read_head() and passes the answer to exchange(), which sends
 * it and drains the rest. finish() joins that thread, so a client must connect after each start()
 * or the join keeps waiting on accept4().
 */
#include "tests/fuzz/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vorn::fuzz {

std::string exchange(int fd, std::string_view input) {
  std::string received;
  bool writing = true;
  if (input.empty()) {
    ::shutdown(fd, SHUT_WR);
    writing = false;
  }
  std::array<char, 65536> buffer{};
  for (;;) {
    // POLLOUT is asked for only while input is left; a writable socket would otherwise wake poll()
    // at once, again and again.
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      // MSG_DONTWAIT sends what fits and lets the loop go back to reading; MSG_NOSIGNAL turns a
      // closed peer into an error instead of a SIGPIPE that ends the process.
      const ssize_t n = ::send(fd, input.data(), input.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        input.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        input = {};  // the other side is gone; what it sent may still be read
      }
      if (input.empty()) {
        ::shutdown(fd, SHUT_WR);
        writing = false;
      }
    }
    if ((p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) {
        received.append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;
      }
    }
  }
  // Input not sent yet is dropped: the other side must not wait for it.
  if (writing) ::shutdown(fd, SHUT_WR);
  return received;
}

std::string read_head(int fd) {
  std::string head;
  char byte = 0;
  // Byte by byte, so that nothing after the head is taken from the socket.
  while (!head.ends_with("\r\n\r\n")) {
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    // On an end or error the head comes back without its blank line.
    if (n <= 0) break;
    head += byte;
  }
  return head;
}

LoopbackPeer::LoopbackPeer() {
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // sin_port is still 0 at bind(), so the system picks a port, and getsockname() writes it back
  // into `address`.
  if (listener_.get() < 0 ||
      ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 4) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error(std::string("loopback peer: ") + std::strerror(errno));
  }
  port_ = ntohs(address.sin_port);
}

LoopbackPeer::~LoopbackPeer() { finish(); }

void LoopbackPeer::start(std::function<std::string(std::string_view head)> answer) {
  // Assigning to a std::thread that is still joinable would call std::terminate().
  finish();
  thread_ = std::thread([this, answer = std::move(answer)] {
    core::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() < 0) std::abort();  // a harness fault, never an input's
    const std::string head = read_head(connection.get());
    (void)exchange(connection.get(), answer(head));
  });
}

void LoopbackPeer::finish() {
  if (thread_.joinable()) thread_.join();
}

std::string websocket_accept(std::string_view key) {
  const std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_sha1(), nullptr);
  // Base64 length: the 20 bytes of SHA-1 give 4 * (22 / 3) = 28 characters. EVP_EncodeBlock() also
  // writes a NUL, which lands on the string's own terminator.
  std::string out(4 * ((size + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest.data(),
                  static_cast<int>(size));
  return out;
}

}  // namespace vorn::fuzz
