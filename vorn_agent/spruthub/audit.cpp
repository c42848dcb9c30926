/*
 * Inventories a Linux host over SSH and turns the script's plain-text report into JSON findings
 * for the installer. spruthub_audit checks access, runs the script and hands its output to
 * split_sprut_sections. The named sections then go two ways: spruthub_findings normalises, ranks
 * and judges them, while raw_sections_json passes them on almost as printed. Masking happens
 * during the split, so both ways start from masked lines. The steps share no changing state; each
 * takes its input by const reference and returns a new value.
 */
#include "vorn_agent/spruthub/audit.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "vorn_agent/core/failure.h"
#include "vorn_agent/core/platform.h"
#include "vorn_agent/core/regex.h"
#include "vorn_agent/core/request.h"
#include "vorn_agent/core/text.h"
#include "vorn_agent/exec/command_runner.h"
#include "vorn_agent/exec/scrub.h"
#include "vorn_agent/spruthub/scripts.h"

namespace vorn::spruthub {
namespace {

// Must match what the script prints. The rest of the line is the section's name, trimmed and
// lower-cased, so the marker followed by " FILES" opens "files".
constexpr std::string_view kSectionMarker = "__VORN_SPRUT_SECTION__";

// Passed with the inventory script alone; the access check before it is called without this value.
constexpr double kScriptSeconds = 35;

// Larger than the limits used for the findings (40 to 80), so the raw part can still show lines
// that the findings cut off.
constexpr std::size_t kRawSectionLimit = 120;
// Applied after ranking, so the files dropped are the lowest ranked ones and not the last ones
// listed.
constexpr std::size_t kFileLimit = 80;
constexpr std::size_t kImportCandidateLimit = 20;

// The sections the script writes itself from the names of folders and files
// on the host. A name is never the SSH client's noise: a data file called
// like a line of its post-quantum notice is listed like any other. The other
// sections hold the lines of other programs (units, processes, sockets,
// pages), cleaned like any SSH output, so that a line naming a password
// prompt stays out of the findings.
constexpr std::array<std::string_view, 2> kNameSections = {"paths", "files"};

// The same names the script filters on.
const core::Regex& hub_name_pattern() {
  // Built on the first call and shared afterwards. Case is ignored, so "SPRUT.service" matches
  // too.
  static const core::Regex pattern("sprut|spruthub|sprut[. -]?hub", core::Regex::kCaseless);
  return pattern;
}

// Parts of a path under which the home's rooms and devices may be kept.
const core::Regex& structure_pattern() {
  // Searched in the whole path, folders included: "/srv/backup/a.bin" matches through its folder
  // although the file name says nothing.
  static const core::Regex pattern(
      "(room|rooms|device|devices|accessor|home|export|backup|config|sprut)",
      core::Regex::kCaseless);
  return pattern;
}

// The pieces of the line between white-space runs.
std::vector<std::string_view> pieces(std::string_view line) {
  // The pieces are views into `line` and are valid only as long as its text is. A piece_start of
  // npos means that the scan is between pieces.
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  std::size_t piece_start = std::string_view::npos;
  while (pos < line.size()) {
    const std::size_t start = pos;
    // This call moves `pos` past the code point, so `start` keeps where it began; a piece ends
    // there, before the white space.
    const char32_t cp = text::next_code_point(line, pos);
    if (text::is_space(cp)) {
      if (piece_start != std::string_view::npos)
        out.push_back(line.substr(piece_start, start - piece_start));
      piece_start = std::string_view::npos;
    } else if (piece_start == std::string_view::npos) {
      piece_start = start;
    }
  }
  // A piece that runs to the end of the line has no white space after it to close it, so it is
  // added here.
  if (piece_start != std::string_view::npos) out.push_back(line.substr(piece_start));
  return out;
}

// The comparison is case-sensitive; the caller passes a lower-cased name and lower-case endings.
bool ends_with_any(std::string_view name, std::initializer_list<std::string_view> endings) {
  return std::any_of(endings.begin(), endings.end(),
                     [name](std::string_view ending) { return name.ends_with(ending); });
}

// Starts from an array, so an empty list becomes [] and not null.
Json lines_json(const std::vector<std::string>& lines) {
  Json list = Json::array();
  for (const std::string& line : lines) list.push_back(line);
  return list;
}

// Each PATHS line gives its path (the whole line for a name-search hit).
std::vector<std::string> audit_paths(const std::vector<std::string>& lines) {
  std::vector<std::string> candidates;
  candidates.reserve(lines.size());
  for (const std::string& line : lines) {
    std::string path = remote_path_from_line(line);
    candidates.push_back(path.empty() ? std::string(text::trim(line)) : std::move(path));
  }
  // Repeats are removed after the paths are cut out, so two lines that differ only in the columns
  // before the same path count once.
  std::vector<std::string> paths = unique_limited_lines(candidates, 80);
  std::erase_if(paths, [](const std::string& path) { return path.empty(); });
  return paths;
}

// Walks the ranked list from the front, so the limit keeps the best ranked candidates. A likely
// path qualifies with any kind; otherwise only archives and databases do, so a .json file
// elsewhere is left out.
Json import_candidates(const std::vector<SprutFile>& files) {
  Json candidates = Json::array();
  for (const SprutFile& file : files) {
    if (candidates.size() == kImportCandidateLimit) break;
    if (file.likely_structure || file.kind == "archive" || file.kind == "database") {
      candidates.push_back(sprut_file_json(file));
    }
  }
  return candidates;
}

// `found` is true for "medium" as well as "high", so the first list also appears when data files
// are the sole evidence.
Json next_steps(bool found) {
  if (found) {
    return Json::array({"Показать найденную структуру интегратору",
                        "Собрать read-only parser под найденный формат SprutHub",
                        "Создать черновик комнат/устройств в Virized только после подтверждения"});
  }
  return Json::array({"Проверь, что SprutHub установлен на этом WB или доступен в этой сети",
                      "Если SprutHub на другом устройстве, нужен отдельный адрес для аудита"});
}

Json audit_warnings() {
  return Json::array({"Agent ничего не менял на Wiren Board и SprutHub.",
                      "Содержимое баз и конфигов не читалось: это безопасная инвентаризация для "
                      "следующего шага импорта."});
}

// The run's record, or a failure with the installer's message when it failed.
}  // namespace

// `index` maps a name to its position in `sections`, which keeps the order of first appearance. A
// marker that comes again with the same name adds its lines to the existing section.
SprutSections split_sprut_sections(std::string_view output) {
  SprutSections sections;
  std::unordered_map<std::string, std::size_t> index;
  std::vector<std::string>* current = nullptr;
  bool lists_names = false;
  for (const std::string_view line : text::split_lines(output)) {
    const std::string_view trimmed = text::trim(line);
    if (trimmed.starts_with(kSectionMarker)) {
      // A marker without a name opens no section: what follows it is dropped
      // like the lines before the first marker.
      const std::string name = text::to_lower(text::trim(trimmed.substr(kSectionMarker.size())));
      current = nullptr;
      if (name.empty()) continue;
      // Looked up by name, so that a host printing many markers costs linear time.
      const auto [slot, added] = index.try_emplace(name, sections.size());
      if (added) sections.emplace_back(name, std::vector<std::string>{});
      // Taken after emplace_back, because a growing vector may move its elements and leave older
      // pointers dangling. Until the next marker nothing is added to `sections`, so the pointer
      // holds.
      current = &sections[slot->second].second;
      lists_names =
          std::find(kNameSections.begin(), kNameSections.end(), name) != kNameSections.end();
      continue;
    }
    // The line holds no line break: cleaning it alone is the noise test.
    if (current != nullptr && !trimmed.empty() &&
        (lists_names || !exec::clean_ssh_output(trimmed).empty())) {
      // Only the right side is trimmed. A files line with an empty size begins with a tab, and
      // trimming the left side would remove that field and shift the others.
      current->push_back(exec::scrub(text::trim_right(line)));
    }
  }
  return sections;
}

const std::vector<std::string>& section_lines(const SprutSections& sections,
                                              std::string_view name) {
  // Static, so the reference returned for an absent section stays valid after the call. In the
  // other case the reference points into `sections` and lasts as long as it does.
  static const std::vector<std::string> kNone;
  for (const auto& [section, lines] : sections) {
    if (section == name) return lines;
  }
  return kNone;
}

// Keeps the order of first appearance. The limit counts accepted lines, so blanks and repeats do
// not use it up, and a limit of 0 gives an empty list.
std::vector<std::string> unique_limited_lines(const std::vector<std::string>& lines,
                                              std::size_t limit) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::string storage;
  for (const std::string& line : lines) {
    if (out.size() >= limit) break;
    // Trimmed, each white-space run one blank, never cut.
    const std::string_view item =
        exec::vorn_compact_view(line, std::numeric_limits<std::size_t>::max(), storage);
    // Compared after folding, so "a  b" and "a b" are the same line. `item` is a view, so the set
    // and the result each store their own copy.
    if (item.empty() || !seen.emplace(item).second) continue;
    out.emplace_back(item);
  }
  return out;
}

