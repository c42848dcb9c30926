#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

// Member order is part of every answer, so every JSON value keeps it.
using Json = nlohmann::ordered_json;

namespace json {

// "Empty" values: null, false, 0, 0.0, "", [] and {}.
bool is_empty(const Json& value);

// The text of a number: an integer in decimal digits; any other number in the
// shortest form that reads back to the same value, fixed notation with at
// least one digit after the point for magnitudes in [1e-4, 1e16), exponent
// notation otherwise (2.0, 21.5, 1e+16, 1e-05).
std::string number_text(const Json& number);

// The text of any value: empty values give "", a string is taken unchanged, a
// number as number_text, true as "true", non-empty arrays and objects as their
// compact JSON text.
std::string text_of(const Json& value);

// The value as a whole number, the way request members are read: a number
// loses its fraction (toward zero), a string must hold a whole decimal number
// (white space around it allowed), true counts as 1 and false as 0. Magnitudes
// are clamped to text::kWholeNumberLimit. nullopt for anything else.
std::optional<long long> whole_number(const Json& value);

// Compact JSON text with non-ASCII characters written as themselves; invalid
// UTF-8 inside strings becomes U+FFFD instead of failing.
std::string dump(const Json& value);

// An empty object with room for `members` members. ordered_json keeps an
// object's members in a std::vector of pair<const string, Json>, which cannot
// be moved: every growth of that vector copies each member so far, deep. An
// object built member by member that takes large members reserves its room
// first.
Json reserved_object(std::size_t members);

// A member of an object: null when absent or when `object` is no object.
const Json& member(const Json& object, std::string_view name);

// A member that must be an array: any other value, or none, reads as an
// empty array.
const Json& array_member(const Json& object, std::string_view name);

// No JSON the agent reads (requests, hub messages, remote reports, cloud
// answers) has objects anywhere near this size (a hub's largest have tens of
// members); a larger one is refused as a parse error before it is built. It
// also bounds what the reader holds for a while on top of the value while it
// closes an object: the index that finds repeated names.
inline constexpr std::size_t kMaxMembers = 100000;

// What a parsed value may take in memory, by default. A value costs far
// more than its text: `["", "", ...]` builds some 27 bytes for each of its
// bytes, and a hostile peer picks the shape that builds the most. So the
// reader counts what it builds (each value's slot, its string's heap and its
// container's, as the standard library on this platform allocates them) and
// refuses a document that passes its limit, before building more. A real
// request, gateway state, cloud answer or script report builds a few MiB at
// most; readers of larger documents (the hub's lists) pass their own limit.
inline constexpr std::size_t kMaxBuiltBytes = std::size_t{32} << 20;

// What one parse, or several whose values are kept together, may build.
struct BuildBudget {
  std::size_t limit = kMaxBuiltBytes;
  std::size_t used = 0;
};

// Parses JSON text; throws nlohmann::json::parse_error on malformed input, on
// a number longer than kMaxNumberBytes, on an object of more than kMaxMembers
// members, on nesting deeper than
// kMaxNesting levels and on a value that would take the budget's use past
// its limit (counted as above). What the value takes is added to the
// budget's use.
Json parse(std::string_view text, BuildBudget& budget);

// The same with a budget of its own.
Json parse(std::string_view text, std::size_t max_built = kMaxBuiltBytes);

// What the parses on this thread have built since the last call, and starts
// the count again: a request that read large documents gives the heap's free
// pages back once it is done.
std::size_t take_built_on_this_thread();

// A parse error's message quotes at most this many bytes of the text: the
// parser's own message for a token it cannot read quotes the whole token,
// and a hostile text's token can be megabytes long.
inline constexpr std::size_t kQuotedTokenBytes = 40;

// No number that means anything is longer; a longer one is a parse error.
inline constexpr std::size_t kMaxNumberBytes = 4096;

// A parse error's message for the installer: without nlohmann's exception tag
// ("[json.exception.parse_error.101] ") and without its "; last read: ..."
// excerpt, which would quote the peer's own bytes (perhaps a secret the mask
// does not know, or megabytes of them).
std::string parse_error_text(std::string_view what);

// Text from a peer nested deeper than this is refused (by parse, and by the
// readers that name the place first): copying, writing and comparing a
// parsed value recurse once per level, and a hostile text of a few MiB could
// otherwise nest millions deep.
inline constexpr int kMaxNesting = 512;

// The byte offset of the first bracket outside strings that opens a level
// deeper than `limit`, nullopt when none does. Unbalanced or otherwise
// malformed text is left to the parser to refuse.
std::optional<std::size_t> nesting_exceeded_at(std::string_view text, int limit = kMaxNesting);

}  // namespace json
}  // namespace vorn
