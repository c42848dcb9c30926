// The hub client's WebSocket layer on a peer's bytes: the handshake answer
// and then frames, read by the real client over a loopback TCP connection.
// The input is all the peer sends; "{accept}" in it becomes the right
// Sec-WebSocket-Accept for the client's key, so that the fuzzer can get past
// the check it could never guess. The client makes one request and then
// reads messages until the conversation fails, as it must once the input ends.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/fuzz/peer.h"
#include "vorn_agent/spruthub/jsonrpc_client.h"

namespace {

std::string header_value(std::string_view head, std::string_view name) {
  const std::size_t at = head.find(name);
  if (at == std::string_view::npos) return {};
  const std::size_t begin = at + name.size();
  return std::string(head.substr(begin, head.find("\r\n", begin) - begin));
}

std::string with_accept(std::string text, std::string_view head) {
  static constexpr std::string_view kPlaceholder = "{accept}";
  const std::string accept =
      vorn::fuzz::websocket_accept(header_value(head, "Sec-WebSocket-Key: "));
  for (std::size_t at = text.find(kPlaceholder); at != std::string::npos;
       at = text.find(kPlaceholder, at + accept.size())) {
    text.replace(at, kPlaceholder.size(), accept);
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vorn::fuzz::LoopbackPeer peer;
  std::string input(reinterpret_cast<const char*>(data), size);
  peer.start(
      [input = std::move(input)](std::string_view head) { return with_accept(input, head); });
  {
    vorn::spruthub::SprutHubJsonRpc client("127.0.0.1", peer.port(), 10.0);
    try {
      vorn::spruthub::SprutHubSession session(client);
      (void)client.request("room.list", vorn::Json::object(), "token");
      for (int i = 0; i < 64; ++i) (void)client.recv_json();
    } catch (const vorn::Failure&) {
      // Every way the peer's bytes can end the conversation.
    }
  }
  peer.finish();
  return 0;
}
