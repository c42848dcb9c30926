// The reading of the gateway's credentials file on any text: the object's
// extraction from text with SSH noise around it, and the three shapes of the
// parse result. The parse never fails, and its answer form never holds the
// data with the token.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorn_agent/cloud/cloud_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vorn::cloud::extract_json_object_from_text(text);
  const vorn::Json full = vorn::cloud::parse_cloud_json_payload(text);
  // {found: false} alone, or found with `valid` saying which of the two others.
  const bool found = full.at("found").get<bool>();
  if (found != full.contains("valid")) std::abort();
  const vorn::Json answer = vorn::cloud::parse_existing_cloud_json(text);
  if (answer.contains("data")) std::abort();
  return 0;
}
