#include "vorn_agent/core/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace vorn::json {
namespace {

TEST(Json, EmptyValues) {
  const struct {
    const char* name;
    Json value;
    bool empty;
  } cases[] = {
      {"null", nullptr, true},
      {"false", false, true},
      {"true", true, false},
      {"zero", 0, true},
      {"unsigned zero", 0u, true},
      {"zero float", 0.0, true},
      {"negative zero", -0.0, true},
      {"one", 1, false},
      {"small float", 1e-300, false},
      {"empty string", "", true},
      {"blank string", " ", false},
      {"empty array", Json::array(), true},
      {"array of null", Json::array({nullptr}), false},
      {"empty object", Json::object(), true},
      {"object", Json{{"a", nullptr}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_empty(c.value), c.empty) << c.name;
}

TEST(Json, NumberText) {
  const struct {
    Json number;
    const char* text;
  } cases[] = {
      {17, "17"},
      {-5, "-5"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {2.0, "2.0"},
      {21.5, "21.5"},
      {-0.5, "-0.5"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e-05, "1e-05"},
      {1.5e-07, "1.5e-07"},
      {123456789.125, "123456789.125"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.25e17, "1.25e+17"},
      {1e100, "1e+100"},
      {-1e-100, "-1e-100"},
      {-0.0, "-0.0"},
      {"17", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(number_text(c.number), c.text) << c.number.dump();
}

TEST(Json, TextOf) {
  const struct {
    Json value;
    const char* text;
  } cases[] = {
      {nullptr, ""},
      {false, ""},
      {true, "true"},
      {0, ""},
      {0.0, ""},
      {42, "42"},
      {2.5, "2.5"},
      {"", ""},
      {" text ", " text "},
      {Json::array(), ""},
      {Json::object(), ""},
      {Json::array({1, "два"}), R"([1,"два"])"},
      {Json{{"b", 1}, {"a", nullptr}}, R"({"b":1,"a":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(c.value), c.text) << c.value.dump();
}

TEST(Json, DumpKeepsNonAsciiAndReplacesInvalidUtf8) {
  EXPECT_EQ(dump(Json{{"name", "Реле 1 — свет"}}), R"({"name":"Реле 1 — свет"})");
  EXPECT_EQ(dump(Json("a\xFF"
                      "b")),
            "\"a\xEF\xBF\xBD"
            "b\"");
  EXPECT_EQ(dump(Json("tab\there\n")), R"("tab\there\n")");
  EXPECT_EQ(parse(R"({"z":1,"a":2})").dump(), R"({"z":1,"a":2})");  // member order kept
  EXPECT_THROW(parse("{"), Json::parse_error);
}

// The agent's parser keeps an index per object; what it builds must be what
// nlohmann's own parse builds, repeated names included (the first place, the
// last value).
TEST(Json, ParseBuildsWhatTheLibraryBuilds) {
  for (const char* text :
       {R"({"a":1,"b":2,"a":3})", R"({"x":{"k":1,"k":{"k":[1,{"k":2,"k":3}]}}})",
        R"([{"a":null},[],{},[[{"b":true,"b":false}]],"s",-1,2.5,18446744073709551615])",
        R"("just text")", "7", R"({"":1,"":2})"}) {
    SCOPED_TRACE(text);
    const Json ours = parse(text);
    const Json theirs = Json::parse(text);
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(ours.dump(), theirs.dump());
  }
  EXPECT_EQ(parse(R"({"a":1,"b":2,"a":3})").dump(), R"({"a":3,"b":2})");
  for (const char* bad : {"{\"a\":}", "[1,]", "{\"a\" 1}", "1e999999", ""}) {
    EXPECT_THROW(parse(bad), nlohmann::json::exception) << bad;
  }
}

// A number past a double's range is a parse error like any other text that
// is not JSON (the library itself throws out_of_range), placed at the end of
// the number: readers that turn a parse_error into their own failure would
// let any other exception escape.
TEST(Json, NumbersPastTheDoubleRangeAreParseErrors) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"1e999", "parse error at line 1, column 5: number out of range"},
      {"[0, -1e400]", "parse error at line 1, column 10: number out of range"},
      {"{\"a\":\n  {\"b\": 2e308}}", "parse error at line 2, column 13: number out of range"},
  };
  for (const auto& c : cases) {
    try {
      parse(c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const Json::parse_error& e) {
      EXPECT_EQ(parse_error_text(e.what()), c.reason) << c.text;
    }
  }
}

// A token the parser cannot read is refused with at most a short excerpt of
// it, however long it is: the library's own message quotes the whole token
// (a 1 MiB run of digits gave a message of over 1 MiB, built through several
// copies). The same texts are refused by the library too, and long tokens
// that are sound still parse.
TEST(Json, ParseErrorsQuoteAShortExcerptOfALongToken) {
  const std::size_t n = std::size_t{1} << 20;
  const std::string run(n, 'x');
  const std::string digits(n, '7');
  const struct {
    const char* name;
    std::string text;
    std::string reason;
  } cases[] = {
      {"a run of digits", "[" + digits + "]",
       "parse error at line 1, column 4098: syntax error while parsing value - invalid number: "
       "longer than 4096 bytes"},
      {"a negative number of digits", "{\"a\":\n-" + digits + "}",
       "parse error at line 2, column 4097: syntax error while parsing value - invalid number: "
       "longer than 4096 bytes"},
      {"a string that never closes", "{\"a\":\"" + run,
       "parse error at line 1, column " + std::to_string(n + 7) +
           ": syntax error while parsing value - invalid string: missing closing quote"},
      {"a control character", "[\"" + run + "\x01\"]",
       "parse error at line 1, column " + std::to_string(n + 3) +
           ": syntax error while parsing value - invalid string: control character U+0001 (SOH) "
           "must be escaped to \\u0001"},
      {"a line break", "[\"" + run + "\n\"]",
       "parse error at line 2, column 0: syntax error while parsing value - invalid string: control character U+000A (LF) "
           "must be escaped to \\u000A or \\n"},
      {"a forbidden escape", "[\"" + run + "\\q\"]",
       "parse error at line 1, column " + std::to_string(n + 4) +
           ": syntax error while parsing value - invalid string: forbidden character after "
           "backslash"},
      {"a short \\u", "[\"" + run + "\\u12G4\"]",
       "parse error at line 1, column " + std::to_string(n + 7) +
           ": syntax error while parsing value - invalid string: '\\u' must be followed by 4 hex "
           "digits"},
      {"a lone low surrogate", "[\"" + run + "\\uDC00\"]",
       "parse error at line 1, column " + std::to_string(n + 8) +
           ": syntax error while parsing value - invalid string: surrogate U+DC00..U+DFFF must "
           "follow U+D800..U+DBFF"},
      {"an unpaired high surrogate", "[\"" + run + "\\uD800x\"]",
       "parse error at line 1, column " + std::to_string(n + 9) +
           ": syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be "
           "followed by U+DC00..U+DFFF"},
      {"a high surrogate before another", "[\"" + run + "\\uD800\\u0041\"]",
       "parse error at line 1, column " + std::to_string(n + 14) +
           ": syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be "
           "followed by U+DC00..U+DFFF"},
      {"ill-formed UTF-8", "[\"" + run + "\xC3\x28\"]",
       "parse error at line 1, column " + std::to_string(n + 3) +
           ": syntax error while parsing value - invalid string: ill-formed UTF-8 byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Json::accept(c.text));
    try {
      (void)parse(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const Json::parse_error& e) {
      EXPECT_LT(std::string_view(e.what()).size(), 300u);
      EXPECT_EQ(parse_error_text(e.what()), c.reason);
    }
  }
  const std::string sound[] = {
      "[\"" + run + "\\n\\u00e9\\uD83D\\uDE00\xC3\xA9\xF0\x9F\x98\x80\"]",
      "[1." + std::string(kMaxNumberBytes - 2, '1') + "]",
      "[0." + std::string(kMaxNumberBytes - 3, '0') + "1]",
  };
  for (const std::string& text : sound) EXPECT_EQ(parse(text), Json::parse(text));
}

// An object may hold kMaxMembers members, repeated names counted; one more
// anywhere in the text is a parse error, which every reader already turns
// into its failure.
TEST(Json, ObjectsOverTheMemberLimitAreParseErrors) {
  auto object_of = [](std::size_t members) {
    std::string text = "{";
    for (std::size_t i = 0; i < members; ++i) {
      if (i > 0) text += ',';
      text += "\"" + std::to_string(i % 1000) + "\":0";
    }
    return text + "}";
  };
  const std::string full = object_of(kMaxMembers);
  EXPECT_EQ(parse(full).size(), 1000u);
  const std::string over = object_of(kMaxMembers + 1);
  for (const std::string& text : {over, "[1,{\"a\":" + over + "}]"}) {
    try {
      (void)parse(text);
      ADD_FAILURE() << "parsed an object of " << kMaxMembers + 1 << " members";
    } catch (const Json::parse_error& e) {
      EXPECT_EQ(parse_error_text(e.what()), "parse error: an object has more than 100000 members");
    }
  }
}

// A value may nest kMaxNesting levels, arrays and objects alike; one level
// more is a parse error as soon as it opens, so that nothing a million
// levels deep is built for later code to recurse through.
TEST(Json, NestingPastTheLimitIsAParseError) {
  auto nested = [](std::size_t levels, std::string_view open, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += open;
    text += "0";
    for (std::size_t i = 0; i < levels; ++i) text += close;
    return text;
  };
  const std::size_t limit = kMaxNesting;
  EXPECT_TRUE(parse(nested(limit, "[", "]")).is_array());
  EXPECT_TRUE(parse(nested(limit, "{\"a\":", "}")).is_object());
  EXPECT_TRUE(parse(nested(limit / 2, "[{\"a\":", "}]")).is_array());
  const std::string cases[] = {
      nested(limit + 1, "[", "]"),
      nested(limit + 1, "{\"a\":", "}"),
      "[" + nested(limit, "{\"a\":", "}") + "]",
      nested(1000000, "[", "]"),
      std::string(1000000, '['),  // never closed: refused before its end
  };
  for (const std::string& text : cases) {
    try {
      (void)parse(text);
      ADD_FAILURE() << "parsed a text nested past the limit, " << text.size() << " bytes";
    } catch (const Json::parse_error& e) {
      EXPECT_EQ(parse_error_text(e.what()),
                "parse error: the JSON is nested deeper than 512 levels")
          << text.size() << " bytes";
    }
  }
}

std::string repeated(std::string_view open, std::string_view item, std::size_t count,
                     std::string_view close) {
  std::string text(open);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += item;
  }
  return text += close;
}

// What a value takes in memory is counted as it is built, whatever its text
// costs: each shape below builds about 2 MiB (on this platform's allocator)
// from texts of 80 to 700 KiB, and is refused with a limit of 1 MiB and read
// with one of 4 MiB.
TEST(Json, ValuesAreCountedByWhatTheyBuildNotByTheirText) {
  const struct {
    const char* shape;
    std::string text;
  } cases[] = {
      {"empty strings", repeated("[", "\"\"", 26000, "]")},
      {"zeros", repeated("[", "0", 100000, "]")},
      {"empty arrays", repeated("[", "[]", 34000, "]")},
      {"empty objects", repeated("[", "{}", 34000, "]")},
      {"strings of 40 characters", repeated("[", "\"" + std::string(40, 'x') + "\"", 16000, "]")},
      {"members", "{" + repeated("", "\"k\":{\"a\":1,\"b\":[]}", 1, "") + "," +
                      repeated("\"m\":[", "{\"n\":\"" + std::string(20, 'y') + "\"}", 9000, "]}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    BuildBudget roomy{4u << 20};
    EXPECT_NO_THROW((void)parse(c.text, roomy));
    EXPECT_GT(roomy.used, 1u << 20) << c.text.size();
    EXPECT_LT(roomy.used, 4u << 20);
    try {
      (void)parse(c.text, std::size_t{1} << 20);
      ADD_FAILURE() << "accepted";
    } catch (const Json::parse_error& e) {
      EXPECT_EQ(parse_error_text(e.what()),
                "parse error: the JSON would take more than 1 MiB in memory");
    }
  }
}

// Values kept together share one budget; what each parse built is counted on
// its thread until taken.
TEST(Json, ABudgetIsSharedByTheParsesThatUseItAndCountedPerThread) {
  const std::string text = repeated("[", "\"\"", 10000, "]");  // about 800 KiB built
  (void)take_built_on_this_thread();
  BuildBudget budget{2u << 20};
  (void)parse(text, budget);
  const std::size_t one = budget.used;
  (void)parse(text, budget);
  EXPECT_EQ(budget.used, 2 * one);
  EXPECT_THROW((void)parse(text, budget), Json::parse_error);
  // The thread's count holds the third parse's part too, up to where it stopped.
  const std::size_t counted = take_built_on_this_thread();
  EXPECT_GT(counted, 2 * one);
  EXPECT_LE(counted, 3 * one);
  EXPECT_EQ(take_built_on_this_thread(), 0u);
  // A parse on another thread counts there.
  std::thread([&] { (void)parse(text); }).join();
  EXPECT_EQ(take_built_on_this_thread(), 0u);
}

TEST(Json, WholeNumberOfARequestMember) {
  const struct {
    const char* json;
    std::optional<long long> value;
  } cases[] = {
      {"22", 22},
      {"22.9", 22},
      {"-22.9", -22},
      {"true", 1},
      {"false", 0},
      {"\" 2222 \"", 2222},
      {"\"22a\"", {}},
      {"\"\"", {}},
      {"null", {}},
      {"[22]", {}},
      {"{}", {}},
      {"1e300", 1'000'000'000'000'000LL},
      {"18446744073709551615", 1'000'000'000'000'000LL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whole_number(parse(c.json)), c.value) << c.json;
  }
}

}  // namespace
}  // namespace vorn::json
