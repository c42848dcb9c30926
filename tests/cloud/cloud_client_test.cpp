#include "vorn_agent/cloud/cloud_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/build_paths.h"
#include "tests/support/failure_text.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/peer_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "vorn_agent/cloud/api_base.h"
#include "vorn_agent/core/failure.h"
#include "vorn_agent/core/web_client.h"

namespace vorn::cloud {
namespace {

using testing::FakeCloud;

constexpr const char* kToken = "tok en/Ж";
constexpr const char* kEncodedToken = "tok%20en%2F%D0%96";

std::string endpoint(const FakeCloud& cloud, const char* suffix) {
  return install_endpoint(safe_api_base(cloud.install_url()), kToken, suffix);
}

// A port on 127.0.0.1 that nothing listens on: bound once, then released.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool has_header(const Json& request, const std::string& name, const std::string& value = "") {
  for (const Json& header : request["headers"]) {
    std::string seen = header[0].get<std::string>();
    std::transform(seen.begin(), seen.end(), seen.begin(), ::tolower);
    if (seen == name && (value.empty() || header[1] == value)) return true;
  }
  return false;
}

TEST(CloudClient, PostsAsciiJsonWithTheTokenInThePathAndNoCredentials) {
  FakeCloud cloud;
  const Json body = {{"existing_gateway_id", "Кухня"}, {"bad", "a\xFF"}, {"n", 1}};
  EXPECT_EQ(post_json(endpoint(cloud, "/connect-existing"), body),
            (Json{{"ok", true}, {"connected", true}}));

  const std::vector<Json> seen = cloud.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["path"], std::string("/install/") + kEncodedToken + "/connect-existing");
  EXPECT_EQ(seen[0]["body"],
            R"({"existing_gateway_id":"\u041a\u0443\u0445\u043d\u044f","bad":"a\ufffd","n":1})");
  EXPECT_TRUE(has_header(seen[0], "content-type", "application/json")) << seen[0]["headers"];
  for (const char* absent : {"authorization", "cookie", "proxy-authorization"}) {
    EXPECT_FALSE(has_header(seen[0], absent)) << absent << " " << seen[0]["headers"];
  }
}

TEST(CloudClient, GetsTheAgentPayloadAsJson) {
  FakeCloud cloud;
  const Json payload = {{"gateway_id", "gw-1"}, {"files", {{"server.py", "print()"}}}};
  cloud.set_payload(payload);
  EXPECT_EQ(cloud_get_json(endpoint(cloud, "/agent-payload")), payload);

  const std::vector<Json> seen = cloud.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["path"], std::string("/install/") + kEncodedToken + "/agent-payload");
  EXPECT_TRUE(has_header(seen[0], "accept", "application/json")) << seen[0]["headers"];
  EXPECT_FALSE(has_header(seen[0], "content-type")) << seen[0]["headers"];
}

TEST(CloudClient, AnEmptyAnswerIsTheEmptyObject) {
  FakeCloud cloud;
  cloud.answer("POST", "/progress", {{"status", 200}, {"body", ""}});
  cloud.answer("GET", "/agent-payload", {{"status", 204}, {"body", ""}});
  EXPECT_EQ(post_json(endpoint(cloud, "/progress"), Json::object()), Json::object());
  EXPECT_EQ(cloud_get_json(endpoint(cloud, "/agent-payload")), Json::object());
}

TEST(CloudClient, PostReturnsWhateverJsonTheCloudAnswers) {
  FakeCloud cloud;
  cloud.answer("POST", "/connect-existing", {{"status", 201}, {"body", "[1,\"два\"]"}});
  EXPECT_EQ(post_json(endpoint(cloud, "/connect-existing"), Json::object()),
            Json::array({1, "два"}));
}

