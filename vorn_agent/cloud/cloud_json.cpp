#include "vorn_agent/cloud/cloud_json.h"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "vorn_agent/core/failure.h"
#include "vorn_agent/core/request_secrets.h"
#include "vorn_agent/core/text.h"
#include "vorn_agent/exec/command_runner.h"
#include "vorn_agent/exec/scrub.h"

namespace vorn::cloud {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::size_t kPreviewCodePoints = 500;
constexpr std::size_t kListedMemberNames = 12;
constexpr double kReadTimeoutSeconds = 12;

// Every '{' that closes costs a parse. A text built so that many of them parse
// far before they fail is given up on (as holding no object) once the parser
// has read this many bytes per byte of text, plus the floor, so that no text
// takes quadratic time; any real text stays far below it.
constexpr std::size_t kParseBytesPerByte = 8;
constexpr std::size_t kParseBytesFloor = std::size_t{1} << 20;

// The text trimmed and without leading byte order marks.
std::string_view plain_text(std::string_view text) {
  text = text::trim(text);
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return text;
}

// ---------------------------------------------------------------------------
// Finding the objects in a text
//
// The scan from a '{' follows the brackets outside strings to the one that
// closes it. Scans from different '{' differ only in their string state, and
// there are three: outside a string, inside one, and just after a backslash
// inside one. Scans in the same state at the same position go on alike, so a
// single pass carries all of them in three lanes, one per state, each a stack
// of open brackets; lanes that come into the same state merge. Scanning from
// every '{' in turn would take quadratic time on a text of many '{'.

// A '{' and the end of the bracket that closes it.
struct Span {
  std::size_t begin;
  std::size_t end;
};

// The open brackets of the scans in one string state, outermost first; each
// level lists the '{' whose scans close with that level's bracket. Only the
// innermost json::kMaxNesting levels are kept: a '{' further out has gone past
// the nesting limit and can no longer give an object, so a bracket that finds
// no level left closes nothing of interest.
class Lane {
 public:
  void swap(Lane& other) noexcept { levels_.swap(other.levels_); }

  void open(std::size_t position, bool object) {
    levels_.emplace_back();
    if (object) levels_.back().push_back(position);
    if (levels_.size() > static_cast<std::size_t>(json::kMaxNesting)) levels_.pop_front();
  }

  // Only '}' can end an object: a '{' closed by ']' gives no span.
  void close(std::size_t position, bool object, std::vector<Span>& spans) {
    if (levels_.empty()) return;
    if (object) {
      for (const std::size_t begin : levels_.back()) spans.push_back({begin, position + 1});
    }
    levels_.pop_back();
  }

  // Takes over the scans of `other`, which is left empty. Their levels line up
  // from the innermost, since what follows closes both lanes alike. Each
  // merge costs the levels of the smaller lane, which vanish into the larger,
  // so all merges together cost no more than the brackets opened.
  void absorb(Lane& other) {
    if (other.levels_.empty()) return;
    if (levels_.size() < other.levels_.size()) swap(other);
    auto into = levels_.rbegin();
    for (auto from = other.levels_.rbegin(); from != other.levels_.rend(); ++from, ++into) {
      // The longer list takes in the shorter: no '{' is copied more than log n times.
      if (into->size() < from->size()) into->swap(*from);
      into->insert(into->end(), from->begin(), from->end());
    }
    other.levels_.clear();
  }

 private:
  std::deque<std::vector<std::size_t>> levels_;
};

// Reads a text as JSON building nothing, and keeps how far the parser read
// when it gave up: of the many objects a text may seem to hold, most fail.
struct JsonChecker {
  std::size_t bytes_read = 0;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(Json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t position, const std::string&, const Json::exception&) {
    bytes_read = position;
    return false;
  }
};

// The spans of the '{' whose scans close with a '}' within the nesting limit,
// in text order.
std::vector<Span> object_spans(std::string_view text) {
  std::vector<Span> spans;
  Lane outside;
  Lane inside;
  Lane escaped;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // Outside and escaped go inside; inside goes outside.
      outside.absorb(escaped);
      outside.swap(inside);
    } else if (c == '\\') {
      // Inside becomes escaped; escaped goes back inside.
      inside.swap(escaped);
    } else {
      inside.absorb(escaped);
      if (c == '{' || c == '[') {
        outside.open(i, c == '{');
      } else if (c == '}' || c == ']') {
        outside.close(i, c == '}', spans);
      }
    }
  }
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  return spans;
}

