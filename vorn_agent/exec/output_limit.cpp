#include "vorn_agent/exec/output_limit.h"

#include <algorithm>

namespace vorn::exec {
namespace {

constexpr std::size_t kHeadBytes = kKeptOutputBytes - kKeptTailBytes;
// A cut moves to a line end only within this distance; farther, a line is so
// long that it is cut as it stands.
constexpr std::size_t kLineSearchBytes = 4096;

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Length of `head` without a last line that the cut broke off, or without a
// UTF-8 sequence that it split.
std::size_t head_end(std::string_view head) {
  const std::size_t from = head.size() > kLineSearchBytes ? head.size() - kLineSearchBytes : 0;
  const std::size_t line_end = head.find_last_of('\n');
  if (line_end != std::string_view::npos && line_end >= from) return line_end + 1;
  std::size_t end = head.size();
  std::size_t back = 0;
  while (back < 3 && back < end && continuation(head[end - 1 - back])) ++back;
  if (back < end) {
    const auto lead = static_cast<unsigned char>(head[end - 1 - back]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (length > back + 1) end -= back + 1;
  }
  return end;
}

// Offset in `tail` of the first whole line, or of the first whole UTF-8
// sequence when no line starts near the cut.
std::size_t tail_start(std::string_view tail) {
  const std::size_t line_end = tail.find('\n');
  if (line_end != std::string_view::npos && line_end < kLineSearchBytes) return line_end + 1;
  std::size_t start = 0;
  while (start < 3 && start < tail.size() && continuation(tail[start])) ++start;
  return start;
}

}  // namespace

void KeptOutput::append(std::string_view bytes) {
  received_ += bytes.size();
  if (head_.size() < kHeadBytes) {
    const std::size_t room = std::min(kHeadBytes - head_.size(), bytes.size());
    head_.append(bytes.substr(0, room));
    bytes.remove_prefix(room);
  }
  tail_.append(bytes);
  // Trimmed only when twice the kept size, so each byte is moved about once.
  if (tail_.size() > 2 * kKeptTailBytes) tail_.erase(0, tail_.size() - kKeptTailBytes);
}

std::string KeptOutput::text() const {
  if (received_ <= kKeptOutputBytes) return head_ + tail_;
  const std::string_view all_tail(tail_);
  std::string_view tail =
      all_tail.substr(all_tail.size() - std::min(all_tail.size(), kKeptTailBytes));
  tail.remove_prefix(tail_start(tail));
  const std::string_view head = std::string_view(head_).substr(0, head_end(head_));
  const std::size_t left_out = received_ - head.size() - tail.size();
  std::string text;
  text.reserve(head.size() + tail.size() + 64);
  text.append(head);
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += "[... " + std::to_string(left_out) + " bytes of output left out ...]\n";
  text.append(tail);
  return text;
}

std::string kept_output(std::string_view bytes) {
  if (bytes.size() <= kKeptOutputBytes) return std::string(bytes);
  KeptOutput kept;
  kept.append(bytes);
  return kept.text();
}

}  // namespace vorn::exec
