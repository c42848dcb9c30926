#include "vorn_agent/server/api.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/test_server.h"
#include "tests/support/http_client.h"
#include "vorn_agent/core/json.h"
#include "vorn_agent/server/agent_info.h"
#include "vorn_agent/server/dashboard.h"
#include "vorn_agent/server/settings.h"

namespace vorn::server {
namespace {

namespace fs = std::filesystem;
using testing::HeaderList;
using testing::http_get;
using testing::http_options;
using testing::http_post;
using testing::HttpAnswer;

Json body_json(const HttpAnswer& answer) { return json::parse(answer.body); }

// The fallback text matches no detail expected in these tests, so an answer without one shows up
// as a readable mismatch instead of an exception.
std::string detail_of(const HttpAnswer& answer) {
  const Json body = body_json(answer);
  return body.value("detail", std::string("<no detail>"));
}

// The names that close the header list of every JSON answer; expected_cors_names appends them
// last.
const std::vector<std::string> kCorsTail = {"Access-Control-Allow-Methods",
                                            "Access-Control-Allow-Headers"};

// Joins the lists in the given order, which matters because header_names is compared as an ordered
// list.
std::vector<std::string> names(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// GoogleTest builds a new fixture object for every test, so each one gets its own server and port
// and nothing carries over.
class ApiTest : public ::testing::Test {
 protected:
  TestServer server;
  std::uint16_t port() const { return server.port(); }
};

// The target is compared as one string: a query, a trailing or doubled slash, another letter case
// or the absolute form each give 404. /v1/start is 404 here because it answers to POST.
TEST_F(ApiTest, GetPathsMatchTheWholeTargetExactly) {
  const struct {
    const char* target;
    int status;
    const char* content_type;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/dashboard", 200, "text/html; charset=utf-8"},
      {"/logo.png", 200, "image/svg+xml; charset=utf-8"},
      {"/health", 200, "application/json; charset=utf-8"},
      {"/v1/status", 200, "application/json; charset=utf-8"},
      {"/health/", 404, "application/json; charset=utf-8"},
      {"/health?probe=1", 404, "application/json; charset=utf-8"},
      {"/Health", 404, "application/json; charset=utf-8"},
      {"//health", 404, "application/json; charset=utf-8"},
      {"/dashboard/", 404, "application/json; charset=utf-8"},
      {"/v1/status?x", 404, "application/json; charset=utf-8"},
      {"/v1/start", 404, "application/json; charset=utf-8"},
      {"http://127.0.0.1/health", 404, "application/json; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpAnswer answer = http_get(port(), c.target);
    EXPECT_EQ(answer.status, c.status);
    // Fatal, because the next line dereferences the pointer.
    ASSERT_NE(answer.header("Content-Type"), nullptr);
    EXPECT_EQ(*answer.header("Content-Type"), c.content_type);
    if (c.status == 404) {
      EXPECT_EQ(answer.body, R"({"ok":false,"detail":"not found"})");
    }
  }
}

TEST_F(ApiTest, HealthIsTheStatusRecordAndStatusAddsRecentLogsLast) {
  const Json health = body_json(http_get(port(), "/health"));
  EXPECT_EQ(health.at("ok"), true);
  EXPECT_EQ(health.at("service"), "vorn-agent");
  EXPECT_FALSE(health.contains("recent_logs"));

  const Json status = body_json(http_get(port(), "/v1/status"));
  // An empty object has no first or last member, so the two checks below need this one to stop the
  // test.
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status.items().begin().key(), "ok");
  // Stepping back from end() reaches the last member, so this checks the order of the record as
  // well as its content.
  EXPECT_EQ((--status.end()).key(), "recent_logs");
  EXPECT_TRUE(status.at("recent_logs").is_array());
}

TEST_F(ApiTest, DashboardAndLogoAreBytesAnswersWithoutCrossOriginHeaders) {
  // An allowed origin is sent on purpose: a JSON answer would react to it with cross-origin
  // headers, so their absence below is a property of these routes.
  const HeaderList origin = {{"Origin", allowed_origins()[0]}};
  const HttpAnswer root = http_get(port(), "/", origin);
  const HttpAnswer dashboard = http_get(port(), "/dashboard", origin);
  EXPECT_EQ(root.body, dashboard.body);
  EXPECT_NE(root.body.find("<html lang=\"ru\">"), std::string::npos);
  EXPECT_NE(root.body.find("<title>VORN Agent</title>"), std::string::npos);
  EXPECT_NE(root.body.find("src=\"/logo.png\""), std::string::npos);
  // The complete list in order; an extra header fails the comparison as surely as a missing one.
  const std::vector<std::string> expected = {"Server", "Date", "Content-Type", "Content-Length",
                                             "Cache-Control"};
  EXPECT_EQ(root.header_names(), expected);
  EXPECT_EQ(*root.header("Cache-Control"), "no-store");
  EXPECT_EQ(*root.header("Content-Length"), std::to_string(root.body.size()));

  const HttpAnswer logo = http_get(port(), "/logo.png", origin);
  EXPECT_EQ(logo.header_names(), expected);
  EXPECT_EQ(*logo.header("Cache-Control"), "no-store");
  EXPECT_EQ(logo.body, fallback_logo_svg());
  // The text is spelt out as well, since the comparison with fallback_logo_svg() would follow a
  // change to that function unnoticed.
  EXPECT_EQ(logo.body,
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"420\" height=\"120\" "
            "viewBox=\"0 0 420 120\"><rect width=\"420\" height=\"120\" rx=\"18\" "
            "fill=\"#07130f\"/><text x=\"34\" y=\"78\" fill=\"#f5fff8\" font-size=\"58\" "
            "font-family=\"Arial\" font-weight=\"900\">VORN</text></svg>");
}

TEST(ApiLogo, AFoundLogoFileIsServedAsPngAndAnUnreadableOneAbortsTheAnswer) {
  // The process id keeps test runs that share a temporary directory apart.
  const fs::path dir = fs::temp_directory_path() / ("vorn-logo-test-" + std::to_string(getpid()));
  fs::create_directories(dir / "unreadable.png");  // exists, but reading it fails
  // The explicit length is needed because the literal contains zero bytes: 8 signature bytes, 2
  // zeros and 6 letters make 16. Without it the string would end after the first 8.
  const std::string png("\x89PNG\r\n\x1a\n\0\0binary", 16);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a request can read it.
  std::ofstream(dir / "vorn-logo.png", std::ios::binary) << png;

  // Atomic because the server may call the callback on another thread while the test changes the
  // value.
  std::atomic<int> which{0};
  AgentHandlerOptions options;
  // Switching the path between two requests to the same server works because the callback is asked
  // again for the second one.
  options.logo_path = [&which, dir] {
    return (dir / (which == 0 ? "vorn-logo.png" : "unreadable.png")).string();
  };
  TestServer server(options);

  const HttpAnswer logo = http_get(server.port(), "/logo.png");
  EXPECT_EQ(logo.status, 200);
  EXPECT_EQ(*logo.header("Content-Type"), "image/png");
  EXPECT_EQ(*logo.header("Cache-Control"), "public, max-age=3600");
  EXPECT_EQ(logo.body, png);

  which = 1;
  // Capturing must begin before the request that causes the message, and finish() hands back the
  // text.
  OutputCapture errors(STDERR_FILENO);
  // Not even a status line is sent: the file is read before the answer starts, so a failure closes
  // the connection with nothing written.
  EXPECT_EQ(http_get(server.port(), "/logo.png").raw, "");
  EXPECT_EQ(errors.finish(), "127.0.0.1 - error serving \"GET /logo.png HTTP/1.1\": cannot read " +
                                 (dir / "unreadable.png").string() + ": Is a directory\n");
  EXPECT_EQ(http_get(server.port(), "/health").status, 200) << "the server goes on serving";
  fs::remove_all(dir);
}

// Fixes the search order: the bundle's entry, beside the program, the sibling app directory, then
// two macOS locations. A program in /opt/x/bin would look for /opt/x/bin/vorn-logo.png and then
// /opt/x/app/vorn-logo.png.
TEST(ApiLogo, CandidatesFollowTheProgramsOwnDirectory) {
  const std::vector<std::string> candidates = logo_candidates();
  ASSERT_EQ(candidates.size(), 5u);
  // The bundle's entry stays in the list even when empty, so the later positions do not shift.
  EXPECT_EQ(candidates[0], "") << "this build does not run from a bundle";
  // On Linux this link names the running executable, here the test binary itself, so the expected
  // paths do not depend on the working directory.
  const fs::path program_dir = fs::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(candidates[1], (program_dir / "vorn-logo.png").string());
  EXPECT_EQ(candidates[2], (program_dir.parent_path() / "app" / "vorn-logo.png").string());
  EXPECT_EQ(candidates[3], "/Library/Application Support/VORN Agent/vorn-logo.png");
  EXPECT_EQ(candidates[4], "/Applications/VORN Agent.app/Contents/Resources/vorn-logo.png");
}

// An empty object lacks what each operation checks first, so the error text shows that the path
// reached its operation. The sprut and spruthub spellings must behave alike.
TEST_F(ApiTest, PostPathsReachTheirOperations) {
  const struct {
    const char* target;
    const char* body;
    int status;
    const char* detail;
  } cases[] = {
      {"/v1/preflight", "{}", 400, "host is required"},
      {"/v1/audit", "{}", 400, "host is required"},
      {"/v1/backup", "{}", 400, "host is required"},
      {"/v1/sprut/audit", "{}", 400, "host is required"},
      {"/v1/spruthub/audit", "{}", 400, "host is required"},
      {"/v1/sprut/structure", "{}", 400, "host is required"},
      {"/v1/spruthub/structure", "{}", 400, "host is required"},
      {"/v1/sprut/preview", "{}", 400, "host is required"},
      {"/v1/spruthub/preview", "{}", 400, "host is required"},
      {"/v1/sprut/live-preview", "{}", 400, "Нужен IP Wiren Board, где открыт SprutHub."},
      {"/v1/spruthub/live-preview", R"({"host":" \n "})", 400,
       "Нужен IP Wiren Board, где открыт SprutHub."},
      {"/v1/install", "{}", 400, "Этот режим не является подключением существующего Gateway"},
      {"/v1/start", "{}", 200, "Agent is already running"},
      {"/v1/start/", "{}", 404, "not found"},
      {"/v1/Start", "{}", 404, "not found"},
      {"/v1/start?now", "{}", 404, "not found"},
      {"/v1/unknown", "{}", 404, "not found"},
      {"/health", "{}", 404, "not found"},
      // The body is read before the path is looked at.
      {"/v1/unknown", "{", 400, "Invalid JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.body);
    const HttpAnswer answer = http_post(port(), c.target, c.body);
    EXPECT_EQ(answer.status, c.status);
    // rfind with start position 0 can match only at the beginning, which makes this a starts-with
    // test; the table may therefore hold just the fixed part of a message.
    EXPECT_EQ(detail_of(answer).rfind(c.detail, 0), 0u) << detail_of(answer);
  }
  // An empty body is accepted like an empty object.
  EXPECT_EQ(http_post(port(), "/v1/start", "").body,
            R"({"ok":true,"state":"running","detail":"Agent is already running"})");
}

TEST_F(ApiTest, RussianTextIsWrittenAsUtf8) {
  const HttpAnswer answer = http_post(port(), "/v1/install", "{}");
  EXPECT_EQ(answer.body,
            R"({"ok":false,"detail":"Этот режим не является подключением существующего Gateway"})");
}

// The two mode errors tell which operation answered. Values that count as empty (null, false, 0,
// "") act like a missing mode, while true is an unknown mode. Mode names are matched with their
// letter case, and a known mode gets as far as the token check.
TEST_F(ApiTest, InstallModeChoosesTheOperation) {
  const char* kConnect = "Этот режим не является подключением существующего Gateway";
  const char* kInstall = "Этот режим Agent не устанавливает Gateway";
  const struct {
    const char* body;
    const char* detail;
  } cases[] = {
      // Missing and empty modes go to connect_existing, which wants the mode spelt out.
      {R"({})", kConnect},
      {R"({"install_mode":""})", kConnect},
      {R"({"install_mode":null})", kConnect},
      {R"({"install_mode":false})", kConnect},
      {R"({"install_mode":0})", kConnect},
      {R"({"install_mode":"connect_existing"})", "token is required"},
      {R"({"install_mode":"connect_existing","token":"  "})", "token is required"},
      {R"({"install_mode":"remove_gateway"})", "token is required"},
      {R"({"install_mode":"install_new"})", "token is required"},
      {R"({"install_mode":"replace_after_backup","token":null})", "token is required"},
      // Any other mode goes to the installation, which refuses it.
      {R"({"install_mode":"upgrade","token":"t"})", kInstall},
      {R"({"install_mode":"Connect_Existing"})", kInstall},
      {R"({"install_mode":true})", kInstall},
      {R"([])", "request body must be a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const HttpAnswer answer = http_post(port(), "/v1/install", c.body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(detail_of(answer), c.detail);
  }
}

// Null, a number, an empty or blank text, a missing member and an empty body are reported alike:
// the caller learns that the host is required, not which of these went wrong.
TEST_F(ApiTest, RequiredTextMembersAreCheckedThroughTheRoute) {
  for (const char* body :
       {R"({"host":null})", R"({"host":5})", R"({"host":""})", R"({"host":" \t "})", "{}", ""}) {
    SCOPED_TRACE(body);
    const HttpAnswer answer = http_post(port(), "/v1/preflight", body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(detail_of(answer), "host is required");
  }
}

// /v1/start ignores its body, so any valid JSON value passes. The other routes need members and
// must answer an array, text, number or null with 400 rather than fail on the wrong type.
TEST_F(ApiTest, BodiesThatAreNotObjectsReachTheRoute) {
  const struct {
    const char* target;
    const char* body;
    int status;
  } cases[] = {
      {"/v1/start", "[1]", 200},     {"/v1/start", "\"text\"", 200},
      {"/v1/start", "null", 200},    {"/v1/start", "42", 200},
      {"/v1/preflight", "[1]", 400}, {"/v1/audit", "\"text\"", 400},
      {"/v1/install", "null", 400},  {"/v1/sprut/live-preview", "7", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.body);
    const HttpAnswer answer = http_post(port(), c.target, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(body_json(answer).at("ok"), c.status == 200);
  }
}

// A missing, empty, zero or negative length means no body. For " 1 " and "+1" the body is a lone
// brace, and the JSON error proves that this byte was read. A number too big for an integer is
// reported as too large, not as malformed; 16777217 is one byte above 16 MiB.
TEST_F(ApiTest, ContentLengthDecidesWhatIsRead) {
  const struct {
    const char* name;
    const char* content_length;  // nullptr: no header
    std::string body;
    int status;
    const char* detail;  // prefix
  } cases[] = {
      {"missing", nullptr, "", 200, "Agent is already running"},
      {"empty", "", "", 200, "Agent is already running"},
      {"zero", "0", "", 200, "Agent is already running"},
      {"negative", "-3", "", 200, "Agent is already running"},
      {"blanks around", " 1 ", "{", 400, "Invalid JSON: "},
      {"plus sign", "+1", "{", 400, "Invalid JSON: "},
      {"exact", "2", "{}", 200, "Agent is already running"},
      {"not a number", "abc", "{}", 400, "Content-Length is not a whole number"},
      {"fraction", "1.5", "{}", 400, "Content-Length is not a whole number"},
      {"sign only", "-", "{}", 400, "Content-Length is not a whole number"},
      {"huge", "99999999999999999999999", "{}", 400, "request body is too large"},
      {"above the limit", "16777217", "{}", 400, "request body is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderList headers;
    if (c.content_length != nullptr) headers.emplace_back("Content-Length", c.content_length);
    // The request is built as text because Content-Length, or its absence, has to reach the server
    // exactly as the table gives it.
    const std::string request = testing::request_text("POST", "/v1/start", headers, c.body, false);
    const HttpAnswer answer = testing::exchange(port(), request, 5);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(detail_of(answer).rfind(c.detail, 0), 0u) << detail_of(answer);
    // Refusals made before the JSON is parsed still carry the cross-origin headers.
    EXPECT_NE(answer.header("Access-Control-Allow-Methods"), nullptr);
  }
}

// Bodies the agent cannot delimit as the peer means them are refused before
// a byte of them is read, with the JSON failure shape.
TEST_F(ApiTest, AmbiguousBodyFramingIsRefused) {
  // A chunk size is hexadecimal: 10 means 16 bytes, the exact length of {"host":"1.2.3"}. The last
  // case announces the same 16 as Content-Length and is still refused, because having both headers
  // is the fault, whatever their values.
  const std::string chunked_host = "10\r\n{\"host\":\"1.2.3\"}\r\n0\r\n\r\n";
  const struct {
    const char* name;
    const char* target;
    // In the first case both lengths would give valid JSON, "{}" or "{} ", so the 400 can come
    // only from the conflict. In the second, the name differs in letter case and the value has a
    // leading blank, yet both count as the same length.
    HeaderList headers;
    std::string body;
    int status;
    const char* detail;
  } cases[] = {
      {"two lengths that differ",
       "/v1/start",
       {{"Content-Length", "2"}, {"Content-Length", "3"}},
       "{} ",
       400,
       "conflicting Content-Length headers"},
      {"the same length twice",
       "/v1/start",
       {{"Content-Length", "2"}, {"content-length", " 2"}},
       "{}",
       200,
       "Agent is already running"},
      {"chunked",
       "/v1/start",
       {{"Transfer-Encoding", "chunked"}},
       "0\r\n\r\n",
       501,
       "Transfer-Encoding is not supported; send the body with Content-Length"},
      {"chunked preflight",
       "/v1/preflight",
       {{"Transfer-Encoding", "chunked"}},
       chunked_host,
       501,
       "Transfer-Encoding is not supported; send the body with Content-Length"},
      {"chunked with a length",
       "/v1/preflight",
       {{"Transfer-Encoding", "chunked"}, {"Content-Length", "16"}},
       chunked_host,
       400,
       "Transfer-Encoding and Content-Length together"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpAnswer answer = testing::exchange(
        port(), testing::request_text("POST", c.target, c.headers, c.body, false), 5);
    EXPECT_EQ(answer.status, c.status) << answer.raw;
    EXPECT_EQ(detail_of(answer), c.detail);
    EXPECT_NE(answer.header("Access-Control-Allow-Methods"), nullptr);
  }
}

// The body has a deadline of its own: a byte every two seconds stays under
// the idle limit, and is cut off 30 s after the body was asked for.
TEST_F(ApiTest, ATricklingBodyIsCutOff) {
  testing::Connection client(port());
  // Sends the head alone and announces 40 bytes, which the loop then supplies one at a time.
  client.send(testing::request_text("POST", "/v1/start", {{"Content-Length", "40"}}, "", false));
  bool answered = false;
  // At up to two seconds a byte, 40 bytes would need about 80 s, so the 30 s deadline falls well
  // inside the loop. Expect this test to run for about that long.
  for (int sent = 0; sent < 40 && !answered; ++sent) {
    client.send(" ");
    pollfd readable{client.fd(), POLLIN, 0};
    // The poll is both the pause between bytes and the watch for an answer: it waits up to 2000 ms
    // but returns as soon as the server writes or closes.
    answered = ::poll(&readable, 1, 2000) > 0;
  }
  ASSERT_TRUE(answered) << "the whole body trickled in without an answer";
  const HttpAnswer parsed = testing::parse_answer(client.read_to_eof(5));
  EXPECT_EQ(parsed.status, 400) << parsed.raw;
  EXPECT_EQ(detail_of(parsed), "request body timed out");
}

// The UTF-8 check comes before the JSON parser: \xff{} would be a JSON error too, but the decoding
// fault is reported. Positions count bytes from zero, so the six bytes of {"a":" put 0xc3 at
// position 6; it opens a two-byte character that the quote after it cannot complete. JSON columns
// count from one, which places the end of "{" at column 2.
TEST_F(ApiTest, BodyFaultsAreAnsweredWith400) {
  const struct {
    std::string body;
    const char* detail;
  } cases[] = {
      {"{", "Invalid JSON: parse error at line 1, column 2"},
      {"{\"a\":1,}", "Invalid JSON: "},
      {"\xff{}", "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
      {"{\"a\":\"\xc3\"}", "'utf-8' codec can't decode byte 0xc3 in position 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const HttpAnswer answer = http_post(port(), "/v1/start", c.body);
    EXPECT_EQ(answer.status, 400);
    const std::string detail = detail_of(answer);
    EXPECT_EQ(detail.rfind(c.detail, 0), 0u) << detail;
    // The parser library's own message prefix must not reach the caller.
    EXPECT_EQ(detail.find("json.exception"), std::string::npos) << detail;
  }
}

// Large bodies take turns within a shared budget: several that cannot be
// read at once are all answered in the end, the largest allowed among them,
// and small requests meanwhile go past them.
TEST_F(ApiTest, LargeBodiesTakeTurnsAndAreAllAnswered) {
  // Builds a JSON object of exactly the given size: the head, a run of x, and two closing
  // characters. The size must be at least head.size() + 2, or the unsigned subtraction wraps
  // around.
  auto padded = [](std::size_t size) {
    const std::string head = "{\"host\":\"127.0.0.1\",\"pad\":\"";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  const std::string nine_mib = padded(9 << 20);
  // Exactly 16 MiB, the largest length accepted; ContentLengthDecidesWhatIsRead refuses one byte
  // more.
  const std::string largest = padded(16 << 20);
  std::vector<std::future<int>> answers;
  for (int i = 0; i < 4; ++i) {
    // The async policy starts a thread for each request, so they really overlap. The bodies are
    // captured by reference and must outlive the futures, which are declared after them and are
    // collected below.
    answers.push_back(std::async(std::launch::async, [&] {
      return http_post(port(), "/v1/start", nine_mib, {}, 60).status;
    }));
  }
  answers.push_back(std::async(
      std::launch::async, [&] { return http_post(port(), "/v1/start", largest, {}, 60).status; }));
  // Sent before the large answers are collected, so these small requests run alongside them and
  // must not queue behind them.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(http_post(port(), "/v1/start", "{}").status, 200);
  for (auto& answer : answers) EXPECT_EQ(answer.get(), 200);
  // And a refused one gives its place back too.
  std::string unfinished = padded(12 << 20);
  // Without its closing brace the body has its full announced length but does not parse, so the
  // refusal comes after all of it has been read and its share of the budget taken.
  unfinished.pop_back();
  EXPECT_EQ(http_post(port(), "/v1/start", unfinished, {}, 60).status, 400);
  EXPECT_EQ(http_post(port(), "/v1/start", largest, {}, 60).status, 200);
}

// A body nested a million levels deep, as the whole body or as a member
// beside good ones, is refused on every route before anything walks it (a
// message quoting a member, the copy into a helper's input); the agent
// answers on.
TEST_F(ApiTest, DeeplyNestedBodiesAreRefusedOnEveryRoute) {
  const std::string levels = std::string(1000000, '[') + std::string(1000000, ']');
  const std::string bodies[] = {
      levels,
      R"({"host": "127.0.0.1", "port": )" + levels + "}",
      R"({"host": "127.0.0.1", "password": "pw", "extra": )" + levels + "}",
  };
  for (const char* path :
       {"/v1/preflight", "/v1/audit", "/v1/backup", "/v1/install", "/v1/sprut/audit",
        "/v1/spruthub/audit", "/v1/sprut/structure", "/v1/spruthub/structure", "/v1/sprut/preview",
        "/v1/spruthub/preview", "/v1/sprut/live-preview", "/v1/spruthub/live-preview", "/v1/start",
        "/v1/restart", "/v1/stop", "/v1/unknown"}) {
    for (const std::string& body : bodies) {
      const HttpAnswer answer = http_post(port(), path, body, {}, 60);
      EXPECT_EQ(answer.status, 400) << path;
      EXPECT_EQ(detail_of(answer),
                "Invalid JSON: parse error: the JSON is nested deeper than 512 levels")
          << path;
    }
  }
  EXPECT_EQ(http_get(port(), "/health").status, 200);
  EXPECT_EQ(http_post(port(), "/v1/start", "{}").status, 200);
}

// A control character in a host, user name or password is refused on every
// route that takes one, before any connection or helper starts: a NUL ended
// the C string the system ssh got ("root@other-host\0" logged in to the
// other host) and the password libssh sent.
TEST_F(ApiTest, ControlCharactersInAHostUserOrPasswordAreRefused) {
  const struct {
    const char* path;
    const char* body;
    const char* member;
  } cases[] = {
      {"/v1/audit", R"({"host": "127.0.0.1", "username": "root@127.0.0.2\u0000"})", "username"},
      {"/v1/audit", R"({"host": "127.0.0.1", "username": "root\u0000x", "password": "pw"})",
       "username"},
      {"/v1/audit", R"({"host": "127.0.0.1", "password": "pw\u0000anything"})", "password"},
      {"/v1/audit", R"({"host": "127.0.0.1", "password": "pw\u007f"})", "password"},
      {"/v1/backup", R"({"host": "127.0.0.1\u0000x", "password": "pw"})", "host"},
      {"/v1/spruthub/audit", R"({"host": "127.0.0.1\nProxyCommand x"})", "host"},
      {"/v1/sprut/structure", R"({"host": "127.0.0.1", "username": "ro\tot"})", "username"},
      {"/v1/preflight", R"({"host": "127.0.0.1\u0000"})", "host"},
      {"/v1/spruthub/live-preview", R"({"host": "127.0.0.1\u0007", "sprut_password": "x"})",
       "host"},
  };
  for (const auto& c : cases) {
    const HttpAnswer answer = http_post(port(), c.path, c.body, {}, 60);
    EXPECT_EQ(answer.status, 400) << c.path << " " << c.body;
    EXPECT_EQ(detail_of(answer), std::string(c.member) + " must not contain control characters")
        << c.path << " " << c.body;
  }
}

// The parser's excerpt of a body it cannot read would quote the body back,
// a password in it included.
TEST_F(ApiTest, AMalformedBodyIsNotQuotedBack) {
  // Two ways to fail close to the password: a text that never ends, and an invalid escape right
  // after the marker.
  for (const char* body : {R"({"host": "wb", "password": "PW-canary-1 and more)",
                           R"({"host": "wb", "password": "PW-canary-2 \q"})"}) {
    const HttpAnswer answer = http_post(port(), "/v1/audit", body);
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_EQ(detail_of(answer).rfind("Invalid JSON: parse error at line 1, column ", 0), 0u)
        << answer.raw;
    // Searches the whole raw answer, headers included, not just the detail.
    EXPECT_EQ(answer.raw.find("PW-canary"), std::string::npos) << answer.raw;
  }
}

// 4.5 MiB of empty strings would take about 120 MiB once parsed.
TEST_F(ApiTest, ABodyThatWouldTakeTooMuchMemoryIsRefused) {
  // Three bytes of text per element keep the body far below the 16 MiB length limit, so the
  // refusal has to come from the limit on parsed size.
  std::string body = "[";
  for (int i = 0; i < 1500000; ++i) body += i == 0 ? "\"\"" : ",\"\"";
  body += "]";
  const HttpAnswer answer = http_post(port(), "/v1/start", body);
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(detail_of(answer),
            "Invalid JSON: parse error: the JSON would take more than 32 MiB in memory");
  EXPECT_EQ(http_get(port(), "/health").status, 200);
}

TEST_F(ApiTest, SecretsInFailureTextsAreMasked) {
  const HttpAnswer answer =
      http_post(port(), "/v1/audit", R"({"host":"wb","port":"password=hunter2"})");
  EXPECT_EQ(answer.status, 400);
  const std::string detail = detail_of(answer);
  // The error quotes the bad port value, so the masked form must appear; checking only that the
  // password is absent would also pass if the message did not mention the value.
  EXPECT_NE(detail.find("password=***"), std::string::npos) << detail;
  EXPECT_EQ(answer.raw.find("hunter2"), std::string::npos) << answer.raw;
}

// One request's headers and the two optional answers expected for it. The two flags are
// independent: the private network answer depends on its own request header being exactly "true",
// whatever the origin.
struct CorsCase {
  const char* name;
  std::string origin;           // "" : no Origin header
  const char* private_network;  // nullptr: no such header
  bool allow_origin;
  bool allow_private_network;
};

std::vector<CorsCase> cors_cases() {
  const auto& allowed = allowed_origins();
  return {
      {"cloud", allowed[0], nullptr, true, false},
      {"cloud www", allowed[1], nullptr, true, false},
      // Packages are built without the development origins.
      {"local dev 127", "http://127.0.0.1:8000", nullptr, settings::kDevOrigins, false},
      {"local dev localhost", "http://localhost:8000", "true", settings::kDevOrigins, true},
      {"private network from cloud", allowed[0], "true", true, true},
      {"private network not exactly true", allowed[0], "True", true, false},
      {"trailing slash", allowed[0] + "/", nullptr, false, false},
      {"other port", "http://localhost:8001", nullptr, false, false},
      {"other letter case", "HTTP://LOCALHOST:8000", nullptr, false, false},
      {"http instead of https", "http://" + allowed[0].substr(8), nullptr, false, false},
      {"foreign with private network", "https://example.org", "true", false, true},
      {"no origin", "", nullptr, false, false},
      {"no origin, private network", "", "true", false, true},
  };
}

// Builds the expected names in wire order: four basic headers, the origin pair, the private
// network header, then the fixed tail. The list has 6 names when neither option applies and 9 when
// both do.
std::vector<std::string> expected_cors_names(const CorsCase& c) {
  std::vector<std::string> out = {"Server", "Date", "Content-Type", "Content-Length"};
  if (c.allow_origin) {
    out.push_back("Access-Control-Allow-Origin");
    out.push_back("Vary");
  }
  if (c.allow_private_network) out.push_back("Access-Control-Allow-Private-Network");
  return names({out, kCorsTail});
}

TEST_F(ApiTest, CrossOriginHeadersOnEveryJsonAnswer) {
  for (const CorsCase& c : cors_cases()) {
    HeaderList headers;
    // An empty origin leaves the header out altogether; the origin gate test below sends it empty
    // instead, and that is a different case.
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    if (c.private_network)
      headers.emplace_back("Access-Control-Request-Private-Network", c.private_network);
    // A preflight, a 404 and a 400 (403 for a foreign origin): every JSON
    // answer carries the same headers.
    const HttpAnswer answers[] = {
        http_options(port(), "/v1/anything", headers),
        http_get(port(), "/nowhere", headers),
        http_post(port(), "/v1/preflight", "{}", headers),
    };
    for (const HttpAnswer& answer : answers) {
      SCOPED_TRACE(std::string(c.name) + ": " + answer.status_line);
      // Comparing the full list also proves that headers which were not granted are absent.
      EXPECT_EQ(answer.header_names(), expected_cors_names(c));
      if (c.allow_origin) {
        // The caller's own origin is echoed, so Vary: Origin must accompany it; otherwise a cache
        // could hand one origin's answer to another.
        EXPECT_EQ(*answer.header("Access-Control-Allow-Origin"), c.origin);
        EXPECT_EQ(*answer.header("Vary"), "Origin");
      }
      if (c.allow_private_network) {
        EXPECT_EQ(*answer.header("Access-Control-Allow-Private-Network"), "true");
      }
      EXPECT_EQ(*answer.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
      EXPECT_EQ(*answer.header("Access-Control-Allow-Headers"), "Content-Type");
      EXPECT_EQ(*answer.header("Content-Length"), std::to_string(answer.body.size()));
    }
    // OPTIONS is answered with 200 for an unknown path and a foreign origin alike; it is the
    // granted headers that tell the browser what is permitted.
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(answers[0].body, R"({"ok":true})");
  }
}

TEST_F(ApiTest, OriginGateRefusesForeignPagesBeforeReadingTheBody) {
  // The server's own pages have an origin with its run-time port, so the accepted values are built
  // from it. Scheme, host spelling and port must match exactly: https, capitals or a trailing
  // slash give 403.
  const std::string own = std::to_string(port());
  const struct {
    std::string origin;
    int status;
  } cases[] = {
      {allowed_origins()[0], 200},
      {"http://localhost:8000", settings::kDevOrigins ? 200 : 403},
      {"http://127.0.0.1:8000", settings::kDevOrigins ? 200 : 403},
      {"http://127.0.0.1:" + own, 200},
      {"http://localhost:" + own, 200},
      {"https://example.org", 403},
      {"null", 403},
      {"http://127.0.0.1:" + own + "/", 403},
      {"https://127.0.0.1:" + own, 403},
      {"http://LOCALHOST:" + own, 403},
      {"", 403},  // present but empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Origin: " + c.origin);
    const HttpAnswer answer = http_post(port(), "/v1/start", "{}", {{"Origin", c.origin}});
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(answer.body, R"({"ok":false,"detail":"origin not allowed"})");
      // Without this header a browser does not let the calling page read the answer.
      EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), nullptr);
      EXPECT_NE(answer.header("Access-Control-Allow-Methods"), nullptr);
    }
  }

  // The announced body never comes; an answer that waited for it would not
  // arrive before the server's own 30-second read time-out.
  testing::Connection connection(port());
  // Announces 100000 bytes but sends 11, so the 403 can arrive in time only if the origin is
  // judged from the headers alone.
  connection.send(
      "POST /v1/stop HTTP/1.1\r\nOrigin: https://example.org\r\nContent-Length: 100000\r\n\r\n"
      "{\"partial\":");
  const HttpAnswer answer = testing::parse_answer(connection.read_to_eof(5));
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(server.stops(), 0);
}

// The name is compared without regard to letter case, unlike an Origin, and the port must be the
// agent's own, so a bare "localhost" is refused. A request without a Host header is accepted.
TEST_F(ApiTest, HostHeaderMustNameTheAgent) {
  const std::string own = std::to_string(port());
  const struct {
    std::string host;  // "" : no Host header
    int status;
  } cases[] = {
      {"", 200},
      {"127.0.0.1:" + own, 200},
      {"localhost:" + own, 200},
      {"LocalHost:" + own, 200},
      {"evil.example:" + own, 403},
      {"127.0.0.1", 403},
      {"localhost", 403},
      {"127.0.0.1:" + std::to_string(port() == 1 ? 2 : 1), 403},
      {"localhost.:" + own, 403},
      {"127.0.0.1:" + own + " ", 200},  // header values are trimmed
      {"127.0.0.2:" + own, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Host: " + c.host);
    HeaderList headers;
    if (!c.host.empty()) headers.emplace_back("Host", c.host);
    // GET, OPTIONS and POST go through the same check, so each host is tried with all three.
    const HttpAnswer answers[] = {http_get(port(), "/health", headers),
                                  http_options(port(), "/v1/stop", headers),
                                  http_post(port(), "/v1/start", "{}", headers)};
    for (const HttpAnswer& answer : answers) {
      EXPECT_EQ(answer.status, c.status);
      if (c.status == 403) {
        EXPECT_EQ(body_json(answer).at("ok"), false);
      }
    }
  }
  // The dashboard is refused too: a rebinding page could read it otherwise.
  EXPECT_EQ(http_get(port(), "/", {{"Host", "evil.example:" + own}}).status, 403);
  // A second Host header cannot smuggle a foreign name past the first.
  EXPECT_EQ(
      http_get(port(), "/health", {{"Host", "127.0.0.1:" + own}, {"Host", "evil:" + own}}).status,
      403);
}

// Restart and stop answer first; the action comes 0.4 s after the answer
// has gone out whole and the connection has closed.
TEST(ApiControl, RestartAndStopActWellAfterTheAnswer) {
  using Clock = std::chrono::steady_clock;
  const struct {
    const char* target;
    const char* body;
  } cases[] = {
      {"/v1/restart", R"({"ok":true,"detail":"agent is restarting"})"},
      {"/v1/stop", R"({"ok":true,"detail":"agent is stopping"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // A promise can be fulfilled once, so each target gets a new one.
    std::promise<Clock::time_point> acted;
    AgentHandlerOptions options;
    // One callback serves both actions, so the same loop body can time either target.
    options.restart = options.stop = [&] { acted.set_value(Clock::now()); };
    // Declared after the promise its callback refers to, so the server is destroyed first and the
    // promise is still alive while it shuts down.
    TestServer server(options);
    std::future<Clock::time_point> fired = acted.get_future();

    testing::Connection connection(server.port());
    connection.send(testing::request_text("POST", c.target, {}, "[\"any body\"]"));
    // Reading to the end of the stream means the connection has closed before the time is taken
    // below.
    const HttpAnswer answer = testing::parse_answer(connection.read_to_eof(5));
    const Clock::time_point answered = Clock::now();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.body);
    // A wait of zero only asks for the state, so it does not give the action extra time.
    EXPECT_NE(fired.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "the action ran before the caller had the whole answer";

    // Fatal, because get() on a future that is never fulfilled would block for good.
    ASSERT_EQ(fired.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The bound is 300 ms rather than 400 because the clock is read a little after the connection
    // closes, when part of the delay may already have passed.
    EXPECT_GE(fired.get() - answered, std::chrono::milliseconds(300));
  }
}

}  // namespace
}  // namespace vorn::server
