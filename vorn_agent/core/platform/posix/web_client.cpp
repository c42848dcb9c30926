#include "vorn_agent/core/web_client.h"

#include <curl/curl.h>
#if !defined(VORN_LINKED_CURL)
#include <dlfcn.h>
#endif

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "vorn_agent/core/platform.h"

namespace vorn::web {
namespace {

// The libcurl functions this client calls, resolved from the loaded library.
// The types come from libcurl's own prototypes, so a mismatch is a compile
// error here rather than a crash at run time.
struct CurlApi {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  std::string error;  // why libcurl cannot be used; empty once it is ready
};

#if defined(VORN_LINKED_CURL)
// The program carries libcurl itself (the macOS program links it statically).
bool bind_curl(CurlApi& api) {
  api.global_init = &curl_global_init;
  api.easy_init = &curl_easy_init;
  api.easy_cleanup = &curl_easy_cleanup;
  api.easy_setopt = &curl_easy_setopt;
  api.easy_perform = &curl_easy_perform;
  api.easy_getinfo = &curl_easy_getinfo;
  api.easy_strerror = &curl_easy_strerror;
  api.slist_append = &curl_slist_append;
  api.slist_free_all = &curl_slist_free_all;
  return true;
}
#else
template <typename Fn>
bool resolve(void* library, const char* name, Fn& out, std::string& error) {
  // dlerror reports only the latest failure; clear what came before.
  (void)::dlerror();
  void* symbol = ::dlsym(library, name);
  if (symbol == nullptr) {
    const char* text = ::dlerror();
    error = text != nullptr ? text : std::string(name) + " not found";
    return false;
  }
  out = reinterpret_cast<Fn>(symbol);
  return true;
}

// Debian's libcurl, loaded at the first request.
bool bind_curl(CurlApi& api) {
  // Loaded once and never unloaded: libcurl keeps global state (TLS,
  // resolver) for the life of the process.
  void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* text = ::dlerror();
    api.error =
        "libcurl is not available: " + std::string(text != nullptr ? text : "dlopen failed");
    return false;
  }
  std::string error;
  if (!resolve(library, "curl_global_init", api.global_init, error) ||
      !resolve(library, "curl_easy_init", api.easy_init, error) ||
      !resolve(library, "curl_easy_cleanup", api.easy_cleanup, error) ||
      !resolve(library, "curl_easy_setopt", api.easy_setopt, error) ||
      !resolve(library, "curl_easy_perform", api.easy_perform, error) ||
      !resolve(library, "curl_easy_getinfo", api.easy_getinfo, error) ||
      !resolve(library, "curl_easy_strerror", api.easy_strerror, error) ||
      !resolve(library, "curl_slist_append", api.slist_append, error) ||
      !resolve(library, "curl_slist_free_all", api.slist_free_all, error)) {
    api.error = "libcurl is not available: " + error;
    return false;
  }
  return true;
}
#endif

CurlApi load_curl() {
  CurlApi api;
  if (!bind_curl(api)) return api;
  const CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) {
    api.error = "libcurl is not available: " + std::string(api.easy_strerror(code));
  }
  return api;
}

// curl_global_init is not safe to run twice or on two threads at once; the
// function-local static runs it exactly once, on the first request.
const CurlApi& curl() {
  static const CurlApi api = load_curl();
  return api;
}

