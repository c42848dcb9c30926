#include "vorn_agent/server/http_connection.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

#include "vorn_agent/core/json.h"
#include "vorn_agent/core/platform.h"
#include "vorn_agent/core/socket.h"
#include "vorn_agent/core/text.h"
#include "vorn_agent/server/agent_info.h"

namespace vorn::server {
namespace {

using Clock = std::chrono::steady_clock;

// A peer that stalls mid-head or never sends the body it announced is cut off
// after this long without a byte; it only ever holds its own worker.
constexpr auto kIdleTimeout = std::chrono::seconds(30);
// The whole head must arrive within this time, so a peer trickling one byte
// at a time cannot keep a worker for ever either.
constexpr auto kHeadDeadline = std::chrono::seconds(30);
// And the whole body within this time once the handler asks for it: a peer
// sending a byte every few seconds stays under the idle limit for ever. On
// loopback even the largest body the agent takes arrives in well under a
// second.
constexpr auto kBodyDeadline = std::chrono::seconds(30);
constexpr std::size_t kMaxRequestLine = 65536;  // line end included
constexpr std::size_t kMaxHeaderBytes = 65536;
constexpr std::size_t kMaxHeaderLines = 100;
// The body is read in pieces of at most this size.
constexpr std::size_t kReadChunk = 65536;
// After the answer, input the handler did not read is drained for a moment
// before the close: closing with unread input makes the kernel send a reset,
// which can destroy the answer before the peer has read it.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1 << 20;

// RFC 7231 date, in English whatever the locale.
std::string http_date() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (!platform::utc_time(now, tm)) return "Thu, 01 Jan 1970 00:00:00 GMT";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Field-name characters (RFC 7230 tchar).
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// "1.1" -> {1, 1}; false unless both parts are 1 to 10 digits.
bool parse_version_number(std::string_view text, int& major, int& minor) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view parts[2] = {text.substr(0, dot), text.substr(dot + 1)};
  long long values[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    if (parts[i].empty() || parts[i].size() > 10) return false;
    for (char c : parts[i]) {
      if (c < '0' || c > '9') return false;
      values[i] = values[i] * 10 + (c - '0');
    }
  }
  major = values[0] > 1000 ? 1000 : static_cast<int>(values[0]);
  minor = values[1] > 1000 ? 1000 : static_cast<int>(values[1]);
  return true;
}

// One accepted connection: the socket and what has been read from it but
// not consumed yet.
class Connection {
 public:
  Connection(net::Socket socket, std::string client_ip)
      : fd_(std::move(socket)), client_ip_(std::move(client_ip)) {}

  net::Handle fd() const { return fd_.get(); }
  const std::string& client_ip() const { return client_ip_; }

  enum class Read { data, eof, timeout, error };

  // Waits for input until `deadline` at the latest and no longer than the
  // idle time-out.
  core::Wait wait_readable(Clock::time_point deadline) const {
    return net::wait(fd_.get(), net::Direction::read,
                     std::min(deadline, Clock::now() + kIdleTimeout));
  }

  // Appends what the peer sends next to the buffer, waiting as
  // wait_readable does.
  Read read_more(Clock::time_point deadline) {
    for (;;) {
      const core::Wait wait = wait_readable(deadline);
      if (wait == core::Wait::timeout) return Read::timeout;
      if (wait == core::Wait::error) return Read::error;
      char chunk[16384];
      const long n = net::receive(fd_.get(), chunk, sizeof chunk);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return Read::data;
      }
      if (n == 0) return Read::eof;
      if (net::last_failure() != net::Failure::other) continue;
      return Read::error;
    }
  }

  std::string& buffer() { return buffer_; }
  std::size_t& consumed() { return consumed_; }

  // Reads the body into one string of its final size, straight from the
  // socket: no copy is made, and no growth copies it.
  std::string read_body(std::size_t length) {
    body_read_ = true;
    const auto deadline = Clock::now() + kBodyDeadline;
    std::string body;
    body.reserve(length);
    const std::size_t buffered = buffer_.size() - consumed_;
    const std::size_t take = buffered < length ? buffered : length;
    body.append(buffer_, consumed_, take);
    consumed_ += take;
    if (body.size() < length) {
      std::string().swap(buffer_);
      consumed_ = 0;
    }
    while (body.size() < length) {
      const core::Wait wait = wait_readable(deadline);
      if (wait == core::Wait::timeout) throw std::runtime_error("request body timed out");
      if (wait == core::Wait::error) throw std::runtime_error("request body ended early");
      const std::size_t old = body.size();
      const std::size_t want = std::min<std::size_t>(length - old, kReadChunk);
      body.resize(old + want);
      const long n = net::receive(fd_.get(), body.data() + old, want);
      body.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
      if (n == 0) throw std::runtime_error("request body ended early");
      if (n < 0 && net::last_failure() == net::Failure::other) {
        throw std::runtime_error("request body ended early");
      }
    }
    return body;
  }

