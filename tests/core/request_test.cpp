/*
 * Pins down how a required string is read from a JSON request body and what a caller is told when
 * it can't be. The two RequireString tests cover the member's value and then the body itself,
 * telling failures apart by the exact text of the Failure thrown. The Member test covers the plain
 * lookup, where an absent member and a null one must stay distinct.
 */
#include "vorn_agent/core/request.h"

#include <gtest/gtest.h>

#include <optional>

#include "vorn_agent/core/failure.h"

namespace vorn::request {
namespace {

TEST(RequireString, Table) {
  const struct {
    const char* name;
    Json body;
    // Stands in only for an absent member: a null, a number or an empty string that is present
    // fails even with "root" given here, and a blank fallback fails as well.
    std::optional<std::string_view> fallback;
    const char* expected;  // nullptr: fails with "host is required"
  } cases[] = {
      {"missing", Json::object(), std::nullopt, nullptr},
      {"missing with a default", Json::object(), "root", "root"},
      {"blank default", Json::object(), "  ", nullptr},
      {"null", Json{{"host", nullptr}}, std::nullopt, nullptr},
      {"null with a default", Json{{"host", nullptr}}, "root", nullptr},
      {"number", Json{{"host", 5}}, "root", nullptr},
      {"boolean", Json{{"host", true}}, std::nullopt, nullptr},
      {"empty", Json{{"host", ""}}, "root", nullptr},
      {"blanks", Json{{"host", " \t\n"}}, std::nullopt, nullptr},
      {"Unicode blanks", Json{{"host", "\u00A0\u3000"}}, std::nullopt, nullptr},
      {"trimmed", Json{{"host", "  wb.local\t"}}, std::nullopt, "wb.local"},
      {"present wins over default", Json{{"host", "h"}}, "root", "h"},
      {"inner blanks kept", Json{{"host", " a b "}}, std::nullopt, "a b"},
  };
  for (const auto& c : cases) {
    if (c.expected != nullptr) {
      EXPECT_EQ(require_string(c.body, "host", c.fallback), c.expected) << c.name;
      continue;
    }
    try {
      require_string(c.body, "host", c.fallback);
      // Reached only if nothing was thrown; it records the failure without leaving the loop, so
      // the remaining rows still run.
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const Failure& failure) {
      EXPECT_STREQ(failure.what(), "host is required") << c.name;
    }
  }
}

TEST(RequireString, BodyMustBeAnObject) {
  for (const Json& body : {Json(nullptr), Json::array({"host"}), Json("host"), Json(1)}) {
    try {
      // The fallback "x" must not rescue a body that is no object.
      require_string(body, "host", "x");
      ADD_FAILURE() << body.dump() << ": no failure";
    } catch (const Failure& failure) {
      EXPECT_STREQ(failure.what(), "request body must be a JSON object") << body.dump();
    }
  }
}

TEST(Member, FindsOrReturnsNull) {
  const Json body = {{"a", nullptr}};
  // Fatal on null, because the next check dereferences the pointer.
  ASSERT_NE(member(body, "a"), nullptr);
  EXPECT_TRUE(member(body, "a")->is_null());
  EXPECT_EQ(member(body, "b"), nullptr);
}

}  // namespace
}  // namespace vorn::request
