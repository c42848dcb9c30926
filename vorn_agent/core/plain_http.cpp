#include "vorn_agent/core/plain_http.h"

#include <algorithm>
#include <charconv>

#include "vorn_agent/core/socket.h"
#include "vorn_agent/core/tcp.h"

namespace vorn::plain_http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTimedOut = "timed out";

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A blank or a control character would end the request line or start a
// header of the caller's making.
bool fits_request_line(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return !text.empty();
}

std::optional<std::string> invalid_request(const Request& request) {
  if (!fits_request_line(request.method)) return "the request method is not a single word";
  if (!fits_request_line(request.host)) return "the host holds a blank or a control character";
  if (request.target.empty() || request.target.front() != '/' ||
      !fits_request_line(request.target)) {
    return "the request path does not begin with \"/\" or holds a blank or a control character";
  }
  return std::nullopt;
}

std::string request_head(const Request& request) {
  // An IPv6 literal goes into the Host header in brackets.
  const bool bracketed = request.host.find(':') != std::string::npos;
  std::string head = request.method + ' ' + request.target + " HTTP/1.0\r\nHost: ";
  head += bracketed ? '[' + request.host + ']' : request.host;
  head += ':' + std::to_string(request.port) + "\r\nConnection: close\r\n";
  if (!request.body.empty()) {
    head += "Content-Type: application/json\r\nContent-Length: ";
    head += std::to_string(request.body.size()) + "\r\n";
  }
  head += "\r\n";
  return head;
}

// "HTTP/1.1 200 OK" -> 200; 0 when the line is not a status line.
int status_of(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || !is_digit(line[5]) || line[6] != '.' ||
      !is_digit(line[7]) || line[8] != ' ' || (line.size() > 12 && line[12] != ' ')) {
    return 0;
  }
  int status = 0;
  const auto [end, ec] = std::from_chars(line.data() + 9, line.data() + 12, status);
  if (ec != std::errc() || end != line.data() + 12 || status < 100) return 0;
  return status;
}

// What the headers say about the body that follows.
struct Framing {
  std::optional<std::size_t> length;  // from Content-Length
  std::optional<std::string> error;
};

std::optional<std::size_t> length_of(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::size_t length = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return length;
}

// `head` is everything after the status line up to the blank line.
Framing framing_of(std::string_view head) {
  Framing framing;
  while (!head.empty()) {
    const std::size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line that starts with a blank continues the header before it.
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) {
      framing.error = "the answer holds a header line that is not \"name: value\"";
      return framing;
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_blanks(line.substr(colon + 1));
    if (equals_ignoring_case(name, "Content-Length")) {
      const std::optional<std::size_t> length = length_of(value);
      if (!length || (framing.length && *framing.length != *length)) {
        framing.error = "the answer's Content-Length is not one whole number";
        return framing;
      }
      framing.length = length;
    } else if (equals_ignoring_case(name, "Transfer-Encoding") &&
               !equals_ignoring_case(value, "identity")) {
      // Decoding chunks would serve only servers that ignore the request's
      // version; the value itself is the peer's and stays out of the text.
      framing.error =
          "the answer's body comes in a Transfer-Encoding (such as chunked), which an HTTP/1.0 "
          "client does not read";
      return framing;
    }
  }
  return framing;
}

// The end of the head (just past its blank line) in `data`, which starts at
// the status line; npos while it has not all arrived.
std::size_t head_end(std::string_view data) {
  for (std::size_t start = 0;;) {
    const std::size_t end = data.find('\n', start);
    if (end == std::string_view::npos) return end;
    const std::size_t length = end - start;
    if (start > 0 && (length == 0 || (length == 1 && data[start] == '\r'))) return end + 1;
    start = end + 1;
  }
}

