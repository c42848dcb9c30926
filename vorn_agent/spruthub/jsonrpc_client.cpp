#include "vorn_agent/spruthub/jsonrpc_client.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <utility>

#include "vorn_agent/core/crypto.h"
#include "vorn_agent/core/tcp.h"
#include "vorn_agent/core/text.h"
#include "vorn_agent/core/tls_client.h"

namespace vorn::spruthub {
namespace {

using Clock = std::chrono::steady_clock;

// The fixed text of RFC 6455 that both sides append to the handshake key before hashing. One
// changed character would make each correct accept value look wrong.
constexpr const char* kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::size_t kHeaderChunk = 4096;
// Tested after a chunk that did not complete the header, so the buffer can reach 32768 + 4096 =
// 36864 bytes before reading stops.
constexpr std::size_t kHeaderLimit = 32768;
constexpr const char* kTimedOut = "SprutHub WebSocket: timed out";
constexpr const char* kCutOff = "SprutHub WebSocket оборвал соединение.";
constexpr const char* kMessageInsideMessage =
    "SprutHub WebSocket: a new message began before the fragmented one ended";

// Frame opcodes (RFC 6455, section 5.2).
constexpr int kContinuation = 0;
constexpr int kText = 1;
constexpr int kBinary = 2;
constexpr int kClose = 8;
constexpr int kPing = 9;
constexpr int kPong = 10;
// The longest payload of a control frame (RFC 6455, section 5.5).
constexpr std::uint64_t kMaxControlPayload = 125;

std::string request_limit_text(std::chrono::seconds limit) {
  return "SprutHub WebSocket: no answer within " + std::to_string(limit.count()) + " s";
}

// Stands in for the code of an error answer that has none.
constexpr const char* kNoCode = "null";

// The crypto provider's failures read as the TLS layer's have always read.
void random_bytes(unsigned char* out, std::size_t count) {
  try {
    crypto::random_bytes(out, count);
  } catch (const crypto::Error& e) {
    throw SprutHubLinkError(std::string("SprutHub TLS ") + e.what());
  }
}

std::string make_uuid4() {
  std::array<unsigned char, 16> bytes{};
  random_bytes(bytes.data(), bytes.size());
  // Sets the version (4) and variant bits of a random UUID and keeps the other random bits: 0xab
  // in byte 6 becomes 0x4b, and 0xff in byte 8 becomes 0xbf.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual groups of 8-4-4-4-12 digits, 36 characters
    // in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

// Hashes the key's base64 text as it was sent, not the 16 raw bytes behind it. The 20-byte digest
// becomes 28 characters of base64.
std::string expected_accept(const std::string& key) {
  try {
    const crypto::Sha1Digest digest = crypto::sha1(key + kGuid);
    return crypto::base64(digest.data(), digest.size());
  } catch (const crypto::Error& e) {
    throw SprutHubLinkError(std::string("SprutHub TLS ") + e.what());
  }
}

// Changes only A to Z, whatever the locale, so the length and the position of each byte stay as in
// the input.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ISO-8859-1 maps each byte to the code point of the same value.
std::string latin1_to_utf8(std::string_view bytes) {
  // The result is valid UTF-8 whatever the bytes were, so a hub's status line can be put into an
  // error text.
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      // Bytes from 0x80 up take two bytes: 0xe9 becomes 0xc3 0xa9.
      out += static_cast<char>(0xc0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3f));
    }
  }
  return out;
}

// The parser's description without nlohmann's "; last read: '...'" tail,
// which quotes the hub's bytes and could carry a secret.
std::string parser_text(const std::string& what) {
  // When the tail is absent, find returns npos and substr keeps the whole text.
  const std::size_t cut = what.find("; last read");
  return what.substr(0, cut);
}

// A whole text message from the hub as a JSON value, its cost charged to
// `budget`.
Json parse_hub_text(const std::string& text, json::BuildBudget& budget) {
  // The order matters: encoding first, then nesting on the raw text, and only then the parser,
  // which therefore does not build a tree deeper than the limit. Faults in the content are thrown
  // as SprutHubDataError, unlike the SprutHubLinkError used for the connection.
  std::string fault;
  if (!text::is_valid_utf8(text, &fault)) {
    throw SprutHubDataError("SprutHub sent text that is not UTF-8: " + fault);
  }
  if (const auto at = json::nesting_exceeded_at(text)) {
    throw SprutHubDataError("SprutHub sent JSON nested deeper than " +
                            std::to_string(json::kMaxNesting) + " levels at byte " +
                            std::to_string(*at));
  }
  try {
    return json::parse(text, budget);
  } catch (const Json::exception& e) {
    throw SprutHubDataError("SprutHub sent invalid JSON: " + parser_text(e.what()));
  }
}

