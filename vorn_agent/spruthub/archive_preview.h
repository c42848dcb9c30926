#pragma once

#include <string>
#include <string_view>

#include "vorn_agent/core/json.h"

// The preview of a hub's newest backup archive: a Python program run on the
// hub's host over SSH finds and reads the archive and prints one line of
// JSON, the archive preview report; the agent turns it into the import
// proposal and answers with both. Read-only on every side.
namespace vorn::spruthub {

// POST /v1/spruthub/preview and /v1/sprut/preview: the archive preview
// result (ok, mode, readonly, host, agent_platform, spruthub, raw). Reads
// only the SSH target members of the request; every failure is thrown as
// vorn::Failure with the installer's text.
Json spruthub_preview(const Json& request);

// The script sent to `bash -s`: the wrapper with the program inside.
const std::string& spruthub_preview_script();

// The report in the script's cleaned, unmasked output, as a JSON object
// whose `ok` is true. Throws Failure with "SprutHub preview response is not
// valid JSON: ..." when it does not parse, and with the report's `error`
// ("SprutHub preview failed" when it has none) when it says it failed.
Json preview_report(std::string_view output);

// The `spruthub` member of the result for a report: the report's lists with
// their defaults, the counts, the proposal and its readiness, the next steps
// and the warnings. Takes the report by value: its lists are moved into the
// answer.
Json preview_findings(Json report);

}  // namespace vorn::spruthub