// The bytes of the answer as they arrive, each wait bounded by the deadline.
class Reader {
 public:
  Reader(net::Handle fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

  enum class Got { more, end, failed };

  // Appends what the next read brings to `data`; `error` is set on failure.
  Got read_more() {
    char buffer[16384];
    for (;;) {
      const long n = net::receive(fd_, buffer, sizeof buffer);
      if (n > 0) {
        data.append(buffer, static_cast<std::size_t>(n));
        return Got::more;
      }
      if (n == 0) return Got::end;
      if (net::last_failure() == net::Failure::interrupted) continue;
      if (net::last_failure() != net::Failure::would_block) return fail(net::last_error_text());
      switch (net::wait(fd_, net::Direction::read, deadline_)) {
        case core::Wait::ready:
          break;
        case core::Wait::timeout:
          return fail(kTimedOut);
        case core::Wait::error:
          return fail(net::last_error_text());
      }
    }
  }

  std::string data;
  std::string error;

 private:
  Got fail(std::string text) {
    error = std::move(text);
    return Got::failed;
  }

  net::Handle fd_;
  Clock::time_point deadline_;
};

std::optional<std::string> send_all(net::Handle fd, std::string_view data,
                                    Clock::time_point deadline) {
  while (!data.empty()) {
    const long n = net::send(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (net::last_failure() == net::Failure::interrupted) continue;
    if (net::last_failure() != net::Failure::would_block) return net::last_error_text();
    switch (net::wait(fd, net::Direction::write, deadline)) {
      case core::Wait::ready:
        break;
      case core::Wait::timeout:
        return kTimedOut;
      case core::Wait::error:
        return net::last_error_text();
    }
  }
  return std::nullopt;
}

std::string too_large(std::size_t limit) {
  return "the answer's body is larger than " + std::to_string(limit) + " bytes";
}

const std::string& head_too_long() {
  static const std::string text =
      "the answer's header is longer than " + std::to_string(kMaxHeadBytes) + " bytes";
  return text;
}

// Whether what has arrived can still become a status line; a peer that
// speaks another protocol is refused at once, not when it stops talking.
bool may_be_http(std::string_view data) {
  constexpr std::string_view kPrefix = "HTTP/";
  const std::size_t n = std::min(data.size(), kPrefix.size());
  return data.substr(0, n) == kPrefix.substr(0, n);
}

enum class Outcome { ready, ended, over_limit, failed };

// Reads until `ready()` holds, the stream ends, the data grows past `limit`
// or a read fails (`reader.error`).
template <typename Ready>
Outcome read_until(Reader& reader, Ready ready, std::size_t limit) {
  while (!ready()) {
    if (reader.data.size() > limit) return Outcome::over_limit;
    switch (reader.read_more()) {
      case Reader::Got::more:
        break;
      case Reader::Got::end:
        return ready() ? Outcome::ready : Outcome::ended;
      case Reader::Got::failed:
        return Outcome::failed;
    }
  }
  return Outcome::ready;
}

// Reads one part of the head (see read_until); false with `answer.error` set
// when it did not arrive whole, `ended()` naming where the stream stopped.
template <typename Ready, typename Ended>
bool read_head_part(Reader& reader, Ready ready, Ended ended, Answer& answer) {
  switch (read_until(reader, ready, kMaxHeadBytes)) {
    case Outcome::ready:
      return true;
    case Outcome::ended:
      answer.error = ended();
      return false;
    case Outcome::over_limit:
      answer.error = head_too_long();
      return false;
    case Outcome::failed:
      answer.error = reader.error;
      return false;
  }
  return false;
}

// The exchange once the connection stands: sets `answer`'s status, body or
// error.
void exchange(const Request& request, net::Handle fd, Clock::time_point deadline, Answer& answer) {
  if (auto failed = send_all(fd, request_head(request) + request.body, deadline)) {
    answer.error = std::move(failed);
    return;
  }
  Reader reader(fd, deadline);

  // 1. The status line.
  const auto line_arrived = [&] {
    return reader.data.find('\n') != std::string::npos || !may_be_http(reader.data);
  };
  const auto line_ended = [&reader]() -> std::string {
    return reader.data.empty() ? "the server closed the connection without an answer"
                               : "the answer ended inside its status line";
  };
  if (!read_head_part(reader, line_arrived, line_ended, answer)) return;
  const std::size_t line_end = reader.data.find('\n');
  if (line_end != std::string::npos) {
    answer.status = status_of(std::string_view(reader.data).substr(0, line_end));
  }
  if (answer.status == 0) {
    answer.error = "the answer does not begin with an HTTP status line";
    return;
  }
  if (request.http_error_fails && answer.status >= 400) {
    answer.error = "The requested URL returned error: " + std::to_string(answer.status);
    return;
  }
  if (!request.read_body) return;

  // 2. The headers, up to the blank line.
  std::size_t body_start = std::string::npos;
  const auto head_arrived = [&] {
    body_start = head_end(reader.data);
    return body_start != std::string::npos;
  };
  const auto head_ended = [] { return std::string("the answer ended inside its header"); };
  if (!read_head_part(reader, head_arrived, head_ended, answer)) return;
  // The last read may have brought the whole head past its limit at once.
  if (body_start > kMaxHeadBytes) {
    answer.error = head_too_long();
    return;
  }
  const Framing framing =
      framing_of(std::string_view(reader.data).substr(line_end + 1, body_start - (line_end + 1)));
  if (framing.error) {
    answer.error = framing.error;
    return;
  }

  // 3. The body: as long as announced, else up to the end of the stream.
  // HEAD answers and these statuses have none, whatever the headers say.
  if (request.method == "HEAD" || answer.status < 200 || answer.status == 204 ||
      answer.status == 304) {
    return;
  }
  reader.data.erase(0, body_start);
  const std::size_t limit = request.max_body_bytes;
  if (framing.length && *framing.length > limit) {
    answer.error = too_large(limit);
    return;
  }
  const auto complete = [&] { return framing.length && reader.data.size() >= *framing.length; };
  switch (read_until(reader, complete, limit)) {
    case Outcome::ready:
      break;
    case Outcome::ended:
      if (framing.length) {
        answer.error = "the answer's body ended after " + std::to_string(reader.data.size()) +
                       " of the " + std::to_string(*framing.length) +
                       " bytes its Content-Length announced";
        return;
      }
      // Without a length, the end of the stream is the end of the body.
      break;
    case Outcome::over_limit:
      answer.error = too_large(limit);
      return;
    case Outcome::failed:
      answer.error = reader.error;
      return;
  }
  if (reader.data.size() > limit) {
    answer.error = too_large(limit);
    return;
  }
  // A server that sends more than it announced is not listened to further.
  if (framing.length) reader.data.resize(*framing.length);
  answer.body = std::move(reader.data);
}

}  // namespace

Answer fetch(const Request& request) {
  const Clock::time_point deadline = Clock::now() + request.timeout;
  Answer answer;
  if (auto invalid = invalid_request(request)) {
    answer.error = std::move(invalid);
    return answer;
  }
  const tcp::Connection connection = tcp::connect(request.host, request.port, deadline);
  if (!connection.ok()) {
    answer.error = connection.error;
    return answer;
  }
  answer.connected = true;
  exchange(request, connection.socket.get(), deadline, answer);
  if (answer.error) answer.body.clear();
  return answer;
}

bool is_plain_host(std::string_view host) {
  if (host.empty()) return false;
  for (const char c : host) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) ||
                       c == '-' || c == '.' || c == '_';
    if (!plain) return false;
  }
  return true;
}