// A string code is returned without the quotes that dump would add, and a number goes through
// number_text. An error that is no object, or has no code, gives kNoCode.
std::string error_code_text(const Json& error) {
  if (!error.is_object() || !error.contains("code")) return kNoCode;
  const Json& code = error["code"];
  if (code.is_string()) return code.get<std::string>();
  if (code.is_number()) return json::number_text(code);
  return json::dump(code);
}

// Prefers a non-empty message. Without one the whole error is shown, as plain text if it is a
// string and otherwise as JSON, so that the installer still sees what the hub sent.
std::string error_detail_text(const Json& error) {
  if (error.is_object() && error.contains("message") && !json::is_empty(error["message"])) {
    const Json& message = error["message"];
    return message.is_string() ? message.get<std::string>() : json::dump(message);
  }
  return error.is_string() ? error.get<std::string>() : json::dump(error);
}

// An integer id, or a number of the same value (1.0 answers request 1).
bool carries_id(const Json& answer, long long id) {
  // A message without an id, such as a notification, is no answer, and neither is one whose id is
  // the string "1".
  const auto it = answer.find("id");
  if (it == answer.end()) return false;
  if (it->is_number_integer()) return it->get<long long>() == id;
  return it->is_number_float() && it->get<double>() == static_cast<double>(id);
}

}  // namespace

// The connection with one time-out per blocking step.
struct SprutHubJsonRpc::Socket {
  // Declared before `tls` on purpose: members are destroyed in reverse order, so the session built
  // on this handle goes first and the socket closes after it.
  net::Socket fd;
  std::unique_ptr<tls::Client> tls;  // on secure links
  // The longest time one call may block, set by connect from the client's time-out.
  std::chrono::nanoseconds step;
  // Frame bytes that arrived with the end of the handshake answer; a hub may
  // send its first frame at once, and dropping it would lose a message.
  std::string pending;

  // The end of the request under way (`request`); none between requests.
  Clock::time_point request_end = Clock::time_point::max();
  std::chrono::seconds request_limit = kRequestLimit;

  // With a step of 10 s and 4 s left of the request, the deadline is 4 s away. Between requests
  // request_end is the largest time point, so the step alone counts.
  Clock::time_point deadline() const { return std::min(Clock::now() + step, request_end); }

  // Fails the request under way once its limit has passed.
  void check_request_end() const {
    if (Clock::now() >= request_end) throw SprutHubLinkError(request_limit_text(request_limit));
  }

  // Told apart by the deadline waited for: the clock after a wait may still
  // be a moment short of it.
  [[noreturn]] void timed_out(Clock::time_point until) const {
    if (until >= request_end) throw SprutHubLinkError(request_limit_text(request_limit));
    throw SprutHubLinkError(kTimedOut);
  }

  // Returns only when the socket is ready; a time-out or an error leaves by exception, so callers
  // can simply try again after it.
  void wait(net::Direction direction, Clock::time_point until) const {
    switch (net::wait(fd.get(), direction, until)) {
      case core::Wait::ready:
        return;
      case core::Wait::timeout:
        timed_out(until);
      case core::Wait::error:
        throw SprutHubLinkError("SprutHub WebSocket: " + net::last_error_text());
    }
  }

  // The TLS session's failure as the link's: its waits end the way the plain
  // socket's do, its own failures name the TLS step.
  [[noreturn]] void tls_failed(const tls::Error& e, Clock::time_point until) const {
    // The first two kinds throw inside the switch. A failure of TLS itself breaks out and is
    // thrown below, without the word WebSocket.
    switch (e.kind()) {
      case tls::Error::Kind::timed_out:
        timed_out(until);
      case tls::Error::Kind::socket:
        throw SprutHubLinkError(std::string("SprutHub WebSocket: ") + e.what());
      case tls::Error::Kind::tls:
        break;
    }
    throw SprutHubLinkError(std::string("SprutHub ") + e.what());
  }