// ---------------------------------------------------------------------------
// Reading a candidate

// A candidate's value, or the reason it is not JSON.
struct Reading {
  std::optional<Json> value;
  std::string error;
};

// " at line L, column C" for a byte offset, both counted from 1. Columns count
// code points, so a Cyrillic letter is one column.
std::string position_text(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, offset);
  const std::size_t line_break = before.rfind('\n');
  const std::string_view line =
      line_break == std::string_view::npos ? before : before.substr(line_break + 1);
  const auto lines = std::count(before.begin(), before.end(), '\n') + 1;
  return " at line " + std::to_string(lines) + ", column " +
         std::to_string(text::code_points(line) + 1);
}

// The parser's reason without its prefix ("[json.exception.parse_error.101]
// parse error at line 1, column 6: ") and without the text it quotes after a
// lexical error ("; last read: '...'"), which may be part of a secret value.
std::string parser_reason(std::string_view what) {
  static constexpr std::string_view kQuoted = "; last read: '";
  // What the parser can say it expected after a quote. The quote may end in
  // anything, so only these fixed texts are kept from after it.
  static constexpr std::string_view kExpected[] = {"; expected string literal",
                                                   "; expected ':'",
                                                   "; expected ']'",
                                                   "; expected '}'",
                                                   "; expected end of input",
                                                   "; expected '[', '{', or a literal"};
  const std::size_t head = what.find("parse error");
  const std::size_t colon = what.find(": ", head == std::string_view::npos ? 0 : head);
  const std::string_view reason = colon == std::string_view::npos ? what : what.substr(colon + 2);
  const std::size_t quoted = reason.find(kQuoted);
  if (quoted == std::string_view::npos) return std::string(reason);
  std::string out(reason.substr(0, quoted));
  for (const std::string_view expected : kExpected) {
    if (reason.ends_with(expected)) {
      out += expected;
      break;
    }
  }
  return out;
}

Reading read_json(std::string_view text) {
  if (const std::optional<std::size_t> at = json::nesting_exceeded_at(text, json::kMaxNesting)) {
    return {std::nullopt, "nesting deeper than " + std::to_string(json::kMaxNesting) + " levels" +
                              position_text(text, *at)};
  }
  try {
    return {json::parse(text), {}};
  } catch (const nlohmann::json::parse_error& error) {
    // `byte` counts the bytes read with the offending one, and one more than
    // the text holds when the text ends too early.
    const std::size_t at = std::min<std::size_t>(error.byte > 0 ? error.byte - 1 : 0, text.size());
    return {std::nullopt, parser_reason(error.what()) + position_text(text, at)};
  }
}

// ---------------------------------------------------------------------------
// Members