std::string remote_path_from_line(std::string_view line) {
  const std::vector<std::string_view> parts = pieces(line);
  // Searched from the end, so a listing line such as "link /a -> /b" gives "/b".
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (it->starts_with('/')) return std::string(*it);
  }
  return {};
}

// The last ending decides: "hub.tar.gz" and "home.db.bak" are both archives. Lower-casing first
// makes "HUB.DB" a database.
std::string classify_sprut_file(std::string_view path) {
  const std::string lower = text::to_lower(path);
  if (ends_with_any(lower, {".db", ".sqlite", ".sqlite3"})) return "database";
  if (ends_with_any(lower, {".zip", ".tar", ".tgz", ".gz", ".backup", ".bak"})) return "archive";
  if (lower.ends_with(".json")) return "json";
  if (ends_with_any(lower, {".yml", ".yaml", ".conf", ".properties"})) return "config";
  return "file";
}

std::vector<SprutFile> parse_sprut_files(const std::vector<std::string>& lines) {
  std::vector<SprutFile> files;
  for (const std::string& line : lines) {
    // Only the first two tabs separate fields, so a tab inside the path stays part of it. Lines
    // with fewer than two tabs are skipped.
    const std::size_t first = line.find('\t');
    if (first == std::string::npos) continue;
    const std::size_t second = line.find('\t', first + 1);
    if (second == std::string::npos) continue;
    const std::string_view view(line);
    const std::string_view path = text::trim(view.substr(second + 1));
    if (path.empty()) continue;

    SprutFile file;
    file.path = exec::scrub(path);
    // A size that does not parse becomes 0 and the file is kept; it then ranks last among files
    // that are otherwise equal.
    file.size = text::parse_whole_number(view.substr(0, first)).value_or(0);
    file.modified = std::string(text::trim(view.substr(first + 1, second - first - 1)));
    // The kind and the structure test use the path as it stood in the line, so the masking done
    // for file.path cannot change them.
    file.kind = classify_sprut_file(path);
    file.likely_structure = structure_pattern().search(path);
    files.push_back(std::move(file));
  }
  // For example, "/srv/rooms.yml" with 5 bytes comes before "/srv/a.db" with 10, and that before
  // "/srv/b.log" with 900: structure first, then database, then size. The stable sort keeps input
  // order for ties.
  std::stable_sort(files.begin(), files.end(), [](const SprutFile& a, const SprutFile& b) {
    if (a.likely_structure != b.likely_structure) return a.likely_structure;
    const bool a_database = a.kind == "database";
    const bool b_database = b.kind == "database";
    if (a_database != b_database) return a_database;
    return a.size > b.size;
  });
  if (files.size() > kFileLimit) files.resize(kFileLimit);
  return files;
}