  // The session becomes a member only after its handshake succeeded, so a failure leaves `tls`
  // empty. The same `until` goes to the handshake and to tls_failed, which needs it to tell which
  // limit ran out.
  void start_tls(const std::string& host) {
    auto session = std::make_unique<tls::Client>(fd.get());
    const Clock::time_point until = deadline();
    try {
      session->handshake(host, until);
    } catch (const tls::Error& e) {
      tls_failed(e, until);
    }
    tls = std::move(session);
  }

  // At most `size` bytes; 0 when the hub closed the connection.
  std::size_t read_some(char* out, std::size_t size) {
    // Leftover handshake bytes come before anything new from the socket, or frames would be read
    // out of order. The call may return fewer bytes than asked for, so callers loop until they
    // have enough.
    if (!pending.empty()) {
      const std::size_t take = std::min(size, pending.size());
      pending.copy(out, take);
      pending.erase(0, take);
      return take;
    }
    // Fixed once for the whole call, so interrupted reads and repeated waits do not extend it.
    const Clock::time_point until = deadline();
    if (tls) {
      try {
        return tls->read_some(out, size, until);
      } catch (const tls::Error& e) {
        tls_failed(e, until);
      }
    }
    // Tries to read first and waits only when nothing is there. A result of 0 is passed on as the
    // end of the connection, and an interrupted call is repeated.
    for (;;) {
      const long got = net::receive(fd.get(), out, size);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (net::last_failure() == net::Failure::interrupted) continue;
      if (net::last_failure() != net::Failure::would_block) {
        throw SprutHubLinkError("SprutHub WebSocket: " + net::last_error_text());
      }
      wait(net::Direction::read, until);
    }
  }

