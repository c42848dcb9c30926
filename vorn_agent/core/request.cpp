#include "vorn_agent/core/request.h"

#include "vorn_agent/core/failure.h"
#include "vorn_agent/core/text.h"

namespace vorn::request {

void refuse_control_characters(std::string_view name, std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      throw Failure(std::string(name) + " must not contain control characters");
    }
  }
}

// The pointer refers into `request`. A member holding null gives a non-null pointer, which is how
// require_string tells it from a missing one.
const Json* member(const Json& request, std::string_view name) {
  if (!request.is_object()) throw Failure("request body must be a JSON object");
  const auto it = request.find(name);
  return it == request.end() ? nullptr : &*it;
}

std::string require_string(const Json& request, std::string_view name,
                           std::optional<std::string_view> fallback) {
  const Json* value = member(request, name);
  std::string_view candidate;
  if (value == nullptr) {
    if (!fallback) throw Failure(std::string(name) + " is required");
    candidate = *fallback;
  } else if (value->is_string()) {
    candidate = value->get_ref<const std::string&>();
  } else {
    throw Failure(std::string(name) + " is required");
  }
  const std::string_view trimmed = text::trim(candidate);
  if (trimmed.empty()) throw Failure(std::string(name) + " is required");
  return std::string(trimmed);
}

}  // namespace vorn::request
