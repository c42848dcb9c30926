#include "vorn_agent/cloud/cloud_json.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <string_view>

#include "vorn_agent/core/failure.h"

namespace vorn::cloud {
namespace {

std::string repeated(std::string_view part, std::size_t times) {
  std::string out;
  out.reserve(part.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

constexpr const char* kHostKeyWarning =
    "Warning: Permanently added '192.168.0.220' (ED25519) to the list of known hosts.";

// The valid shape around `data`, as JSON text.
std::string valid(const std::string& data, const char* gateway_id = "", const char* api_base = "",
                  bool has_gateway_token = false) {
  return R"({"found":true,"valid":true,"data":)" + data + R"(,"gateway_id":")" + gateway_id +
         R"(","api_base":")" + api_base + R"(","has_gateway_token":)" +
         (has_gateway_token ? "true" : "false") + "}";
}

// The invalid shape, as JSON text.
std::string invalid(const std::string& parse_error, const std::string& raw_preview) {
  return Json{
      {"found", true}, {"valid", false}, {"parse_error", parse_error}, {"raw_preview", raw_preview}}
      .dump();
}

TEST(ParseCloudJsonPayload, GivesTheShapeOfEachOutput) {
  const std::string credentials = R"({"gatewayId":"gw-1","gatewayToken":"tok-secret"})";
  // Nested one level deeper than the limit: the whole text fails, the object
  // inside the outermost one is within the limit and is taken.
  const std::string too_deep = repeated(R"({"a":)", 513) + "1" + repeated("}", 513);
  const struct {
    const char* name;
    std::string raw;
    std::string expected;
  } cases[] = {
      {"empty output", "", R"({"found":false})"},
      {"only blank lines", "\n\n  \n", R"({"found":false})"},
      // The text is the file's own: the SSH client's notices come on standard
      // error, and none of its lines is dropped for looking like one of them.
      {"a file of a line like an SSH notice", std::string(kHostKeyWarning) + "\n\n  \n",
       invalid("syntax error while parsing value - invalid literal at line 1, column 1",
               kHostKeyWarning)},
      {"a one-line file whose value holds a prompt's words",
       R"({"gatewayId":"gw-1","note":"router password: see label"})",
       valid(R"({"gatewayId":"gw-1","note":"router password: see label"})", "gw-1")},
      {"a pretty-printed file whose value holds a notice's words",
       "{\n  \"gatewayId\": \"gw-1\",\n  \"note\": \"no post-quantum key exchange here\"\n}",
       valid(R"({"gatewayId":"gw-1","note":"no post-quantum key exchange here"})", "gw-1")},
      {"a token with an escaped quote in a file that does not parse",
       R"({"gatewayId": "gw-1", "token": "GWTOK-q\"TAIL-SECRET-4411", })",
       invalid("syntax error while parsing object key - unexpected '}'; expected string literal"
               " at line 1, column 61",
               R"({"gatewayId": "gw-1", "token": ***, })")},
      {"byte order mark", "\xEF\xBB\xBF" + credentials + "\n",
       valid(credentials, "gw-1", "", true)},
      {"host key warning before the object, API base trimmed",
       std::string(kHostKeyWarning) + "\n" + R"({"gatewayId":"gw-1","apiBase":" https://api.x "})",
       valid(R"({"gatewayId":"gw-1","apiBase":" https://api.x "})", "gw-1", "https://api.x")},
      {"a line before the object and one after it",
       "cloud.json follows\n" + credentials + "\nend of file",
       valid(credentials, "gw-1", "", true)},
      {"an array whose first element is the object", R"([{"gatewayId":"gw-1"}, 2])",
       valid(R"({"gatewayId":"gw-1"})", "gw-1")},
      {"cut off inside the object: the token is masked in the preview",
       "{\"gatewayId\": \"gw-1\",\n  \"gatewayToken\": \"tok-secret",
       invalid("syntax error while parsing value - invalid string: missing closing quote"
               " at line 2, column 30",
               "{\"gatewayId\": \"gw-1\",\n  \"gatewayToken\": ***")},
      {"a lexical error does not quote what it read", "{\"gatewayToken\": \"tok-secret\n\"}",
       invalid("syntax error while parsing value - invalid string: control character U+000A (LF)"
               " must be escaped to \\u000A or \\n at line 1, column 29",
               "{\"gatewayToken\": ***}")},
      {"a lexical error keeps what the parser expected", "[1] x",
       invalid("syntax error while parsing value - invalid literal; expected end of input"
               " at line 1, column 5",
               "[1] x")},
      {"columns count code points", R"({"имя": x})",
       invalid("syntax error while parsing value - invalid literal at line 1, column 9",
               R"({"имя": x})")},
      {"an unexpected token is placed at its last character", "{\n  \"a\": 1\n  \"b\": 2\n}",
       invalid("syntax error while parsing object - unexpected string literal; expected '}'"
               " at line 3, column 5",
               "{\n  \"a\": 1\n  \"b\": 2\n}")},
      {"a number past the range of a double is a parse error",
       R"({"gatewayId":"gw-1","gatewayToken":"tok-secret","ttl":1e999})",
       invalid("number out of range at line 1, column 59",
               R"({"gatewayId":"gw-1","gatewayToken":***,"ttl":1e999})")},
      {"valid JSON that is no object", "[1, 2]",
       invalid("cloud.json root is not an object", "[1, 2]")},
      {"gateway id as an integer", R"({"gateway_id": 42})", valid(R"({"gateway_id": 42})", "42")},
      {"an empty top-level gateway id decides over a nested one",
       R"({"gatewayId":"","device":{"gatewayId":"gw-2"}})",
       valid(R"({"gatewayId":"","device":{"gatewayId":"gw-2"}})")},
      {"a gateway object holding the id and the token",
       R"({"gateway":{"gatewayId":"gw-1","token":"t"}})",
       valid(R"({"gateway":{"gatewayId":"gw-1","token":"t"}})", "gw-1", "", true)},
      {"nested to the limit", repeated("[", 512) + repeated("]", 512),
       invalid("cloud.json root is not an object", repeated("[", 500))},
      {"nested past the limit: placed at the bracket that goes past it",
       repeated("[", 513) + repeated("]", 513),
       invalid("nesting deeper than 512 levels at line 1, column 513", repeated("[", 500))},
      {"brackets inside strings do not nest", "[\"" + repeated("[", 600) + "\"]",
       invalid("cloud.json root is not an object", "[\"" + repeated("[", 498))},
      {"an object inside one that nests too deep", too_deep,
       valid(too_deep.substr(5, too_deep.size() - 6))},
  };
  for (const auto& c : cases) {
    const Json expected = Json::parse(c.expected);
    const Json result = parse_cloud_json_payload(c.raw);
    EXPECT_EQ(result, expected) << c.name;
    Json without_data = expected;
    without_data.erase("data");
    const Json existing = parse_existing_cloud_json(c.raw);
    EXPECT_EQ(existing, without_data) << c.name;
    EXPECT_EQ(existing.dump().find("tok-secret"), std::string::npos) << c.name;
    EXPECT_EQ(existing.dump().find("SECRET-4411"), std::string::npos) << c.name;
  }
}

TEST(ExtractJsonObjectFromText, FindsTheFirstCompleteObject) {
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"no object: the trimmed text", "  plain text \n", "plain text"},
      {"byte order marks go after trimming", "\xEF\xBB\xBF\xEF\xBB\xBF  x ", "  x"},
      {"a Python dict is no object", "{'a': 1}", "{'a': 1}"},
      {"the first of two", R"({"a":1} {"b":2})", R"({"a":1})"},
      {"an outer object that never closes", R"(x {"a": {"b": 1} y)", R"({"b": 1})"},
      {"an outer object that closes but does not parse", R"({"a": tru} {"b": 2})", R"({"b": 2})"},
      {"a '{' closed by ']'", R"({"a":1] {"b":2})", R"({"b":2})"},
      {"an unclosed '{' before a closed one", "{{}", "{}"},
      {"braces and an escaped quote inside a string", R"({"a":"}{\""} tail)", R"({"a":"}{\""})"},
      {"a '{' inside a string of an earlier scan", R"({"broken {"gatewayId":"gw"})",
       R"({"gatewayId":"gw"})"},
      {"a '{' after a backslash inside a string", R"({"a\{"b":1})", R"({"b":1})"},
      {"inside an array", R"([{"a":[1,{}]}])", R"({"a":[1,{}]})"},
      {"a megabyte of '{'", std::string(1 << 20, '{'), std::string(1 << 20, '{')},
      {"a megabyte of '{' and one '}'", std::string(1 << 20, '{') + "}", "{}"},
      {"a megabyte of '{' before an object", std::string(1 << 20, '{') + R"({"a":1})",
       R"({"a":1})"},
      {"a megabyte of '{' in and out of strings", repeated("{\"", 1 << 19),
       repeated("{\"", 1 << 19)},
      {"the outermost object within the limit of a deep one",
       repeated(R"({"a":)", 100000) + "1" + repeated("}", 100000),
       repeated(R"({"a":)", 512) + "1" + repeated("}", 512)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_json_object_from_text(c.text), c.expected) << c.name;
  }
}

