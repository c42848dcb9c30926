#include "vorn_agent/exec/scrub.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "vorn_agent/core/regex.h"
#include "vorn_agent/core/request_secrets.h"
#include "vorn_agent/core/text.h"

namespace vorn::exec {
namespace {

// --- Scanning eight bytes at a time ------------------------------------------
//
// The tests on a word are exact about whether any of its bytes qualifies, so
// skipping words that fail them never skips a wanted byte.

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

std::uint64_t load_word(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

bool has_zero_byte(std::uint64_t word) { return ((word - kOnes) & ~word & kHighs) != 0; }

bool has_byte(std::uint64_t word, unsigned char b) { return has_zero_byte(word ^ (kOnes * b)); }

// The offset of the first byte at or after `pos` for which `wanted` holds,
// or s.size(); `word_may_hold` tells whether eight bytes hold one.
template <typename WordTest, typename ByteTest>
std::size_t find_byte(std::string_view s, std::size_t pos, WordTest word_may_hold,
                      ByteTest wanted) {
  while (pos + 8 <= s.size() && !word_may_hold(load_word(s.data() + pos))) pos += 8;
  while (pos < s.size() && !wanted(static_cast<unsigned char>(s[pos]))) ++pos;
  return pos;
}

// The two secret patterns, applied in this order. Letter case is ignored.
constexpr std::string_view kSecretAssignment =
    R"re(("?(?:gatewayToken|gateway_token|token|password|secret|key)"?\s*[:=]\s*)("[^"]+"|[^\s,}]+))re";
constexpr std::string_view kBearerCredential = R"re((Bearer\s+)[A-Za-z0-9._~+/=-]+)re";

// The same patterns anchored at the start offset: the scanner below finds the
// few places where a match can begin and lets PCRE2 decide only there.
const core::Regex& secret_assignment_at() {
  static const core::Regex regex("\\G" + std::string(kSecretAssignment), core::Regex::kCaseless);
  return regex;
}

const core::Regex& bearer_credential_at() {
  static const core::Regex regex("\\G" + std::string(kBearerCredential), core::Regex::kCaseless);
  return regex;
}

// --- Finding where a secret assignment can start --------------------------
//
// Every match of the assignment pattern holds a separator (':' or '=') that
// is preceded by: an optional '"', a key word, an optional '"' and a run of
// white space. Walking back from each separator gives the only offsets where
// a match through that separator can start; all of them share what follows
// the separator, so if PCRE2 fails at the earliest usable one it fails at all.

bool ends_with(std::string_view s, std::size_t end, std::string_view bytes) {
  return end >= bytes.size() && s.substr(end - bytes.size(), bytes.size()) == bytes;
}

// Length in bytes of the code point ending at `end` when PCRE2's \s (UTF and
// UCP) matches it, else 0. Multi-byte forms end in a lead byte plus
// continuation bytes, so matching the exact bytes finds a real code point.
std::size_t space_before(std::string_view s, std::size_t end) {
  const auto b = static_cast<unsigned char>(s[end - 1]);
  if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
  if (b < 0x80) return 0;
  static constexpr std::array<std::string_view, 2> kTwo = {"\xC2\x85", "\xC2\xA0"};
  for (const std::string_view form : kTwo) {
    if (ends_with(s, end, form)) return 2;
  }
  if (end < 3) return 0;
  const std::string_view last = s.substr(end - 3, 3);
  if (last == "\xE1\x9A\x80" || last == "\xE1\xA0\x8E" || last == "\xE3\x80\x80") return 3;
  if (last[0] == '\xE2') {
    const auto b1 = static_cast<unsigned char>(last[1]);
    const auto b2 = static_cast<unsigned char>(last[2]);
    // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
    if (b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
    if (b1 == 0x81 && b2 == 0x9F) return 3;
  }
  return 0;
}

// Start of `word` (lower case) when it ends at `end` in any letter case, as
// PCRE2 folds it: besides the ASCII pair, "k" also matches KELVIN SIGN and
// "s" LATIN SMALL LETTER LONG S.
std::optional<std::size_t> word_before(std::string_view s, std::size_t end, std::string_view word) {
  std::size_t pos = end;
  for (std::size_t i = word.size(); i-- > 0;) {
    const char c = word[i];
    if (pos == 0) return std::nullopt;
    const auto b = static_cast<unsigned char>(s[pos - 1]);
    if (b < 0x80) {
      if ((c == '_' ? b : (b | 0x20)) != static_cast<unsigned char>(c)) return std::nullopt;
      --pos;
    } else if (c == 'k' && ends_with(s, pos, "\xE2\x84\xAA")) {
      pos -= 3;
    } else if (c == 's' && ends_with(s, pos, "\xC5\xBF")) {
      pos -= 2;
    } else {
      return std::nullopt;
    }
  }
  return pos;
}

// The first offset at or after `floor` where a match through the separator at
// `sep` can start, if any.
std::optional<std::size_t> assignment_start(std::string_view s, std::size_t sep,
                                            std::size_t floor) {
  std::size_t end = sep;
  while (end > 0) {
    const std::size_t n = space_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  if (end > 0 && s[end - 1] == '"') --end;
  if (end == 0) return std::nullopt;
  // The key words end in n, d, t or y, letters that nothing else folds to.
  std::optional<std::size_t> word;     // gatewayToken or gateway_token
  std::optional<std::size_t> shorter;  // any other key word, "token" inside those two
  switch (static_cast<unsigned char>(s[end - 1]) | 0x20) {
    case 'n':
      word = word_before(s, end, "gatewaytoken");
      if (!word) word = word_before(s, end, "gateway_token");
      shorter = word_before(s, end, "token");
      break;
    case 'd':
      shorter = word_before(s, end, "password");
      break;
    case 't':
      shorter = word_before(s, end, "secret");
      break;
    case 'y':
      shorter = word_before(s, end, "key");
      break;
    default:
      return std::nullopt;
  }
  // In ascending order: each word's start, preceded by its opening quote.
  // When the longer word begins below the floor, the "token" inside it may
  // still begin above.
  for (const std::optional<std::size_t>& w : {word, shorter}) {
    if (!w) continue;
    if (*w > 0 && s[*w - 1] == '"' && *w - 1 >= floor) return *w - 1;
    if (*w >= floor) return *w;
  }
  return std::nullopt;
}

// A secret value at [kept, end) that becomes "***"; what the match holds
// before it (its group 1) survives.
struct Mask {
  std::size_t kept, end;
};

Mask mask_of(const core::Regex::Match& match) { return {match.end(1), match.end()}; }

// The text with its masks applied, allocated once at its final size. Masks
// come in order, each ending by the next one's `kept`.
std::string with_masks(std::string_view s, const std::vector<Mask>& masks) {
  static constexpr std::string_view kStars = "***";
  std::size_t size = s.size();
  for (const Mask& m : masks) size = size - (m.end - m.kept) + kStars.size();
  std::string out;
  out.reserve(size);
  std::size_t copied = 0;
  for (const Mask& m : masks) {
    out.append(s.substr(copied, m.kept - copied));
    out.append(kStars);
    copied = m.end;
  }
  out.append(s.substr(copied));
  return out;
}

bool may_hold_separator(std::uint64_t word) { return has_byte(word, ':') || has_byte(word, '='); }
bool is_separator(unsigned char c) { return c == ':' || c == '='; }

// Whether the byte before a separator can end `"?key"?\s*`: a last letter of
// a key word, a quote, or white space (ASCII, or a byte of a longer code point).
bool may_precede_separator(unsigned char b) {
  switch (b | 0x20) {
    case 'n':
    case 'd':
    case 't':
    case 'y':
      return true;
    default:
      return b == '"' || b == ' ' || (b >= 0x09 && b <= 0x0D) || b >= 0x80;
  }
}

std::vector<Mask> assignment_masks(std::string_view s) {
  const core::Regex& regex = secret_assignment_at();
  std::vector<Mask> masks;
  std::size_t floor = 0;  // end of the last match: matches do not overlap
  for (std::size_t sep = 1;; ++sep) {
    sep = find_byte(s, sep, may_hold_separator, is_separator);
    if (sep >= s.size()) break;
    if (!may_precede_separator(static_cast<unsigned char>(s[sep - 1]))) continue;
    const std::optional<std::size_t> start = assignment_start(s, sep, floor);
    if (!start) continue;
    const auto match = regex.find(s, *start);
    if (!match) continue;
    masks.push_back(mask_of(*match));
    floor = match->end();
    sep = floor - 1;  // the value follows the separator, so this moves on
  }
  return masks;
}

// Every bearer match begins with the six letters of "bearer" (no other code
// point folds to any of them).
bool is_bearer_at(std::string_view s, std::size_t pos) {
  static constexpr std::string_view kWord = "bearer";
  if (s.size() - pos < kWord.size()) return false;
  for (std::size_t i = 0; i < kWord.size(); ++i) {
    if ((static_cast<unsigned char>(s[pos + i]) | 0x20) != static_cast<unsigned char>(kWord[i]))
      return false;
  }
  return true;
}

// The offset of the next "be" in any letter case at or after `pos`, or
// s.size(). Setting bit 0x20 maps only 'B' and 'E' onto 'b' and 'e'.
std::size_t find_be(std::string_view s, std::size_t pos) {
  constexpr std::uint64_t kCase = kOnes * 0x20;
  while (pos + 9 <= s.size()) {
    const std::uint64_t first = load_word(s.data() + pos) | kCase;
    const std::uint64_t second = load_word(s.data() + pos + 1) | kCase;
    if (has_zero_byte((first ^ (kOnes * 'b')) | (second ^ (kOnes * 'e')))) break;
    pos += 8;
  }
  for (; pos + 1 < s.size(); ++pos) {
    if ((static_cast<unsigned char>(s[pos]) | 0x20) == 'b' &&
        (static_cast<unsigned char>(s[pos + 1]) | 0x20) == 'e')
      return pos;
  }
  return s.size();
}

// Appends the bearer masks of s[from, to): matches end by `to` at the latest.
void add_bearer_masks(std::string_view s, std::size_t from, std::size_t to,
                      std::vector<Mask>& masks) {
  const core::Regex& regex = bearer_credential_at();
  const std::string_view part = s.substr(0, to);
  for (std::size_t pos = from;; ++pos) {
    pos = find_be(part, pos);
    if (pos == part.size()) break;
    if (!is_bearer_at(part, pos)) continue;
    const auto match = regex.find(part, pos);
    if (!match) continue;
    masks.push_back(mask_of(*match));
    pos = match->end() - 1;
  }
}

// --- Records ---------------------------------------------------------------

// A member as text: missing and null give "", a string is itself, any other
// value its text form.
std::string member_text(const Json& record, std::string_view name) {
  if (!record.is_object()) return {};
  const auto it = record.find(name);
  return it == record.end() ? std::string() : json::text_of(*it);
}

bool record_ok(const Json& record) {
  if (!record.is_object()) return false;
  const auto it = record.find("ok");
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// --- OpenSSH noise -----------------------------------------------------------

unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

bool starts_with_caseless(std::string_view s, std::string_view lower) {
  if (s.size() < lower.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (fold(static_cast<unsigned char>(s[i])) != static_cast<unsigned char>(lower[i]))
      return false;
  }
  return true;
}

// A fixed ASCII text (in lower case) searched for in many lines in any ASCII
// letter case: Horspool's algorithm, which skips ahead by up to its length.
class CaselessNeedle {
 public:
  explicit CaselessNeedle(std::string_view lower) : lower_(lower) {
    skip_.fill(lower.size());
    for (std::size_t i = 0; i + 1 < lower.size(); ++i) {
      const auto c = static_cast<unsigned char>(lower[i]);
      skip_[c] = lower.size() - 1 - i;
      if (c >= 'a' && c <= 'z') skip_[c - ('a' - 'A')] = lower.size() - 1 - i;
    }
  }

  bool in(std::string_view s) const {
    const std::size_t n = lower_.size();
    for (std::size_t pos = 0; pos + n <= s.size();) {
      const auto last = static_cast<unsigned char>(s[pos + n - 1]);
      if (fold(last) == static_cast<unsigned char>(lower_[n - 1]) &&
          starts_with_caseless(s.substr(pos, n - 1), lower_.substr(0, n - 1))) {
        return true;
      }
      pos += skip_[last];
    }
    return false;
  }

 private:
  std::string_view lower_;
  std::array<std::size_t, 256> skip_{};
};

bool may_hold_non_ascii(std::uint64_t word) { return (word & kHighs) != 0; }
bool is_non_ascii(unsigned char c) { return c >= 0x80; }

// Whether the rules may test `t` in ASCII letter case only. Unicode lower case
// turns only two code points outside ASCII into ASCII letters: KELVIN SIGN
// (U+212A, to "k") and CAPITAL I WITH DOT ABOVE (U+0130, to "i" and a
// combining dot); every other one stays outside ASCII. So text without those
// two holds an ASCII rule text in lower case exactly where it holds it in any
// ASCII letter case.
bool ascii_case_suffices(std::string_view t) {
  const std::size_t pos = find_byte(t, 0, may_hold_non_ascii, is_non_ascii);
  if (pos == t.size()) return true;
  const std::string_view rest = t.substr(pos);
  return rest.find("\xE2\x84\xAA") == std::string_view::npos &&
         rest.find("\xC4\xB0") == std::string_view::npos;
}

// The OpenSSH client's noise: its warnings (the three lines of the notice
// about a key exchange that is not post-quantum among them), the notice that
// a host key was added, and password prompts. `t` is a trimmed line.
bool is_ssh_noise(std::string_view t, std::string& lowered) {
  if (t.empty()) return true;
  std::string_view l = t;
  if (!ascii_case_suffices(t)) {
    lowered = text::to_lower(t);
    l = lowered;
  }
  static const CaselessNeedle post_quantum("post-quantum key exchange");
  static const CaselessNeedle store_now("store now, decrypt later");
  static const CaselessNeedle pq_page("openssh.com/pq.html");
  static const CaselessNeedle password("password:");
  return starts_with_caseless(l, "** warning:") || post_quantum.in(l) || store_now.in(l) ||
         pq_page.in(l) || starts_with_caseless(l, "warning: permanently added") || password.in(l);
}

}  // namespace

// The bearer pattern applies to the text as the assignment pattern left it.
// There every masked value reads "***", and no bearer match can hold a '*':
// each match lies within one stretch of the original text that ends where a
// masked value begins (or at the end). So each stretch is matched alone,
// bounded there, and both kinds of mask are applied in a single copy.
std::string scrub(std::string_view original) {
  // The request's own secrets go first, wherever they stand: a pattern below
  // that stops inside one (at an escaped quote) would leave its end.
  std::string remembered;
  std::string_view text = original;
  if (secrets::any_remembered()) {
    remembered = secrets::masked(original);
    text = remembered;
  }
  const std::vector<Mask> assignments = assignment_masks(text);
  std::vector<Mask> masks;
  masks.reserve(assignments.size());
  std::size_t from = 0;
  for (const Mask& assignment : assignments) {
    add_bearer_masks(text, from, assignment.kept, masks);
    masks.push_back(assignment);
    from = assignment.end;
  }
  add_bearer_masks(text, from, text.size(), masks);
  return masks.empty() ? std::string(text) : with_masks(text, masks);
}

std::string scrub(const Json& text) { return scrub(json::text_of(text)); }

void scrub_value(Json& value) {
  if (value.is_string()) {
    std::string& text = value.get_ref<std::string&>();
    text = scrub(std::string_view(text));
  } else if (value.is_array()) {
    for (Json& item : value) scrub_value(item);
  } else if (value.is_object()) {
    for (auto& [name, member] : value.get_ref<Json::object_t&>()) {
      const bool filled = (member.is_string() && !member.get_ref<const std::string&>().empty()) ||
                          member.is_number();
      if (filled && secrets::is_secret_name(name)) {
        member = "***";
      } else {
        scrub_value(member);
      }
    }
  }
}

std::string merged_output(const Json& record) {
  std::string out;
  bool any = false;
  std::string first;
  for (const char* name : {"stdout", "stderr"}) {
    const std::string value(text::trim(member_text(record, name)));
    if (value.empty() || (any && value == first)) continue;
    if (any) {
      out += '\n';
    } else {
      first = value;
      any = true;
    }
    out += value;
  }
  return out;
}

std::string clean_ssh_output(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::string buffer;
  bool any = false;
  for (const std::string_view line : text::split_lines(text)) {
    if (is_ssh_noise(text::trim(line), buffer)) continue;
    if (any) out += '\n';
    out.append(text::trim_right(line));
    any = true;
  }
  const std::string_view trimmed = text::trim(out);
  if (trimmed.size() == out.size()) return out;
  return std::string(trimmed);
}

std::string clean_ssh_output(const Json& text) { return clean_ssh_output(json::text_of(text)); }

std::string ssh_error_message(const Json& record) {
  const std::string text = merged_output(record);
  const std::string l = text::to_lower(text);
  if (contains(l, "permission denied")) {
    return "Wiren Board не принял админ-доступ: проверь пароль root или разрешенный "
           "пользователь для служебного доступа.";
  }
  if (contains(l, "connection refused")) {
    return "Wiren Board не принимает служебное подключение: порт закрыт или доступ выключен.";
  }
  if (contains(l, "timed out")) {
    return "Wiren Board не ответил на служебное подключение. Проверь IP и что Mac в той же сети.";
  }
  if (contains(l, "could not resolve hostname")) {
    return "Неверный адрес WB: Agent не смог найти такой host.";
  }
  if (contains(l, "host key verification failed")) {
    return "Компьютер остановил проверку доверия к Wiren Board. Нужно обновить trusted host для "
           "этого WB.";
  }
  std::string cleaned = clean_ssh_output(std::string_view(text));
  if (cleaned.empty()) return "Wiren Board service access is not reachable";
  return cleaned;
}

std::string successful_stdout(const Json& record) {
  if (!record_ok(record)) return {};
  return clean_ssh_output(std::string_view(member_text(record, "stdout")));
}

std::string successful_stdout_raw(const Json& record) {
  return clean_ssh_output(std::string_view(successful_report_raw(record)));
}

std::string successful_report_raw(const Json& record) {
  if (!record_ok(record)) return {};
  std::string raw = member_text(record, "stdout_raw");
  if (raw.empty()) raw = member_text(record, "stdout");
  return raw;
}

Json public_command_result(const Json& record) {
  if (!record.is_object()) return record;
  Json copy = Json::object();
  for (const auto& [name, value] : record.items()) {
    if (std::string_view(name).ends_with("_raw")) continue;
    // The output was masked when the command ended. A secret the request
    // learned since (a token read from that very output) is masked now, on
    // the unmasked copy: the patterns may have cut through it then.
    const auto raw = record.find(name + "_raw");
    if (raw != record.end() && raw->is_string() && secrets::any_remembered()) {
      copy[name] = scrub(std::string_view(raw->get_ref<const std::string&>()));
    } else {
      copy[name] = value;
    }
  }
  return copy;
}

std::vector<std::string> path_lines(const Json& record) {
  // A line that starts with "/", or a size (12K, 4.0K, 1.5G, 512) followed by
  // white space and an absolute path, as `ls -d` and `du` print them.
  static const core::Regex path_line(R"re((^/|[0-9.]+[KMGTPE]?i?B?\s+/))re");
  std::vector<std::string> lines;
  const std::string out = successful_stdout(record);
  for (const std::string_view line : text::split_lines(out)) {
    const std::string_view t = text::trim(line);
    if (path_line.search(t)) lines.emplace_back(t);
  }
  return lines;
}

namespace {

// Bytes that may belong to something compaction removes or folds: NUL, the
// ASCII white space other than the blank, and the lead bytes C2, E1, E2 and
// E3, with which every non-ASCII white-space character of the set is encoded.
// Text without them holds no such character (invalid bytes stay as they are
// and are no white space either).
constexpr std::array<bool, 256> kMayFold = [] {
  std::array<bool, 256> table{};
  table[0x00] = true;
  for (int b = 0x09; b <= 0x0D; ++b) table[b] = true;
  for (int b = 0x1C; b <= 0x1F; ++b) table[b] = true;
  table[0xC2] = true;
  for (int b = 0xE1; b <= 0xE3; ++b) table[b] = true;
  return table;
}();

// True when compaction leaves the text as it is apart from a cut: nothing to
// remove or fold, and blanks only one at a time between other characters.
bool already_folded(std::string_view text) {
  if (text.empty() || text.front() == ' ' || text.back() == ' ') return false;
  char previous = 0;
  for (const char c : text) {
    if (kMayFold[static_cast<unsigned char>(c)] || (c == ' ' && previous == ' ')) return false;
    previous = c;
  }
  return true;
}

std::string fold_and_cut(std::string_view raw, std::size_t limit) {
  const std::string_view t = text::trim(raw);
  // Copy the text, dropping NULs and folding each run of white space inside
  // into one blank. Bytes that are not valid UTF-8 are kept as they are.
  std::string folded;
  folded.reserve(t.size());
  bool in_space = false;
  std::size_t pos = 0;
  while (pos < t.size()) {
    const std::size_t start = pos;
    const char32_t cp = text::next_code_point(t, pos);
    if (cp == 0) continue;
    if (text::is_space(cp)) {
      in_space = true;
      continue;
    }
    if (in_space && !folded.empty()) folded += ' ';
    in_space = false;
    folded.append(t.substr(start, pos - start));
  }
  if (text::code_points(folded) <= limit) return folded;
  std::string cut(text::first_code_points(folded, limit - 1));
  cut += "\u2026";
  return cut;
}

}  // namespace

std::string_view vorn_compact_view(std::string_view text, std::size_t limit, std::string& storage) {
  limit = std::max<std::size_t>(limit, 1);
  // A code point takes at least one byte, so a text no longer in bytes than
  // the limit is within it.
  if (text.empty() ||
      (already_folded(text) && (text.size() <= limit || text::code_points(text) <= limit))) {
    return text;
  }
  storage = fold_and_cut(text, limit);
  return storage;
}

std::string_view vorn_compact_view(const Json& value, std::size_t limit, std::string& storage) {
  if (value.is_string())
    return vorn_compact_view(value.get_ref<const std::string&>(), limit, storage);
  storage = fold_and_cut(json::text_of(value), std::max<std::size_t>(limit, 1));
  return storage;
}

std::string vorn_compact(std::string_view text, std::size_t limit) {
  std::string storage;
  const std::string_view compacted = vorn_compact_view(text, limit, storage);
  if (compacted.data() == storage.data()) return storage;
  return std::string(compacted);
}

std::string vorn_compact(const Json& value, std::size_t limit) {
  std::string storage;
  const std::string_view compacted = vorn_compact_view(value, limit, storage);
  if (compacted.data() == storage.data()) return storage;
  return std::string(compacted);
}

}  // namespace vorn::exec