std::string sprut_confidence(const std::vector<std::string>& services,
                             const std::vector<std::string>& processes,
                             const std::vector<std::string>& docker,
                             const std::vector<std::string>& paths,
                             const std::vector<SprutFile>& files,
                             const std::vector<std::string>& http) {
  // Lines are joined with a line break so that the end of one and the start of the next cannot
  // form the hub's name together.
  std::string joined;
  for (const auto* list : {&services, &processes, &docker, &paths, &http}) {
    for (const std::string& line : *list) {
      if (!joined.empty()) joined += '\n';
      joined += line;
    }
  }
  const bool named = hub_name_pattern().search(joined);
  // Pages are left out here, since an answer over HTTP is no trace on the host itself. A page
  // naming the hub gives "medium" alone and "high" once a service, process, container or path line
  // is also present; the name and the trace may come from different lists.
  const bool local_traces =
      !services.empty() || !processes.empty() || !docker.empty() || !paths.empty();
  if (named && local_traces) return "high";
  if (!files.empty()) return "medium";
  if (named) return "medium";
  return "none";
}

Json sprut_file_json(const SprutFile& file) {
  Json record = Json::object();
  record["path"] = file.path;
  record["size"] = file.size;
  record["modified"] = file.modified;
  record["kind"] = file.kind;
  record["likely_structure"] = file.likely_structure;
  return record;
}