// Random JSON with strings full of brackets, quotes and backslashes, then
// damaged in one place at times and set among stray characters.
class TextMaker {
 public:
  std::string text() {
    std::string out;
    for (int parts = pick(3) + 1; parts > 0; --parts) {
      if (pick(3) == 0) {
        out += kStray[pick(sizeof kStray - 1)];
        continue;
      }
      std::string object = value(3, true);
      if (pick(2) == 0) {
        const std::size_t at = pick(static_cast<int>(object.size()));
        if (pick(2) == 0) {
          object.erase(at, 1);
        } else {
          object.insert(at, 1, kStray[pick(sizeof kStray - 1)]);
        }
      }
      out += object;
    }
    return out;
  }

 private:
  static constexpr char kStray[] = "{}[]\"\\:,x";

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  std::string value(int depth, bool object = false) {
    const int kind = object ? 2 : pick(depth > 0 ? 4 : 2);
    if (kind == 0) return "1";
    if (kind == 1) {
      static const char* const kParts[] = {"{", "}", "[", "]", "\\\"", "\\\\", "x", "\\n"};
      std::string out = "\"";
      for (int n = pick(4); n > 0; --n) out += kParts[pick(std::size(kParts))];
      return out + "\"";
    }
    const bool is_object = kind == 2;
    std::string out = is_object ? "{" : "[";
    for (int n = pick(3); n > 0; --n) {
      if (out.size() > 1) out += ',';
      if (is_object) out += "\"k\":";
      out += value(depth - 1);
    }
    return out + (is_object ? "}" : "]");
  }

