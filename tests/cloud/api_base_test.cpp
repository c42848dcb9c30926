#include "vorn_agent/cloud/api_base.h"

#include <gtest/gtest.h>

#include <string>

#include "vorn_agent/cloud/settings.h"
#include "vorn_agent/core/failure.h"

namespace vorn::cloud {
namespace {

const std::string kCloud = settings::kVornCloudInstallHost;
const std::string kDefault = settings::kDefaultCloudApiBase;
constexpr const char* kRefused = "";  // the case expects the refusal

// The API base a request gives, or "" when it is refused with the
// installer's text.
std::string api_base_of(const Json& request) {
  try {
    return safe_api_base(install_url_of(request));
  } catch (const Failure& failure) {
    EXPECT_STREQ(failure.what(), "Unexpected VORN install URL");
    return kRefused;
  }
}

TEST(SafeApiBase, TakesTheOriginOfTrustedInstallUrlsOnly) {
  const struct {
    const char* name;
    Json request;
    std::string expected;
  } cases[] = {
      {"no install_url", Json::object(), kDefault},
      {"empty", {{"install_url", ""}}, kDefault},
      {"a number", {{"install_url", 5}}, kDefault},
      {"an object", {{"install_url", {{"url", "https://" + kCloud}}}}, kDefault},
      {"cloud host with path and query",
       {{"install_url", "https://" + kCloud + "/install/abc?x=1#top"}},
       "https://" + kCloud},
      {"sub-domain in mixed case with a port",
       {{"install_url", "https://Api.EU." + kCloud + ":8443/x"}},
       "https://Api.EU." + kCloud + ":8443"},
      {"trailing dot kept",
       {{"install_url", "https://" + kCloud + "./x"}},
       "https://" + kCloud + "."},
      {"scheme in capitals", {{"install_url", "HTTPS://" + kCloud}}, "https://" + kCloud},
      {"cloud host over http", {{"install_url", "http://" + kCloud + "/x"}}, kRefused},
      {"name merely ends with the cloud's", {{"install_url", "https://evil" + kCloud}}, kRefused},
      {"cloud name followed by a domain",
       {{"install_url", "https://" + kCloud + ".evil.example/"}},
       kRefused},
      {"localhost over http",
       {{"install_url", "http://localhost:8000/integrator"}},
       "http://localhost:8000"},
      {"127.0.0.1 over https", {{"install_url", "https://127.0.0.1/x"}}, "https://127.0.0.1"},
      // A resolver may answer anything for a name with a trailing dot.
      {"localhost with a trailing dot",
       {{"install_url", "http://localhost.:8000/integrator"}},
       "http://localhost:8000"},
      {"127.0.0.1 with trailing dots",
       {{"install_url", "https://127.0.0.1../x"}},
       "https://127.0.0.1"},
      {"local host in capitals with a dot",
       {{"install_url", "http://LOCALHOST.:8000"}},
       "http://LOCALHOST:8000"},
      {"port 0", {{"install_url", "http://127.0.0.1:0"}}, "http://127.0.0.1:0"},
      {"port 65535", {{"install_url", "http://localhost:65535"}}, "http://localhost:65535"},
      {"IPv6 loopback", {{"install_url", "http://[::1]:8000/"}}, kRefused},
      {"another scheme", {{"install_url", "ftp://localhost/"}}, kRefused},
      {"another host", {{"install_url", "https://example.com/"}}, kRefused},
      {"user name", {{"install_url", "https://user@" + kCloud + "/"}}, kRefused},
      {"user and password", {{"install_url", "http://u:p@localhost:8000/"}}, kRefused},
      {"non-numeric port", {{"install_url", "https://" + kCloud + ":https/"}}, kRefused},
      {"port 65536", {{"install_url", "http://localhost:65536/"}}, kRefused},
      {"empty port", {{"install_url", "http://localhost:/"}}, kRefused},
      {"signed port", {{"install_url", "http://localhost:+80/"}}, kRefused},
      {"no //", {{"install_url", "https:" + kCloud + "/x"}}, kRefused},
      {"no scheme", {{"install_url", kCloud}}, kRefused},
      {"empty host", {{"install_url", "https:///x"}}, kRefused},
      {"only dots", {{"install_url", "http://../x"}}, kRefused},
      // What another URL parser could read as a different host.
      {"backslash before @", {{"install_url", "https://" + kCloud + "\\@evil.example/"}}, kRefused},
      {"backslash as path", {{"install_url", "http://localhost\\.evil.example/"}}, kRefused},
      {"percent in host", {{"install_url", "http://local%68ost/"}}, kRefused},
      {"blank in host", {{"install_url", "http://localhost .evil.example/"}}, kRefused},
      {"tab in host", {{"install_url", "http://local\thost/"}}, kRefused},
      {"NUL in host",
       {{"install_url", std::string("http://localhost\0.evil.example/", 31)}},
       kRefused},
      {"non-ASCII host", {{"install_url", "https://вход." + kCloud + "/"}}, kRefused},
      {"second colon", {{"install_url", "http://localhost:80:81/"}}, kRefused},
      // Only the origin is kept, so "@" after it leads nowhere.
      {"@ in the path",
       {{"install_url", "https://" + kCloud + "/@evil.example"}},
       "https://" + kCloud},
      {"@ in the fragment",
       {{"install_url", "http://localhost:8000#@evil.example"}},
       "http://localhost:8000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(api_base_of(c.request), c.expected);
  }
}

TEST(InstallHosts, MatchWholeLabelsAndExactNames) {
  EXPECT_TRUE(is_vorn_cloud_install_host(kCloud));
  EXPECT_TRUE(is_vorn_cloud_install_host("a.b." + kCloud));
  EXPECT_FALSE(is_vorn_cloud_install_host("a" + kCloud));
  EXPECT_FALSE(is_vorn_cloud_install_host(kCloud.substr(1)));
  EXPECT_TRUE(is_local_install_host("localhost"));
  EXPECT_TRUE(is_local_install_host("127.0.0.1"));
  EXPECT_FALSE(is_local_install_host("127.0.0.2"));
  EXPECT_FALSE(is_local_install_host("localhost.localdomain"));
}

TEST(InstallEndpoint, EncodesTheTokenAsOnePathSegment) {
  EXPECT_EQ(encode_path_segment("a b/cЖ-._~Z9"), "a%20b%2Fc%D0%96-._~Z9");
  EXPECT_EQ(encode_path_segment(std::string("%\0?", 3)), "%25%00%3F");
  // Dots alone would make a dot segment, which URL parsers resolve.
  EXPECT_EQ(encode_path_segment(".."), "%2E%2E");
  EXPECT_EQ(encode_path_segment("."), "%2E");
  EXPECT_EQ(encode_path_segment("..."), "...");
  EXPECT_EQ(encode_path_segment("a..b"), "a..b");
  EXPECT_EQ(install_endpoint("http://localhost:8000", "..", "/progress"),
            "http://localhost:8000/install/%2E%2E/progress");
  EXPECT_EQ(install_endpoint("http://localhost:8000", "t o/ken", "/progress"),
            "http://localhost:8000/install/t%20o%2Fken/progress");
}

}  // namespace
}  // namespace vorn::cloud
