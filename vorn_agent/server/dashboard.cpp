#include "vorn_agent/server/dashboard.h"

#include <filesystem>
#include <system_error>

#include "vorn_agent/core/platform.h"
#include "vorn_agent/core/text.h"
#include "vorn_agent/server/agent_info.h"

namespace vorn::server {
namespace {

constexpr const char* kLogoFile = "vorn-logo.png";

// The resource directory of a packaged program; this build does not run from
// such a package.
std::string bundle_dir() { return {}; }

std::string joined(const std::filesystem::path& dir, const char* name) {
  return (dir / name).string();
}

}  // namespace

std::string fallback_logo_svg() {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"420\" height=\"120\" "
         "viewBox=\"0 0 420 120\"><rect width=\"420\" height=\"120\" rx=\"18\" "
         "fill=\"#07130f\"/><text x=\"34\" y=\"78\" fill=\"#f5fff8\" font-size=\"58\" "
         "font-family=\"Arial\" font-weight=\"900\">VORN</text></svg>";
}

std::vector<std::string> logo_candidates() {
  std::vector<std::string> candidates;
  const std::string bundle = bundle_dir();
  candidates.push_back(bundle.empty() ? "" : joined(bundle, kLogoFile));
  const std::string program = platform::executable_path();
  if (program.empty()) {
    candidates.emplace_back();
    candidates.emplace_back();
  } else {
    const std::filesystem::path program_dir = std::filesystem::path(program).parent_path();
    candidates.push_back(joined(program_dir, kLogoFile));
    candidates.push_back(joined(program_dir.parent_path() / "app", kLogoFile));
  }
  candidates.emplace_back("/Library/Application Support/VORN Agent/vorn-logo.png");
  candidates.emplace_back("/Applications/VORN Agent.app/Contents/Resources/vorn-logo.png");
  return candidates;
}

std::string find_logo_path() {
  for (const std::string& candidate : logo_candidates()) {
    std::error_code error;
    if (!candidate.empty() && std::filesystem::exists(candidate, error)) return candidate;
  }
  return {};
}

std::string dashboard_html() {
  const std::string local_api = std::string("http://") + HOST + ":" + std::to_string(PORT);
  std::string page =
      "<!DOCTYPE html>\n"
      "<html lang=\"ru\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>VORN Agent</title>\n"
      "<style>body{margin:0;padding:32px;background:#101412;color:#f4faf6;"
      "font-family:Inter,system-ui,sans-serif}a{color:#55d98b}"
      "header{display:flex;gap:16px;align-items:center}h1{margin:0}"
      "p{color:rgba(244,250,246,.66)}</style>\n"
      "</head>\n"
      "<body>\n"
      "<header>\n"
      "<img src=\"/logo.png\" alt=\"VORN\" width=\"122\">\n"
      "<div>\n"
      "<h1>VORN Agent</h1>\n"
      "<p>";
  page += text::html_escape(local_api);
  page +=
      " · только localhost</p>\n"
      "</div>\n"
      "</header>\n"
      "<p>Agent работает. Состояние: <a href=\"/health\">/health</a> и "
      "<a href=\"/v1/status\">/v1/status</a>.</p>\n"
      "</body>\n"
      "</html>\n";
  return page;
}

}  // namespace vorn::server