  std::mt19937 random_{20240607};
};

// Decodes one JSON value at each '{' in turn, allowing text after it: the
// agent's single pass must find the same object in every text.
std::string reference_extract(const std::string& text) {
  for (std::size_t at = text.find('{'); at != std::string::npos; at = text.find('{', at + 1)) {
    std::istringstream in(text.substr(at));
    Json value;
    try {
      in >> value;  // reads one value and leaves the stream just after it
    } catch (const nlohmann::json::parse_error&) {
      continue;
    }
    const std::streamoff end = in.tellg();
    return text.substr(at, end < 0 ? std::string::npos : static_cast<std::size_t>(end));
  }
  return text;
}

TEST(ExtractJsonObjectFromText, AgreesWithDecodingAtEveryBrace) {
  TextMaker maker;
  for (int i = 0; i < 20000; ++i) {
    const std::string text = maker.text();
    ASSERT_EQ(extract_json_object_from_text(text), reference_extract(text)) << text;
  }
}

TEST(FirstStringValue, TakesTheFirstMatchingMember) {
  const struct {
    const char* name;
    const char* value;
    const std::initializer_list<std::string_view>* names;
    const char* expected;
  } cases[] = {
      {"a top-level member over a nested one", R"({"token":"top","inner":{"token":"nested"}})",
       &kGatewayTokenKeys, "top"},
      {"an own member over a nested one before it", R"({"inner":{"token":"nested"},"token":"top"})",
       &kGatewayTokenKeys, "top"},
      {"the earlier own member", R"({"gatewayToken":"a","token":"b"})", &kGatewayTokenKeys, "a"},
      {"an empty top-level member decides", R"({"gatewayId":"","device":{"gatewayId":"gw"}})",
       &kGatewayIdKeys, ""},
      {"a blank nested member gives way to the next one",
       R"({"a":{"gatewayId":"  "},"b":{"gatewayId":"gw"}})", &kGatewayIdKeys, "gw"},
      {"an empty nested member hides what its object holds",
       R"({"a":{"gatewayId":"","c":{"gatewayId":"deep"}}})", &kGatewayIdKeys, ""},
      {"name forms, value trimmed", R"({"gatewayIdentifier":"no","Gateway-ID":" gw-1\n"})",
       &kGatewayIdKeys, "gw-1"},
      {"Unicode lower case; other letters dropped",
       "{\"GATEWAY\u212AEY_ключ\":\"k\",\"apiBase\":\"b\"}", &kGatewayTokenKeys, "k"},
      {"a negative integer", R"({"gatewayId":-7})", &kGatewayIdKeys, "-7"},
      {"a large unsigned integer", R"({"gatewayId":18446744073709551615})", &kGatewayIdKeys,
       "18446744073709551615"},
      {"floats, booleans, null and objects do not count",
       R"({"gatewayId":4.5,"gateway":true,"GatewayId":null,"gateway_id":{"x":1},"n":{"gatewayId":"gw"}})",
       &kGatewayIdKeys, "gw"},
      {"arrays in order, at any depth", R"([{"x":1},[{"base_url":"a"}],{"base":"b"}])",
       &kApiBaseKeys, "a"},
      {"a text at the top", R"("gw")", &kGatewayIdKeys, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_string_value(Json::parse(c.value), *c.names), c.expected) << c.name;
  }
}

