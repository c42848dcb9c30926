#include "vorn_agent/server/api.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "vorn_agent/core/failure.h"
#include "vorn_agent/core/fd.h"
#include "vorn_agent/core/platform.h"
#include "vorn_agent/core/request.h"
#include "vorn_agent/core/request_secrets.h"
#include "vorn_agent/core/text.h"
#include "vorn_agent/exec/scrub.h"
#include "vorn_agent/server/dashboard.h"
#include "vorn_agent/server/process_control.h"
#include "vorn_agent/server/status.h"
#include "vorn_agent/spruthub/archive_preview.h"
#include "vorn_agent/spruthub/audit.h"
#include "vorn_agent/spruthub/live_preview.h"
#include "vorn_agent/spruthub/structure.h"
#include "vorn_agent/wirenboard/audit.h"
#include "vorn_agent/wirenboard/backup.h"
#include "vorn_agent/wirenboard/connect_existing.h"
#include "vorn_agent/wirenboard/gateway_install.h"
#include "vorn_agent/wirenboard/gateway_removal.h"
#include "vorn_agent/wirenboard/preflight.h"

namespace vorn::server {
namespace {

// No request the agent serves comes near this; a larger Content-Length is
// refused before anything is read or allocated.
constexpr long long kMaxBodyBytes = 16LL << 20;
// Every route takes a handful of short members, far below this. Larger
// bodies are served within a shared budget (kLargeBodyMemory), each holding
// what it may take in memory (body_memory) while it is handled; the rest
// wait their turn before their body is read.
constexpr long long kSmallBodyBytes = 64LL << 10;
// What a body's value may build: no shape of JSON builds more than some 27
// bytes for each byte of its text, so no body is refused that a larger limit
// would take, and what a body holds is known before it is read.
constexpr long long kBuiltBytesPerBodyByte = 32;
// The parser's lexer keeps two copies of the longest token, each in room
// grown by doubling: up to four bytes for each byte of text.
constexpr long long kLexerBytesPerBodyByte = 4;
// A 16 MiB body alone, with all it may build; any body that finds no other
// in flight goes at once.
constexpr long long kLargeBodyMemory = 64LL << 20;

long long value_budget(long long length) {
  return std::min<long long>(static_cast<long long>(json::kMaxBuiltBytes),
                             kBuiltBytesPerBodyByte * std::max(length, kSmallBodyBytes));
}

// The body's text, the lexer's copies of a token and the value it builds.
long long body_memory(long long length) {
  return length * (1 + kLexerBytesPerBodyByte) + value_budget(length);
}
constexpr double kControlDelaySeconds = 0.4;

Json refusal(std::string_view detail) { return Json{{"ok", false}, {"detail", detail}}; }

bool is_allowed_origin(std::string_view origin) {
  const auto& origins = allowed_origins();
  return std::find(origins.begin(), origins.end(), origin) != origins.end();
}

// Control characters of a request line would let a peer forge or hide log
// lines; they are written as \xHH.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

// /v1/install: the body's install_mode picks the operation; a missing or
// empty mode means connecting an existing gateway.
Json install_by_mode(const Json& request) {
  const Json* mode_member = request::member(request, "install_mode");
  const std::string mode = mode_member == nullptr ? "" : json::text_of(*mode_member);
  if (mode.empty() || mode == "connect_existing") return wirenboard::connect_existing(request);
  if (mode == "remove_gateway") return wirenboard::remove_gateway_via_agent(request);
  return wirenboard::install_gateway_via_agent(request);
}

Json already_running(const Json&) {
  return Json{{"ok", true}, {"state", "running"}, {"detail", "Agent is already running"}};
}

using Operation = Json (*)(const Json&);
enum class Control { none, restart, stop };

struct PostRoute {
  std::string_view path;
  Operation run;
  Control control;
};

const PostRoute kPostRoutes[] = {
    {"/v1/audit", wirenboard::audit_wb, Control::none},
    {"/v1/sprut/audit", spruthub::spruthub_audit, Control::none},
    {"/v1/spruthub/audit", spruthub::spruthub_audit, Control::none},
    {"/v1/sprut/structure", spruthub::spruthub_structure, Control::none},
    {"/v1/spruthub/structure", spruthub::spruthub_structure, Control::none},
    {"/v1/sprut/live-preview", spruthub::spruthub_live_preview, Control::none},
    {"/v1/spruthub/live-preview", spruthub::spruthub_live_preview, Control::none},
    {"/v1/sprut/preview", spruthub::spruthub_preview, Control::none},
    {"/v1/spruthub/preview", spruthub::spruthub_preview, Control::none},
    {"/v1/preflight", wirenboard::preflight_wb, Control::none},
    {"/v1/backup", wirenboard::backup_wb, Control::none},
    {"/v1/install", install_by_mode, Control::none},
    {"/v1/start", already_running, Control::none},
    {"/v1/restart", nullptr, Control::restart},
    {"/v1/stop", nullptr, Control::stop},
};

}  // namespace

HttpResponse json_response(const HttpRequest& request, int status, const Json& payload) {
  HttpResponse response;
  response.status = status;
  response.body = json::dump(payload);
  response.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  response.headers.emplace_back("Content-Length", std::to_string(response.body.size()));
  if (const std::string* origin = request.header("Origin");
      origin != nullptr && is_allowed_origin(*origin)) {
    response.headers.emplace_back("Access-Control-Allow-Origin", *origin);
    response.headers.emplace_back("Vary", "Origin");
  }
  if (const std::string* private_network = request.header("Access-Control-Request-Private-Network");
      private_network != nullptr && *private_network == "true") {
    response.headers.emplace_back("Access-Control-Allow-Private-Network", "true");
  }
  response.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  response.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
  return response;
}

HttpResponse bytes_response(int status, std::string body, std::string_view content_type,
                            std::string_view cache_control) {
  HttpResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", content_type);
  response.headers.emplace_back("Content-Length", std::to_string(body.size()));
  response.headers.emplace_back("Cache-Control", cache_control);
  response.body = std::move(body);
  return response;
}

// A head whose body the agent cannot delimit the way the peer means it: a
// chunked body (which no client of the agent sends), chunked and a length
// together, or two lengths that differ. The status to refuse it with, or 0.
struct FramingFault {
  int status = 0;
  const char* detail = "";
};

FramingFault framing_fault(const HttpRequest& request) {
  const std::string* length = request.header("Content-Length");
  if (request.header("Transfer-Encoding") != nullptr) {
    if (length != nullptr) return {400, "Transfer-Encoding and Content-Length together"};
    return {501, "Transfer-Encoding is not supported; send the body with Content-Length"};
  }
  for (const auto& [name, value] : request.headers) {
    if (text::to_lower(name) == "content-length" && length != nullptr && value != *length) {
      return {400, "conflicting Content-Length headers"};
    }
  }
  return {};
}

namespace {

long long body_length(const HttpRequest& request) {
  const std::string* header = request.header("Content-Length");
  if (header == nullptr || header->empty()) return 0;
  const std::optional<long long> number = text::parse_whole_number(*header);
  if (!number) throw Failure("Content-Length is not a whole number");
  if (*number > kMaxBodyBytes) throw Failure("request body is too large");
  return *number;
}

// The share of the large-body budget one request holds while it is handled.
// Once it is over, the heap pages its body and its parsed value took are
// given back.
class LargeBodyTurn {
 public:
  explicit LargeBodyTurn(long long length)
      : bytes_(length > kSmallBodyBytes ? body_memory(length) : 0) {
    if (bytes_ == 0) return;
    std::unique_lock lock(mutex_);
    // A body that finds no other in flight goes at once, whatever its size.
    changed_.wait(lock,
                  [&] { return in_flight_ == 0 || in_flight_ + bytes_ <= kLargeBodyMemory; });
    in_flight_ += bytes_;
  }
  ~LargeBodyTurn() {
    if (bytes_ == 0) return;
    {
      std::lock_guard lock(mutex_);
      in_flight_ -= bytes_;
    }
    changed_.notify_all();
    platform::give_back_free_memory();
  }
  LargeBodyTurn(const LargeBodyTurn&) = delete;
  LargeBodyTurn& operator=(const LargeBodyTurn&) = delete;

