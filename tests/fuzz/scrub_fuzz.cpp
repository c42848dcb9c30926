// Secret masking and the cleaning of SSH output on any bytes, each checked
// against the plain form of its rules (tests/exec/scrub_reference.h): the
// masking against PCRE2 applying the two patterns to the whole text, the
// cleaning against lowering every line with Unicode lower case.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/exec/scrub_reference.h"
#include "vorn_agent/exec/scrub.h"

namespace {

void require_equal(const char* what, const std::string& got, const std::string& expected) {
  if (got == expected) return;
  std::fprintf(stderr, "%s differs from the plain rules:\n  got      [%s]\n  expected [%s]\n", what,
               got.c_str(), expected.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  require_equal("scrub", vorn::exec::scrub(text), vorn::exec::reference_scrub(text));
  require_equal("clean_ssh_output", vorn::exec::clean_ssh_output(text),
                vorn::exec::reference_clean(text));
  return 0;
}
