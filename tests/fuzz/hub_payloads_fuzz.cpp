// The readers of the hub's list answers on any JSON: the input, parsed as the
// client parses a hub message, is an array of the three answers (room.list,
// accessory.list, service.types) or one value that stands for all three. The
// live result runs every payload reader, the live diagnostics and the import
// proposal on what they find; the proposal then also reads the input itself
// as a preview record.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorn_agent/core/json.h"
#include "vorn_agent/core/text.h"
#include "vorn_agent/proposal/proposal.h"
#include "vorn_agent/spruthub/live_preview.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // What the client refuses before a message reaches a reader.
  if (!vorn::text::is_valid_utf8(text, nullptr) || vorn::json::nesting_exceeded_at(text)) return 0;
  vorn::Json value;
  try {
    value = vorn::json::parse(text);
  } catch (const vorn::Json::exception&) {
    return 0;
  }
  const bool three = value.is_array() && value.size() == 3;
  const vorn::Json& rooms = three ? value[0] : value;
  const vorn::Json& accessories = three ? value[1] : value;
  const vorn::Json& service_types = three ? value[2] : value;
  (void)vorn::spruthub::spruthub_live_result("127.0.0.1", "ws://127.0.0.1:7777/spruthub", rooms,
                                             accessories, service_types);
  (void)vorn::proposal::spruthub_vorn_proposal(value);
  return 0;
}