std::string normalised_name(std::string_view name) {
  std::string out;
  for (const char c : text::to_lower(name)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

// A member's value as text, when it is a string or an integer.
std::optional<std::string> value_text(const Json& value) {
  if (value.is_string()) return std::string(text::trim(value.get_ref<const std::string&>()));
  if (value.is_number_integer()) return json::number_text(value);
  return std::nullopt;
}

// The text of the object's first own member that is named in `names` and
// has a value that counts.
std::optional<std::string> own_value(const Json& object,
                                     std::initializer_list<std::string_view> names) {
  for (const auto& [name, value] : object.items()) {
    const std::string normalised = normalised_name(name);
    if (std::find(names.begin(), names.end(), normalised) == names.end()) continue;
    if (std::optional<std::string> text = value_text(value)) return text;
  }
  return std::nullopt;
}

Json valid_result(Json data) {
  const std::string gateway_id = first_string_value(data, kGatewayIdKeys);
  const std::string api_base = first_string_value(data, kApiBaseKeys);
  const std::string gateway_token = first_string_value(data, kGatewayTokenKeys);
  const bool has_gateway_token = !gateway_token.empty();
  // However the file writes it (an escaped name, an escaped quote inside),
  // the token the agent reads is masked wherever it shows in this request.
  secrets::remember(gateway_token);
  secrets::remember_members(data);
  Json result;
  result["found"] = true;
  result["valid"] = true;
  result["data"] = std::move(data);
  result["gateway_id"] = gateway_id;
  result["api_base"] = api_base;
  result["has_gateway_token"] = has_gateway_token;
  return result;
}

// The object's first top-level member names, joined and masked.
std::string listed_member_names(const Json& object) {
  std::string names;
  std::size_t count = 0;
  for (const auto& [name, value] : object.items()) {
    if (count++ == kListedMemberNames) break;
    if (!names.empty()) names += ", ";
    names += name;
  }
  return exec::scrub(names);
}

// ---------------------------------------------------------------------------
// Secret values however the text stands

// Where the string that opens at `open` closes: the offset of its closing
// quote, or the text's size when it never closes.
std::size_t string_close(std::string_view text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return text.size();
}

std::size_t after_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' ||
                              text[at] == '\n')) {
    ++at;
  }
  return at;
}

// A string's text as JSON reads it, or as written when it does not read.
std::string decoded(std::string_view written) {
  if (written.find('\\') == std::string_view::npos) return std::string(written);
  try {
    const Json value = json::parse("\"" + std::string(written) + "\"");
    if (value.is_string()) return value.get<std::string>();
  } catch (const nlohmann::json::exception&) {
  }
  return std::string(written);
}

bool names_a_secret(std::string_view written) {
  const std::string name = decoded(written);
  const std::string normalised = normalised_name(name);
  return std::find(kGatewayTokenKeys.begin(), kGatewayTokenKeys.end(), normalised) !=
             kGatewayTokenKeys.end() ||
         secrets::is_secret_name(name);
}

// The values, as written, of the members whose names hold a secret (the
// gateway token's names among them), found without parsing: a text that does
// not parse, or parses only after a cut, still shows them in its preview. A
// string value runs to its closing quote past any escaped one, or to the end
// of a text cut inside it; any other value to the next delimiter.
std::vector<Span> secret_value_spans(std::string_view text) {
  std::vector<Span> spans;
  std::size_t i = text.find('"');
  while (i < text.size()) {
    const std::size_t close = string_close(text, i);
    if (close == text.size()) break;
    const std::size_t colon = after_blanks(text, close + 1);
    std::size_t next = close + 1;
    if (colon < text.size() && text[colon] == ':' &&
        names_a_secret(text.substr(i + 1, close - i - 1))) {
      const std::size_t value = after_blanks(text, colon + 1);
      if (value < text.size() && text[value] == '"') {
        const std::size_t end = string_close(text, value);
        spans.push_back({value + 1, end});
        next = end + 1;
      } else {
        const std::size_t end = std::min(text.find_first_of(",}] \t\r\n", value), text.size());
        spans.push_back({value, end});
        next = end;
      }
    }
    i = next < text.size() ? text.find('"', next) : std::string_view::npos;
  }
  return spans;
}

// The request remembers every secret value of the text, so that it is masked
// wherever the text shows (the command's own record among them).
void remember_secret_values(std::string_view text) {
  for (const Span& span : secret_value_spans(text)) {
    const std::string_view written = text.substr(span.begin, span.end - span.begin);
    secrets::remember(written);
    secrets::remember(decoded(written));
  }
}

// The first code points of the text with every secret value as "***", masked.
std::string preview_of(std::string_view text) {
  std::string masked;
  std::size_t from = 0;
  for (const Span& span : secret_value_spans(text)) {
    masked.append(text.substr(from, span.begin - from));
    masked += "***";
    from = span.end;
  }
  masked.append(text.substr(from));
  return exec::scrub(text::first_code_points(masked, kPreviewCodePoints));
}

}  // namespace

