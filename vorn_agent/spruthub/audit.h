#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn_agent/core/json.h"

// The read-only presence audit of Sprut.hub on a Linux host over SSH: one
// inventory script, then the parsing of its sectioned report into the
// installer's findings.
namespace vorn::spruthub {

// The report's sections, each a name (lower case) and its lines, in the order
// the names first appeared.
using SprutSections = std::vector<std::pair<std::string, std::vector<std::string>>>;

// One data file the script found under a Sprut.hub location.
struct SprutFile {
  std::string path;  // masked
  long long size = 0;
  std::string modified;  // "YYYY-MM-DD HH:MM", as the host printed it
  std::string kind;      // "database", "archive", "json", "config" or "file"
  bool likely_structure = false;
};

// Splits the script's output at the section marker lines; lines before the
// first marker and blank lines are dropped, the others are kept with
// trailing white space removed and masked. The SSH client's noise lines are
// dropped too, except in the sections that list names (paths, files).
SprutSections split_sprut_sections(std::string_view output);

// The lines of one section, or an empty list when the report has none.
const std::vector<std::string>& section_lines(const SprutSections& sections, std::string_view name);

// Each line trimmed with its white-space runs folded to one blank; blank
// lines and repeats are skipped; at most `limit` lines.
std::vector<std::string> unique_limited_lines(const std::vector<std::string>& lines,
                                              std::size_t limit = 80);

// The last white-space separated piece of the line that begins with "/", or
// "" when none does.
std::string remote_path_from_line(std::string_view line);

// "database", "archive", "json", "config" or "file", by the path's ending.
std::string classify_sprut_file(std::string_view path);

// The records of the FILES lines ("size<TAB>modified<TAB>path"): likely
// structure first, then databases, then larger first, otherwise in input
// order; at most 80.
std::vector<SprutFile> parse_sprut_files(const std::vector<std::string>& lines);

// "high", "medium" or "none": how surely the findings show Sprut.hub.
std::string sprut_confidence(const std::vector<std::string>& services,
                             const std::vector<std::string>& processes,
                             const std::vector<std::string>& docker,
                             const std::vector<std::string>& paths,
                             const std::vector<SprutFile>& files,
                             const std::vector<std::string>& http);

Json sprut_file_json(const SprutFile& file);

// The audit result's `spruthub` findings built from the report.
Json spruthub_findings(const SprutSections& sections);

// The audit result's `raw.sections`: every section's lines, normalised, at
// most 120 each.
Json raw_sections_json(const SprutSections& sections);

// POST /v1/spruthub/audit (and /v1/sprut/audit): the access check, then the
// inventory script over SSH; returns the audit result. Fails for an invalid
// SSH target and for a failed check or script run.
Json spruthub_audit(const Json& request);

}  // namespace vorn::spruthub
