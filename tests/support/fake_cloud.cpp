#include "tests/support/fake_cloud.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "tests/support/agent_process.h"
#include "tests/support/build_paths.h"

namespace vorn::testing {
namespace {

// Debian's interpreter, which carries python3-cryptography; PATH may name
// another. The peer is in the checkout; __FILE__ would not do, as under ccache
// it is a path relative to the build folder (cmake/ccache.cmake).
constexpr const char* kPython = "/usr/bin/python3";
const std::string& peer_program() {
  static const std::string path = source_path("/tests/peers/fake_cloud.py");
  return path;
}

const char* tls_name(FakeCloud::Tls tls) {
  switch (tls) {
    case FakeCloud::Tls::none:
      return "none";
    case FakeCloud::Tls::good:
      return "good";
    case FakeCloud::Tls::other_name:
      return "other_name";
    case FakeCloud::Tls::expired:
      return "expired";
    case FakeCloud::Tls::self_signed:
      return "self_signed";
  }
  return "none";
}

// A proxy named in the environment would carry loopback requests off the
// machine; libcurl reads no_proxy before NO_PROXY.
void bypass_proxies() {
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
#if defined(_WIN32)
    if (::_putenv_s(name, "*") != 0) throw std::runtime_error("_putenv_s failed");
#else
    if (::setenv(name, "*", 1) != 0) throw std::runtime_error("setenv failed");
#endif
  }
}

}  // namespace

FakeCloud::FakeCloud(Tls tls) : tls_(tls) {
  bypass_proxies();
  write_rules();
  process_ = std::make_unique<PeerProcess>(std::vector<std::string>{
      kPython, peer_program(), "--dir", dir_.path(), "--tls", tls_name(tls)});
}

std::uint16_t FakeCloud::port() const { return process_->port(); }

std::string FakeCloud::install_url() const {
  // The certificates name localhost; plain HTTP goes to the address itself.
  const std::string host = tls_ == Tls::none ? "http://127.0.0.1:" : "https://localhost:";
  return host + std::to_string(port()) + "/integrator";
}

std::string FakeCloud::ca_file() const { return tls_ == Tls::none ? "" : dir_.file("ca.pem"); }

void FakeCloud::set_payload(const Json& payload) {
  payload_ = payload;
  write_rules();
}

void FakeCloud::answer(const std::string& method, const std::string& suffix, const Json& rule) {
  Json entry = {{"method", method}, {"suffix", suffix}, {"rule", rule}};
  for (Json& existing : rules_) {
    if (existing["method"] == method && existing["suffix"] == suffix) {
      existing = std::move(entry);
      write_rules();
      return;
    }
  }
  rules_.push_back(std::move(entry));
  write_rules();
}

std::vector<Json> FakeCloud::requests() const {
  const std::string log = read_file(dir_.file("requests.jsonl"));
  std::vector<Json> out;
  std::size_t start = std::min(seen_bytes_, log.size());
  // A line without its line break is still being written.
  for (std::size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(Json::parse(std::string_view(log).substr(start, end - start)));
  }
  return out;
}

std::vector<Json> FakeCloud::progress_reports() const {
  std::vector<Json> out;
  for (const Json& request : requests()) {
    const std::string path = request["path"].get<std::string>();
    if (request["method"] != "POST" || !path.substr(0, path.find('?')).ends_with("/progress")) {
      continue;
    }
    // A body that is not JSON is kept as its text, for the test to show.
    Json body = Json::parse(request["body"].get<std::string>(), nullptr, false);
    out.push_back(body.is_discarded() ? request["body"] : body);
  }
  return out;
}

void FakeCloud::clear_requests() {
  // Up to the end of the last whole line: one being written is a new request.
  const std::string log = read_file(dir_.file("requests.jsonl"));
  const std::size_t last = log.rfind('\n');
  seen_bytes_ = last == std::string::npos ? 0 : last + 1;
}

void FakeCloud::write_rules() const {
  const std::string path = dir_.file("rules.json");
  const std::string staged = path + ".new";
  write_file(staged, Json{{"payload", payload_}, {"rules", rules_}}.dump());
  // std::filesystem's rename replaces the file on Windows too; std::rename
  // there refuses a name that exists.
  std::error_code error;
  std::filesystem::rename(staged, path, error);
  if (error) throw std::runtime_error("cannot replace " + path + ": " + error.message());
}

}  // namespace vorn::testing
