/*
 * Renders the dashboard as a single HTML string and works out which logo file to use. The page is
 * built by appending: dashboard_html takes one status snapshot, opens the outer elements and hands
 * the same string to helpers that add a bar or card at its end, so the order of the calls is the
 * order on the page. Values from the status record and the logs are turned into text first and
 * HTML-escaped as they are appended, while fixed markup, metric labels and the embedded style and
 * script go in raw. The logo search is separate from the page, which only refers to /logo.png.
 */
#include "vorn_agent/server/dashboard.h"

#include <array>
#include <string_view>
#include <vector>

#include "vorn_agent/core/files.h"
#include "vorn_agent/core/json.h"
#include "vorn_agent/core/platform.h"
#include "vorn_agent/core/text.h"
#include "vorn_agent/server/agent_info.h"
#include "vorn_agent/server/settings.h"
#include "vorn_agent/server/status.h"

// The page's style and script, kept as real files beside this one
// (dashboard/style.css, dashboard/script.js) and embedded at build time.
namespace vorn::server::dashboard_assets {
// Both texts are pasted unescaped inside their style and script elements, so neither may contain
// its own closing tag: the browser would end the element there and show the rest as page content.
std::string_view style_css();
std::string_view script_js();
}  // namespace vorn::server::dashboard_assets

