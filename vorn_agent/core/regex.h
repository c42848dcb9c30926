#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A compiled PCRE2 pattern, always with UTF and UCP, so that \b, \d, \s and
// letter case behave on Cyrillic as they do on Latin text. Compile patterns
// once (function-local statics) and share them: matching is thread-safe.
namespace vorn::core {

class Regex {
 public:
  enum Flags : unsigned { kNone = 0, kCaseless = 1 };

  // Throws std::invalid_argument with PCRE2's message on a bad pattern.
  explicit Regex(std::string_view pattern, unsigned flags = kNone);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  class Match {
   public:
    // Group 0 is the whole match; an unset group is empty.
    std::string_view group(std::size_t index) const;
    std::string_view group(std::string_view name) const;
    bool has_group(std::size_t index) const;
    std::size_t begin(std::size_t index = 0) const { return spans_[index].first; }
    std::size_t end(std::size_t index = 0) const { return spans_[index].second; }

   private:
    friend class Regex;
    const Regex* regex_ = nullptr;
    std::string_view subject_;
    std::vector<std::pair<std::size_t, std::size_t>> spans_;  // npos for unset groups
  };

  // The first match at or after `start`.
  std::optional<Match> find(std::string_view subject, std::size_t start = 0) const;
  bool search(std::string_view subject) const { return find(subject).has_value(); }

  // Replaces every non-overlapping match, left to right, by what `replace`
  // appends to `out` for it.
  template <typename Fn>
  std::string replace_all(std::string_view subject, Fn&& replace) const {
    std::string out;
    bool replaced = false;
    std::size_t copied = 0;
    std::size_t start = 0;
    while (start <= subject.size()) {
      auto match = find(subject, start);
      if (!match) break;
      replaced = true;
      out.append(subject.substr(copied, match->begin() - copied));
      replace(*match, out);
      copied = match->end();
      start = match->end() > match->begin() ? match->end() : next_start(subject, match->end());
    }
    if (!replaced) return std::string(subject);
    out.append(subject.substr(copied));
    return out;
  }

 private:
  // After an empty match the search goes on at the next code point, never
  // between the bytes of one.
  static std::size_t next_start(std::string_view subject, std::size_t pos) {
    ++pos;
    while (pos < subject.size() && (static_cast<unsigned char>(subject[pos]) & 0xC0) == 0x80) ++pos;
    return pos;
  }

  struct Code;
  std::unique_ptr<Code> code_;
};

}  // namespace vorn::core