 private:
  long long bytes_;
  static inline std::mutex mutex_;
  static inline std::condition_variable changed_;
  static inline long long in_flight_ = 0;
};

// A request that read large documents (a hub's lists, a big body) gives the
// heap pages their values took back once they are gone: freed values of many
// small allocations stay in the allocator's arenas otherwise, and the agent
// runs for days.
constexpr std::size_t kGiveBackAfterBuilt = std::size_t{4} << 20;

class GiveBackAfterLargeValues {
 public:
  GiveBackAfterLargeValues() { (void)json::take_built_on_this_thread(); }
  ~GiveBackAfterLargeValues() {
    if (json::take_built_on_this_thread() > kGiveBackAfterBuilt) platform::give_back_free_memory();
  }
  GiveBackAfterLargeValues(const GiveBackAfterLargeValues&) = delete;
  GiveBackAfterLargeValues& operator=(const GiveBackAfterLargeValues&) = delete;
};

}  // namespace

Json read_json(HttpRequest& request) {
  const long long length = body_length(request);
  if (length <= 0) return Json::object();
  const std::string body = request.read_body(static_cast<std::size_t>(length));
  std::string fault;
  if (!text::is_valid_utf8(body, &fault)) throw Failure(fault);
  try {
    return json::parse(body, static_cast<std::size_t>(value_budget(length)));
  } catch (const nlohmann::json::exception& e) {
    // Without the parser's excerpt of the body, which may hold a password.
    throw Failure("Invalid JSON: " + json::parse_error_text(e.what()));
  }
}

AgentHandler::AgentHandler() : AgentHandler(AgentHandlerOptions{}) {}

AgentHandler::AgentHandler(AgentHandlerOptions options) : options_(std::move(options)) {
  if (!options_.restart) options_.restart = [] { restart_process(); };
  if (!options_.stop) options_.stop = [] { end_process(); };
  if (!options_.logo_path) options_.logo_path = find_logo_path;
}

HttpResponse AgentHandler::handle(HttpRequest& request) {
  // A page on a foreign site can reach 127.0.0.1 under its own host name by
  // DNS rebinding; such requests carry that name in Host.
  if (!host_allowed(request)) return json_response(request, 403, refusal("host not allowed"));
  if (request.method == "GET") return do_GET(request);
  if (request.method == "POST") return do_POST(request);
  return do_OPTIONS(request);
}

namespace {

// A request target may carry a token in its query string.
std::string log_line(std::string_view client_ip, std::string_view message) {
  std::string line(client_ip);
  line += " - ";
  line += exec::scrub(text::decode_utf8_lossy(printable(message)));
  return line;
}

}  // namespace

void AgentHandler::log_message(std::string_view client_ip, std::string_view message) {
  write_log_line(log_line(client_ip, message));
}

void AgentHandler::log_error(std::string_view client_ip, std::string_view message) {
  std::string line = log_line(client_ip, message);
  line += '\n';
  // One write, like the request log, so reports of parallel requests stay whole.
  (void)core::write_standard_error(line);
}

HttpResponse AgentHandler::do_OPTIONS(HttpRequest& request) {
  return json_response(request, 200, Json{{"ok", true}});
}

HttpResponse AgentHandler::do_GET(HttpRequest& request) {
  const std::string& path = request.target;
  if (path == "/" || path == "/dashboard") {
    return bytes_response(200, dashboard_html(), "text/html; charset=utf-8");
  }
  if (path == "/logo.png") return logo_response();
  if (path == "/health") return json_response(request, 200, agent_status());
  if (path == "/v1/status") {
    Json status = agent_status();
    status["recent_logs"] = read_recent_logs(25);
    return json_response(request, 200, status);
  }
  return json_response(request, 404, refusal("not found"));
}

HttpResponse AgentHandler::do_POST(HttpRequest& request) {
  if (const std::string* origin = request.header("Origin");
      origin != nullptr && !origin_may_post(*origin)) {
    return json_response(request, 403, refusal("origin not allowed"));
  }
  if (const FramingFault fault = framing_fault(request); fault.status != 0) {
    return json_response(request, fault.status, refusal(fault.detail));
  }
  // Declared first, so that it ends after every value of the request is gone.
  const GiveBackAfterLargeValues give_back;
  // The request's secrets, masked wherever they show in its answer or failure.
  const secrets::Scope request_secrets;
  try {
    // Declared first, so that it ends after the body's value is gone.
    const LargeBodyTurn turn(body_length(request));
    const Json body = read_json(request);
    secrets::remember_members(body);
    for (const PostRoute& route : kPostRoutes) {
      if (route.path != request.target) continue;
      switch (route.control) {
        case Control::restart:
          return control_response(request, "agent is restarting", options_.restart);
        case Control::stop:
          return control_response(request, "agent is stopping", options_.stop);
        case Control::none: {
          Json answer = route.run(body);
          secrets::mask(answer);
          return json_response(request, 200, answer);
        }
      }
    }
    return json_response(request, 404, refusal("not found"));
  } catch (const std::exception& e) {
    return json_response(request, 400, refusal(exec::scrub(std::string_view(e.what()))));
  }
}

bool AgentHandler::host_allowed(const HttpRequest& request) const {
  const std::string own_port = std::to_string(options_.port);
  for (const auto& [name, value] : request.headers) {
    if (text::to_lower(name) != "host") continue;
    const std::size_t colon = value.rfind(':');
    if (colon == std::string::npos || value.substr(colon + 1) != own_port) return false;
    const std::string host = text::to_lower(value.substr(0, colon));
    if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") return false;
  }
  return true;
}

bool AgentHandler::origin_may_post(std::string_view origin) const {
  if (is_allowed_origin(origin)) return true;
  const std::string own_port = std::to_string(options_.port);
  return origin == "http://127.0.0.1:" + own_port || origin == "http://localhost:" + own_port ||
         origin == "http://[::1]:" + own_port;
}

HttpResponse AgentHandler::logo_response() {
  const std::string path = options_.logo_path();
  if (path.empty()) {
    return bytes_response(200, fallback_logo_svg(), "image/svg+xml; charset=utf-8");
  }
  // A logo that exists but cannot be read throws: the connection closes
  // without an answer.
  return bytes_response(200, core::read_whole_file(path), "image/png", "public, max-age=3600");
}

HttpResponse AgentHandler::control_response(const HttpRequest& request, const char* detail,
                                            const std::function<void()>& action) {
  HttpResponse response = json_response(request, 200, Json{{"ok", true}, {"detail", detail}});
  // The timer starts only once the answer is out and the connection closed,
  // so the caller has it before the process goes away.
  response.after_close = [action] { schedule(action, kControlDelaySeconds); };
  return response;
}

}  // namespace vorn::server
