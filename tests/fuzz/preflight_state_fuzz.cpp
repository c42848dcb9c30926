// The preflight's reading of the gateway's state endpoint: the input is the
// whole HTTP answer a gateway sends (status line, headers, body), read by the
// real fetch over a loopback TCP connection and then summarised. A state of a
// shape no gateway gives may be refused only with Failure.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/fuzz/peer.h"
#include "vorn_agent/core/failure.h"
#include "vorn_agent/wirenboard/preflight.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vorn::fuzz::LoopbackPeer peer;
  std::string answer(reinterpret_cast<const char*>(data), size);
  peer.start([answer = std::move(answer)](std::string_view) { return answer; });
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/api/state";
  const vorn::Json fetch = vorn::wirenboard::get_json(url, 10);
  peer.finish();
  try {
    (void)vorn::wirenboard::gateway_summary(url, fetch);
  } catch (const vorn::Failure&) {
  }
  return 0;
}
