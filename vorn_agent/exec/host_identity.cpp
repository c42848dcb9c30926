#include "vorn_agent/exec/host_identity.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace vorn::exec {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One part of an IPv4 address as inet_aton reads it: 0x or 0X and hex
// digits (none at all reads as 0), 0 and octal digits, or decimal digits.
std::optional<std::uint64_t> aton_part(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part[0] == '0') {
    base = 8;
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    const int digit = hex_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= base) return std::nullopt;
    value = value * base + static_cast<unsigned>(digit);
    if (value > 0xffffffffu) return std::nullopt;
  }
  return value;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::vector<std::uint64_t> parts;
  while (true) {
    const std::size_t dot = text.find('.');
    const std::optional<std::uint64_t> part = aton_part(text.substr(0, dot));
    if (!part || parts.size() == 4) return std::nullopt;
    parts.push_back(*part);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  // Every part but the last is one byte; the last fills the bytes left.
  std::uint64_t address = 0;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] > 0xff) return std::nullopt;
    address |= parts[i] << (8 * (3 - i));
  }
  const unsigned last_bits = 8 * static_cast<unsigned>(5 - parts.size());
  if (parts.back() >> last_bits != 0) return std::nullopt;
  return static_cast<std::uint32_t>(address | parts.back());
}

std::string dotted_quad(std::uint32_t address) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!text.empty()) text += '.';
    text += std::to_string((address >> shift) & 0xff);
  }
  return text;
}

// The strict dotted quad that may end an IPv6 address ("::ffff:1.2.3.4").
std::optional<std::uint32_t> strict_dotted_quad(std::string_view text) {
  std::uint32_t address = 0;
  for (int i = 0; i < 4; ++i) {
    const std::size_t dot = text.find('.');
    if ((i < 3) == (dot == std::string_view::npos)) return std::nullopt;
    const std::string_view part = text.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    unsigned value = 0;
    for (const char c : part) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    address = address << 8 | value;
    if (dot != std::string_view::npos) text.remove_prefix(dot + 1);
  }
  return address;
}

using Groups = std::array<std::uint16_t, 8>;

// Hex groups of one to four digits separated by ':', the last two of which
// may be a dotted quad; at most one "::".
std::optional<std::vector<std::uint16_t>> ipv6_groups(std::string_view text) {
  std::vector<std::uint16_t> groups;
  if (text.empty()) return groups;
  while (true) {
    const std::size_t colon = text.find(':');
    const std::string_view group = text.substr(0, colon);
    if (colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
      const std::optional<std::uint32_t> quad = strict_dotted_quad(group);
      if (!quad) return std::nullopt;
      groups.push_back(static_cast<std::uint16_t>(*quad >> 16));
      groups.push_back(static_cast<std::uint16_t>(*quad & 0xffff));
      return groups;
    }
    if (group.empty() || group.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (const char c : group) {
      const int digit = hex_value(c);
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    groups.push_back(static_cast<std::uint16_t>(value));
    if (colon == std::string_view::npos) return groups;
    text.remove_prefix(colon + 1);
  }
}

std::optional<Groups> parse_ipv6(std::string_view text) {
  const std::size_t gap = text.find("::");
  Groups groups{};
  if (gap == std::string_view::npos) {
    const auto all = ipv6_groups(text);
    if (!all || all->size() != 8) return std::nullopt;
    std::copy(all->begin(), all->end(), groups.begin());
    return groups;
  }
  const std::string_view after = text.substr(gap + 2);
  if (after.find("::") != std::string_view::npos) return std::nullopt;
  const auto head = ipv6_groups(text.substr(0, gap));
  const auto tail = ipv6_groups(after);
  // "::" stands for one zero group at least.
  if (!head || !tail || head->size() + tail->size() > 7) return std::nullopt;
  std::copy(head->begin(), head->end(), groups.begin());
  std::copy(tail->begin(), tail->end(), groups.end() - static_cast<std::ptrdiff_t>(tail->size()));
  return groups;
}

std::string ipv6_text(const Groups& groups) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (std::all_of(groups.begin(), groups.begin() + 5, [](std::uint16_t g) { return g == 0; }) &&
      groups[5] == 0xffff) {
    return dotted_quad(static_cast<std::uint32_t>(groups[6]) << 16 | groups[7]);
  }
  // The longest run of two or more zero groups, the first of equal ones.
  std::size_t best = 0, best_length = 0;
  for (std::size_t i = 0; i < groups.size();) {
    std::size_t end = i;
    while (end < groups.size() && groups[end] == 0) ++end;
    if (end - i > best_length) {
      best = i;
      best_length = end - i;
    }
    i = end == i ? i + 1 : end;
  }
  if (best_length < 2) best_length = 0;
  std::string text;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (best_length != 0 && i == best) {
      text += "::";
      i += best_length - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (groups[i] >> shift) & 0xf;
      if (leading && digit == 0 && shift != 0) continue;
      leading = false;
      text += kHex[digit];
    }
  }
  return text;
}

}  // namespace

std::string canonical_host(std::string_view host) {
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  if (const std::optional<std::uint32_t> v4 = parse_ipv4(host)) return dotted_quad(*v4);
  const std::size_t zone = host.find('%');
  if (const std::optional<Groups> v6 = parse_ipv6(host.substr(0, zone))) {
    std::string text = ipv6_text(*v6);
    if (zone != std::string_view::npos) text += host.substr(zone);
    return text;
  }
  std::string name(host);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

std::string known_hosts_name(std::string_view host, int port) {
  if (port == 22) return std::string(host);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

}  // namespace vorn::exec