TEST(CloudClient, FailuresCarryTheInstallersTexts) {
  const std::string parser = "parse error at line 1, column 2: syntax error while parsing value";
  const struct {
    const char* name;
    const char* method;
    Json rule;
    std::string expected;  // the whole text, or its start when it ends in "..."
  } cases[] = {
      {"error status, token masked",
       "POST",
       {{"status", 403}, {"body", R"({"detail":"denied","token":"tok-SECRET-1"})"}},
       R"(Cloud returned 403: {"detail":"denied","token":***})"},
      {"redirect not followed",
       "GET",
       {{"status", 302},
        {"body", "moved"},
        {"headers", {{"Location", "/install/x/agent-payload"}}}},
       "Cloud returned 302: moved"},
      {"error body that is not UTF-8",
       "GET",
       {{"status", 500}, {"body_base64", "/yBvb3Bz"}},
       "Cloud returned 500: \xEF\xBF\xBD oops"},
      {"GET of an array",
       "GET",
       {{"status", 200}, {"body", "[1]"}},
       "Cloud returned unexpected payload"},
      {"GET of text",
       "GET",
       {{"status", 200}, {"body", "nope"}},
       "Cloud returned invalid JSON: " + parser + "..."},
      {"POST of text", "POST", {{"status", 200}, {"body", "nope"}}, parser + "..."},
      {"nesting past the limit",
       "GET",
       {{"status", 200}, {"body", std::string(600, '[')}},
       "Cloud returned invalid JSON: nesting deeper than 512 levels at byte 512"},
      {"closed without an answer", "POST", {{"close", true}}, "Empty reply from server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud;
    cloud.set_payload({{"followed", true}});
    const bool post = std::string(c.method) == "POST";
    cloud.answer(c.method, post ? "/connect-existing" : "/agent-payload", c.rule);
    const std::string text = vorn::testing::failure_text([&] {
      if (post) {
        (void)post_json(endpoint(cloud, "/connect-existing"), {{"a", 1}});
      } else {
        (void)cloud_get_json(endpoint(cloud, "/agent-payload"));
      }
    });
    if (c.expected.ends_with("...")) {
      EXPECT_TRUE(text.starts_with(c.expected.substr(0, c.expected.size() - 3))) << text;
    } else {
      EXPECT_EQ(text, c.expected);
    }
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(cloud.requests().size(), 1u) << "one request, nothing followed";
  }
}

TEST(CloudClient, AnUnreachableCloudIsARequestFailure) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/install/t/x";
  for (const std::string& text :
       {vorn::testing::failure_text([&] { (void)post_json(url, Json::object()); }),
        vorn::testing::failure_text([&] { (void)cloud_get_json(url); })}) {
    EXPECT_TRUE(text.starts_with("Cloud request failed: ")) << text;
    EXPECT_GT(text.size(), std::string("Cloud request failed: ").size()) << text;
  }
}

TEST(CloudClient, HttpsTrustsOnlyAValidCertificateOfTheCaInSslCertFile) {
  const struct {
    FakeCloud::Tls tls;
    const char* name;
    const char* refusal;  // what libcurl's text names, "" when accepted
  } cases[] = {
      {FakeCloud::Tls::good, "good", ""},
      {FakeCloud::Tls::other_name, "other name", "subject name"},
      {FakeCloud::Tls::expired, "expired", "expired"},
      {FakeCloud::Tls::self_signed, "self-signed", "self-signed"},
  };
  ::unsetenv("SSL_CERT_DIR");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloud cloud(c.tls);
    cloud.set_payload({{"ok", true}});
    ASSERT_EQ(::setenv("SSL_CERT_FILE", cloud.ca_file().c_str(), 1), 0);
    const std::string text = vorn::testing::failure_text(
        [&] { EXPECT_EQ(cloud_get_json(endpoint(cloud, "/agent-payload"))["ok"], true); });
    if (*c.refusal == '\0') {
      EXPECT_EQ(text, vorn::testing::kNoFailure);
      EXPECT_EQ(cloud.requests().size(), 1u);
      // The platform's own store does not hold the test CA.
      ASSERT_EQ(::unsetenv("SSL_CERT_FILE"), 0);
      EXPECT_TRUE(vorn::testing::failure_text([&] {
                    (void)cloud_get_json(endpoint(cloud, "/agent-payload"));
                  }).starts_with("Cloud request failed: "));
    } else {
      EXPECT_TRUE(text.starts_with("Cloud request failed: ")) << text;
      EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
      EXPECT_TRUE(cloud.requests().empty()) << "no request crossed the refused connection";
    }
    ASSERT_EQ(::unsetenv("SSL_CERT_FILE"), 0);
  }
}

