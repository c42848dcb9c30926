#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vorn_agent/core/json.h"

// Where the agent sends an installation job's calls: the cloud's own hosts
// over HTTPS, the two local development hosts, or the default API base. The
// install token names the job and travels in the URL path.
namespace vorn::cloud {

// True when `host` (already lower case) is the cloud's registered domain or a
// sub-domain of it.
bool is_vorn_cloud_install_host(std::string_view host);

// True for "localhost" and "127.0.0.1" (exact match).
bool is_local_install_host(std::string_view host);

// The API base ("scheme://authority", authority exactly as written; for a
// local host without the host's trailing dots) of an install URL, or the
// default API base when there is none or it is empty. Throws
// Failure("Unexpected VORN install URL") for every other URL, and for a host
// or port with any character beyond letters, digits, "-" and ".", so that
// libcurl cannot read a different host from the base than was checked.
std::string safe_api_base(std::optional<std::string_view> install_url);

// Where a request to `url` connects instead of the URL's host: "127.0.0.1"
// when the host is a local install host (trailing dots ignored), so that no
// resolver and no proxy can carry the job's tokens off this computer;
// nullopt for every other URL.
std::optional<std::string> local_connect_address(std::string_view url);

// The request's install_url member when it is a text; any other value counts
// as none.
std::optional<std::string> install_url_of(const Json& request);

// The UTF-8 bytes of `text` as one URL path segment: everything but ASCII
// letters, digits and "-._~" written as %XX (upper-case hexadecimal), and the
// dots too when they are all of it ("." and "..").
std::string encode_path_segment(std::string_view text);

// api_base + "/install/" + encoded token + suffix (which starts with "/").
std::string install_endpoint(std::string_view api_base, std::string_view token,
                             std::string_view suffix);

}  // namespace vorn::cloud