std::optional<Url> parse_url(std::string_view url, std::string& reason) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() ||
      !equals_ignoring_case(url.substr(0, kScheme.size()), kScheme)) {
    reason = "only http:// URLs are fetched";
    return std::nullopt;
  }
  url.remove_prefix(kScheme.size());
  // A fragment names a part of the answer and is never sent.
  url = url.substr(0, url.find('#'));
  const std::size_t path_start = url.find_first_of("/?");
  const std::string_view authority = url.substr(0, path_start);
  const std::string_view path = path_start == std::string_view::npos ? "" : url.substr(path_start);

  Url parts;
  const std::size_t colon = authority.rfind(':');
  parts.host = std::string(authority.substr(0, colon));
  if (!is_plain_host(parts.host)) {
    reason = "the host is not a host name or an IPv4 address";
    return std::nullopt;
  }
  if (colon != std::string_view::npos) {
    const std::string_view digits = authority.substr(colon + 1);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port == 0 ||
        port > 65535) {
      reason = "the port is not a number from 1 to 65535";
      return std::nullopt;
    }
    parts.port = static_cast<std::uint16_t>(port);
  }
  if (!path.empty()) {
    parts.target = path.front() == '/' ? std::string(path) : '/' + std::string(path);
  }
  if (!fits_request_line(parts.target)) {
    reason = "the path holds a blank or a control character";
    return std::nullopt;
  }
  return parts;
}

}  // namespace vorn::plain_http
