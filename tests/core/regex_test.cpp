/*
 * Checks the regular expression wrapper on UTF-8 text, mostly Cyrillic, where matching by bytes
 * would give other results. Patterns are compiled by the constructor, which throws on a bad one;
 * searches then yield a yes or no, a match with its groups, or a text rewritten through a
 * callback. The callback appends its replacement to the output, and the text between matches is
 * copied unchanged.
 */
#include "vorn_agent/core/regex.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vorn::core {
namespace {

TEST(Regex, WordBoundariesAndClassesKnowCyrillic) {
  const Regex on(R"(\bвкл\b)");
  EXPECT_TRUE(on.search("кнопка вкл"));
  // The letter after "вкл" is a word character, so there is no boundary there.
  EXPECT_FALSE(on.search("вклад"));
  EXPECT_TRUE(Regex(R"(^\w+$)").search("Реле"));
  EXPECT_TRUE(Regex(R"(^\s$)").search("\u00A0"));
  EXPECT_TRUE(Regex(R"(^\d+$)").search("٣"));  // UCP: any decimal digit
}

TEST(Regex, CaselessFoldsCyrillic) {
  EXPECT_TRUE(Regex("свет", Regex::kCaseless).search("СВЕТ в зале"));
  EXPECT_FALSE(Regex("свет").search("СВЕТ в зале"));
}

TEST(Regex, GroupsByNumberAndName) {
  const Regex topic(R"(/devices/(?P<device>[^/]+)/controls/(?P<control>[^/]+)(x)?)");
  const auto match = topic.find("at /devices/wb-mr6c_32/controls/K1 now");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->group("device"), "wb-mr6c_32");
  // The class excludes only the slash, so the blank and the last word belong to the group.
  EXPECT_EQ(match->group("control"), "K1 now");
  EXPECT_EQ(match->group(1), "wb-mr6c_32");
  EXPECT_EQ(match->begin(), 3u);
  // The optional group took no part in the match; asking for its text gives an empty string, as
  // for an unknown name.
  EXPECT_FALSE(match->has_group(3));
  EXPECT_EQ(match->group(3), "");
  EXPECT_EQ(match->group("absent"), "");
  EXPECT_FALSE(topic.find("/devices/x", 0));
  EXPECT_FALSE(Regex("a").find("a", 2));  // start past the end
}

TEST(Regex, ReplaceAll) {
  const auto hash = [](const Regex::Match&, std::string& out) { out += '#'; };
  const auto dash = [](const Regex::Match&, std::string& out) { out += '-'; };
  EXPECT_EQ(Regex(R"(\d+)").replace_all("a1b22c", hash), "a#b#c");
  EXPECT_EQ(Regex(R"(\d+)").replace_all("abc", hash), "abc");
  EXPECT_EQ(Regex(R"(\d+)").replace_all("12", hash), "#");
  EXPECT_EQ(Regex("(?P<k>[a-z]+)=")
                .replace_all("x=1 y=2",
                             [](const Regex::Match& m, std::string& out) {
                               out.append(m.group("k"));
                               out += ':';
                             }),
            "x:1 y:2");
  // An empty match at the start is a match too.
  EXPECT_EQ(
      Regex("^").replace_all("abc", [](const Regex::Match&, std::string& out) { out += "> "; }),
      "> abc");
  // After an empty match the search goes on at the next code point, never
  // inside one.
  EXPECT_EQ(Regex("x*").replace_all("abxd", dash), "-a-b--d-");
  // "ж" takes two bytes, and no dash falls between them.
  EXPECT_EQ(Regex("x*").replace_all("жz", dash), "-ж-z-");
}

TEST(Regex, BadPatternThrows) { EXPECT_THROW(Regex("("), std::invalid_argument); }

TEST(Regex, InvalidUtf8SubjectDoesNotBreakMatching) {
  EXPECT_TRUE(Regex("ok").search("\xFF\xFEok"));
  // The stray byte is not a character that the dot can match.
  EXPECT_FALSE(Regex("^.$").search("\xFF"));
}

}  // namespace
}  // namespace vorn::core