  // The peer may still send input nobody reads: a body the handler left
  // unread (a refusal before the body), or bytes already waiting.
  bool input_may_follow(const HttpRequest* request) {
    if (consumed_ < buffer_.size()) return true;
    if (net::input_pending(fd_.get())) return true;
    if (request == nullptr) return true;
    const std::string* length = request->header("Content-Length");
    return !body_read_ && (request->header("Transfer-Encoding") != nullptr ||
                           (length != nullptr && !length->empty() && *length != "0"));
  }

  // Closes after the answer. When unread input may still come, half-closes
  // first and drains it for a moment: closing with unread input makes the
  // kernel send a reset, which can destroy the answer before the peer has
  // read it.
  void finish(const HttpRequest* request = nullptr) {
    if (input_may_follow(request) && net::shutdown_send(fd_.get())) {
      const auto deadline = Clock::now() + kLingerTime;
      std::size_t drained = 0;
      char scratch[16384];
      while (drained < kLingerBytes) {
        if (net::wait(fd_.get(), net::Direction::read, deadline) != core::Wait::ready) break;
        const long n = net::receive(fd_.get(), scratch, sizeof scratch);
        if (n < 0 && net::last_failure() == net::Failure::interrupted) continue;
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
      }
    }
    fd_.reset();
  }

 private:
  net::Socket fd_;
  std::string client_ip_;
  std::string buffer_;
  std::size_t consumed_ = 0;
  bool body_read_ = false;
};

// The outcome of reading a request head.
struct Head {
  enum class Kind { request, silent_close, error };
  Kind kind = Kind::silent_close;
  int error_status = 0;
  std::string error_message;
  bool method_is_head = false;
  HttpRequest request;
};

Head error_head(int status, std::string message, std::string request_line = {}) {
  Head head;
  head.kind = Head::Kind::error;
  head.error_status = status;
  head.error_message = std::move(message);
  head.request.request_line = std::move(request_line);
  return head;
}