  void write_all(std::string_view data) const {
    // One deadline covers all of `data`: a large frame has to be out within a single step, however
    // many sends it takes.
    const Clock::time_point until = deadline();
    if (tls) {
      try {
        tls->write_all(data, until);
      } catch (const tls::Error& e) {
        tls_failed(e, until);
      }
      return;
    }
    while (!data.empty()) {
      const long sent = net::send(fd.get(), data.data(), data.size());
      if (sent >= 0) {
        // A send may accept only part of the data; the loop goes on with the rest.
        data.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      if (net::last_failure() == net::Failure::interrupted) continue;
      if (net::last_failure() != net::Failure::would_block) {
        throw SprutHubLinkError("SprutHub WebSocket: " + net::last_error_text());
      }
      wait(net::Direction::write, until);
    }
  }
};

SprutHubJsonRpc::SprutHubJsonRpc(std::string host, int port, double timeout, bool secure,
                                 std::chrono::seconds request_limit)
    : host_(std::move(host)),
      port_(port == 0 ? 7777 : port),
      timeout_(timeout),
      secure_(secure),
      request_limit_(request_limit),
      cid_(make_uuid4()) {}

SprutHubJsonRpc::~SprutHubJsonRpc() { close(); }

void SprutHubJsonRpc::connect() {
  if (port_ < 1 || port_ > 65535) {
    throw SprutHubLinkError("SprutHub WebSocket: invalid port " + std::to_string(port_));
  }
  const double seconds = std::isfinite(timeout_) && timeout_ > 0 ? timeout_ : 0.0;
  const auto step =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  tcp::Connection connection =
      tcp::connect(host_, static_cast<std::uint16_t>(port_), Clock::now() + step);
  if (!connection.ok()) {
    throw SprutHubLinkError("SprutHub WebSocket " + host_ + ":" + std::to_string(port_) + ": " +
                            connection.error);
  }
  auto sock = std::make_unique<Socket>();
  sock->fd = std::move(connection.socket);
  sock->step = step;
  sock->request_limit = request_limit_;
  if (secure_) sock->start_tls(host_);
  sock_ = std::move(sock);
  try {
    std::array<unsigned char, 16> raw_key{};
    random_bytes(raw_key.data(), raw_key.size());
    const std::string key = crypto::base64(raw_key.data(), raw_key.size());
    const std::string authority = host_ + ":" + std::to_string(port_);
    sock_->write_all("GET /spruthub HTTP/1.1\r\nHost: " + authority +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                     "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: json-rpc\r\n"
                     "Origin: http://" +
                     authority + "\r\n\r\n");
    const std::string header = recv_http_header();
    if (header.empty()) throw SprutHubLinkError("SprutHub WebSocket не открылся: нет ответа");
    const std::string_view first_line =
        std::string_view(header).substr(0, header.find_first_of("\r\n"));
    if (first_line.find(" 101 ") == std::string_view::npos) {
      throw SprutHubLinkError("SprutHub WebSocket не открылся: " + latin1_to_utf8(first_line));
    }
    const std::string lower = ascii_lower(header);
    constexpr std::string_view kAccept = "sec-websocket-accept:";
    if (const std::size_t at = lower.find(kAccept); at != std::string::npos) {
      std::size_t begin = at + kAccept.size();
      while (begin < lower.size() && (lower[begin] == ' ' || lower[begin] == '\t')) ++begin;
      const std::size_t end = lower.find_first_of("\r\n", begin);
      const std::string_view value = text::trim(std::string_view(lower).substr(
          begin, end == std::string::npos ? std::string::npos : end - begin));
      if (value != ascii_lower(expected_accept(key))) {
        throw SprutHubLinkError("SprutHub WebSocket ответил некорректным handshake.");
      }
    }
  } catch (...) {
    sock_.reset();
    throw;
  }
}

std::string SprutHubJsonRpc::recv_http_header() {
  std::string received;
  std::array<char, kHeaderChunk> chunk{};
  for (;;) {
    const std::size_t got = sock_->read_some(chunk.data(), chunk.size());
    // When the hub closes early, or the limit is passed, what has arrived is returned without its
    // closing blank line and the caller judges it.
    if (got == 0) break;
    received.append(chunk.data(), got);
    // Searches all that was received, so a blank line split between two reads is found too.
    if (const std::size_t end = received.find("\r\n\r\n"); end != std::string::npos) {
      // Saved before the resize cuts it off. If a chunk holds 200 header bytes and 12 bytes of a
      // frame, those 12 are the first that recv_frame_head gets.
      sock_->pending = received.substr(end + 4);
      received.resize(end + 4);
      break;
    }
    if (received.size() > kHeaderLimit) break;
  }
  return received;
}

void SprutHubJsonRpc::send_frame(std::string_view payload, int opcode) {
  std::string frame;
  // The longest head is 14 bytes: 2 fixed, 8 for the length and 4 for the mask key.
  frame.reserve(payload.size() + 14);
  // The top bit is FIN: a message goes out whole in one frame, whatever its size.
  frame += static_cast<char>(0x80 | (opcode & 0x0f));
  const std::uint64_t size = payload.size();
  if (size < 126) {
    // The top bit of the second byte says that the payload is masked, which the protocol demands
    // of clients. A payload of 5 bytes gives 0x85; one of 200 bytes takes the next branch and
    // gives 0xfe 0x00 0xc8.
    frame += static_cast<char>(0x80 | size);
  } else if (size < 65536) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>((size >> 8) & 0xff);
    frame += static_cast<char>(size & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    // The length goes out in 8 bytes, highest first, as the protocol requires.
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame += static_cast<char>((size >> shift) & 0xff);
    }
  }
  std::array<unsigned char, 4> key{};
  // RFC 6455 asks for a fresh, unpredictable key for each frame.
  random_bytes(key.data(), key.size());
  frame.append(reinterpret_cast<const char*>(key.data()), key.size());
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame += static_cast<char>(static_cast<unsigned char>(payload[i]) ^ key[i % 4]);
  }
  sock_->write_all(frame);
}

void SprutHubJsonRpc::recv_into(std::string& out, std::size_t count) {
  // The count comes from the hub: room is made as the bytes arrive, so a hub
  // that announces 60 MiB and then stalls does not make the agent hold them.
  constexpr std::size_t kStep = std::size_t{1} << 20;
  // Appends to what `out` already holds, which is how recv_json joins fragments. With a count of 0
  // nothing is read.
  const std::size_t end = out.size() + count;
  while (out.size() < end) {
    const std::size_t have = out.size();
    const std::size_t want = std::min(end - have, kStep);
    out.resize(have + want);
    const std::size_t got = sock_->read_some(out.data() + have, want);
    // Shrinks to what really arrived before the test for a closed link, so `out` does not keep
    // filler bytes even when this throws.
    out.resize(have + got);
    if (got == 0) throw SprutHubLinkError(kCutOff);
  }
}

std::string SprutHubJsonRpc::recv_exact(std::size_t count) {
  std::string out;
  recv_into(out, count);
  return out;
}