// What the resolver answers, from a hosts file bound over /etc/hosts for as
// long as this lives. Only inside the private namespaces of in-netns.sh: the
// machine's own resolver must never change.
class HostsFile {
 public:
  explicit HostsFile(const std::string& lines) {
    if (!vorn::testing::in_test_namespace()) {
      throw std::runtime_error("the hosts file is replaced only inside in-netns.sh");
    }
    vorn::testing::write_file(dir_.file("hosts"), lines);
    if (::mount(dir_.file("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      throw std::runtime_error("cannot bind a hosts file over /etc/hosts");
    }
  }
  ~HostsFile() { ::umount2("/etc/hosts", MNT_DETACH); }
  HostsFile(const HostsFile&) = delete;
  HostsFile& operator=(const HostsFile&) = delete;

 private:
  vorn::testing::TempDir dir_;
};

// A local install host means this computer, whatever a resolver or a proxy
// would make of its name. Here the resolver answers 127.0.0.2 for the names
// with a trailing dot, and a listener there on the cloud's port takes what
// leaves 127.0.0.1, as does the proxy named in the environment. The client
// keeps to loopback also for a URL that names the host as typed, without
// the API base's tidying.
TEST(CloudClient, LocalInstallHostsAreReachedOnTheLoopbackAddressOnly) {
  ASSERT_TRUE(vorn::testing::in_test_namespace()) << "runs through tests/support/in-netns.sh";
  FakeCloud cloud;
  cloud.set_payload({{"ok", true}});
  const std::string port = std::to_string(cloud.port());
  const HostsFile hosts("127.0.0.2 localhost. localhost.. 127.0.0.1.\n");
  const vorn::testing::TempDir elsewhere;
  const vorn::testing::PeerProcess listener(
      {"python3", vorn::testing::source_path("/tests/peers/gateway_standin.py"), "--host",
       "127.0.0.2", "--port", port, "--log-file", elsewhere.file("requests")});
  const struct {
    const char* name;
    std::string typed;        // scheme and authority of the install URL
    std::string host_header;  // of the requests made on its API base
    std::optional<std::string> proxy;
  } cases[] = {
      {"localhost.", "http://localhost.:" + port, "localhost:" + port, {}},
      {"127.0.0.1.", "http://127.0.0.1.:" + port, "127.0.0.1:" + port, {}},
      {"two dots", "http://LocalHost..:" + port, "LocalHost:" + port, {}},
      {"localhost with a proxy", "http://localhost:" + port, "localhost:" + port,
       "http://127.0.0.2:" + port},
      {"127.0.0.1 with a proxy", "http://127.0.0.1:" + port, "127.0.0.1:" + port,
       "http://127.0.0.2:" + port},
  };
  // The three calls of an install on `base`; what reached the cloud.
  const auto calls = [&](const std::string& base) {
    cloud.clear_requests();
    Json connected;
    Json payload;
    EXPECT_EQ(vorn::testing::failure_text([&] {
                connected = post_json(install_endpoint(base, kToken, "/connect-existing"),
                                      {{"existing_gateway_token", "gw-secret"}});
                payload = cloud_get_json(install_endpoint(base, kToken, "/agent-payload"));
              }),
              vorn::testing::kNoFailure);
    EXPECT_EQ(connected, (Json{{"ok", true}, {"connected", true}}));
    EXPECT_EQ(payload, (Json{{"ok", true}}));
    installer_progress(base, kToken, "install", "running", "x");
    const std::vector<Json> seen = cloud.requests();
    EXPECT_EQ(seen.size(), 3u);
    return seen;
  };
  // In this process, and in a child of the agent's program as the agent
  // makes its requests.
  for (const char* helper : {"", VORN_AGENT_BINARY}) {
    web::run_fetches_in_child_processes(helper);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (*helper != '\0' ? " in a child" : ""));
      const std::optional<std::string> bypass =
          c.proxy ? std::nullopt : std::optional<std::string>("*");
      const vorn::testing::ScopedEnv proxy("http_proxy", c.proxy);
      const vorn::testing::ScopedEnv no_proxy("no_proxy", bypass);
      const vorn::testing::ScopedEnv no_proxy_upper("NO_PROXY", bypass);
      for (const Json& request : calls(safe_api_base(c.typed + "/integrator"))) {
        EXPECT_TRUE(has_header(request, "host", c.host_header)) << request["headers"];
      }
      calls(c.typed);
    }
  }
  web::run_fetches_in_child_processes("");
  EXPECT_EQ(vorn::testing::read_file(elsewhere.file("requests")), "");
}

// A token of dots alone must not become a dot segment, which the client
// (and any server) would resolve to another endpoint.
TEST(CloudClient, TokensOfDotsStayInTheirPathSegment) {
  FakeCloud cloud;
  const std::string base = safe_api_base(cloud.install_url());
  const struct {
    const char* token;
    const char* path;
  } cases[] = {
      {"..", "/install/%2E%2E/progress"},
      {".", "/install/%2E/progress"},
      {"...", "/install/.../progress"},
      {"a..b", "/install/a..b/progress"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    cloud.clear_requests();
    installer_progress(base, c.token, "install", "running", "x");
    const std::vector<Json> seen = cloud.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["path"], c.path);
  }
}

TEST(InstallerProgress, PostsTheReportInOrderAndSwallowsEveryFailure) {
  FakeCloud cloud;
  const std::string base = safe_api_base(cloud.install_url());
  installer_progress(base, kToken, "install", "running", "Устанавливаем");
  ASSERT_EQ(cloud.requests().size(), 1u);
  EXPECT_EQ(cloud.requests()[0]["path"], std::string("/install/") + kEncodedToken + "/progress");
  EXPECT_EQ(
      cloud.progress_reports()[0].dump(),
      Json({{"stage", "install"}, {"status", "running"}, {"message", "Устанавливаем"}}).dump());

  // Each kind of failure returns, and the report still went out where the
  // cloud could take it.
  const struct {
    const char* name;
    Json rule;
  } answered[] = {
      {"status 500", {{"status", 500}, {"body", "boom"}}},
      {"not JSON", {{"status", 200}, {"body", "ok"}}},
      {"closed", {{"close", true}}},
  };
  for (const auto& c : answered) {
    SCOPED_TRACE(c.name);
    cloud.clear_requests();
    cloud.answer("POST", "/progress", c.rule);
    installer_progress(base, kToken, "remove", "failed", "x");
    EXPECT_EQ(cloud.progress_reports().size(), 1u);
  }
  cloud.clear_requests();
  for (const std::string& unreachable :
       {"http://127.0.0.1:" + std::to_string(closed_port()), std::string("ftp://127.0.0.1:9"),
        std::string("not a url")}) {
    SCOPED_TRACE(unreachable);
    installer_progress(unreachable, kToken, "remove", "failed", "x");
  }
  EXPECT_TRUE(cloud.requests().empty());
}

}  // namespace
}  // namespace vorn::cloud