// Every cut of a real file: only the whole file gives the gateway's object (a
// cut after the nested object gives that one), and no cut shows the token,
// however little of its value is left.
TEST(ParseCloudJsonPayload, EveryTruncatedPrefixKeepsTheTokenOut) {
  const std::string file =
      "\xEF\xBB\xBF{\n  \"gatewayId\": \"gw-7731\",\n  \"gatewayToken\": "
      "\"tok-secret-0123456789\",\n"
      "  \"apiBase\": \"https://api.x\",\n  \"mqtt\": {\"host\": \"127.0.0.1\", \"port\": "
      "1883}\n}\n";
  // The object ends before the last line end.
  const std::size_t object_end = file.size() - 1;
  for (std::size_t length = 0; length <= file.size(); ++length) {
    const std::string cut = file.substr(0, length);
    const Json result = parse_existing_cloud_json(cut);
    if (length >= object_end) {
      EXPECT_EQ(result["valid"], true) << length;
      EXPECT_EQ(result["has_gateway_token"], true) << length;
    } else {
      EXPECT_NE(result.value("gateway_id", ""), "gw-7731") << length << ": " << json::dump(result);
    }
    const std::string dump = json::dump(result);
    for (std::size_t part = 4; part <= 21; ++part) {
      ASSERT_EQ(dump.find(std::string("tok-secret-0123456789").substr(0, part)), std::string::npos)
          << length << ": " << dump;
    }
  }
}

TEST(ReadCloudJsonSecret, NeedsAHost) {
  try {
    read_cloud_json_secret(Json::object());
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_STREQ(failure.what(), "host is required");
  }
}

}  // namespace
}  // namespace vorn::cloud
