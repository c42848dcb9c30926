#pragma once

#include <string>
#include <string_view>

#include "vorn_agent/core/json.h"

// The read-only scan of the storage structure Sprut.hub keeps on a host: a
// Python program run by the host's python3 finds and ranks the data files
// and describes the best of them without their values; the agent reads its
// one-line JSON report into the installer's findings.
namespace vorn::spruthub {

// SPRUTHUB_STRUCTURE_SCRIPT: the bash wrapper with the structure program in
// its here-document, the one script sent to `bash -s`.
const std::string& spruthub_structure_script();

// The structure report read from the script's cleaned output. Fails with
// "SprutHub structure response is not valid JSON: " and the parser's text for
// output that does not parse (or nests too deep), with a fixed text for JSON
// that is no object, and with the report's `error` ("SprutHub structure
// inspection failed" when it has none) when its `ok` is not true, as for
// "python3_not_found".
Json parse_structure_report(std::string_view output);

// The first 12 inspected records of kind "json", "archive", "h2_database" or
// "sqlite_database" whose score, as a whole number (0 when absent), is at
// least 3.
Json likely_sources(const Json& inspected);

// Each kind found in the candidates (a missing or empty kind counts as
// "file") with its number of candidates, in order of first appearance.
Json kind_counts(const Json& candidates);

// The result's `spruthub` object built from a report. Every text taken from
// the report (names, paths, keys, errors) passes through secret masking.
Json structure_findings(const Json& report);

// POST /v1/spruthub/structure (and /v1/sprut/structure): the access check,
// then the script over SSH; returns the structure scan result. Fails for an
// invalid SSH target, a failed check or run, and a report that is not good.
Json spruthub_structure(const Json& request);

}  // namespace vorn::spruthub