Json spruthub_findings(const SprutSections& sections) {
  const std::vector<std::string> services =
      unique_limited_lines(section_lines(sections, "services"), 60);
  const std::vector<std::string> processes =
      unique_limited_lines(section_lines(sections, "processes"), 40);
  const std::vector<std::string> ports = unique_limited_lines(section_lines(sections, "ports"), 60);
  const std::vector<std::string> docker =
      unique_limited_lines(section_lines(sections, "docker"), 40);
  const std::vector<std::string> http = unique_limited_lines(section_lines(sections, "http"), 40);
  const std::vector<std::string> paths = audit_paths(section_lines(sections, "paths"));
  const std::vector<SprutFile> files = parse_sprut_files(section_lines(sections, "files"));

  // Uses the normalised lists, so blank lines in a section do not count as traces.
  const std::string confidence = sprut_confidence(services, processes, docker, paths, files, http);
  const bool found = confidence != "none";

  Json files_json = Json::array();
  for (const SprutFile& file : files) files_json.push_back(sprut_file_json(file));
  Json candidates = import_candidates(files);
  // Read before `candidates` is moved into the findings below; a moved-from value would look empty
  // and turn this into false.
  const bool import_ready = !candidates.empty();

  Json findings = Json::object();
  findings["found"] = found;
  findings["confidence"] = confidence;
  findings["services"] = lines_json(services);
  findings["processes"] = lines_json(processes);
  findings["ports"] = lines_json(ports);
  findings["docker"] = lines_json(docker);
  findings["http"] = lines_json(http);
  findings["paths"] = lines_json(paths);
  findings["files"] = std::move(files_json);
  findings["import_candidates"] = std::move(candidates);
  findings["import_ready"] = import_ready;
  findings["next_steps"] = next_steps(found);
  findings["warnings"] = audit_warnings();
  return findings;
}

// A section that was opened but got no lines still appears, as an empty array.
Json raw_sections_json(const SprutSections& sections) {
  Json raw = Json::object();
  for (const auto& [name, lines] : sections) {
    raw[name] = lines_json(unique_limited_lines(lines, kRawSectionLimit));
  }
  return raw;
}

Json spruthub_audit(const Json& request) {
  // 1. The access check; its output is not used.
  exec::check_ssh_access(request);

  // 2. The inventory script.
  const Json run =
      exec::require_success(exec::run_ssh_script(request, scripts::audit_script(), kScriptSeconds));

  // 3-8. Its unmasked report as printed, split and read (the splitting
  // cleans what other programs printed).
  const SprutSections sections = split_sprut_sections(exec::successful_report_raw(run));

  Json raw = Json::object();
  raw["sections"] = raw_sections_json(sections);
  raw["command"] = exec::public_command_result(run);

  Json result = Json::object();
  result["ok"] = true;
  result["mode"] = "spruthub_audit";
  result["readonly"] = true;
  // Dereferenced without a test: this relies on the access check at the top having refused a
  // request that has no host.
  result["host"] = *request::member(request, "host");
  result["agent_platform"] = platform::os_description();
  result["spruthub"] = spruthub_findings(sections);
  result["raw"] = std::move(raw);
  return result;
}

}  // namespace vorn::spruthub
