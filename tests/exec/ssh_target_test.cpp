/*
 * Checks how ssh_target() reads host, port, username and password from a JSON request, and which
 * Failure text ends a request it cannot use. The username, password and port cases build on
 * body(), whose valid host keeps the host check from deciding the outcome. Where a failure text
 * matters, ADD_FAILURE() follows the call inside the try block, so a call that wrongly returns is
 * reported and the loop still reaches the next case.
 */
#include "vorn_agent/exec/ssh_target.h"

#include <gtest/gtest.h>

#include "vorn_agent/core/failure.h"

namespace vorn::exec {
namespace {

// A request with `host` set, `extra` members added over it.
Json body(Json extra) {
  Json request = {{"host", "192.168.0.220"}};
  // A host in `extra` would replace the default one; body({}) adds nothing and yields the host
  // alone.
  for (const auto& [name, value] : extra.items()) request[name] = value;
  return request;
}

TEST(SshTarget, ReadsTheFourMembers) {
  const SshTarget target = ssh_target(
      Json{{"host", " 10.0.0.5 "}, {"port", 2222}, {"username", " admin "}, {"password", " pw "}});
  EXPECT_EQ(target.host, "10.0.0.5");
  EXPECT_EQ(target.port, 2222);
  EXPECT_EQ(target.username, "admin");
  EXPECT_EQ(target.password, " pw ");  // taken unchanged
}

TEST(SshTarget, UsernameDefaultsToRootOnlyWhenMissing) {
  EXPECT_EQ(ssh_target(body({})).username, "root");
  // A username that is present but null, blank or not a string gets no default, and 5 is not
  // turned into "5".
  const struct {
    const char* name;
    Json value;
  } failing[] = {{"null", nullptr}, {"empty", ""}, {"blanks", "  \t"}, {"number", 5}};
  for (const auto& c : failing) {
    try {
      ssh_target(body({{"username", c.value}}));
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const Failure& failure) {
      EXPECT_STREQ(failure.what(), "username is required") << c.name;
    }
  }
}

TEST(SshTarget, HostIsRequired) {
  for (const Json& request :
       {Json::object(), Json{{"host", nullptr}}, Json{{"host", " "}}, Json{{"host", 1}}}) {
    try {
      ssh_target(request);
      ADD_FAILURE() << request.dump() << ": no failure";
    } catch (const Failure& failure) {
      EXPECT_STREQ(failure.what(), "host is required") << request.dump();
    }
  }
}

TEST(SshTarget, PasswordIsAStringOrEmpty) {
  const struct {
    const char* name;
    Json request;
    std::string expected;
  } cases[] = {
      {"missing", body({}), ""},
      {"empty", body({{"password", ""}}), ""},
      {"null", body({{"password", nullptr}}), ""},
      {"number", body({{"password", 1234}}), ""},
      {"boolean", body({{"password", true}}), ""},
      {"one blank selects the in-process client", body({{"password", " "}}), " "},
      {"Cyrillic", body({{"password", "пароль"}}), "пароль"},
  };
  for (const auto& c : cases) EXPECT_EQ(ssh_target(c.request).password, c.expected) << c.name;
}

TEST(SshTarget, PortRules) {
  // Null, 0, false and the empty string select the default 22, while "0" is a non-empty string,
  // converts to 0 and fails the range check. 0.5 is not zero either, so it misses the default, is
  // cut to 0 and fails.
  const struct {
    const char* name;
    Json value;
    int expected;  // 0: fails
    // Null in a failing row leaves the exact text open; a passing row does not read it.
    const char* failure;
  } cases[] = {
      {"null", nullptr, 22, nullptr},
      {"zero", 0, 22, nullptr},
      {"empty string", "", 22, nullptr},
      {"false", false, 22, nullptr},
      {"number", 2222, 2222, nullptr},
      {"digits with blanks around", " 2222 ", 2222, nullptr},
      {"fraction cut toward zero", 22.9, 22, nullptr},
      {"true counts as one", true, 1, nullptr},
      {"highest", 65535, 65535, nullptr},
      {"string zero", "0", 0, "port is invalid"},
      {"above 65535", 70000, 0, "port is invalid"},
      {"string above 65535", "70000", 0, "port is invalid"},
      {"negative", -1, 0, "port is invalid"},
      {"fraction below one", 0.5, 0, "port is invalid"},
      {"huge", 1e300, 0, "port is invalid"},
      {"digits and a letter", "22a", 0, nullptr},
      {"decimal string", "22.9", 0, nullptr},
      {"blank string", " ", 0, nullptr},
      {"array", Json::array({22}), 0, nullptr},
  };
  for (const auto& c : cases) {
    const Json request = body({{"port", c.value}});
    // 0 can mark failure because no input here gives port 0: the number 0 itself becomes 22.
    if (c.expected != 0) {
      EXPECT_EQ(ssh_target(request).port, c.expected) << c.name;
      continue;
    }
    try {
      ssh_target(request);
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const Failure& failure) {
      if (c.failure != nullptr) {
        EXPECT_STREQ(failure.what(), c.failure) << c.name;
      } else {
        // The conversion's own text, which is not the range check's.
        EXPECT_STRNE(failure.what(), "port is invalid") << c.name;
        EXPECT_STRNE(failure.what(), "") << c.name;
      }
    }
  }
  // Each row above sets port, so the missing member is checked apart.
  EXPECT_EQ(ssh_target(body({})).port, 22);
}

TEST(SshTarget, BodyMustBeAnObject) {
  EXPECT_THROW(ssh_target(Json::array()), Failure);
  EXPECT_THROW(ssh_target(Json("host")), Failure);
}

}  // namespace
}  // namespace vorn::exec