Head read_head(Connection& conn) {
  const auto deadline = Clock::now() + kHeadDeadline;
  std::string& buffer = conn.buffer();
  std::size_t& consumed = conn.consumed();

  // Request line.
  std::string line;
  std::size_t scanned = 0;
  for (;;) {
    const std::size_t end = buffer.find('\n', scanned);
    if (end != std::string::npos) {
      if (end + 1 > kMaxRequestLine) return error_head(414, "Request-URI Too Long");
      line.assign(buffer, 0, end);
      consumed = end + 1;
      break;
    }
    if (buffer.size() > kMaxRequestLine) return error_head(414, "Request-URI Too Long");
    scanned = buffer.size();
    const Connection::Read r = conn.read_more(deadline);
    if (r == Connection::Read::data) continue;
    if (r != Connection::Read::eof || buffer.empty()) return Head{};
    // A peer that half-closes after an unterminated line still gets an answer.
    line = buffer;
    consumed = buffer.size();
    break;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();

  const std::vector<std::string_view> words = split_words(line);
  if (words.empty()) return Head{};
  std::string version;
  if (words.size() == 3) {
    const std::string_view v = words[2];
    int major = 0, minor = 0;
    if (v.substr(0, 5) != "HTTP/" || !parse_version_number(v.substr(5), major, minor)) {
      return error_head(400, "Bad request version ('" + std::string(v) + "')", line);
    }
    if (major >= 2) {
      return error_head(505, "Invalid HTTP version (" + std::string(v.substr(5)) + ")", line);
    }
    version = v;
  } else if (words.size() == 2) {
    if (words[0] != "GET") {
      return error_head(400, "Bad HTTP/0.9 request type ('" + std::string(words[0]) + "')", line);
    }
  } else {
    return error_head(400, "Bad request syntax ('" + line + "')", line);
  }

  Head head;
  head.kind = Head::Kind::request;
  head.request.client_ip = conn.client_ip();
  head.request.method = words[0];
  head.request.target = words[1];
  head.request.version = std::move(version);

  // Header lines, up to the blank line (or the end of the input).
  const std::size_t headers_start = consumed;
  scanned = consumed;
  for (;;) {
    const std::size_t end = buffer.find('\n', scanned);
    if (end == std::string::npos) {
      if (buffer.size() - headers_start > kMaxHeaderBytes) {
        return error_head(431, "Line too long", line);
      }
      scanned = buffer.size();
      const Connection::Read r = conn.read_more(deadline);
      if (r == Connection::Read::data) continue;
      if (r != Connection::Read::eof) return Head{};
      if (consumed == buffer.size()) break;
      // As with the request line, an unterminated last line still counts.
      buffer += '\n';
      continue;
    }
    if (end + 1 - headers_start > kMaxHeaderBytes) return error_head(431, "Line too long", line);
    std::string_view field(buffer.data() + consumed, end - consumed);
    consumed = end + 1;
    scanned = consumed;
    if (!field.empty() && field.back() == '\r') field.remove_suffix(1);
    if (field.empty()) break;
    if (head.request.headers.size() >= kMaxHeaderLines) {
      return error_head(431, "Too many headers", line);
    }
    const std::size_t colon = field.find(':');
    const std::string_view name = field.substr(0, colon);
    bool valid = colon != std::string_view::npos && !name.empty();
    for (char c : name) valid = valid && is_token_char(c);
    // Header values are never repeated in answers or logs: they may hold
    // anything the peer sent.
    if (!valid) return error_head(400, "Bad header line", line);
    head.request.headers.emplace_back(name, trim_blanks(field.substr(colon + 1)));
  }
  head.request.request_line = std::move(line);

  const std::string& method = head.request.method;
  if (method != "GET" && method != "POST" && method != "OPTIONS") {
    Head refused = error_head(501, "Unsupported method ('" + method + "')",
                              std::move(head.request.request_line));
    refused.method_is_head = method == "HEAD";
    return refused;
  }
  return head;
}

std::string status_line_and_common_headers(int status) {
  std::string out = "HTTP/1.0 " + std::to_string(status) + " ";
  out += reason_phrase(status);
  out += "\r\nServer: ";
  out += SERVER_TOKEN;
  out += "\r\nDate: ";
  out += http_date();
  out += "\r\n";
  return out;
}

std::string serialize(const HttpResponse& response) {
  std::string out = status_line_and_common_headers(response.status);
  for (const auto& [name, value] : response.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  out += response.body;
  return out;
}

std::string error_page(int status, std::string_view message) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>Error response</title>\n</head>\n<body>\n<h1>Error response</h1>\n<p>Error code: ";
  page += std::to_string(status);
  page += "</p>\n<p>Message: ";
  page += text::html_escape(message);
  page += ".</p>\n</body>\n</html>\n";
  return page;
}

void answer_error(Connection& conn, RequestHandler& handler, const Head& head) {
  handler.log_message(conn.client_ip(), "code " + std::to_string(head.error_status) + ", message " +
                                            head.error_message);
  handler.log_message(conn.client_ip(), "\"" + head.request.request_line + "\" " +
                                            std::to_string(head.error_status) + " -");
  HttpResponse response;
  response.status = head.error_status;
  const std::string page = error_page(head.error_status, head.error_message);
  response.headers = {{"Content-Type", "text/html;charset=utf-8"},
                      {"Content-Length", std::to_string(page.size())},
                      {"Connection", "close"}};
  // An answer to HEAD never has a body.
  if (!head.method_is_head) response.body = page;
  (void)net::send_all(conn.fd(), serialize(response));
  conn.finish();
}

void serve_request(Connection& conn, RequestHandler& handler) {
  Head head = read_head(conn);
  if (head.kind == Head::Kind::silent_close) return;
  if (head.kind == Head::Kind::error) {
    answer_error(conn, handler, head);
    return;
  }
  HttpRequest& request = head.request;
  request.body_reader = [&conn](std::size_t length) { return conn.read_body(length); };
  HttpResponse response;
  try {
    response = handler.handle(request);
  } catch (const std::exception& e) {
    handler.log_error(conn.client_ip(),
                      "error serving \"" + request.request_line + "\": " + e.what());
    return;
  }
  handler.log_message(conn.client_ip(),
                      "\"" + request.request_line + "\" " + std::to_string(response.status) + " -");
  (void)net::send_all(conn.fd(), serialize(response));
  conn.finish(&request);
  if (response.after_close) response.after_close();
}

}  // namespace

const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return &value;
  }
  return nullptr;
}

std::string HttpRequest::read_body(std::size_t length) {
  if (length == 0) return {};
  if (!body_reader) throw std::runtime_error("request body is not available");
  return body_reader(length);
}

void serve_connection(net::Socket socket, std::string client_ip, RequestHandler& handler) {
  Connection conn(std::move(socket), std::move(client_ip));
  serve_request(conn, handler);
}

void refuse_connection(net::Socket socket, std::string client_ip, RequestHandler& handler,
                       std::string_view detail, std::string_view reason) {
  Connection conn(std::move(socket), std::move(client_ip));
  handler.log_message(conn.client_ip(), "code 403, message " + std::string(detail) + " (" +
                                            std::string(reason) + ")");
  HttpResponse response;
  response.status = 403;
  response.body = json::dump(Json{{"ok", false}, {"detail", detail}});
  response.headers = {{"Content-Type", "application/json; charset=utf-8"},
                      {"Content-Length", std::to_string(response.body.size())},
                      {"Connection", "close"}};
  (void)net::send_all(conn.fd(), serialize(response));
  // Whatever the peer sent is thrown away unread.
  conn.finish();
}

void report_server_error(std::string_view text) {
  std::string line(text);
  line += '\n';
  (void)core::write_standard_error(line);
}

}  // namespace vorn::server
