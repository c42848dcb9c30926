#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "vorn_agent/core/fd.h"

// The other end of a connection for the fuzz targets whose readers take a
// socket: the input goes in as the peer's bytes, and what the code under test
// sends back is read so that it never blocks on a full socket.
namespace vorn::fuzz {

// Sends `input` and half-closes, while reading what the other side sends
// until it closes (or the connection fails); returns what was read.
std::string exchange(int fd, std::string_view input);

// Reads up to and including the first blank line ("\r\n\r\n") or the end of
// the input: the head of the request the code under test sends.
std::string read_head(int fd);

// A TCP server on 127.0.0.1 with a port of the system's choosing, for
// clients that connect by host and port. Each start() serves one connection
// on a thread of its own: it reads the client's request head, answers with
// what `answer` makes of it and reads on until the client closes.
class LoopbackPeer {
 public:
  LoopbackPeer();
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  std::uint16_t port() const { return port_; }

  void start(std::function<std::string(std::string_view head)> answer);
  // Waits until the connection of the last start() has ended.
  void finish();

 private:
  core::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// The Sec-WebSocket-Accept value a server gives for the client's key.
std::string websocket_accept(std::string_view key);

}  // namespace vorn::fuzz
