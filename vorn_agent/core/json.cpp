#include "vorn_agent/core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorn_agent/core/text.h"

namespace vorn::json {

bool is_empty(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return !value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() == 0;
    case Json::value_t::number_float:
      return value.get<double>() == 0.0;
    case Json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return value.empty();
    default:
      return true;
  }
}

namespace {

std::string float_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // The shortest round-trip digits come from to_chars in scientific form:
  // "[-]d[.ddd]e[+-]xx". They are then laid out the way the agent's peers
  // write floats.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());

  std::string out = negative ? "-" : "";
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      const size_t int_len = static_cast<size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += exponent < 0 ? "e-" : "e+";
  const int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
  return out;
}

}  // namespace

std::string number_text(const Json& number) {
  switch (number.type()) {
    case Json::value_t::number_integer:
      return std::to_string(number.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(number.get<std::uint64_t>());
    case Json::value_t::number_float:
      return float_text(number.get<double>());
    default:
      return {};
  }
}

std::string text_of(const Json& value) {
  if (is_empty(value)) return {};
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::boolean:
      return "true";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return number_text(value);
    default:
      return dump(value);
  }
}

std::optional<long long> whole_number(const Json& value) {
  constexpr long long kClamp = text::kWholeNumberLimit;
  const auto clamp = [](long long n) { return n > kClamp ? kClamp : n < -kClamp ? -kClamp : n; };
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return clamp(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      const auto n = value.get<std::uint64_t>();
      return n > static_cast<std::uint64_t>(kClamp) ? kClamp : static_cast<long long>(n);
    }
    case Json::value_t::number_float: {
      const double d = std::trunc(value.get<double>());
      if (std::isnan(d)) return std::nullopt;
      if (d >= static_cast<double>(kClamp)) return kClamp;
      if (d <= -static_cast<double>(kClamp)) return -kClamp;
      return static_cast<long long>(d);
    }
    case Json::value_t::string:
      return text::parse_whole_number(value.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const Json& member(const Json& object, std::string_view name) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  const auto it = object.find(name);
  return it == object.end() ? kNull : *it;
}

const Json& array_member(const Json& object, std::string_view name) {
  static const Json kEmpty = Json::array();
  const Json& value = member(object, name);
  return value.is_array() ? value : kEmpty;
}

Json reserved_object(std::size_t members) {
  Json object = Json::object();
  object.get_ref<Json::object_t&>().reserve(members);
  return object;
}

namespace {

thread_local std::size_t t_built_on_this_thread = 0;

// What the parts of a value take on the heap, as glibc's malloc hands out
// chunks (a size field of 8 bytes, rounded up to 16, at least 32) and as
// libstdc++ lays out a string (32 bytes, with up to 15 characters inside).
constexpr std::size_t chunk_of(std::size_t bytes) {
  return std::max<std::size_t>(32, (bytes + 8 + 15) / 16 * 16);
}
// A string's characters, by the room the parser's string grew to.
constexpr std::size_t string_heap(std::size_t capacity) {
  return capacity > 15 ? chunk_of(capacity + 1) : 0;
}
// A string value: its string object on the heap, and its characters.
constexpr std::size_t string_value_cost(std::size_t capacity) {
  return chunk_of(sizeof(std::string)) + string_heap(capacity);
}
// An array's or object's vector on the heap.
constexpr std::size_t kContainerCost = chunk_of(3 * sizeof(void*));

// What a vector of `size` elements of `element` bytes takes for one more,
// by libstdc++'s doubling: the room it grows by, or nothing.
constexpr std::size_t growth_cost(std::size_t size, std::size_t capacity, std::size_t element) {
  if (size < capacity) return 0;
  return (std::max<std::size_t>(1, 2 * capacity) - capacity) * element;
}

std::string megabytes(std::size_t bytes) {
  return bytes % (std::size_t{1} << 20) == 0 ? std::to_string(bytes >> 20) + " MiB"
                                             : std::to_string(bytes) + " bytes";
}

// A place in the text as nlohmann gives it for an error: `read` bytes read,
// the offending one last, and the line and column that puts it at.
nlohmann::detail::position_t place_of(std::string_view text, std::size_t read) {
  const std::string_view before = text.substr(0, read);
  const std::size_t line_start = before.rfind('\n') + 1;  // 0 when there is none
  return {read, read - line_start,
          static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'))};
}

// The last bytes read up to and with the offending one, at most
// kQuotedTokenBytes of them, starting on a character's first byte.
std::string excerpt_before(std::string_view text, std::size_t offset) {
  const std::size_t end = std::min(offset + 1, text.size());
  std::size_t begin = end > kQuotedTokenBytes ? end - kQuotedTokenBytes : 0;
  while (begin < end && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) ++begin;
  return std::string(text.substr(begin, end - begin));
}

[[noreturn]] void refuse_token(std::string_view text, std::size_t offset, const std::string& what) {
  throw Json::parse_error::create(
      101, place_of(text, offset + 1),
      "syntax error while parsing value - " + what + "; last read: '..." +
          excerpt_before(text, offset) + "'",
      nullptr);
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// How many bytes of well-formed UTF-8 (RFC 3629, as the parser takes it)
// start at `at`: 0 when they are not.
std::size_t utf8_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
  };
  const auto in = [&](std::size_t i, unsigned low, unsigned high) {
    return byte(i) >= low && byte(i) <= high;
  };
  const unsigned first = byte(at);
  if (first >= 0xC2 && first <= 0xDF) return in(at + 1, 0x80, 0xBF) ? 2 : 0;
  if (first >= 0xE0 && first <= 0xEF) {
    const unsigned low = first == 0xE0 ? 0xA0 : 0x80;
    const unsigned high = first == 0xED ? 0x9F : 0xBF;
    return in(at + 1, low, high) && in(at + 2, 0x80, 0xBF) ? 3 : 0;
  }
  if (first >= 0xF0 && first <= 0xF4) {
    const unsigned low = first == 0xF0 ? 0x90 : 0x80;
    const unsigned high = first == 0xF4 ? 0x8F : 0xBF;
    return in(at + 1, low, high) && in(at + 2, 0x80, 0xBF) && in(at + 3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

// The parser's words for a control character inside a string.
std::string control_character_fault(unsigned char c) {
  static constexpr const char* kNames[] = {
      "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT", "LF",
      "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
      "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string code = std::string("00") + kHex[c >> 4] + kHex[c & 0xF];
  std::string text = "invalid string: control character U+" + code + " (" + kNames[c] +
                     ") must be escaped to \\u" + code;
  const std::string_view shorter = "\b\t\n\f\r";
  if (const std::size_t at = shorter.find(static_cast<char>(c)); at != std::string_view::npos) {
    text += " or \\";
    text += "btnfr"[at];
  }
  return text;
}

// Where the string that opens at `open` ends (just past its closing quote),
// or where the parser's lexer finds it faulty and why.
struct StringScan {
  std::size_t at;
  std::string fault;  // empty for a string that closes
};

StringScan scan_string(std::string_view text, std::size_t open) {
  // The code unit of "\uXXXX" at `at`, or the offset of the byte that is no
  // hex digit, as a fault.
  const auto unit_at = [&](std::size_t at, unsigned& unit) -> std::optional<StringScan> {
    unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
      if (i >= text.size() || !is_hex(text[i])) {
        return StringScan{i, "invalid string: '\\u' must be followed by 4 hex digits"};
      }
      const char c = text[i];
      unit = unit * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return std::nullopt;
  };
  std::size_t i = open + 1;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') return {i + 1, {}};
    if (c < 0x20) return {i, control_character_fault(c)};
    if (c >= 0x80) {
      const std::size_t length = utf8_length(text, i);
      if (length == 0) return {i, "invalid string: ill-formed UTF-8 byte"};
      i += length;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) break;
    if (text[i + 1] != 'u') {
      if (std::string_view("\"\\/bfnrt").find(text[i + 1]) == std::string_view::npos) {
        return {i + 1, "invalid string: forbidden character after backslash"};
      }
      i += 2;
      continue;
    }
    unsigned unit = 0;
    if (auto fault = unit_at(i, unit)) return std::move(*fault);
    i += 6;
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return {i - 1, "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"};
    }
    if (unit < 0xD800 || unit > 0xDBFF) continue;
    static constexpr const char* kUnpaired =
        "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
    if (i + 1 >= text.size() || text[i] != '\\' || text[i + 1] != 'u') return {i, kUnpaired};
    unsigned low = 0;
    if (auto fault = unit_at(i, low)) return std::move(*fault);
    i += 6;
    if (low < 0xDC00 || low > 0xDFFF) return {i - 1, kUnpaired};
  }
  return {text.size(), "invalid string: missing closing quote"};
}

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// nlohmann's message for a token it cannot read quotes the whole token, and
// builds that quote through several copies: a 15 MiB run of digits or a
// 15 MiB string that never closes would cost some 100 MiB just to say so.
// Such tokens are refused here first, by the same rules, with an excerpt of
// their last bytes. A number longer than kMaxNumberBytes is refused too:
// none that means anything is, and the parser would copy it twice over
// before it could tell. Shorter tokens are left to the parser, whose own
// message is short for them.
void refuse_long_bad_tokens(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      const StringScan scan = scan_string(text, i);
      if (!scan.fault.empty() && scan.at - i >= kQuotedTokenBytes) {
        refuse_token(text, scan.at, scan.fault);
      }
      i = scan.at;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i + 1;
      while (end < text.size() && is_number_byte(text[end])) ++end;
      if (end - i > kMaxNumberBytes) {
        refuse_token(text, i + kMaxNumberBytes,
                     "invalid number: longer than " + std::to_string(kMaxNumberBytes) + " bytes");
      }
      i = end;
    } else {
      ++i;
    }
  }
}

// Builds the value as nlohmann's own parser does, except for objects:
// ordered_json's own insert scans every member before it adds one, so an
// object of n members would take n² steps (200,000 members: most of a
// minute). Here an object's members are gathered first and its repeated names
// found through a hash index once it is complete. A repeated name keeps the
// first one's place and takes the last value, as before.
//
// What it builds is counted as it goes (see kMaxBuiltBytes), and the parse
// stops as soon as the count passes the limit.
class IndexedBuilder {
 public:
  IndexedBuilder(Json& result, std::string_view text, BuildBudget& budget)
      : result_(result), text_(text), budget_(budget) {}

  std::size_t built() const { return built_; }

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool value) { return add(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return add(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return add(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return add(Json(value)); }
  bool string(Json::string_t& value) {
    spend(string_value_cost(value.capacity()));
    return add(Json(std::move(value)));
  }
  bool binary(Json::binary_t& value) {
    spend(kContainerCost + value.size());
    return add(Json::binary(std::move(value)));
  }

  bool start_object(std::size_t) {
    open_level();
    spend(kContainerCost);
    open_.emplace_back();
    open_.back().object = true;
    return true;
  }
  bool key(Json::string_t& name) {
    Open& open = open_.back();
    if (open.members.size() >= kMaxMembers) {
      throw Json::parse_error::create(
          101, 0, "an object has more than " + std::to_string(kMaxMembers) + " members", nullptr);
    }
    spend(string_heap(name.capacity()));
    open.key = std::move(name);
    return true;
  }
  bool end_object() {
    Open& done = open_.back();
    std::vector<std::pair<std::string, Json>>& read = done.members;
    // A repeated name keeps its first place and takes the last value; the
    // later copies are left out below.
    std::vector<bool> repeated(read.size(), false);
    std::unordered_map<std::string_view, std::size_t> first;
    first.reserve(read.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
      const auto [place, fresh] = first.try_emplace(read[i].first, i);
      if (!fresh) {
        read[place->second].second = std::move(read[i].second);
        repeated[i] = true;
      }
    }
    // ordered_json's members are pairs with a const name, which a growing
    // vector copies; they are moved in once, into room made first.
    Json object = Json::object();
    auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(
        object.get_ref<Json::object_t&>());
    members.reserve(read.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
      if (!repeated[i]) members.emplace_back(std::move(read[i].first), std::move(read[i].second));
    }
    open_.pop_back();
    return add(std::move(object));
  }

  bool start_array(std::size_t) {
    open_level();
    spend(kContainerCost);
    open_.emplace_back();
    open_.back().array = Json::array();
    return true;
  }
  bool end_array() {
    Json array = std::move(open_.back().array);
    open_.pop_back();
    return add(std::move(array));
  }

  // Called with the parser's own exception type. A number too large for a
  // double ("1e999") comes as out_of_range, which callers that refuse bad
  // text by its parse_error would let through: it is thrown as a parse error
  // at the end of the number, placed by line and column as the parser places
  // its own. Every other error is thrown as it is.
  template <typename Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception& error) {
    if constexpr (std::is_same_v<Exception, Json::out_of_range>) {
      throw Json::parse_error::create(101, place_of(text_, position),
                                      "number out of range", nullptr);
    }
    throw error;
  }

 private:
  struct Open {
    bool object = false;
    Json array;                                         // an array being read
    std::vector<std::pair<std::string, Json>> members;  // an object being read
    std::string key;                                    // the member being read
  };

  // Nothing deeper than kMaxNesting is built: what later copies, writes,
  // compares or masks the value recurses once per level.
  // The stack of open levels is counted with the rest.
  void open_level() {
    if (open_.size() >= static_cast<std::size_t>(kMaxNesting)) {
      throw Json::parse_error::create(
          101, 0, "the JSON is nested deeper than " + std::to_string(kMaxNesting) + " levels",
          nullptr);
    }
    spend(growth_cost(open_.size(), open_.capacity(), sizeof(Open)));
  }

  void spend(std::size_t bytes) {
    built_ += bytes;
    budget_.used += bytes;
    if (budget_.used > budget_.limit) {
      throw Json::parse_error::create(
          101, 0, "the JSON would take more than " + megabytes(budget_.limit) + " in memory",
          nullptr);
    }
  }

  // An array's elements and an object's gathered members are charged as
  // their vectors grow; the object's own members, made to measure from the
  // gathered ones, take no more than those did.
  bool add(Json value) {
    if (open_.empty()) {
      result_ = std::move(value);
      return true;
    }
    Open& parent = open_.back();
    if (!parent.object) {
      Json::array_t& elements = parent.array.get_ref<Json::array_t&>();
      spend(growth_cost(elements.size(), elements.capacity(), sizeof(Json)));
      elements.push_back(std::move(value));
      return true;
    }
    std::vector<std::pair<std::string, Json>>& members = parent.members;
    spend(growth_cost(members.size(), members.capacity(), sizeof(members[0])));
    members.emplace_back(std::move(parent.key), std::move(value));
    return true;
  }

  Json& result_;
  std::string_view text_;
  BuildBudget& budget_;
  std::size_t built_ = 0;
  std::vector<Open> open_;
};

}  // namespace

Json parse(std::string_view text, BuildBudget& budget) {
  Json result;
  refuse_long_bad_tokens(text);
  IndexedBuilder builder(result, text, budget);
  try {
    Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (...) {
    t_built_on_this_thread += builder.built();
    throw;
  }
  t_built_on_this_thread += builder.built();
  return result;
}

Json parse(std::string_view text, std::size_t max_built) {
  BuildBudget budget{max_built};
  return parse(text, budget);
}

std::size_t take_built_on_this_thread() { return std::exchange(t_built_on_this_thread, 0); }

std::string parse_error_text(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    const std::size_t tag_end = what.find("] ");
    if (tag_end != std::string_view::npos) what.remove_prefix(tag_end + 2);
  }
  return std::string(what.substr(0, what.find("; last read: ")));
}

std::optional<std::size_t> nesting_exceeded_at(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace vorn::json
