// fetch in a child process: the request and the answer cross the child's
// standard input and output as one JSON line each, followed by the body's
// raw bytes.

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn_agent/core/child_process.h"
#include "vorn_agent/core/fd.h"
#include "vorn_agent/core/json.h"
#include "vorn_agent/core/platform.h"
#include "vorn_agent/core/web_client.h"

namespace vorn::web {
namespace {

// fetch_in_child sets this to "1" for the child and is_fetch_helper tests for exactly that value,
// so the two must change together.
constexpr const char* kHelperVariable = "VORN_AGENT_FETCH_HELPER";

// Set once at start-up, before any request thread, and only read after.
std::string& helper_program() {
  // Never freed, so the string stays readable by threads still running while the process exits.
  // While it is empty, fetch works in this process.
  static std::string* program = new std::string;
  return *program;
}

// A request without a whole-exchange time-out still ends: the child bounds
// each of its steps, and this bounds a child that hangs anyway.
constexpr std::chrono::hours kStepRequestGuard{1};
// Added to the request's own time-out so that the child can report that time-out itself before it
// is killed: a 30 s request gets 40 s.
constexpr std::chrono::seconds kExchangeGuard{10};

// Takes `head` by value because it adds the size. The dump has no line breaks, as those inside
// strings are escaped, so the first newline ends the head: body "hi" gives a line with
// "body_size":2, then the two bytes.
std::string framed(Json head, std::string_view body) {
  head["body_size"] = body.size();
  std::string out = json::dump(head);
  out += '\n';
  out += body;
  return out;
}

// The JSON line and the bytes after it; nullopt when `text` is not framed so.
std::optional<std::pair<Json, std::string_view>> unframed(std::string_view text) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  try {
    Json head = json::parse(text.substr(0, end));
    const std::string_view body = text.substr(end + 1);
    // A body cut short or with extra bytes is refused here. A missing size counts as 0, and one of
    // the wrong type throws and ends as nullopt below.
    if (!head.is_object() || head.value("body_size", std::size_t{0}) != body.size()) {
      return std::nullopt;
    }
    // The body is a view into `text`, so the caller must keep that text alive while using it.
    return std::make_pair(std::move(head), body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Must stay in step with request_of, which reads the same names back. Headers go as [name, value]
// pairs in an array, which keeps their order and repeated names; unset options go as null.
Json request_head(const Request& request) {
  Json headers = Json::array();
  for (const auto& [name, value] : request.headers) headers.push_back({name, value});
  return Json{
      {"method", request.method},
      {"url", request.url},
      {"headers", std::move(headers)},
      {"timeout_ms", request.timeout.count()},
      {"step_timeout_ms", request.step_timeout ? Json(request.step_timeout->count()) : Json()},
      {"use_proxy", request.use_proxy},
      {"connect_address", request.connect_address ? Json(*request.connect_address) : Json()},
      {"http_error_fails", request.http_error_fails},
      {"max_body_bytes", request.max_body_bytes}};
}

// A missing or mistyped member throws, which serve_fetch_helper turns into an error answer. The
// at() checks also matter for the [] reads after them, since [] on a const object requires the
// member to exist.
Request request_of(const Json& head, std::string_view body) {
  Request request;
  request.method = head.at("method").get<std::string>();
  request.url = head.at("url").get<std::string>();
  for (const Json& header : head.at("headers")) {
    request.headers.emplace_back(header.at(0).get<std::string>(), header.at(1).get<std::string>());
  }
  request.body = std::string(body);
  request.timeout = std::chrono::milliseconds(head.at("timeout_ms").get<long long>());
  if (!head.at("step_timeout_ms").is_null()) {
    request.step_timeout = std::chrono::milliseconds(head["step_timeout_ms"].get<long long>());
  }
  request.use_proxy = head.at("use_proxy").get<bool>();
  if (!head.at("connect_address").is_null()) {
    request.connect_address = head["connect_address"].get<std::string>();
  }
  request.http_error_fails = head.at("http_error_fails").get<bool>();
  request.max_body_bytes = head.at("max_body_bytes").get<std::size_t>();
  return request;
}

Answer fetch_in_child(const std::string& program, const Request& request) {
  const std::vector<std::string> environment = platform::environment_with(kHelperVariable, "1");
  // With a step time-out the total length is not known beforehand, so the fixed hour applies;
  // otherwise the guard follows the request's time-out.
  const auto guard =
      request.step_timeout
          ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(kStepRequestGuard)
          : std::chrono::duration_cast<std::chrono::steady_clock::duration>(request.timeout +
                                                                            kExchangeGuard);
  const platform::ChildRun run =
      platform::run_child({program}, framed(request_head(request), request.body),
                          std::chrono::steady_clock::now() + guard, &environment);

  Answer answer;
  // Output counts only after a clean exit with status 0; a killed child may have left part of an
  // answer.
  const auto reply = run.end == platform::ChildRun::End::exited && run.exit_status == 0
                         ? unframed(run.out)
                         : std::nullopt;
  if (!reply) {
    answer.error = "the request could not be made: " +
                   (run.error.empty() ? "its process ended without an answer" : run.error);
    return answer;
  }
  const Json& head = reply->first;
  answer.status = head.value("status", 0L);
  answer.connected = head.value("connected", false);
  if (head.contains("error") && head["error"].is_string()) answer.error = head["error"];
  // Copied because the view points into run.out, which goes when this function returns.
  answer.body = std::string(reply->second);
  return answer;
}

}  // namespace

Answer fetch(const Request& request) {
  const std::string& program = helper_program();
  return program.empty() ? fetch_in_this_process(request) : fetch_in_child(program, request);
}

void run_fetches_in_child_processes(std::string program) { helper_program() = std::move(program); }

bool is_fetch_helper() { return platform::env(kHelperVariable) == "1"; }

// Returns 2 when the input cannot be read or is not framed as expected, 3 when the answer cannot
// be written, and 0 otherwise, even if the request itself failed.
int serve_fetch_helper() {
  std::string input;
  try {
    input = core::read_standard_input();
  } catch (const std::exception&) {
    return 2;
  }
  const auto message = unframed(input);
  if (!message) return 2;
  Answer answer;
  try {
    // Calls the in-process fetch directly, so a helper never starts a helper of its own.
    answer = fetch_in_this_process(request_of(message->first, message->second));
  } catch (const std::exception& error) {
    // The failure travels as an ordinary answer with exit status 0; a nonzero status would make
    // the parent drop this text for its general one.
    answer.error = std::string("the request could not be made: ") + error.what();
  }
  const Json head = {{"status", answer.status},
                     {"connected", answer.connected},
                     {"error", answer.error ? Json(*answer.error) : Json()}};
  return core::write_standard_output(framed(head, answer.body)) ? 0 : 3;
}

}  // namespace vorn::web
