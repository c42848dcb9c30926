#include "vorn_agent/cloud/api_base.h"

#include <array>
#include <cstddef>

#include "vorn_agent/cloud/settings.h"
#include "vorn_agent/core/failure.h"

namespace vorn::cloud {
namespace {

constexpr std::array<std::string_view, 2> kLocalInstallHosts = {"localhost", "127.0.0.1"};
constexpr std::string_view kLoopbackAddress = "127.0.0.1";
constexpr std::string_view kRefused = "Unexpected VORN install URL";

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The API base is handed to libcurl, whose URL parser must see the same host
// as the checks below. Only letters, digits, "-" and "." pass: that refuses
// what another parser could read as a different host or as user information
// (a backslash, "%", white space, control bytes, "@", "[", non-ASCII), and an
// IPv6 literal, which no accepted host is.
bool is_plain_host(std::string_view host) {
  for (const char c : host) {
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '-' && c != '.') return false;
  }
  return true;
}

// A port is one to five digits with a value up to 65535; an empty port after
// ":" is refused too, since parsers differ on what it means.
bool is_port(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (const char c : port) {
    if (!is_ascii_digit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

struct Origin {
  std::string scheme;             // lower case
  std::string_view authority;     // as written
  std::string_view written_host;  // as written, trailing dots removed
  std::string_view port;          // as written, without its ":"; empty when none
  std::string host;               // lower case, trailing dots removed
};

// Scheme, authority and host name of `url`, or nullopt when any of them is
// malformed, missing or carries user information.
std::optional<Origin> origin_of(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  Origin origin;
  origin.scheme = ascii_lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  origin.authority = rest.substr(0, rest.find_first_of("/?#"));

  std::string_view host = origin.authority;
  if (const std::size_t port_colon = host.find(':'); port_colon != std::string_view::npos) {
    origin.port = host.substr(port_colon + 1);
    if (!is_port(origin.port)) return std::nullopt;
    host = host.substr(0, port_colon);
  }
  // "@" (user information) and everything else outside a plain host name
  // end here.
  if (!is_plain_host(host)) return std::nullopt;
  while (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  origin.written_host = host;
  origin.host = ascii_lower(host);
  return origin;
}

// The API base of a local development cloud, whose host is only ever reached
// on the loopback address: the name without the trailing dots that make it
// another name to a resolver, so that the Host header names it as the server
// knows it.
std::string local_api_base(const Origin& origin) {
  std::string base = origin.scheme + "://" + std::string(origin.written_host);
  if (!origin.port.empty()) base += ":" + std::string(origin.port);
  return base;
}

}  // namespace

bool is_vorn_cloud_install_host(std::string_view host) {
  const std::string_view cloud = settings::kVornCloudInstallHost;
  if (host == cloud) return true;
  return host.size() > cloud.size() && host.ends_with(cloud) &&
         host[host.size() - cloud.size() - 1] == '.';
}

bool is_local_install_host(std::string_view host) {
  for (const std::string_view local : kLocalInstallHosts) {
    if (host == local) return true;
  }
  return false;
}

std::string safe_api_base(std::optional<std::string_view> install_url) {
  if (!install_url || install_url->empty()) return settings::kDefaultCloudApiBase;
  const std::optional<Origin> origin = origin_of(*install_url);
  if (origin) {
    const bool https = origin->scheme == "https";
    const bool http = origin->scheme == "http";
    if (https && is_vorn_cloud_install_host(origin->host)) {
      return origin->scheme + "://" + std::string(origin->authority);
    }
    if ((http || https) && is_local_install_host(origin->host)) return local_api_base(*origin);
  }
  throw Failure(std::string(kRefused));
}

std::optional<std::string> local_connect_address(std::string_view url) {
  const std::optional<Origin> origin = origin_of(url);
  if (!origin || !is_local_install_host(origin->host)) return std::nullopt;
  return std::string(kLoopbackAddress);
}

std::optional<std::string> install_url_of(const Json& request) {
  const Json& value = json::member(request, "install_url");
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // A segment of dots alone is a dot segment, which the client and servers
  // resolve against the path ("/install/../progress" is "/progress"); as
  // %2E it is data, decoded back to the same dots.
  if (text == "." || text == "..") return text == "." ? "%2E" : "%2E%2E";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}

std::string install_endpoint(std::string_view api_base, std::string_view token,
                             std::string_view suffix) {
  std::string url(api_base);
  url += "/install/";
  url += encode_path_segment(token);
  url += suffix;
  return url;
}

}  // namespace vorn::cloud