namespace vorn::server {
namespace {

constexpr const char* kLogoFile = "vorn-logo.png";

// The last part of a path ("MacOS" of ".../Contents/MacOS").
std::string_view last_part(std::string_view path) {
  // Both separators count, so Windows paths work too. A path that ends in a separator gives an
  // empty last part, and one without a separator is returned whole. The result is a view into the
  // argument, which has to outlive it.
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The resource directory of a packaged program: a macOS app keeps its data
// files in NAME.app/Contents/Resources, beside the Contents/MacOS folder
// that holds the program. A program outside such a bundle has none.
std::string bundle_dir() {
  const std::string program = platform::executable_path();
  if (program.empty()) return {};
  // Climbs three levels: for /Applications/X.app/Contents/MacOS/agent these are the MacOS folder,
  // the Contents folder and X.app. All three names are checked below before the directory counts
  // as a bundle.
  const std::string macos = files::parent(program);
  const std::string contents = files::parent(macos);
  const std::string bundle = files::parent(contents);
  const std::string_view app = last_part(bundle);
  // The size test must come before the substr call: with a name of three characters, size() - 4
  // would wrap round to a huge offset and substr would throw. It also turns down a folder called
  // just ".app".
  if (last_part(macos) != "MacOS" || last_part(contents) != "Contents" || app.size() <= 4 ||
      app.substr(app.size() - 4) != ".app") {
    return {};
  }
  return files::join(contents, "Resources");
}

struct CapabilityLabel {
  std::string_view id;
  std::string_view label;
};

// The count is part of the type and has to grow with the list. Too small a number does not
// compile; too large a one leaves entries with an empty id and label at the end, which would match
// an empty capability id.
constexpr std::array<CapabilityLabel, 12> kCapabilityLabels = {{
    {"wb_preflight", "WB preflight"},
    {"wb_audit", "WB audit"},
    {"spruthub_discovery", "SprutHub discovery"},
    {"spruthub_audit", "SprutHub read-only audit"},
    {"spruthub_structure", "SprutHub read-only data structure"},
    {"spruthub_preview", "SprutHub read-only import preview"},
    {"wb_backup", "WB backup"},
    {"connect_existing", "Connect existing Gateway"},
    {"install_new", "Install new Gateway"},
    {"replace_after_backup", "Replace after backup"},
    {"remove_gateway", "Remove VORN Gateway"},
    {"local_dashboard", "Local dashboard"},
}};

// A capability without a label of its own is shown by its id.
std::string capability_label(const std::string& id) {
  for (const CapabilityLabel& known : kCapabilityLabels) {
    if (known.id == id) return std::string(known.label);
  }
  return id;
}

// A status value as shown: strings unchanged, numbers in their JSON form,
// a missing one as nothing.
std::string shown(const Json& value) {
  if (value.is_null()) return {};
  // Strings skip the dump because their JSON form would carry quotes: "ok" is shown as ok, and the
  // number 8080 as 8080.
  return value.is_string() ? value.get<std::string>() : json::dump(value);
}

// The status record's member as shown.
std::string member_text(const Json& status, const char* name) {
  // A missing member falls back to a null value, which shown turns into empty text, so the page
  // keeps the field but leaves it blank.
  return shown(status.value(name, Json()));
}

// The value is escaped when it is written but the label is not, so a label has to be fixed text
// that is valid HTML, never data from outside.
struct Metric {
  std::string value;
  const char* label;
};

// A row of metrics, each a large value over a small label.
void append_metrics(std::string& page, const std::vector<Metric>& metrics) {
  page += "<div class=\"metrics\">\n";
  for (const Metric& metric : metrics) {
    page += "<div class=\"metric\"><strong>";
    page += text::html_escape(metric.value);
    page += "</strong><span>";
    page += metric.label;
    page += "</span></div>\n";
  }
  page += "</div>\n";
}

// Only the local_api text comes from the status record. The "Running" label is fixed markup and
// does not reflect the record's state member, which the status card shows.
void append_top_bar(std::string& page, const Json& status) {
  page +=
      "<header class=\"topbar\">\n"
      "<div class=\"brand\">\n"
      "<img src=\"/logo.png\" alt=\"VORN\" width=\"122\">\n"
      "<div>\n"
      "<h1>VORN Agent</h1>\n"
      "<p class=\"subtitle\">";
  page += text::html_escape(member_text(status, "local_api"));
  page +=
      " · только localhost</p>\n"
      "</div>\n"
      "</div>\n"
      "<div class=\"pill\" id=\"statePill\"><span class=\"dot\"></span>"
      "<span id=\"stateText\">Running</span></div>\n"
      "</header>\n";
}

// The link targets are the ids of the status, diagnostics and logs sections, so renaming an id in
// one of those cards breaks its link here.
void append_sidebar(std::string& page) {
  page +=
      "<aside class=\"sidebar\">\n"
      "<div class=\"side-title\">Agent</div>\n"
      "<nav>\n"
      "<a class=\"nav active\" href=\"#status\"><span>Status</span><small>live</small></a>\n"
      "<a class=\"nav\" href=\"#diagnostics\"><span>Diagnostics</span>"
      "<small>read-only</small></a>\n"
      "<a class=\"nav\" href=\"#logs\"><span>Logs</span><small>masked</small></a>\n"
      "</nav>\n"
      "<div class=\"notice\">Пароли и токены не показываются в dashboard и маскируются в "
      "логах.</div>\n"
      "</aside>\n";
}

void append_status_card(std::string& page, const Json& status) {
  page += "<section class=\"card\" id=\"status\">\n<h2>Status</h2>\n";
  // A missing uptime is formatted as 0 seconds rather than left blank like the other three values.
  // The LL suffix makes the value be read as a long long.
  append_metrics(page, {{member_text(status, "version"), "version"},
                        {member_text(status, "state"), "service state"},
                        {format_uptime(status.value("uptime_seconds", 0LL)), "uptime"},
                        {member_text(status, "pid"), "process id"}});
  // The onclick attributes call functions by name, so the embedded script has to define them in
  // the global scope under exactly these names.
  page +=
      "<div class=\"actions\">\n"
      "<button id=\"startButton\" class=\"green\" onclick=\"startAgent()\">Start</button>\n"
      "<button id=\"restartButton\" class=\"warning\" onclick=\"restartAgent()\">Restart</button>\n"
      "<button id=\"stopButton\" class=\"danger\" onclick=\"stopAgent()\">Stop</button>\n"
      "<a class=\"button\" href=\"/health\" target=\"_blank\" rel=\"noopener noreferrer\">"
      "Health JSON</a>\n"
      "<a class=\"button\" href=\"/v1/status\" target=\"_blank\" rel=\"noopener noreferrer\">"
      "Status JSON</a>\n"
      "<a class=\"button green\" href=\"";
  page += text::html_escape(std::string("https://") + settings::kCloudWebHost + "/integrator");
  page +=
      "\" target=\"_blank\" rel=\"noopener noreferrer\">Open Virized</a>\n"
      "</div>\n"
      "<div class=\"notice\" id=\"controlMessage\">Start внутри dashboard проверяет запущенный "
      "локальный сервис. Если Agent полностью остановлен, открой VORN Agent из Applications, "
      "Start Menu или через стартовый скрипт.</div>\n"
      "</section>\n";
}

void append_local_api_card(std::string& page, const Json& status) {
  page += "<section class=\"card\">\n<h2>Local API</h2>\n";
  append_metrics(page, {{member_text(status, "host"), "bind host"},
                        {member_text(status, "port"), "port"},
                        {member_text(status, "system"), "system"},
                        {member_text(status, "python"), "python"}});
  page +=
      "<div class=\"notice\">Cloud не ходит в локальные IP объекта. Virized общается с Agent на "
      "этом компьютере, Agent уже находится в сети объекта.</div>\n"
      "</section>\n";
}

void append_diagnostics_card(std::string& page) {
  page +=
      "<section class=\"card\" id=\"diagnostics\">\n"
      "<h2>Diagnostics</h2>\n"
      "<p>WB preflight проверяет доступность портов и локальный Gateway. Действие запускается "
      "только вручную.</p>\n"
      "<div class=\"check\">\n"
      "<input id=\"wbHost\" autocomplete=\"off\" placeholder=\"WB IP, например 192.168.0.220\">\n"
      "<button onclick=\"checkWb()\">Run preflight</button>\n"
      "</div>\n"
      "<pre id=\"wbResult\">Результат появится здесь.</pre>\n"
      "</section>\n";
}

void append_capabilities_card(std::string& page, const Json& status) {
  page += "<section class=\"card\">\n<h2>Capabilities</h2>\n<table class=\"capabilities\">\n";
  // Without a capabilities member the loop runs over an empty array, and the card keeps its
  // heading above an empty table.
  for (const Json& capability : status.value("capabilities", Json::array())) {
    // The id is kept because the row shows it next to the label: wb_audit gives "WB audit" and
    // wb_audit. An id missing from the label table appears in both columns.
    const std::string id = shown(capability);
    page += "<tr><td>";
    page += text::html_escape(capability_label(id));
    page += "</td><td><code>";
    page += text::html_escape(id);
    page += "</code></td></tr>\n";
  }
  page += "</table>\n</section>\n";
}

void append_logs_card(std::string& page, const Json& status, const Json& logs) {
  page += "<section class=\"card wide\" id=\"logs\">\n<h2>Logs</h2>\n<p>Рабочая папка: <code>";
  page += text::html_escape(member_text(status, "cwd"));
  page += "</code></p>\n";
  if (logs.empty()) {
    page +=
        "<p>Логи пока не найдены. Они появятся после запуска Agent через установщик или после "
        "ручной диагностики.</p>\n";
  }
  for (const Json& entry : logs) {
    const std::string log_text = member_text(entry, "text");
    page += "<div class=\"log\"><h3>";
    page += text::html_escape(member_text(entry, "path"));
    page += "</h3><pre>";
    // An empty or missing log text gets a placeholder, so the entry still appears under its path.
    // Real log text is escaped, since markup inside a pre element would otherwise be interpreted.
    page += log_text.empty() ? std::string("Пока пусто") : text::html_escape(log_text);
    page += "</pre></div>\n";
  }
  page += "</section>\n";
}

}  // namespace

std::string fallback_logo_svg() {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"420\" height=\"120\" "
         "viewBox=\"0 0 420 120\"><rect width=\"420\" height=\"120\" rx=\"18\" "
         "fill=\"#07130f\"/><text x=\"34\" y=\"78\" fill=\"#f5fff8\" font-size=\"58\" "
         "font-family=\"Arial\" font-weight=\"900\">VORN</text></svg>";
}

// Returns five entries on every path, with empty text holding the place of one that does not
// apply, so a position means the same place in each run.
std::vector<std::string> logo_candidates() {
  std::vector<std::string> candidates;
  const std::string bundle = bundle_dir();
  candidates.push_back(bundle.empty() ? "" : files::join(bundle, kLogoFile));
  // Paths stay UTF-8 text: on Windows std::filesystem would read them in
  // the ANSI code page, which cannot name a folder such as C:\Users\Иван.
  const std::string program = platform::executable_path();
  if (program.empty()) {
    candidates.emplace_back();
    candidates.emplace_back();
  } else {
    // For /opt/vorn/bin/agent this gives /opt/vorn/bin/vorn-logo.png and then
    // /opt/vorn/app/vorn-logo.png: the program's own folder first, then an "app" folder beside it.
    const std::string program_dir = files::parent(program);
    candidates.push_back(files::join(program_dir, kLogoFile));
    candidates.push_back(files::join(files::join(files::parent(program_dir), "app"), kLogoFile));
  }
  candidates.emplace_back("/Library/Application Support/VORN Agent/vorn-logo.png");
  candidates.emplace_back("/Applications/VORN Agent.app/Contents/Resources/vorn-logo.png");
  return candidates;
}

// Nothing is cached: the candidates are rebuilt and tested on each call, so a logo file put in
// place while the agent runs is found the next time.
std::string find_logo_path() {
  for (const std::string& candidate : logo_candidates()) {
    if (!candidate.empty() && files::exists(candidate)) return candidate;
  }
  return {};
}

std::string dashboard_html() {
  // Read once and shared by the cards, so the values on one page come from the same moment.
  const Json status = agent_status();
  std::string page =
      "<!DOCTYPE html>\n"
      "<html lang=\"ru\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>VORN Agent</title>\n"
      "<style>\n";
  page += dashboard_assets::style_css();
  page += "</style>\n</head>\n<body>\n";
  append_top_bar(page, status);
  page += "<div class=\"layout\">\n";
  append_sidebar(page);
  page += "<main class=\"grid\">\n";
  append_status_card(page, status);
  append_local_api_card(page, status);
  append_diagnostics_card(page);
  append_capabilities_card(page, status);
  append_logs_card(page, status, read_recent_logs());
  // The script comes after all the markup because an inline script runs as soon as it is parsed;
  // placed earlier, it could not find the elements below it while starting up.
  page += "</main>\n</div>\n<script>\n";
  page += dashboard_assets::script_js();
  page += "</script>\n</body>\n</html>\n";
  return page;
}

}  // namespace vorn::server
