#include "vorn_agent/cloud/cloud_client.h"

#include <chrono>
#include <utility>

#include "vorn_agent/cloud/api_base.h"
#include "vorn_agent/core/failure.h"
#include "vorn_agent/core/request_secrets.h"
#include "vorn_agent/core/text.h"
#include "vorn_agent/core/web_client.h"
#include "vorn_agent/exec/scrub.h"

namespace vorn::cloud {
namespace {

constexpr std::chrono::seconds kPostStepTimeout{20};
constexpr std::chrono::seconds kGetStepTimeout{25};
// The cloud's largest answer, the gateway's files, is some hundreds of KiB;
// a larger one is cut off, and parsed it could cost several times its size.
constexpr std::size_t kMaxAnswerBytes = std::size_t{8} << 20;

// The request as the cloud expects it: only the headers the caller names (no
// credentials besides the token in the path), through the environment's
// proxy if there is one, with redirects left unfollowed since the token
// would travel with them. A local development cloud is this computer: the
// connection goes to the loopback address itself, past any proxy.
web::Request cloud_request(std::string method, std::string url, std::chrono::seconds step) {
  web::Request request;
  request.method = std::move(method);
  request.connect_address = local_connect_address(url);
  request.url = std::move(url);
  request.step_timeout = step;
  request.http_error_fails = false;
  request.max_body_bytes = kMaxAnswerBytes;
  return request;
}

// The answer's body as text, or the failure the installer reads: the cloud's
// own status and masked body, "Cloud request failed" when it was never
// reached, and the client's text alone when it went silent or dropped the
// connection after it was reached.
std::string answer_text(const web::Request& request) {
  const web::Answer answer = web::fetch(request);
  if (answer.error) {
    if (!answer.connected) throw Failure("Cloud request failed: " + *answer.error);
    throw Failure(*answer.error);
  }
  std::string text = text::decode_utf8_lossy(answer.body);
  if (answer.status < 200 || answer.status > 299) {
    throw Failure("Cloud returned " + std::to_string(answer.status) + ": " + exec::scrub(text));
  }
  return text;
}

// An empty body is the empty object; otherwise the text must be JSON, or
// the parser's message is thrown with `prefix` before it.
Json parsed(std::string_view text, std::string_view prefix) {
  if (text.empty()) return Json::object();
  // Copying and comparing a parsed value recurse once per level.
  if (const auto at = json::nesting_exceeded_at(text)) {
    throw Failure(std::string(prefix) + "nesting deeper than " + std::to_string(json::kMaxNesting) +
                  " levels at byte " + std::to_string(*at));
  }
  try {
    Json answer = json::parse(text);
    // A token the cloud hands over is the request's secret from now on.
    secrets::remember_members(answer);
    return answer;
  } catch (const nlohmann::json::parse_error& error) {
    throw Failure(std::string(prefix) + json::parse_error_text(error.what()));
  }
}

}  // namespace

Json post_json(const std::string& url, const Json& body) {
  web::Request request = cloud_request("POST", url, kPostStepTimeout);
  request.headers = {{"Content-Type", "application/json"}};
  // ASCII only, as the cloud's own clients send it; a request value that is
  // not UTF-8 goes as U+FFFD rather than failing the call.
  request.body = body.dump(-1, ' ', true, Json::error_handler_t::replace);
  return parsed(answer_text(request), "");
}

Json cloud_get_json(const std::string& url) {
  web::Request request = cloud_request("GET", url, kGetStepTimeout);
  request.headers = {{"Accept", "application/json"}};
  Json payload = parsed(answer_text(request), "Cloud returned invalid JSON: ");
  if (!payload.is_object()) throw Failure("Cloud returned unexpected payload");
  return payload;
}

void installer_progress(std::string_view api_base, std::string_view token, std::string_view stage,
                        std::string_view status, std::string_view message) noexcept {
  try {
    const Json report = {{"stage", stage}, {"status", status}, {"message", message}};
    (void)post_json(install_endpoint(api_base, token, "/progress"), report);
  } catch (...) {
    // A report that does not arrive must not stop the install or removal it
    // describes.
  }
}

}  // namespace vorn::cloud