std::string extract_json_object_from_text(std::string_view text) {
  const std::string_view plain = plain_text(text);
  std::size_t budget = kParseBytesPerByte * plain.size() + kParseBytesFloor;
  for (const Span& span : object_spans(plain)) {
    const std::string_view candidate = plain.substr(span.begin, span.end - span.begin);
    // The span starts with '{', so whatever parses is an object.
    JsonChecker checker;
    if (Json::sax_parse(candidate.begin(), candidate.end(), &checker)) {
      return std::string(candidate);
    }
    if (checker.bytes_read >= budget) break;
    budget -= checker.bytes_read;
  }
  return std::string(plain);
}

std::string first_string_value(const Json& value, std::initializer_list<std::string_view> names) {
  // Depth first in member order, without recursion. An object with a
  // matching own member decides for all it holds: a non-empty text is the
  // answer, an empty one sends the search on to the object's next sibling
  // (or, at the top, is the answer itself).
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json& node = *pending.back();
    pending.pop_back();
    if (node.is_object()) {
      if (std::optional<std::string> text = own_value(node, names)) {
        if (!text->empty() || &node == &value) return std::move(*text);
        continue;
      }
    } else if (!node.is_array()) {
      continue;
    }
    for (auto it = node.rbegin(); it != node.rend(); ++it) pending.push_back(&*it);
  }
  return {};
}

// The text is the file's own, whole: the SSH client writes its notices to
// standard error, so no line of it is dropped as one of them (a value that
// holds "password:" would take its line with it).
Json parse_cloud_json_payload(std::string_view raw) {
  const std::string_view cleaned = text::trim(raw);
  if (cleaned.empty()) return Json{{"found", false}};
  remember_secret_values(cleaned);

  std::string last_error;
  const auto object_of = [&last_error](std::string_view candidate) -> std::optional<Json> {
    Reading reading = read_json(candidate);
    if (!reading.value) {
      last_error = std::move(reading.error);
    } else if (!reading.value->is_object()) {
      last_error = "cloud.json root is not an object";
    } else {
      return std::move(reading.value);
    }
    return std::nullopt;
  };

  const std::string_view first = plain_text(cleaned);
  if (std::optional<Json> object = object_of(first)) return valid_result(std::move(*object));
  const std::string extracted = extract_json_object_from_text(cleaned);
  const bool has_second = !extracted.empty() && extracted != first;
  if (has_second) {
    if (std::optional<Json> object = object_of(extracted)) return valid_result(std::move(*object));
  }

  const std::string_view previewed = has_second ? std::string_view(extracted) : cleaned;
  Json result;
  result["found"] = true;
  result["valid"] = false;
  result["parse_error"] = last_error.empty() ? "invalid JSON" : last_error;
  result["raw_preview"] = preview_of(previewed);
  return result;
}

Json parse_existing_cloud_json(std::string_view raw) {
  Json result = parse_cloud_json_payload(raw);
  result.erase("data");
  return result;
}

GatewayCredentials read_cloud_json_secret(const Json& request) {
  const Json record = exec::run_ssh(request, kCloudJsonReadCommand, kReadTimeoutSeconds);
  if (!record.value("ok", false)) throw Failure(exec::ssh_error_message(record));
  const std::string output = exec::successful_report_raw(record);
  if (output.empty()) throw Failure("VORN Gateway cloud.json was not found on WB");

  const Json parsed = parse_cloud_json_payload(output);
  if (!parsed.value("valid", false)) {
    throw Failure("VORN Gateway cloud.json найден, но его нельзя прочитать как JSON. Причина: " +
                  parsed.value("parse_error", std::string("invalid JSON")) +
                  ". Начало файла: " + parsed.value("raw_preview", std::string()));
  }
  const Json& data = parsed.at("data");
  GatewayCredentials credentials{first_string_value(data, kGatewayIdKeys),
                                 first_string_value(data, kGatewayTokenKeys)};
  if (credentials.gateway_id.empty() || credentials.gateway_token.empty()) {
    throw Failure(
        "VORN Gateway cloud.json прочитан, но в нем нет gatewayId/gatewayToken. Найденные поля: " +
        listed_member_names(data));
  }
  return credentials;
}

}  // namespace vorn::cloud
