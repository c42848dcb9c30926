// Wraps PCRE2 behind Regex: the constructor compiles a pattern, find runs it, and Match answers
// from offsets copied out of PCRE2's result. The compiled code is shared between threads, while
// the block a match writes to belongs to the calling thread. A Match points back to its Regex and
// views the subject, so both must outlive it. The width must be defined before pcre2.h is
// included, as it selects the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "vorn_agent/core/regex.h"

#include <pcre2.h>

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

// Match data is per thread: sized for the pattern with the most groups seen
// on this thread, grown on demand.
pcre2_match_data* thread_match_data(pcre2_code* code) {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data;
  thread_local uint32_t capacity = 0;
  uint32_t groups = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
  // Slot 0 holds the whole match, so a pattern with 2 groups needs 3 slots. A larger block left by
  // another pattern is reused as it is.
  if (!data || capacity < groups + 1) {
    data.reset(pcre2_match_data_create(groups + 1, nullptr));
    capacity = groups + 1;
  }
  return data.get();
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
  pcre2_match_data* data = thread_match_data(code_->code);
  // The whole subject is passed with an offset, not a cut one, so that \b and lookbehind still see
  // the text before `start`.
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), start, 0, data, nullptr);
  if (rc <= 0) return std::nullopt;  // no match, or a matching error (treated as no match)
  uint32_t groups = 0;
  pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  Match match;
  match.regex_ = this;
  match.subject_ = subject;
  // rc is one more than the highest group that matched, so later groups keep npos. For (a)|(b) on
  // "a", rc is 2 while three spans exist, and group 2 stays unset.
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
