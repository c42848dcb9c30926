#include "vorn_agent/core/web_client.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "vorn_agent/core/platform/windows/wide.h"
#include "vorn_agent/core/socket.h"

// WinHTTP in its asynchronous mode: the calling thread starts each step and
// waits for WinHTTP's completion callback until its own deadline. Closing
// the request handle is the documented way to end a request under way, and
// it is documented for this mode only; so every time-out ends the same way,
// whichever step it meets. The failure texts are those of the libcurl form
// on other systems, so that callers and people read the same words.
namespace vorn::web {
namespace {

using Clock = std::chrono::steady_clock;
using platform::windows::narrow;
using platform::windows::widen;

constexpr std::string_view kMalformedUrl = "URL using bad/illegal format or missing URL";
constexpr DWORD kReadChunk = 16 * 1024;

Answer failed(std::string error) {
  Answer answer;
  answer.error = std::move(error);
  return answer;
}

// WinHTTP takes URLs and header lines as C strings: a NUL would cut them
// short, a line break would start a header of the peer's choosing.
bool has_control_break(std::string_view text) {
  return text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

long long milliseconds_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// WinHTTP treats 0 as "no limit"; a time-out that has already run out must
// still end the request.
int timeout_ms(std::chrono::milliseconds limit) {
  return static_cast<int>(std::clamp<long long>(limit.count(), 1, INT_MAX));
}

struct HandleClose {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleClose>;

// What of the URL the connection and the request line need.
struct Target {
  std::string error;  // why the URL cannot be used; empty when it can
  bool secure = false;
  std::wstring host;  // as written
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query, without the fragment
  // The Host header's value: the host, and the port unless it is the scheme's own.
  std::wstring authority;
};

// A part WinHttpCrackUrl found, which it may give as a null pointer when empty.
std::wstring part(const wchar_t* text, DWORD length) {
  return text != nullptr ? std::wstring(text, length) : std::wstring();
}

Target crack(const std::string& url) {
  Target target;
  const std::wstring wide = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUserNameLength = static_cast<DWORD>(-1);
  parts.dwPasswordLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (wide.empty() || !WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
    const DWORD code = GetLastError();
    const std::size_t colon = url.find(':');
    if (code == ERROR_WINHTTP_UNRECOGNIZED_SCHEME && colon != std::string::npos && colon > 0) {
      target.error = "Protocol \"" + url.substr(0, colon) + "\" not supported";
    } else {
      target.error = kMalformedUrl;
    }
    return target;
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    target.error =
        "Protocol \"" + narrow(part(parts.lpszScheme, parts.dwSchemeLength)) + "\" not supported";
    return target;
  }
  if (parts.dwHostNameLength == 0) {
    target.error = kMalformedUrl;
    return target;
  }
  // libcurl would send these as Basic credentials; no caller puts any in a
  // URL, and one that did must not have them dropped unnoticed.
  if (parts.dwUserNameLength > 0 || parts.dwPasswordLength > 0) {
    target.error = "credentials in the URL are not supported";
    return target;
  }
  target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  target.host = part(parts.lpszHostName, parts.dwHostNameLength);
  target.port = parts.nPort;
  target.path = part(parts.lpszUrlPath, parts.dwUrlPathLength);
  std::wstring extra = part(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // The fragment names a part of the answer; it is never sent.
  extra = extra.substr(0, extra.find(L'#'));
  if (target.path.empty()) target.path = L"/";
  target.path += extra;
  target.authority = target.host;
  const INTERNET_PORT own_port =
      target.secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  if (target.port != own_port) target.authority += L":" + std::to_wstring(target.port);
  return target;
}

// The step time-out as on Linux: a step after the last byte moved either
// way, and libcurl's low-speed rule for a peer that trickles: the rate over
// the last five seconds (at least one), sampled as the caller waits; below 1
// byte a second for a whole step, the exchange is too slow. The rate alone
// would count a request body just sent as movement for five seconds more.
class SpeedCheck {
 public:
  explicit SpeedCheck(std::chrono::milliseconds step) : step_(step) {}

  // Whether the exchange has been too slow for a step, `moved` bytes in.
  bool too_slow(Clock::time_point now, std::uint64_t moved) {
    if (!last_moved_ || moved != samples_.back().moved) last_moved_ = now;
    if (now - *last_moved_ >= step_) return true;
    samples_.push_back({now, moved});
    while (samples_.size() > 1 && now - samples_[1].at >= kWindow) samples_.pop_front();
    const Sample& first = samples_.front();
    const double seconds = std::max(std::chrono::duration<double>(now - first.at).count(), 1.0);
    if (static_cast<double>(moved - first.moved) / seconds >= 1.0) {
      slow_since_.reset();
      return false;
    }
    if (!slow_since_) slow_since_ = now;
    return now - *slow_since_ >= step_;
  }

  // How long a wait may last before the rate is looked at again.
  Clock::duration slice() const {
    return std::clamp<Clock::duration>(step_ / 5, std::chrono::milliseconds(10),
                                       std::chrono::seconds(1));
  }

 private:
  static constexpr std::chrono::seconds kWindow{5};
  struct Sample {
    Clock::time_point at;
    std::uint64_t moved;
  };
  std::chrono::milliseconds step_;
  std::deque<Sample> samples_;
  std::optional<Clock::time_point> slow_since_;
  std::optional<Clock::time_point> last_moved_;
};

// One request's state between the calling thread and WinHTTP's callbacks,
// which come on WinHTTP's own threads and may come after the caller has
// given the request up: WinHTTP holds a share until it reports the handle
// closing, and owns the buffers it may still write into.
struct Exchange {
  std::atomic<int> owners{1};
  std::mutex mutex;
  std::condition_variable changed;
  // The step begun last: whether it ended, and how.
  bool done = false;
  DWORD error = 0;
  DWORD bytes = 0;  // what the step reported available or read
  // The connection, TLS included, was made and the request is going out.
  bool connected = false;
  DWORD secure_failure = 0;  // WINHTTP_CALLBACK_STATUS_FLAG_* of a refused certificate
  std::string body;          // the request's, sent from here
  std::vector<char> buffer = std::vector<char>(kReadChunk);

  void release() {
    if (owners.fetch_sub(1) == 1) delete this;
  }

  void finish(DWORD step_error, DWORD step_bytes) {
    {
      const std::lock_guard lock(mutex);
      done = true;
      error = step_error;
      bytes = step_bytes;
    }
    changed.notify_all();
  }

  void mark_connected() {
    const std::lock_guard lock(mutex);
    connected = true;
  }
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
                        DWORD length) noexcept {
  auto* exchange = reinterpret_cast<Exchange*>(context);
  if (exchange == nullptr) return;
  const auto dword = [&] { return info != nullptr ? *static_cast<const DWORD*>(info) : 0; };
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
      exchange->mark_connected();
      break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE: {
      const std::lock_guard lock(exchange->mutex);
      exchange->secure_failure = dword();
      break;
    }
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      exchange->mark_connected();
      exchange->finish(0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      exchange->finish(0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      exchange->finish(0, dword());
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      exchange->finish(0, length);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      const auto* result = static_cast<const WINHTTP_ASYNC_RESULT*>(info);
      exchange->finish(result != nullptr && result->dwError != 0 ? result->dwError
                                                                 : ERROR_WINHTTP_INTERNAL_ERROR,
                       0);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      exchange->release();
      break;
    default:
      break;
  }
}

std::string certificate_problem(DWORD flags, const std::wstring& host) {
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) {
    return "SSL: no alternative certificate subject name matches target host name '" +
           narrow(host) + "'";
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) {
    return "SSL certificate problem: certificate has expired or is not yet valid";
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) {
    return "SSL certificate problem: unable to get local issuer certificate (self-signed, or "
           "from a CA this system does not trust)";
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) {
    return "SSL certificate problem: certificate revoked";
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED) {
    return "SSL certificate problem: the certificate's revocation could not be checked";
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE) {
    return "SSL certificate problem: the certificate is not for a TLS server";
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) {
    return "SSL certificate problem: the certificate is invalid";
  }
  return "SSL connect error: the secure channel could not be set up (the server's certificate "
         "may not be trusted)";
}

// The certificate check, as a WINHTTP_CALLBACK_STATUS_FLAG_*, that an error
// code names; 0 for any other code.
DWORD failed_check(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID;
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID;
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA;
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED;
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
      return WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED;
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE;
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      return WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT;
    default:
      return 0;
  }
}

// HTTPS to "localhost" through a loopback address connects by the name
// itself: Windows resolves "localhost" to this computer without asking DNS or
// the hosts file, so the connection goes where the address says and the
// certificate is checked for the URL's host.
bool by_name(const Request& request, const Target& target) {
  return request.connect_address && target.secure && target.host == L"localhost" &&
         request.connect_address->starts_with("127.");
}

// The whole request: WinHTTP's handles, what it was told, and how far it got.
class Fetch {
 public:
  Fetch(const Request& request, Target target)
      : request_(request), target_(std::move(target)), start_(Clock::now()) {
    if (request_.step_timeout) speed_.emplace(*request_.step_timeout);
  }

  ~Fetch() {
    // The request handle goes first; WinHTTP then lets its share go.
    request_handle_.reset();
    connection_.reset();
    session_.reset();
    if (exchange_ != nullptr) exchange_->release();
  }
  Fetch(const Fetch&) = delete;
  Fetch& operator=(const Fetch&) = delete;

  Answer run() {
    if (const auto refused = open(); !refused.empty()) return failed(refused);
    if (!begin_and_wait([&] { return send(); })) return end();
    if (!begin_and_wait([&] { return WinHttpReceiveResponse(request(), nullptr); })) return end();
    read_status();
    if (request_.method != "HEAD" && !read_body()) return end();
    if (request_.http_error_fails && answer_.status >= 400) {
      answer_.error = "The requested URL returned error: " + std::to_string(answer_.status);
    }
    return end();
  }

 private:
  HINTERNET request() const { return request_handle_.get(); }

  bool direct() const { return !request_.use_proxy || request_.connect_address.has_value(); }

  // Opens the session, connection and request handles and sets them up;
  // the reason when WinHTTP refuses any of it.
  std::string open() {
    // The system's proxy settings as the user's browser has them, PAC
    // included. Windows before 8.1 (and Wine) know only DEFAULT_PROXY, the
    // machine-wide WinHTTP setting.
    if (direct()) {
      session_.reset(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    } else {
      session_.reset(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                 WINHTTP_FLAG_ASYNC));
      if (!session_) {
        session_.reset(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                   WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                   WINHTTP_FLAG_ASYNC));
      }
    }
    if (!session_) return refused("could not start a session");

    connection_.reset(WinHttpConnect(session_.get(), server_name().c_str(), target_.port, 0));
    if (!connection_) return refused("could not take the server");
    const std::wstring method = widen(request_.method);
    const wchar_t* accept[] = {L"*/*", nullptr};
    request_handle_.reset(WinHttpOpenRequest(connection_.get(), method.c_str(),
                                             target_.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                             accept, target_.secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request_handle_) return refused("could not take the request");
    if (const auto refusal = set_options(); !refusal.empty()) return refusal;
    if (const auto refusal = add_headers(); !refusal.empty()) return refusal;
    return watch();
  }

  // With a connection address the connection goes there, and the Host
  // header still names the URL's host (add_headers). WinHTTP has no way to
  // connect to one address while TLS checks another name: it checks the
  // certificate for the name it connected to, and taking the address's
  // certificate for the URL's host would need that check turned off. So
  // HTTPS through an address other than the URL's host is refused before
  // anything is sent (refusal, below).
  std::wstring server_name() const {
    return request_.connect_address && !by_name(request_, target_)
               ? widen(*request_.connect_address)
               : target_.host;
  }

  std::string set_options() {
    HINTERNET handle = request();
    // The URL's token would travel with a redirect: a 3xx answer is taken
    // as it is, by the policy and with the feature off. Nothing the agent
    // asks for sends or keeps cookies.
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!WinHttpSetOption(handle, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof(never))) {
      return refused("could not turn redirects off");
    }
    DWORD disabled = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    if (!WinHttpSetOption(handle, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof(disabled))) {
      return refused("could not turn cookies and redirects off");
    }
    // No peer gets the Windows user's own credentials: a device on the
    // site's network answering 401 must not start an NTLM exchange.
    DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    if (!WinHttpSetOption(handle, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof(logon))) {
      return refused("could not turn automatic logon off");
    }
    // WinHTTP's own limits per step, beside this client's deadlines: in
    // step mode they are the same thing, in the other never longer than
    // the whole.
    const int limit = timeout_ms(request_.step_timeout.value_or(request_.timeout));
    if (!WinHttpSetTimeouts(handle, limit, limit, limit, limit)) {
      return refused("could not take the time-outs");
    }
    return {};
  }

  std::string add_headers() {
    std::vector<std::pair<std::wstring, std::wstring>> lines;
    if (server_name() != target_.host) lines.emplace_back(L"Host", target_.authority);
    for (const auto& [name, value] : request_.headers) {
      lines.emplace_back(widen(name), widen(value));
    }
    // A caller's header replaces WinHTTP's own of that name, as with
    // libcurl; a name the caller gives twice is sent twice.
    std::vector<std::wstring> seen;
    for (const auto& [name, value] : lines) {
      const bool first = std::none_of(seen.begin(), seen.end(), [&](const std::wstring& other) {
        return CompareStringOrdinal(other.c_str(), -1, name.c_str(), -1, TRUE) == CSTR_EQUAL;
      });
      seen.push_back(name);
      const std::wstring line = name + L": " + value;
      const DWORD flags =
          first ? WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE : WINHTTP_ADDREQ_FLAG_ADD;
      if (!WinHttpAddRequestHeaders(request(), line.c_str(), static_cast<DWORD>(line.size()),
                                    flags)) {
        return refused("could not take the header " + narrow(name));
      }
    }
    return {};
  }

  // From here WinHTTP reports to the exchange, and holds a share of it.
  std::string watch() {
    exchange_ = new Exchange;
    exchange_->body = request_.body;
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(exchange_);
    if (!WinHttpSetOption(request(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context))) {
      return refused("could not take the request's context");
    }
    if (WinHttpSetStatusCallback(request(), &on_status, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      return refused("could not take the status callback");
    }
    exchange_->owners.fetch_add(1);
    return {};
  }

  // POST sends its body even when empty; other methods when there is one.
  BOOL send() {
    const bool with_body =
        request_.method == "POST" ||
        (request_.method != "GET" && request_.method != "HEAD" && !request_.body.empty());
    const std::string& body = exchange_->body;
    const DWORD size = with_body ? static_cast<DWORD>(body.size()) : 0;
    return WinHttpSendRequest(request(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                              size > 0 ? const_cast<char*>(body.data()) : WINHTTP_NO_REQUEST_DATA,
                              size, size, reinterpret_cast<DWORD_PTR>(exchange_));
  }

  // The moment the current wait gives up (read with the exchange's mutex
  // held): the whole exchange's end, or with step time-outs the
  // connection's end; once connected, nullopt: the rate decides.
  std::optional<Clock::time_point> deadline() const {
    if (!request_.step_timeout) return start_ + request_.timeout;
    if (!exchange_->connected) return start_ + *request_.step_timeout;
    return std::nullopt;
  }

  // Begins a step and waits for it to end: what it reported available or
  // read, or nullopt (with the answer's error set) when it failed or its
  // time ran out.
  template <typename Begin>
  std::optional<DWORD> begin_and_wait(Begin begin) {
    {
      const std::lock_guard lock(exchange_->mutex);
      exchange_->done = false;
      exchange_->error = 0;
    }
    if (!begin()) {
      fail_with(GetLastError());
      return std::nullopt;
    }
    std::unique_lock lock(exchange_->mutex);
    while (!exchange_->done) {
      const Clock::time_point now = Clock::now();
      const std::optional<Clock::time_point> until = deadline();
      const bool given_up = until ? now >= *until : speed_->too_slow(now, moved_);
      if (given_up) {
        lock.unlock();
        time_out();
        return std::nullopt;
      }
      exchange_->changed.wait_until(lock, until.value_or(now + speed_->slice()));
    }
    const DWORD error = exchange_->error;
    const DWORD bytes = exchange_->bytes;
    lock.unlock();
    if (error != 0) {
      fail_with(error);
      return std::nullopt;
    }
    return bytes;
  }

  bool connected() {
    const std::lock_guard lock(exchange_->mutex);
    return exchange_->connected;
  }

  void read_status() {
    // The answer's head counts as bytes moved.
    DWORD head_size = 0;
    WinHttpQueryHeaders(request(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &head_size, WINHTTP_NO_HEADER_INDEX);
    moved_ += head_size / sizeof(wchar_t);
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (WinHttpQueryHeaders(request(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                            WINHTTP_NO_HEADER_INDEX)) {
      answer_.status = static_cast<long>(status);
    }
    wchar_t text[32] = L"";
    DWORD text_size = sizeof(text);
    if (WinHttpQueryHeaders(request(), WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                            text, &text_size, WINHTTP_NO_HEADER_INDEX)) {
      std::uint64_t value = 0;
      bool digits = text[0] != L'\0';
      for (const wchar_t* c = text; *c != L'\0' && digits; ++c) {
        digits = *c >= L'0' && *c <= L'9' && value < (UINT64_MAX - 9) / 10;
        value = value * 10 + static_cast<std::uint64_t>(*c - L'0');
      }
      if (digits) content_length_ = value;
    }
  }

  bool read_body() {
    // With a length the limit applies before the body is read.
    if (content_length_ && *content_length_ > request_.max_body_bytes) return over_limit();
    while (true) {
      const auto available =
          begin_and_wait([&] { return WinHttpQueryDataAvailable(request(), nullptr); });
      if (!available) return false;
      if (*available == 0) break;
      const DWORD chunk = std::min(*available, kReadChunk);
      const auto read = begin_and_wait(
          [&] { return WinHttpReadData(request(), exchange_->buffer.data(), chunk, nullptr); });
      if (!read) return false;
      if (*read == 0) break;
      if (*read > request_.max_body_bytes - answer_.body.size()) return over_limit();
      answer_.body.append(exchange_->buffer.data(), *read);
      moved_ += *read;
    }
    if (content_length_ && answer_.body.size() < *content_length_) {
      answer_.error = "transfer closed with " +
                      std::to_string(*content_length_ - answer_.body.size()) +
                      " bytes remaining to read";
      return false;
    }
    return true;
  }

  bool over_limit() {
    answer_.error =
        "the answer is larger than " + std::to_string(request_.max_body_bytes) + " bytes";
    return false;
  }

  void time_out() {
    const long long elapsed = milliseconds_since(start_);
    if (!connected()) {
      answer_.error = "Connection timed out after " + std::to_string(elapsed) + " milliseconds";
    } else if (request_.step_timeout) {
      answer_.error = too_slow();
    } else {
      answer_.error = "Operation timed out after " + std::to_string(elapsed) +
                      " milliseconds with " + std::to_string(answer_.body.size()) +
                      (content_length_ ? " out of " + std::to_string(*content_length_) : "") +
                      " bytes received";
    }
  }

  // libcurl's words for a step with nothing moving: it measures a rate over
  // whole seconds.
  std::string too_slow() const {
    const long long seconds = std::max<long long>((request_.step_timeout->count() + 999) / 1000, 1);
    return "Operation too slow. Less than 1 bytes/sec transferred the last " +
           std::to_string(seconds) + " seconds";
  }

  void fail_with(DWORD code) {
    if (const DWORD check = failed_check(code); check != 0) {
      answer_.error = certificate_problem(check, target_.host);
      return;
    }
    switch (code) {
      // Wine's WinHTTP passes its sockets' own codes on.
      case ERROR_WINHTTP_TIMEOUT:
      case WSAETIMEDOUT:
        time_out();
        return;
      case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        answer_.error = "Could not resolve host: " + narrow(server_name());
        return;
      case ERROR_WINHTTP_CANNOT_CONNECT:
      case WSAECONNREFUSED:
        // Without libcurl's "after N ms": the time is not the failure, and
        // a refused connection takes Windows some two seconds of retries.
        answer_.error = "Failed to connect to " + narrow(server_name()) + " port " +
                        std::to_string(target_.port) + ": Couldn't connect to server";
        return;
      case ERROR_WINHTTP_CONNECTION_ERROR:
      case WSAECONNRESET:
      case WSAECONNABORTED:
        answer_.error = "Connection was reset or closed by the server";
        return;
      case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        answer_.error = "Empty or invalid reply from server";
        return;
      // Windows names the failed checks in the callback before this code;
      // Wine gives the channel error alone.
      case ERROR_WINHTTP_SECURE_FAILURE:
      case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: {
        const std::lock_guard lock(exchange_->mutex);
        answer_.error = certificate_problem(exchange_->secure_failure, target_.host);
        return;
      }
      case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
        answer_.error = "The server asks for a client certificate";
        return;
      case ERROR_WINHTTP_HEADER_COUNT_EXCEEDED:
      case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
        answer_.error = "The server's answer has too many or too long headers";
        return;
      case ERROR_WINHTTP_INVALID_URL:
        answer_.error = kMalformedUrl;
        return;
      case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
        answer_.error = "Unsupported protocol";
        return;
      case ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR:
      case ERROR_WINHTTP_AUTODETECTION_FAILED:
      case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT:
      case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
      case ERROR_WINHTTP_SCRIPT_EXECUTION_ERROR:
      case ERROR_WINHTTP_UNHANDLED_SCRIPT_TYPE:
        answer_.error = "The system's proxy settings could not be applied (WinHTTP error " +
                        std::to_string(code) + ")";
        return;
      default:
        // The system has no text for WinHTTP's own codes.
        answer_.error = code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST
                            ? "WinHTTP error " + std::to_string(code)
                            : platform::windows::error_text(code);
        return;
    }
  }

  // Ends the request where it stands: closing the request handle cancels
  // whatever step is still under way.
  Answer end() {
    request_handle_.reset();
    answer_.connected = exchange_ != nullptr && connected();
    return std::move(answer_);
  }

  std::string refused(std::string_view what) const {
    return "WinHTTP " + std::string(what) + ": " + platform::windows::last_error_text();
  }

  const Request& request_;
  const Target target_;
  const Clock::time_point start_;
  Handle session_;
  Handle connection_;
  Handle request_handle_;
  Exchange* exchange_ = nullptr;  // this side's share; WinHTTP's is released by the callback
  std::optional<std::uint64_t> content_length_;
  std::uint64_t moved_ = 0;          // bytes of the answer so far, its head included
  std::optional<SpeedCheck> speed_;  // with step time-outs
  Answer answer_;
};

// A method goes into the request line as it is: only a token of RFC 9110's
// characters keeps that line what it says.
bool is_token(std::string_view text) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kMarks.find(c) != std::string_view::npos;
  });
}

// What is refused before anything is sent; empty when nothing is.
std::string refusal(const Request& request, const Target& target) {
  if (!target.error.empty()) return target.error;
  if (!is_token(request.method)) return "the method is not an HTTP method name";
  for (const auto& [name, value] : request.headers) {
    if (has_control_break(name) || has_control_break(value)) {
      return "header " + name + " holds a line break or NUL";
    }
  }
  if (request.connect_address) {
    if (!net::is_ipv4_literal(*request.connect_address)) {
      return "the connection address " + *request.connect_address + " is not IPv4";
    }
    if (target.secure && widen(*request.connect_address) != target.host &&
        !by_name(request, target)) {
      return "HTTPS to " + narrow(target.host) + " through the address " +
             *request.connect_address +
             " is not supported on Windows: the certificate would be checked for the address";
    }
  }
  return {};
}

}  // namespace

Answer fetch_in_this_process(const Request& request) {
  if (has_control_break(request.url)) return failed(std::string(kMalformedUrl));
  Target target = crack(request.url);
  if (const std::string refused = refusal(request, target); !refused.empty()) {
    return failed(refused);
  }
  Fetch fetch(request, std::move(target));
  return fetch.run();
}

}  // namespace vorn::web
