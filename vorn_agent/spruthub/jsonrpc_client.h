#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vorn_agent/core/failure.h"
#include "vorn_agent/core/fd.h"
#include "vorn_agent/core/json.h"

// The hub's WebSocket JSON-RPC client, written on a plain TCP socket: the
// opening handshake, masked frames and one outstanding request at a time.
namespace vorn::spruthub {

// A network failure, a time-out or a failed protocol check: the live preview
// wraps these in its own message.
class SprutHubLinkError : public Failure {
 public:
  using Failure::Failure;
};

// A text frame that is not valid UTF-8 or JSON, or a method name without a
// full stop: passed on unchanged.
class SprutHubDataError : public Failure {
 public:
  using Failure::Failure;
};

// A frame announcing more than this is refused before its payload is read:
// the hub's answers are a few MiB at most (its accessory list, 600
// accessories with all their services, about 2.4 MiB), and the length comes
// from the peer. A message in several frames is bounded the same in all: the
// continuation whose announced length takes it past the limit is refused on
// its header.
inline constexpr std::uint64_t kMaxFramePayload = 16ull << 20;

// What the answers of one conversation may take in memory together once
// parsed (json::BuildBudget): a hub of 600 accessories takes about 11 MiB.
// Messages that are not an answer are not kept and not counted.
inline constexpr std::size_t kMaxConversationBuilt = std::size_t{48} << 20;

// How long `request` waits for its answer in all. Each read and write has the
// client's time-out, but a hub that keeps the connection busy (pings, other
// messages, a frame trickled byte by byte) would otherwise hold the request
// without end.
inline constexpr std::chrono::seconds kRequestLimit{60};

struct WsFrame {
  int opcode = 0;
  bool fin = true;  // the last frame of its message
  std::string payload;
};

class SprutHubJsonRpc {
 public:
  // A port of 0 means the hub's default 7777. `request_limit` is what
  // `request` waits in all (kRequestLimit; tests pass a shorter one).
  explicit SprutHubJsonRpc(std::string host, int port = 7777, double timeout = 8.0,
                           bool secure = false, std::chrono::seconds request_limit = kRequestLimit);
  ~SprutHubJsonRpc();
  SprutHubJsonRpc(const SprutHubJsonRpc&) = delete;
  SprutHubJsonRpc& operator=(const SprutHubJsonRpc&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  double timeout() const { return timeout_; }
  bool secure() const { return secure_; }
  bool connected() const { return sock_ != nullptr; }
  const std::string& cid() const { return cid_; }
  long long next_id() const { return next_id_; }

  void connect();
  void close() noexcept;

  // A null payload counts as none and travels as the empty object.
  Json request(std::string_view method, const Json& payload = Json::object(),
               std::string_view token = {});
  void send_json(const Json& message);
  // The next JSON value that arrives in a text message, whole or in
  // fragments (a text frame and its continuations).
  Json recv_json();

  Json message(std::string_view method, const Json& payload, long long id,
               std::string_view token) const;
  static Json unwrap_result(std::string_view method, const Json& answer);

  // The frame layer, public for the tests of the wire format.
  std::string recv_http_header();
  void send_frame(std::string_view payload, int opcode = 1);
  std::string recv_exact(std::size_t count);
  WsFrame recv_frame();

  struct Socket;  // the TCP connection and its optional TLS session

 private:
  struct FrameHead {
    int opcode = 0;
    bool fin = true;
    bool masked = false;
    std::uint64_t size = 0;
    std::string key;  // the 4-byte masking key of a masked frame
  };
  FrameHead recv_frame_head();
  // Appends the frame's payload to `out`, unmasked.
  void recv_payload(const FrameHead& head, std::string& out);
  // Reads the frame's payload without keeping it.
  void skip_payload(const FrameHead& head);
  // Appends exactly `count` bytes to `out`.
  void recv_into(std::string& out, std::size_t count);

  std::string host_;
  int port_;
  double timeout_;
  bool secure_;
  std::chrono::seconds request_limit_;
  std::unique_ptr<Socket> sock_;
  std::string cid_;
  long long next_id_ = 1;
  json::BuildBudget kept_{kMaxConversationBuilt};
};

// One conversation: connects on entry and closes on every way out. When the
// connect itself fails the partly opened connection is released without a
// close frame.
class SprutHubSession {
 public:
  explicit SprutHubSession(SprutHubJsonRpc& client) : client_(client) { client_.connect(); }
  ~SprutHubSession() { client_.close(); }
  SprutHubSession(const SprutHubSession&) = delete;
  SprutHubSession& operator=(const SprutHubSession&) = delete;

 private:
  SprutHubJsonRpc& client_;
};

}  // namespace vorn::spruthub