SprutHubJsonRpc::FrameHead SprutHubJsonRpc::recv_frame_head() {
  const std::string head = recv_exact(2);
  FrameHead frame;
  frame.opcode = static_cast<unsigned char>(head[0]) & 0x0f;
  frame.fin = (static_cast<unsigned char>(head[0]) & 0x80) != 0;
  frame.masked = (static_cast<unsigned char>(head[1]) & 0x80) != 0;
  frame.size = static_cast<unsigned char>(head[1]) & 0x7f;
  if (frame.size >= 126) {
    const std::string extended = recv_exact(frame.size == 126 ? 2 : 8);
    frame.size = 0;
    for (const char c : extended) frame.size = (frame.size << 8) | static_cast<unsigned char>(c);
  }
  // Control frames (close, ping, pong and the reserved 0xB-0xF) carry at
  // most 125 bytes and come whole (RFC 6455, section 5.5): another fails the
  // link before its payload is read, so nothing is echoed for it.
  if (frame.opcode >= kClose) {
    if (!frame.fin)
      throw SprutHubLinkError("SprutHub WebSocket: a control frame came in fragments");
    if (frame.size > kMaxControlPayload) {
      throw SprutHubLinkError("SprutHub WebSocket: control frame of " + std::to_string(frame.size) +
                              " bytes exceeds the limit of " + std::to_string(kMaxControlPayload));
    }
  }
  if (frame.size > kMaxFramePayload) {
    throw SprutHubLinkError("SprutHub WebSocket: frame of " + std::to_string(frame.size) +
                            " bytes exceeds the limit of " + std::to_string(kMaxFramePayload));
  }
  if (frame.masked) frame.key = recv_exact(4);
  return frame;
}

void SprutHubJsonRpc::recv_payload(const FrameHead& head, std::string& out) {
  // `out` may already hold earlier fragments. The mask starts again with each frame, so its index
  // counts from this frame's first byte and not from the start of `out`.
  const std::size_t start = out.size();
  recv_into(out, static_cast<std::size_t>(head.size));
  if (head.masked) {
    for (std::size_t i = 0; start + i < out.size(); ++i) out[start + i] ^= head.key[i % 4];
  }
}

// The payload has to be read even though it is dropped, because the next frame head begins right
// after it. It goes through a fixed buffer, so a large frame costs no extra memory, and it is not
// unmasked.
void SprutHubJsonRpc::skip_payload(const FrameHead& head) {
  std::array<char, 64 * 1024> scratch{};
  for (std::uint64_t left = head.size; left > 0;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(left, scratch.size()));
    const std::size_t got = sock_->read_some(scratch.data(), want);
    if (got == 0) throw SprutHubLinkError(kCutOff);
    left -= got;
  }
}

// Returns one frame as it came: unlike recv_json, it neither joins fragments nor answers pings.
WsFrame SprutHubJsonRpc::recv_frame() {
  const FrameHead head = recv_frame_head();
  WsFrame frame;
  frame.opcode = head.opcode;
  frame.fin = head.fin;
  recv_payload(head, frame.payload);
  return frame;
}

Json SprutHubJsonRpc::recv_json() {
  // A message in several frames (RFC 6455, section 5.4): a text or binary
  // frame with FIN clear opens it, continuations follow until one with FIN
  // set, and control frames may come between them. Binary messages carry
  // nothing for us and are read past.
  enum class Open { none, text, binary } open = Open::none;
  std::string text;
  std::uint64_t gathered = 0;  // payload bytes of the open message so far
  for (;;) {
    // On every frame: a hub that sends only pings or continuations, fast
    // enough that no read waits, still meets the request's limit.
    if (sock_) sock_->check_request_end();
    const FrameHead head = recv_frame_head();
    if (head.opcode == kText || head.opcode == kBinary) {
      if (open != Open::none) throw SprutHubLinkError(kMessageInsideMessage);
      gathered = 0;
    }
    if ((head.opcode == kContinuation && open != Open::none) || head.opcode == kText ||
        head.opcode == kBinary) {
      // Both terms are at most the limit, so the sum cannot wrap.
      if (gathered + head.size > kMaxFramePayload) {
        throw SprutHubLinkError("SprutHub WebSocket: message of " +
                                std::to_string(gathered + head.size) +
                                " bytes exceeds the limit of " + std::to_string(kMaxFramePayload));
      }
      gathered += head.size;
    }
    switch (head.opcode) {
      case kText:
        recv_payload(head, text);
        if (head.fin) return parse_hub_text(text, kept_);
        open = Open::text;
        break;
      case kBinary:
        skip_payload(head);
        if (!head.fin) open = Open::binary;
        break;
      case kContinuation:
        if (open == Open::text) {
          recv_payload(head, text);
          if (head.fin) return parse_hub_text(text, kept_);
        } else {
          skip_payload(head);  // of a binary message, or of none at all
          if (head.fin) open = Open::none;
        }
        break;
      case kClose:
        throw SprutHubLinkError("SprutHub WebSocket закрыл соединение.");
      case kPing: {
        std::string payload;
        recv_payload(head, payload);
        send_frame(payload, kPong);
        break;
      }
      default:
        skip_payload(head);  // pongs and reserved opcodes carry nothing for us
        break;
    }
  }
}

