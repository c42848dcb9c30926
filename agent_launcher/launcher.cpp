#include "agent_launcher/launcher.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "vorn_agent/core/platform.h"
#include "vorn_agent/server/http_server.h"
#include "vorn_agent/server/service.h"

namespace vorn::launcher {
namespace {

constexpr long kHealthTimeoutMs = 1500;
constexpr long kStopTimeoutMs = 2000;
constexpr auto kStopGrace = std::chrono::milliseconds(500);

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { (void)curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A handle for one request to the local agent. The agent is on loopback, so
// a user's proxy settings must not send the request anywhere else.
CurlHandle local_request(const std::string& url, long timeout_ms) {
  ensure_curl_initialised();
  CurlHandle curl(curl_easy_init());
  if (!curl) return curl;
  const bool ok = curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str()) == CURLE_OK &&
                  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*") == CURLE_OK &&
                  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, timeout_ms) == CURLE_OK &&
                  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  if (!ok) curl.reset();
  return curl;
}

size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

// Ends the probe as soon as the final status line and headers are in, so
// that the body is never read: any server answering 200 counts.
size_t stop_after_headers(char* data, size_t size, size_t count, void* user) {
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    CURL* curl = static_cast<CURL*>(user);
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status >= 200) {
      return 0;  // aborts the transfer with CURLE_WRITE_ERROR
    }
  }
  return size * count;
}

bool has(const std::set<std::string_view>& words, std::string_view flag) {
  return words.count(flag) != 0;
}

}  // namespace

Action choose_action(const std::vector<std::string>& args) {
  const std::set<std::string_view> words(args.begin(), args.end());
  if (has(words, "--agent")) return Action::run_agent;
  if (has(words, "--stop")) return Action::stop_agent;
  if (has(words, "--health")) return Action::print_health;
  if (has(words, "--dashboard") || has(words, "--open")) return Action::open_dashboard;
  return Action::start_agent;
}

bool agent_is_healthy() {
  CurlHandle curl = local_request(HEALTH_URL, kHealthTimeoutMs);
  if (!curl) return false;
  if (curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L) != CURLE_OK ||
      curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, stop_after_headers) != CURLE_OK ||
      curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, curl.get()) != CURLE_OK ||
      curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, discard_body) != CURLE_OK) {
    return false;
  }
  const CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK && rc != CURLE_WRITE_ERROR) return false;
  long status = 0;
  if (curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return false;
  return status == 200;
}

int stop_agent() {
  if (CurlHandle curl = local_request(STOP_URL, kStopTimeoutMs)) {
    CurlList headers(curl_slist_append(nullptr, "Content-Type: application/json"));
    static const char kBody[] = "{}";
    if (headers && curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, kBody) == CURLE_OK &&
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, 2L) == CURLE_OK &&
        curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, discard_body) == CURLE_OK) {
      // Whatever happens (nobody there, refused, an error status) the
      // outcome is the same: no agent should be left running.
      (void)curl_easy_perform(curl.get());
    }
  }
  // The agent ends 0.4 seconds after its answer.
  std::this_thread::sleep_for(kStopGrace);
  return 0;
}

int print_health() {
  const bool healthy = agent_is_healthy();
  std::puts(healthy ? "ok" : "not running");
  (void)std::fflush(stdout);
  return healthy ? 0 : 1;
}

int start_agent() {
  if (agent_is_healthy()) return 0;
  return run_agent();
}

int open_dashboard() {
  const bool healthy = agent_is_healthy();
  // Opened before the service binds: the browser takes longer to ask for the
  // page than the service takes to be ready.
  platform::open_in_browser(AGENT_URL);
  if (healthy) return 0;
  return run_agent();
}

int run_agent() {
  try {
    (void)server::run_service();
    return 0;
  } catch (const server::BindError& error) {
    // The text names the address and the system's reason ("cannot bind
    // 127.0.0.1:48731: Address already in use").
    std::fprintf(stderr, "VORN Agent cannot start: %s\n", error.what());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "VORN Agent stopped: %s\n", error.what());
  }
  (void)std::fflush(stderr);
  return 1;
}

int main(const std::vector<std::string>& args) {
  ensure_curl_initialised();
  switch (choose_action(args)) {
    case Action::run_agent:
      return run_agent();
    case Action::stop_agent:
      return stop_agent();
    case Action::print_health:
      return print_health();
    case Action::open_dashboard:
      return open_dashboard();
    case Action::start_agent:
      return start_agent();
  }
  return 0;
}

}  // namespace vorn::launcher