struct EasyCleanup {
  decltype(&curl_easy_cleanup) cleanup;
  void operator()(CURL* handle) const { cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;

struct SlistFree {
  decltype(&curl_slist_free_all) free_all;
  void operator()(curl_slist* list) const { free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

struct BodySink {
  std::string* body;
  std::size_t limit;
  bool overflow = false;
};

// Called by libcurl for each piece of the body; no exception may cross it.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t bytes = size * count;
  if (bytes > sink->limit - sink->body->size()) {
    sink->overflow = true;
    return CURL_WRITEFUNC_ERROR;
  }
  try {
    sink->body->append(data, bytes);
  } catch (const std::bad_alloc&) {
    return CURL_WRITEFUNC_ERROR;
  }
  return bytes;
}

// Header lines and URLs are handed to libcurl as C strings: a NUL would cut
// them short, a line break would start a header of the peer's choosing.
bool has_control_break(std::string_view text) {
  return text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

Answer failed(std::string error) {
  Answer answer;
  answer.error = std::move(error);
  return answer;
}

// Collects the first failure of a series of setopt calls.
class Options {
 public:
  Options(const CurlApi& api, CURL* handle) : api_(api), handle_(handle) {}

  template <typename Value>
  void set(CURLoption option, Value value) {
    if (code_ != CURLE_OK) return;
    code_ = api_.easy_setopt(handle_, option, value);
  }
  // CURLOPT_PROTOCOLS_STR arrived in libcurl 7.85; older ones know only the
  // bit mask, which newer ones mark deprecated.
  void set_protocols(CURLoption by_name, CURLoption by_mask) {
    if (code_ != CURLE_OK) return;
    code_ = api_.easy_setopt(handle_, by_name, "http,https");
    if (code_ == CURLE_UNKNOWN_OPTION) {
      code_ =
          api_.easy_setopt(handle_, by_mask, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    }
  }
  CURLcode code() const { return code_; }

 private:
  const CurlApi& api_;
  CURL* handle_;
  CURLcode code_ = CURLE_OK;
};

// libcurl treats 0 as "no limit"; a time-out that has already run out must
// still end the request.
long at_least_one(long long count) { return static_cast<long>(std::max<long long>(count, 1)); }

using Clock = std::chrono::steady_clock;

// Once connected, each wait (for the request to go out, for the answer, for
// more of it) ends a step after the last byte moved either way. libcurl's
// low-speed rule alone does not: it takes the rate over the last seconds, so
// a request body just sent counts as movement for some seconds more (a POST
// to a peer that never answered gave up after 26 s, not 20). libcurl calls
// this at least once a second while it waits.
struct StepWatch {
  const CurlApi* api = nullptr;
  CURL* handle = nullptr;
  Clock::time_point start;
  Clock::duration step{};
  std::optional<Clock::time_point> last_moved;  // from the connection on
  curl_off_t down = 0;
  curl_off_t up = 0;
  bool ran_out = false;
};

int watch_step(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) noexcept {
  auto* watch = static_cast<StepWatch*>(user);
  const Clock::time_point now = Clock::now();
  if (!watch->last_moved) {
    // Until the connection (TLS included) is made, its own time-out applies.
    curl_off_t connected_us = 0;
    if (watch->api->easy_getinfo(watch->handle, CURLINFO_PRETRANSFER_TIME_T, &connected_us) !=
            CURLE_OK ||
        connected_us <= 0) {
      return 0;
    }
    watch->last_moved = watch->start + std::chrono::microseconds(connected_us);
  }
  if (down != watch->down || up != watch->up) {
    watch->down = down;
    watch->up = up;
    watch->last_moved = now;
    return 0;
  }
  if (now - *watch->last_moved < watch->step) return 0;
  watch->ran_out = true;
  return 1;
}

// libcurl's words for a step that ran out, which the Windows client uses too.
std::string too_slow(std::chrono::milliseconds step) {
  return "Operation too slow. Less than 1 bytes/sec transferred the last " +
         std::to_string(at_least_one((step.count() + 999) / 1000)) + " seconds";
}

void set_time_outs(Options& options, const Request& request, StepWatch& watch) {
  if (!request.step_timeout) {
    options.set(CURLOPT_TIMEOUT_MS, at_least_one(request.timeout.count()));
    return;
  }
  const long long step_ms = request.step_timeout->count();
  options.set(CURLOPT_CONNECTTIMEOUT_MS, at_least_one(step_ms));
  // libcurl has no time-out per read or write; fewer than one byte a second
  // over a whole step, in either direction, stands for one against a peer
  // that trickles. It counts in whole seconds.
  options.set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  options.set(CURLOPT_LOW_SPEED_TIME, at_least_one((step_ms + 999) / 1000));
  // A peer that has gone silent is given up on a step after the last byte.
  watch.step = *request.step_timeout;
  options.set(CURLOPT_XFERINFOFUNCTION, &watch_step);
  options.set(CURLOPT_XFERINFODATA, &watch);
  options.set(CURLOPT_NOPROGRESS, 0L);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
constexpr CURLoption kProtocolsMask = CURLOPT_PROTOCOLS;
constexpr CURLoption kRedirProtocolsMask = CURLOPT_REDIR_PROTOCOLS;
#pragma GCC diagnostic pop

}  // namespace

Answer fetch_in_this_process(const Request& request) {
  const CurlApi& api = curl();
  if (!api.error.empty()) return failed(api.error);
  if (has_control_break(request.url)) return failed(api.easy_strerror(CURLE_URL_MALFORMAT));

  // Declared before the handle: libcurl writes into them until the handle is gone.
  Answer answer;
  BodySink sink{&answer.body, request.max_body_bytes};
  char error_text[CURL_ERROR_SIZE] = "";

  Easy handle(api.easy_init(), EasyCleanup{api.easy_cleanup});
  if (!handle) return failed("libcurl could not start a request");

  Slist headers(nullptr, SlistFree{api.slist_free_all});
  for (const auto& [name, value] : request.headers) {
    if (has_control_break(name) || has_control_break(value)) {
      return failed("header " + name + " holds a line break or NUL");
    }
    curl_slist* grown = api.slist_append(headers.get(), (name + ": " + value).c_str());
    if (grown == nullptr) return failed("libcurl could not take the request headers");
    (void)headers.release();
    headers.reset(grown);
  }

  // "HOST:PORT:ADDRESS:PORT" with the request's host and port left empty:
  // whatever the URL names, the URL's port on that address.
  Slist connect_to(nullptr, SlistFree{api.slist_free_all});
  if (request.connect_address) {
    if (has_control_break(*request.connect_address) ||
        request.connect_address->find(':') != std::string::npos) {
      return failed("the connection address " + *request.connect_address + " is not IPv4");
    }
    connect_to.reset(api.slist_append(nullptr, ("::" + *request.connect_address + ":").c_str()));
    if (!connect_to) return failed("libcurl could not take the connection address");
  }

  StepWatch watch;
  watch.api = &api;
  watch.handle = handle.get();
  Options options(api, handle.get());
  options.set(CURLOPT_ERRORBUFFER, error_text);
  options.set(CURLOPT_URL, request.url.c_str());
  // Requests run on many threads at once; libcurl must not use signals (its
  // SIGALRM resolver time-out) to bound them.
  options.set(CURLOPT_NOSIGNAL, 1L);
  set_time_outs(options, request, watch);
  // Debian's libcurl names its compiled-in CA bundle itself, so OpenSSL would
  // never look at these variables; read per request, as the environment is.
  const std::string ca_file = platform::env("SSL_CERT_FILE");
  const std::string ca_dir = platform::env("SSL_CERT_DIR");
  if (!ca_file.empty()) options.set(CURLOPT_CAINFO, ca_file.c_str());
  if (!ca_dir.empty()) options.set(CURLOPT_CAPATH, ca_dir.c_str());
  options.set_protocols(CURLOPT_PROTOCOLS_STR, kProtocolsMask);
  options.set_protocols(CURLOPT_REDIR_PROTOCOLS_STR, kRedirProtocolsMask);
  options.set(CURLOPT_FOLLOWLOCATION, 0L);
  options.set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
  options.set(CURLOPT_WRITEFUNCTION, &collect_body);
  options.set(CURLOPT_WRITEDATA, &sink);
  if (!request.use_proxy || request.connect_address) options.set(CURLOPT_NOPROXY, "*");
  if (connect_to) options.set(CURLOPT_CONNECT_TO, connect_to.get());
  if (headers) options.set(CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "GET") {
    options.set(CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    options.set(CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") options.set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "POST" || !request.body.empty()) {
      options.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      options.set(CURLOPT_POSTFIELDS, request.body.data());
    }
  }
  if (options.code() != CURLE_OK) {
    return failed("libcurl refused the request: " + std::string(api.easy_strerror(options.code())));
  }

  watch.start = Clock::now();
  const CURLcode code = api.easy_perform(handle.get());
  long status = 0;
  if (api.easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) {
    answer.status = status;
  }
  // Stays 0 until the connection and its TLS handshake are done and the
  // request is about to go out.
  curl_off_t pretransfer_us = 0;
  if (api.easy_getinfo(handle.get(), CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us) == CURLE_OK) {
    answer.connected = pretransfer_us > 0;
  }
  if (sink.overflow || code == CURLE_FILESIZE_EXCEEDED) {
    answer.error = "the answer is larger than " + std::to_string(request.max_body_bytes) + " bytes";
  } else if (watch.ran_out) {
    answer.error = too_slow(*request.step_timeout);
  } else if (code != CURLE_OK) {
    answer.error = error_text[0] != '\0' ? error_text : api.easy_strerror(code);
  } else if (request.http_error_fails && answer.status >= 400) {
    answer.error = "The requested URL returned error: " + std::to_string(answer.status);
  }
  return answer;
}

}  // namespace vorn::web