void SprutHubJsonRpc::send_json(const Json& message) { send_frame(json::dump(message), kText); }

Json SprutHubJsonRpc::message(std::string_view method, const Json& payload, long long id,
                              std::string_view token) const {
  // Splits at the first dot: "room.list" with payload {} becomes params {"room":{"list":{}}}. A
  // method without a dot is refused before anything is sent.
  const std::size_t dot = method.find('.');
  if (dot == std::string_view::npos) {
    throw SprutHubDataError("Unsupported SprutHub method: " + std::string(method));
  }
  Json inner = Json::object();
  inner[std::string(method.substr(dot + 1))] = payload;
  Json params = Json::object();
  params[std::string(method.substr(0, dot))] = std::move(inner);
  Json out = Json::object();
  out["id"] = id;
  out["cid"] = cid_;
  out["params"] = std::move(params);
  // The member is left out altogether when there is no token.
  if (!token.empty()) out["token"] = std::string(token);
  return out;
}

// Undoes the nesting that message() builds, with the same split at the first dot: for "room.list"
// the result {"room":{"list":[1]}} gives [1]. A result of another shape is returned whole, and an
// answer without one gives null.
Json SprutHubJsonRpc::unwrap_result(std::string_view method, const Json& answer) {
  const Json result = answer.is_object() && answer.contains("result") ? answer["result"] : Json();
  if (!result.is_object()) return result;
  const std::size_t dot = method.find('.');
  if (dot != std::string_view::npos) {
    const std::string domain(method.substr(0, dot));
    const std::string name(method.substr(dot + 1));
    if (const auto it = result.find(domain);
        it != result.end() && it->is_object() && it->contains(name)) {
      return (*it)[name];
    }
  }
  return result;
}

Json SprutHubJsonRpc::request(std::string_view method, const Json& payload,
                              std::string_view token) {
  const long long id = next_id_++;
  // Every read and write of this request ends by the limit at the latest.
  struct RequestEnd {
    Socket* sock;
    ~RequestEnd() {
      if (sock != nullptr) sock->request_end = Clock::time_point::max();
    }
  } const request_end{sock_.get()};
  if (sock_) sock_->request_end = Clock::now() + request_limit_;
  send_json(message(method, payload.is_null() ? Json::object() : payload, id, token));
  for (;;) {
    const std::size_t kept_before = kept_.used;
    const Json answer = recv_json();
    // recv_json checks the limit before each frame; an answer that came only
    // after it is not taken either.
    if (sock_) sock_->check_request_end();
    if (!answer.is_object() || !carries_id(answer, id)) {
      kept_.used = kept_before;  // not kept
      continue;
    }
    if (const auto error = answer.find("error"); error != answer.end() && !json::is_empty(*error)) {
      throw SprutHubLinkError("SprutHub API error " + error_code_text(*error) + ": " +
                              error_detail_text(*error));
    }
    return unwrap_result(method, answer);
  }
}

// Does nothing without a connection, so it can be called twice, and the destructor can follow an
// explicit call.
void SprutHubJsonRpc::close() noexcept {
  if (!sock_) return;
  try {
    // A farewell with no payload; the hub's own close frame is not waited for. Between requests
    // the write is bounded by the step time-out, so a stalled hub cannot hold this up for longer.
    send_frame({}, kClose);
  } catch (...) {
    // The hub may be gone already; closing goes on regardless.
  }
  sock_.reset();
}

}  // namespace vorn::spruthub
