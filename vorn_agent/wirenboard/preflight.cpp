#include "vorn_agent/wirenboard/preflight.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorn_agent/core/failure.h"
#include "vorn_agent/core/plain_http.h"
#include "vorn_agent/core/platform.h"
#include "vorn_agent/core/request.h"
#include "vorn_agent/core/tcp.h"
#include "vorn_agent/core/text.h"
#include "vorn_agent/exec/scrub.h"

namespace vorn::wirenboard {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kPreviewCodePoints = 300;

Clock::duration seconds(double value) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

constexpr const char* kStatePath = "/api/state";

// A gateway's state is a few KiB. Whatever answers on its port may send
// more, or a shape that costs far more in memory than in text; both are
// bounded well above any real state.
constexpr std::size_t kMaxStateBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxStateBuilt = std::size_t{8} << 20;

std::string state_url(const std::string& host) {
  return "http://" + host + ":" + std::to_string(kGatewayPort) + kStatePath;
}

Json not_a_url(const std::string& url, const std::string& reason) {
  return Json{{"ok", false}, {"error", url + " is not a valid URL: " + reason}};
}

// The state fetch record of one GET, made directly: the gateway is on the
// site's own network, where a proxy would answer for it wrongly.
Json fetch_json(const plain_http::Url& target, double timeout_seconds) {
  plain_http::Request request;
  request.host = target.host;
  request.port = target.port;
  request.target = target.target;
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(timeout_seconds));
  request.max_body_bytes = kMaxStateBytes;
  const plain_http::Answer answer = plain_http::fetch(request);
  if (!answer.ok()) {
    // The connection's own texts ("Connection refused") do not say what it
    // was that refused.
    if (answer.connected) return Json{{"ok", false}, {"error", *answer.error}};
    return Json{{"ok", false},
                {"error", "Failed to connect to " + target.host + " port " +
                              std::to_string(target.port) + ": " + *answer.error}};
  }

  const std::string text = text::decode_utf8_lossy(answer.body);
  if (text.empty()) return Json{{"ok", true}, {"data", Json::object()}};
  // A state nested deeper than any gateway writes is refused before it is kept.
  if (!json::nesting_exceeded_at(text, json::kMaxNesting)) {
    try {
      return Json{{"ok", true}, {"data", json::parse(text, kMaxStateBuilt)}};
    } catch (const nlohmann::json::exception&) {
      // Reported below like any other body that is not JSON.
    }
  }
  return Json{{"ok", false},
              {"error", "response is not JSON"},
              {"preview", exec::scrub(text::first_code_points(text, kPreviewCodePoints))}};
}

// The host goes into the state URL unchanged, so only a host name or an IPv4
// address may: "/", "@", "?", "#", ":" or a blank would make the URL name
// another path, host or port than the gateway's.
Json fetch_state(const std::string& host, const std::string& url) {
  if (!plain_http::is_plain_host(host)) {
    return not_a_url(url, "the host is not a host name or an IPv4 address");
  }
  return fetch_json(plain_http::Url{host, static_cast<std::uint16_t>(kGatewayPort), kStatePath}, 4);
}

// `status` and `project` of a state: objects, with null meaning absent.
const Json& object_member(const Json& state, const char* name, const std::string& url) {
  static const Json kEmpty = Json::object();
  const auto it = state.find(name);
  if (it == state.end() || it->is_null()) return kEmpty;
  if (!it->is_object()) {
    throw Failure("the gateway state at " + url + " has a \"" + name +
                  "\" member that is not a JSON object");
  }
  return *it;
}

std::size_t count_of(const Json* list) {
  return list != nullptr && list->is_array() ? list->size() : 0;
}

}  // namespace

Json check_tcp(const std::string& host, int port, double timeout_seconds) {
  if (port < 0 || port > 65535) {
    return Json{{"ok", false}, {"port", port}, {"error", "port must be 0-65535."}};
  }
  const Clock::time_point start = Clock::now();
  const tcp::Connection connection =
      tcp::connect(host, static_cast<std::uint16_t>(port), start + seconds(timeout_seconds));
  if (!connection.ok()) return Json{{"ok", false}, {"port", port}, {"error", connection.error}};
  const std::chrono::duration<double, std::milli> elapsed = Clock::now() - start;
  return Json{{"ok", true}, {"port", port}, {"latency_ms", std::llround(elapsed.count())}};
}

Json get_json(const std::string& url, double timeout_seconds) {
  std::string reason;
  const std::optional<plain_http::Url> target = plain_http::parse_url(url, reason);
  if (!target) return not_a_url(url, reason);
  return fetch_json(*target, timeout_seconds);
}

Json gateway_summary(const std::string& url, const Json& fetch) {
  static const Json kEmpty = Json::object();
  const bool ok = fetch.value("ok", false);
  const Json* status = &kEmpty;
  const Json* project = &kEmpty;
  const Json* rooms = nullptr;
  if (ok) {
    const Json& state = fetch.at("data");
    if (!state.is_object()) throw Failure("the gateway state at " + url + " is not a JSON object");
    status = &object_member(state, "status", url);
    project = &object_member(state, "project", url);
    if (const auto it = state.find("rooms"); it != state.end() && !it->is_null()) {
      const bool all_objects =
          it->is_array() &&
          std::all_of(it->begin(), it->end(), [](const Json& room) { return room.is_object(); });
      if (!all_objects) {
        throw Failure("the gateway state at " + url +
                      " has a \"rooms\" member that is not an array of objects");
      }
      rooms = &*it;
    }
  }

  std::size_t devices = 0;
  if (rooms != nullptr) {
    for (const Json& room : *rooms) {
      const auto it = room.find("devices");
      devices += count_of(it == room.end() ? nullptr : &*it);
    }
  }
  // An error text the gateway reports for the cloud link wins over the one
  // of its WebSocket; "no error" may come as "", false, 0 or null.
  Json cloud_error = json::member(*status, "cloudError");
  if (json::is_empty(cloud_error)) cloud_error = json::member(*status, "cloudWsError");

  Json summary;
  summary["ok"] = ok;
  summary["url"] = url;
  summary["project_name"] = json::member(*project, "name");
  summary["controller"] = json::member(*project, "controller");
  summary["mqtt"] = json::member(*status, "mqtt");
  summary["cloud"] = json::member(*status, "cloud");
  summary["cloud_ws"] = json::member(*status, "cloudWs");
  summary["cloud_error"] = std::move(cloud_error);
  summary["rooms"] = count_of(rooms);
  summary["devices"] = devices;
  summary["error"] = ok ? Json() : json::member(fetch, "error");
  return summary;
}

Json preflight_wb(const Json& request) {
  const std::string host = request::require_string(request, "host");
  request::refuse_control_characters("host", host);
  const std::string url = state_url(host);
  const Json fetch = fetch_state(host, url);

  Json ports = Json::object();
  ports["gateway"] = check_tcp(host, kGatewayPort, 2.0);
  ports["mqtt"] = check_tcp(host, kMqttPort, 2.0);
  ports["service_access"] = check_tcp(host, kServiceAccessPort, 2.0);

  Json record;
  record["ok"] = true;
  record["host"] = host;
  record["mode"] = "light_check";
  record["agent_platform"] = platform::os_description();
  record["ports"] = std::move(ports);
  record["gateway"] = gateway_summary(url, fetch);
  record["needs_admin_for"] =
      Json::array({"SprutHub/file-system audit", "WB backup", "Gateway install/update",
                   "reading existing cloud.json token"});
  return record;
}

}  // namespace vorn::wirenboard
