#pragma once

#include <string>
#include <string_view>

#include "vorn_agent/core/regex.h"
#include "vorn_agent/core/text.h"

// The masking and the cleaning of SSH output as their rules are plainly
// written, for the tests and the fuzz target that compare the agent's faster
// forms with them on every input they make.
namespace vorn::exec {

// The two secret patterns applied the plain way: PCRE2 searching the whole
// text, first one pattern, then the other on its result. The agent's scanner
// must give the same text for every input.
inline std::string reference_scrub(std::string_view text) {
  static const core::Regex assignment(
      R"re(("?(?:gatewayToken|gateway_token|token|password|secret|key)"?\s*[:=]\s*)("[^"]+"|[^\s,}]+))re",
      core::Regex::kCaseless);
  static const core::Regex bearer(R"re((Bearer\s+)[A-Za-z0-9._~+/=-]+)re", core::Regex::kCaseless);
  const auto mask = [](const core::Regex::Match& match, std::string& out) {
    out.append(match.group(1));
    out.append("***");
  };
  return bearer.replace_all(assignment.replace_all(text, mask), mask);
}

// The noise rules as plainly written: every line lowered with Unicode lower case.
inline std::string reference_clean(std::string_view text) {
  std::string out;
  bool any = false;
  for (const std::string_view line : text::split_lines(text)) {
    const std::string_view t = text::trim(line);
    const std::string l = text::to_lower(t);
    const auto has = [&](std::string_view s) { return l.find(s) != std::string::npos; };
    if (t.empty() || l.starts_with("** warning:") || has("post-quantum key exchange") ||
        has("store now, decrypt later") || has("openssh.com/pq.html") ||
        l.starts_with("warning: permanently added") || has("password:"))
      continue;
    if (any) out += '\n';
    out.append(text::trim_right(line));
    any = true;
  }
  return std::string(text::trim(out));
}

}  // namespace vorn::exec
