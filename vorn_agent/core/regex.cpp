#define PCRE2_CODE_UNIT_WIDTH 8
#include "vorn_agent/core/regex.h"

#include <pcre2.h>

#include <memory>
#include <new>
#include <stdexcept>

namespace vorn::core {

// Owns the compiled pattern. The pointer is still null when a bad pattern makes the constructor
// throw, and pcre2_code_free accepts null.
struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

namespace {

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Match data for one match, sized for the pattern's groups. Not cached per
// thread: a thread_local with a destructor would be destroyed as its thread
// ends, and the Windows program's threads run such destructors after the C++
// runtime has already freed their thread_local storage (MinGW's emulated
// TLS), freeing whatever the heap had put there since.
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

MatchData match_data_for(pcre2_code* code) {
  MatchData data(pcre2_match_data_create_from_pattern(code, nullptr));
  if (!data) throw std::bad_alloc();
  return data;
}

}  // namespace

Regex::Regex(std::string_view pattern, unsigned flags) : code_(std::make_unique<Code>()) {
  // MATCH_INVALID_UTF lets a subject with broken UTF-8 be searched; without it the match would end
  // in an error, which find reports as no match.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & kCaseless) options |= PCRE2_CASELESS;
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                              &error, &offset, nullptr);
  if (!code_->code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::invalid_argument("bad pattern at " + std::to_string(offset) + ": " +
                                reinterpret_cast<const char*>(message));
  }
  // JIT is an optimisation only: without it the interpreter gives the same results.
  pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE);
}

// Defined here because unique_ptr can destroy Code only where the type is complete.
Regex::~Regex() = default;

std::optional<Regex::Match> Regex::find(std::string_view subject, std::size_t start) const {
  if (start > subject.size()) return std::nullopt;
  const MatchData owned = match_data_for(code_->code);
  pcre2_match_data* data = owned.get();
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), start, 0, data, nullptr);
  if (rc <= 0) return std::nullopt;  // no match, or a matching error (treated as no match)
  uint32_t groups = 0;
  pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  Match match;
  match.regex_ = this;
  match.subject_ = subject;
  match.spans_.resize(groups + 1, {std::string_view::npos, std::string_view::npos});
  for (uint32_t i = 0; i < static_cast<uint32_t>(rc) && i <= groups; ++i) {
    if (ovector[2 * i] != PCRE2_UNSET) match.spans_[i] = {ovector[2 * i], ovector[2 * i + 1]};
  }
  return match;
}

bool Regex::Match::has_group(std::size_t index) const {
  return index < spans_.size() && spans_[index].first != std::string_view::npos;
}

std::string_view Regex::Match::group(std::size_t index) const {
  if (!has_group(index)) return {};
  return subject_.substr(spans_[index].first, spans_[index].second - spans_[index].first);
}

std::string_view Regex::Match::group(std::string_view name) const {
  // PCRE2 wants a NUL-terminated name, which a string_view does not promise.
  const std::string key(name);
  const int number = pcre2_substring_number_from_name(regex_->code_->code,
                                                      reinterpret_cast<PCRE2_SPTR>(key.c_str()));
  if (number < 0) return {};
  return group(static_cast<std::size_t>(number));
}

}  // namespace vorn::core
