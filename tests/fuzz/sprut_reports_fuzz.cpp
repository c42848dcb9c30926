// The readers of what the Sprut.hub scripts print on a host, on any output:
// the audit's sectioned report and the findings built from its sections, the
// structure scan's JSON report and its findings, and the archive preview's
// report with the findings and proposal made from it. A reader may refuse a
// report only with Failure.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorn_agent/core/failure.h"
#include "vorn_agent/spruthub/archive_preview.h"
#include "vorn_agent/spruthub/audit.h"
#include "vorn_agent/spruthub/structure.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::spruthub;
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const SprutSections sections = split_sprut_sections(output);
  (void)spruthub_findings(sections);
  (void)raw_sections_json(sections);
  try {
    (void)structure_findings(parse_structure_report(output));
  } catch (const vorn::Failure&) {
  }
  try {
    (void)preview_findings(preview_report(output));
  } catch (const vorn::Failure&) {
  }
  return 0;
}
