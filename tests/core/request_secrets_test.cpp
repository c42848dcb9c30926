#include "vorn_agent/core/request_secrets.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace vorn::secrets {
namespace {

constexpr const char* kToken = "Tk-9f3\"c1\\x-end";  // holds a quote and a backslash

// A remembered secret is masked wherever it stands and however the text
// around it is written; masking by patterns misses the first three.
TEST(RequestSecrets, ARememberedSecretIsMaskedWhateverSurroundsIt) {
  const Scope scope;
  remember(kToken);
  remember("пароль-Ж-1");
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"escaped member name", R"({"tok\u0065n": "Tk-9f3\"c1\\x-end"})", R"({"tok\u0065n": "***"})"},
      {"name with a blank", R"({"token ": "Tk-9f3\"c1\\x-end"})", R"({"token ": "***"})"},
      {"as the agent writes it", R"({"note":"Tk-9f3\"c1\\x-end"})", R"({"note":"***"})"},
      {"as it is", "sent Tk-9f3\"c1\\x-end twice: Tk-9f3\"c1\\x-end.", "sent *** twice: ***."},
      {"non-ASCII, as itself and escaped",
       R"(a пароль-Ж-1 b "\u043f\u0430\u0440\u043e\u043b\u044c-\u0416-1")", R"(a *** b "***")"},
      {"nothing to mask", "token is fine", "token is fine"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(masked(c.text), c.expected) << c.name;
  }
}

// A secret that holds another is masked whole, whichever came first and
// however the two were remembered between uses.
TEST(RequestSecrets, ASecretHoldingAnotherIsMaskedWhole) {
  const Scope scope;
  remember("core-1234");
  EXPECT_EQ(masked("a core-1234 b"), "a *** b");
  remember("outer-core-1234-tail");
  remember("core-1234");
  EXPECT_EQ(masked("outer-core-1234-tail, core-1234"), "***, ***");
}

TEST(RequestSecrets, ValuesUnderSecretNamesAreRememberedAtAnyDepth) {
  const Scope scope;
  remember_members(Json::parse(R"({
      "host": "10.0.0.5", "password": "pw-canary-11",
      "nested": [{"gatewayToken": "gt-canary-22", "api_key": 98765432}],
      "sprut_password": "abc", "username": "root-user-1"})"));
  Json answer = Json::parse(R"({
      "out": "pw-canary-11 and gt-canary-22 and 98765432",
      "pw-canary-11": ["gt-canary-22"], "who": "root-user-1 at 10.0.0.5", "short": "abc"})");
  mask(answer);
  EXPECT_EQ(answer, Json::parse(R"({"out": "*** and *** and ***", "***": ["***"],
                                     "who": "root-user-1 at 10.0.0.5", "short": "abc"})"));
}

// Secrets belong to their request: none outside a scope, none left after it,
// none seen by another thread.
TEST(RequestSecrets, SecretsLiveOnlyInTheirRequestsScopeAndThread) {
  remember("outside-any-request");
  EXPECT_EQ(masked("outside-any-request"), "outside-any-request");
  {
    const Scope scope;
    remember("inside-the-request");
    EXPECT_EQ(masked("x inside-the-request"), "x ***");
    std::string seen;
    std::thread([&] { seen = masked("inside-the-request"); }).join();
    EXPECT_EQ(seen, "inside-the-request");
  }
  EXPECT_EQ(masked("inside-the-request"), "inside-the-request");
  EXPECT_FALSE(any_remembered());
}

}  // namespace
}  // namespace vorn::secrets
