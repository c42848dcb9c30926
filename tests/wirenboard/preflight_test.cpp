#include "vorn_agent/wirenboard/preflight.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/server/test_server.h"
#include "tests/support/agent_process.h"
#include "tests/support/build_paths.h"
#include "tests/support/http_client.h"
#include "tests/support/peer_process.h"
#include "tests/support/temp_dir.h"
#include "vorn_agent/core/failure.h"
#include "vorn_agent/core/fd.h"
#include "vorn_agent/core/platform.h"
#include "vorn_agent/core/tcp.h"

namespace vorn::wirenboard {
namespace {

using testing::PeerProcess;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

const char* const kStandIn = vorn::testing::source_path("/tests/peers/gateway_standin.py");
const char* const kFixtures = vorn::testing::source_path("/tests/fixtures/gateway/");

// A TCP socket on a loopback port that stays taken while it lives: listening
// (the kernel completes connections without an accept) or only bound, which
// refuses them.
class LoopbackPort {
 public:
  enum Kind { listening, refusing };
  // Port 0 lets the kernel pick a free port, which port() then reports; a fixed port that is
  // already taken throws. Every failing call that matters throws too, so a test does not go on
  // with a port in the wrong state.
  explicit LoopbackPort(Kind kind, std::uint16_t port = 0, int backlog = 16)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_.get() < 0) throw std::runtime_error("socket: " + core::errno_text(errno));
    // Lets a fixed port be bound again while connections from an earlier test still linger in
    // TIME_WAIT. The fixture below binds port 22 anew for each of its tests.
    const int one = 1;
    (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("bind: " + core::errno_text(errno));
    }
    // A refusing port stops after the bind: with no listener the kernel rejects connections, while
    // the bind keeps other sockets from being given the number.
    if (kind == listening && ::listen(fd_.get(), backlog) != 0) {
      throw std::runtime_error("listen: " + core::errno_text(errno));
    }
    // The bind may have been made with port 0, so the real number is read back from the socket and
    // turned from network to host byte order.
    socklen_t length = sizeof addr;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      throw std::runtime_error("getsockname: " + core::errno_text(errno));
    }
    port_ = ntohs(addr.sin_port);
  }
  std::uint16_t port() const { return port_; }

 private:
  core::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// Puts the caller's arguments after the fixed ones. With port "0" the caller learns the real port
// from the PeerProcess. Requests are logged to the file "requests" in `dir`, which must therefore
// outlive the process.
std::vector<std::string> standin_command(const std::string& port, const TempDir& dir,
                                         const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"python3", kStandIn, "--host",     "127.0.0.1",
                                   "--port",  port,     "--log-file", dir.file("requests")};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string state_url(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/api/state";
}

// Returns the names in the order the object holds them, so one comparison catches a missing, an
// additional and a misplaced member.
std::vector<std::string> names_of(const Json& object) {
  std::vector<std::string> names;
  for (const auto& item : object.items()) names.push_back(item.key());
  return names;
}

// The clock is a steady one, so a change of the system time during a test cannot distort the
// measured span.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The controller's fixed ports can be bound only on a loopback of the test's
// own: in-netns.sh runs every case in a private network namespace.
#define REQUIRE_PRIVATE_NETWORK()                                         \
  if (!testing::in_test_namespace()) {                                    \
    GTEST_SKIP() << "needs the private network namespace of in-netns.sh"; \
  }

TEST(CheckTcp, OpenAndClosedPorts) {
  const LoopbackPort open(LoopbackPort::listening);
  const Json ok = check_tcp("127.0.0.1", open.port());
  EXPECT_EQ(names_of(ok), (std::vector<std::string>{"ok", "port", "latency_ms"})) << ok;
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["port"], open.port());
  ASSERT_TRUE(ok["latency_ms"].is_number_integer()) << ok;
  EXPECT_GE(ok["latency_ms"].get<long long>(), 0);

  // The first port is still held here, so the two numbers differ. A refused probe carries "error"
  // in place of "latency_ms", and the dump comparison also pins that order.
  const LoopbackPort closed(LoopbackPort::refusing);
  const Json refused = check_tcp("127.0.0.1", closed.port());
  EXPECT_EQ(json::dump(refused), R"({"ok":false,"port":)" + std::to_string(closed.port()) +
                                     R"(,"error":"Connection refused"})");
}

TEST(CheckTcp, APortThatNeverAnswersTimesOut) {
  // A listener whose accept queue is full drops further handshakes, so the
  // next connection attempt hangs like one to a filtering firewall.
  const LoopbackPort full(LoopbackPort::listening, 0, 0);
  std::vector<tcp::Connection> fillers;
  // The queue may still take a connection at backlog 0, so the number needed is not assumed:
  // connections are opened until one fails to complete within 200 ms. The successful ones are kept
  // open in the vector.
  for (int i = 0; i < 8; ++i) {
    tcp::Connection filler =
        tcp::connect("127.0.0.1", full.port(), Clock::now() + std::chrono::milliseconds(200));
    if (!filler.ok()) break;
    fillers.push_back(std::move(filler));
  }
  // Eight successes mean the queue still takes connections. The probe would then connect as well
  // and show nothing about timeouts, so the test ends here.
  ASSERT_LT(fillers.size(), 8u) << "the accept queue never filled";

  const auto start = Clock::now();
  const Json probe = check_tcp("127.0.0.1", full.port(), 0.5);
  const double elapsed = seconds_since(start);
  EXPECT_EQ(json::dump(probe),
            R"({"ok":false,"port":)" + std::to_string(full.port()) + R"(,"error":"timed out"})");
  // The lower bound sits just under the 0.5 second limit to allow for rounding and still proves
  // that the probe waited. The upper bound is wide so that a loaded machine does not fail the
  // test.
  EXPECT_GE(elapsed, 0.45);
  EXPECT_LT(elapsed, 10.0);
}

TEST(CheckTcp, NamesThatDoNotResolve) {
  REQUIRE_PRIVATE_NETWORK();
  // A bad name has to end as an ordinary failed record within the time bound, not as an exception.
  // The error text is left open and only has to be non-empty.
  for (const char* host : {"controller.invalid", "a/b", "x@y", ""}) {
    SCOPED_TRACE(host);
    const auto start = Clock::now();
    const Json probe = check_tcp(host, 22, 2.0);
    EXPECT_EQ(names_of(probe), (std::vector<std::string>{"ok", "port", "error"})) << probe;
    EXPECT_EQ(probe["ok"], false);
    EXPECT_FALSE(probe["error"].get<std::string>().empty());
    EXPECT_LT(seconds_since(start), 10.0);
  }
  // A NUL would cut the name short for the resolver: "127.0.0.1" must not be
  // what gets probed.
  const LoopbackPort open(LoopbackPort::listening);
  // The length is given because a plain literal would end at the NUL: 9 characters of address, the
  // NUL and 5 of ".evil" make 15. The port is open, so a name cut short would connect and report
  // true.
  const Json probe = check_tcp(std::string("127.0.0.1\0.evil", 15), open.port());
  EXPECT_EQ(probe["ok"], false) << probe;
}

TEST(GetJson, AnswersBecomeFetchRecords) {
  const std::string long_text(400, 'z');
  // 600 KiB of empty strings would take some 16 MiB once parsed.
  std::string empty_strings = "[";
  // 200000 pairs of quotes, 199999 commas and 2 brackets make 600001 bytes. That is below the
  // 1048576 byte limit on the body, so this case is refused for what it would cost in memory and
  // not for its size.
  for (int i = 0; i < 200000; ++i) empty_strings += i == 0 ? "\"\"" : ",\"\"";
  empty_strings += "]";
  // Each of these letters is two bytes in UTF-8, so the text has 350 characters in 700 bytes. A
  // preview of 300 characters is then its first 600 bytes, where a limit in bytes would stop after
  // 150 letters.
  const std::string cyrillic = [] {
    std::string text;
    for (int i = 0; i < 350; ++i) text += "я";
    return text;
  }();
  // The literals holding \xff are split because the "b" after it would be read as one more hex
  // digit. EF BF BD is the UTF-8 form of U+FFFD, the replacement character. The body over 1 MiB is
  // 1048576 letters and two quotes, so 1048578 bytes, two more than the limit allows.
  const struct {
    const char* name;
    int status;
    std::string body;
    Json expected;  // the record; "$URL" in an error stands for the state URL
  } cases[] = {
      {"object",
       200,
       R"({"status":{"mqtt":true},"rooms":[]})",
       {{"ok", true}, {"data", {{"status", {{"mqtt", true}}}, {"rooms", Json::array()}}}}},
      {"empty body is an empty object", 200, "", {{"ok", true}, {"data", Json::object()}}},
      {"shape is not judged here", 200, "[1,2]", {{"ok", true}, {"data", {1, 2}}}},
      {"bad bytes inside a string are replaced",
       200,
       "{\"name\":\"a\xff"
       "b\"}",
       {{"ok", true},
        {"data",
         {{"name",
           "a\xEF\xBF\xBD"
           "b"}}}}},
      {"not JSON, masked",
       200,
       "<html>token=abc123 password: hunter2</html>",
       {{"ok", false},
        {"error", "response is not JSON"},
        {"preview", "<html>token=*** password: ***"}}},
      {"not JSON, bad bytes",
       200,
       "\xff{}",
       {{"ok", false}, {"error", "response is not JSON"}, {"preview", "\xEF\xBF\xBD{}"}}},
      {"preview keeps 300 characters",
       200,
       long_text,
       {{"ok", false}, {"error", "response is not JSON"}, {"preview", long_text.substr(0, 300)}}},
      {"preview counts characters, not bytes",
       200,
       cyrillic,
       {{"ok", false}, {"error", "response is not JSON"}, {"preview", cyrillic.substr(0, 600)}}},
      {"blank body is not empty",
       200,
       " \n",
       {{"ok", false}, {"error", "response is not JSON"}, {"preview", " \n"}}},
      {"nested too deep",
       200,
       std::string(600, '[') + std::string(600, ']'),
       {{"ok", false}, {"error", "response is not JSON"}, {"preview", std::string(300, '[')}}},
      {"a state that would take too much memory",
       200,
       empty_strings,
       {{"ok", false},
        {"error", "response is not JSON"},
        {"preview", empty_strings.substr(0, 300)}}},
      {"a state over 1 MiB",
       200,
       "\"" + std::string(1 << 20, 'x') + "\"",
       {{"ok", false}, {"error", "the answer's body is larger than 1048576 bytes"}}},
      {"404",
       404,
       R"({"detail":"no"})",
       {{"ok", false}, {"error", "The requested URL returned error: 404"}}},
      {"500", 500, "", {{"ok", false}, {"error", "The requested URL returned error: 500"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The body travels in a file because it may hold bytes that are not valid text, and because
    // the largest one is longer than Linux accepts as a single command line argument.
    testing::write_file(dir.file("body"), c.body);
    PeerProcess peer(standin_command(
        "0", dir, {"--status", std::to_string(c.status), "--body-file", dir.file("body")}));
    // Whole records are compared, so a preview on a case that should have none, or one missing
    // where it is expected, fails as well.
    EXPECT_EQ(json::dump(get_json(state_url(peer.port()))), json::dump(c.expected));
  }
}

TEST(GetJson, SendsAPlainGetWithNoHeadersOfItsOwn) {
  TempDir dir;
  PeerProcess peer(standin_command("0", dir, {"--body", "{}"}));
  ASSERT_EQ(get_json(state_url(peer.port()))["ok"], true);
  // One request makes one line in the log, so the whole file parses as a single record.
  const Json seen = json::parse(testing::read_file(dir.file("requests")));
  EXPECT_EQ(seen["method"], "GET");
  EXPECT_EQ(seen["path"], "/api/state");
  EXPECT_EQ(seen["body"], "");
  std::vector<std::string> names;
  // Each logged header is a list with the name first. The comparison takes in the order and leaves
  // no room for others such as User-Agent or Accept.
  for (const Json& header : seen["headers"]) names.push_back(header[0].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Connection"})) << seen;
}

TEST(GetJson, NetworkFailuresAreRecords) {
  const LoopbackPort closed(LoopbackPort::refusing);
  const Json refused = get_json(state_url(closed.port()));
  EXPECT_EQ(names_of(refused), (std::vector<std::string>{"ok", "error"})) << refused;
  EXPECT_EQ(refused["ok"], false);
  EXPECT_NE(refused["error"].get<std::string>().find("Failed to connect"), std::string::npos)
      << refused;

  TempDir dir;
  // The answer would come after 20 seconds and the fetch may wait 0.4. The 10 second bound lies
  // between the two, so a fetch that sat out the delay would fail here.
  PeerProcess slow(standin_command("0", dir, {"--delay", "20", "--body", "{}"}));
  const auto start = Clock::now();
  const Json late = get_json(state_url(slow.port()), 0.4);
  EXPECT_LT(seconds_since(start), 10.0);
  EXPECT_EQ(names_of(late), (std::vector<std::string>{"ok", "error"})) << late;
  EXPECT_NE(late["error"].get<std::string>().find("timed out"), std::string::npos) << late;

  // A scheme other than HTTP has to give a failed record with no "data" member, so the local
  // file's text cannot come back as a result.
  const Json not_http = get_json("file:///etc/hostname");
  EXPECT_EQ(names_of(not_http), (std::vector<std::string>{"ok", "error"})) << not_http;
  EXPECT_EQ(not_http["ok"], false);
}

// A summary in member order with the values a failed fetch gives.
Json failed_summary(const std::string& url, const Json& error) {
  // The counts are 0 where the other values are null. With a null error and "ok" set to true, this
  // is also the summary of an empty state, which later tests build on.
  return Json{
      {"ok", false},     {"url", url},       {"project_name", nullptr}, {"controller", nullptr},
      {"mqtt", nullptr}, {"cloud", nullptr}, {"cloud_ws", nullptr},     {"cloud_error", nullptr},
      {"rooms", 0},      {"devices", 0},     {"error", error}};
}

// Wraps a state as a successful fetch, so the summary is tested without a network. The URL is only
// text here and comes back in the failure messages.
Json summary_of(const Json& state) {
  return gateway_summary("http://wb:8088/api/state", Json{{"ok", true}, {"data", state}});
}

TEST(GatewaySummary, FetchesAndStates) {
  const std::string url = "http://wb:8088/api/state";
  // The members a successful fetch gives, over the empty state's nulls.
  const auto ok_summary = [&](Json changes) {
    // Assigning to a member that exists keeps its place, so the changed summary still dumps in the
    // expected order.
    Json summary = failed_summary(url, nullptr);
    summary["ok"] = true;
    for (const auto& item : changes.items()) summary[item.key()] = item.value();
    return summary;
  };
  // Values are passed on without a check of their type: "cloud" may be a number and "controller"
  // an object. Only the containers are interpreted, and a null "status", "project" or "rooms"
  // gives the same summary as a missing one.
  const struct {
    const char* name;
    Json fetch;
    Json expected;
  } cases[] = {
      {"fetch failed",
       {{"ok", false}, {"error", "Failed to connect"}},
       failed_summary(url, "Failed to connect")},
      {"not JSON: the preview stays out",
       {{"ok", false}, {"error", "response is not JSON"}, {"preview", "<html>"}},
       failed_summary(url, "response is not JSON")},
      {"empty state", {{"ok", true}, {"data", Json::object()}}, ok_summary(Json::object())},
      {"members copied as they are",
       {{"ok", true},
        {"data",
         {{"project", {{"name", "Дом"}, {"controller", {{"serial", "A1"}}}}},
          {"status", {{"mqtt", "connected"}, {"cloud", 1}, {"cloudWs", {{"up", true}}}}}}}},
       ok_summary({{"project_name", "Дом"},
                   {"controller", {{"serial", "A1"}}},
                   {"mqtt", "connected"},
                   {"cloud", 1},
                   {"cloud_ws", {{"up", true}}}})},
      {"null status and project count as absent",
       {{"ok", true}, {"data", {{"status", nullptr}, {"project", nullptr}, {"rooms", nullptr}}}},
       ok_summary(Json::object())},
      {"null members are copied as null",
       {{"ok", true},
        {"data", {{"project", {{"name", nullptr}}}, {"status", {{"mqtt", nullptr}}}}}},
       ok_summary(Json::object())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::dump(gateway_summary(url, c.fetch)), json::dump(c.expected));
  }
}

TEST(GatewaySummary, CloudErrorPrefersTheCloudLinksOwnText) {
  // An empty text, false, 0, null and an empty object in cloudError all count as no error, and
  // cloudWsError is then taken as it is. So 0 with "ws" gives "ws", while 503 with "ws" gives 503.
  // With neither member the result is null.
  const struct {
    const char* name;
    Json status;
    Json expected;
  } cases[] = {
      {"neither", Json::object(), nullptr},
      {"empty cloudError gives cloudWsError",
       {{"cloudError", ""}, {"cloudWsError", "ws down"}},
       "ws down"},
      {"non-empty cloudError wins", {{"cloudError", "auth"}, {"cloudWsError", "ws down"}}, "auth"},
      {"non-empty cloudError alone", {{"cloudError", "auth"}}, "auth"},
      {"false is no error",
       {{"cloudError", false}, {"cloudWsError", {{"code", 1006}}}},
       {{"code", 1006}}},
      {"zero", {{"cloudError", 0}, {"cloudWsError", "ws"}}, "ws"},
      {"null", {{"cloudError", nullptr}, {"cloudWsError", "ws"}}, "ws"},
      {"empty object", {{"cloudError", Json::object()}, {"cloudWsError", "ws"}}, "ws"},
      {"cloudWsError taken unchanged even when empty",
       {{"cloudError", ""}, {"cloudWsError", ""}},
       ""},
      {"non-empty non-text cloudError", {{"cloudError", 503}, {"cloudWsError", "ws"}}, 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summary_of({{"status", c.status}})["cloud_error"], c.expected);
  }
}

TEST(GatewaySummary, RoomsAndDevicesAreCounted) {
  // Devices are summed over the rooms, and a room without a device list still counts as a room. In
  // the first case 3 + 0 + 0 gives 3 devices in 3 rooms; in the last, a text and an object add
  // nothing and the list adds 2.
  const struct {
    const char* name;
    Json rooms;  // the state's rooms; discarded (absent) when it is a string "absent"
    int expected_rooms;
    int expected_devices;
  } cases[] = {
      {"3, 0 and absent devices",
       Json::array({{{"devices", {1, 2, 3}}}, {{"devices", Json::array()}}, Json::object()}), 3, 3},
      {"no rooms member", "absent", 0, 0},
      {"null rooms", nullptr, 0, 0},
      {"empty rooms", Json::array(), 0, 0},
      {"null devices", Json::array({{{"devices", nullptr}}, {{"devices", {1}}}}), 2, 1},
      {"devices that are not a list count as none",
       Json::array({{{"devices", "abc"}}, {{"devices", {{"a", 1}}}}, {{"devices", {1, 2}}}}), 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json state = Json::object();
    // A null is stored as a real null member, so the missing and the null "rooms" reach the
    // summary as different inputs, though both must count as 0.
    if (c.rooms != "absent") state["rooms"] = c.rooms;
    const Json summary = summary_of(state);
    EXPECT_EQ(summary["rooms"], c.expected_rooms);
    EXPECT_EQ(summary["devices"], c.expected_devices);
  }
}

TEST(GatewaySummary, StatesOfTheWrongShapeFail) {
  const std::string prefix = "the gateway state at http://wb:8088/api/state ";
  // A state of the wrong shape throws, unlike a failed fetch, which becomes a record. A null is
  // refused as the whole state or as a room, although a null "status", "project" or "rooms" is
  // accepted. In the last case the first room is valid, so the check has to go past the first
  // element.
  const struct {
    const char* name;
    Json state;
    std::string detail;
  } cases[] = {
      {"list", Json::array({1}), prefix + "is not a JSON object"},
      {"text", "state", prefix + "is not a JSON object"},
      {"null", nullptr, prefix + "is not a JSON object"},
      {"status list",
       {{"status", {"mqtt"}}},
       prefix + "has a \"status\" member that is not a JSON object"},
      {"status text",
       {{"status", "ok"}},
       prefix + "has a \"status\" member that is not a JSON object"},
      {"project number",
       {{"project", 5}},
       prefix + "has a \"project\" member that is not a JSON object"},
      {"project false",
       {{"project", false}},
       prefix + "has a \"project\" member that is not a JSON object"},
      {"rooms object",
       {{"rooms", {{"kitchen", Json::array()}}}},
       prefix + "has a \"rooms\" member that is not an array of objects"},
      {"rooms of numbers",
       {{"rooms", {1}}},
       prefix + "has a \"rooms\" member that is not an array of objects"},
      {"a null room",
       {{"rooms", {Json::object(), nullptr}}},
       prefix + "has a \"rooms\" member that is not an array of objects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      summary_of(c.state);
      // Reached only when the summary returned normally; without this line a missing exception
      // would let the case pass.
      ADD_FAILURE() << "no failure";
    } catch (const Failure& e) {
      EXPECT_EQ(e.what(), c.detail);
    }
  }
}

// In the order the record must have them, since names_of keeps the order.
const std::vector<std::string> kRecordMembers = {
    "ok", "host", "mode", "agent_platform", "ports", "gateway", "needs_admin_for"};

// The controller's ports on the private loopback: a gateway stand-in on 8088
// when given arguments, service access listening on 22, the broker's 1883
// closed.
class PreflightTest : public ::testing::Test {
 protected:
  // The skip returns from SetUp before port 22 is touched, and GoogleTest then leaves out the test
  // body as well.
  void SetUp() override {
    REQUIRE_PRIVATE_NETWORK();
    service_access_ = std::make_unique<LoopbackPort>(LoopbackPort::listening, kServiceAccessPort);
  }

  void start_gateway(const std::vector<std::string>& args) {
    // The old process has to be gone before the new one binds the same port. The assignment alone
    // would start the new process first and destroy the old one after it.
    gateway_.reset();
    gateway_ =
        std::make_unique<PeerProcess>(standin_command(std::to_string(kGatewayPort), dir_, args));
  }

  // Splits the log into one JSON record per line. For "{}\n{}\n" the starts are 0 and 3, and the
  // next, 6, is the size and ends the loop. A last line without a newline is read too, since
  // substr cuts the overlong count to what is left. An empty log gives an empty list.
  std::vector<Json> requests_seen() const {
    std::vector<Json> seen;
    const std::string log = testing::read_file(dir_.file("requests"));
    for (std::size_t start = 0; start < log.size();) {
      const std::size_t end = log.find('\n', start);
      seen.push_back(json::parse(std::string_view(log).substr(start, end - start)));
      start = end == std::string::npos ? log.size() : end + 1;
    }
    return seen;
  }

  TempDir dir_;
  std::unique_ptr<LoopbackPort> service_access_;
  std::unique_ptr<PeerProcess> gateway_;
};

TEST_F(PreflightTest, ReportsAControllerWithAGateway) {
  start_gateway({"--body-file", std::string(kFixtures) + "state_full.json"});
  // The password is not a known part of the result: the comparison of member names below would
  // fail if it were added to the record.
  const Json record = preflight_wb(Json{{"host", "  127.0.0.1  "}, {"password", "ignored"}});

  EXPECT_EQ(names_of(record), kRecordMembers);
  EXPECT_EQ(record["ok"], true);
  EXPECT_EQ(record["host"], "127.0.0.1");
  EXPECT_EQ(record["mode"], "light_check");
  EXPECT_EQ(record["agent_platform"], platform::os_description());

  const Json& ports = record["ports"];
  EXPECT_EQ(names_of(ports), (std::vector<std::string>{"gateway", "mqtt", "service_access"}));
  EXPECT_EQ(names_of(ports["gateway"]), (std::vector<std::string>{"ok", "port", "latency_ms"}));
  EXPECT_EQ(ports["gateway"]["port"], 8088);
  // Nothing listens on 1883 here, yet the record's own "ok" is true: a closed port is a finding of
  // the preflight and not a failure of it.
  EXPECT_EQ(json::dump(ports["mqtt"]), R"({"ok":false,"port":1883,"error":"Connection refused"})");
  EXPECT_EQ(ports["service_access"]["ok"], true);
  EXPECT_EQ(ports["service_access"]["port"], 22);
  EXPECT_TRUE(ports["service_access"]["latency_ms"].is_number_integer()) << ports;

  EXPECT_EQ(json::dump(record["gateway"]),
            json::dump(Json{{"ok", true},
                            {"url", "http://127.0.0.1:8088/api/state"},
                            {"project_name", "Квартира на Ленина"},
                            {"controller", "wb7-A1B2C3D4"},
                            {"mqtt", true},
                            {"cloud", "connected"},
                            {"cloud_ws", false},
                            {"cloud_error", "websocket closed: 1006"},
                            {"rooms", 3},
                            {"devices", 3},
                            {"error", nullptr}}));
  EXPECT_EQ(record["needs_admin_for"],
            Json::array({"SprutHub/file-system audit", "WB backup", "Gateway install/update",
                         "reading existing cloud.json token"}));
  // The port probe connects to 8088 as well, but only the fetch of the state may leave a request
  // in the log.
  EXPECT_EQ(requests_seen().size(), 1u);
}

TEST_F(PreflightTest, GatewayAnswersThatAreNotAState) {
  const std::string url = "http://127.0.0.1:8088/api/state";
  const struct {
    const char* name;
    std::vector<std::string> gateway;  // stand-in arguments; empty: no gateway
    bool gateway_ok;
    const char* error;  // the start of gateway.error; nullptr: null
  } cases[] = {
      {"no gateway", {}, false, "Failed to connect to 127.0.0.1 port 8088"},
      {"404", {"--status", "404", "--body", "{}"}, false, "The requested URL returned error: 404"},
      {"500",
       {"--status", "500", "--body", "oops"},
       false,
       "The requested URL returned error: 500"},
      {"empty body", {"--body", ""}, true, nullptr},
      {"not JSON", {"--body", "<html>token=abc</html>"}, false, "response is not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // start_gateway does its own reset, but the case without a gateway never calls it, and a
    // process left from another case would then answer.
    gateway_.reset();
    if (!c.gateway.empty()) start_gateway(c.gateway);
    const Json record = preflight_wb(Json{{"host", "127.0.0.1"}});
    EXPECT_EQ(names_of(record), kRecordMembers);
    EXPECT_EQ(record["ok"], true);
    // The port counts as open even when the HTTP answer is an error, so this value can be true
    // while the gateway's "ok" is false.
    EXPECT_EQ(record["ports"]["gateway"]["ok"], !c.gateway.empty()) << record["ports"];

    Json gateway = record["gateway"];
    if (c.error == nullptr) {
      EXPECT_TRUE(gateway["error"].is_null()) << gateway;
    } else {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // What follows the prefix is left open.
      EXPECT_EQ(gateway["error"].get<std::string>().rfind(c.error, 0), 0u) << gateway;
    }
    // The error was checked above by its start only, so the actual text is carried over and the
    // comparison is about the other members. The empty body differs from the failures just in "ok"
    // and the null error.
    Json expected = failed_summary(url, gateway["error"]);
    expected["ok"] = c.gateway_ok;
    EXPECT_EQ(json::dump(gateway), json::dump(expected));
  }
}

TEST_F(PreflightTest, HostsThatWouldChangeTheUrlFetchNothing) {
  start_gateway({"--body-file", std::string(kFixtures) + "state_full.json"});
  // Each of these, put into the URL unchanged, would have fetched the
  // stand-in's state from another URL than the gateway's.
  for (const char* host :
       {"127.0.0.1:8088/api/state#", "x@127.0.0.1:8088/api/state?", "127.0.0.1/api/state?",
        "127.0.0.1:8088/api/state?x=", "127.0.0.1 :8088/api/state#", "a/b", "x@y", "[::1]"}) {
    SCOPED_TRACE(host);
    const Json record = preflight_wb(Json{{"host", host}});
    EXPECT_EQ(record["host"], host);
    const Json& gateway = record["gateway"];
    EXPECT_EQ(gateway["ok"], false);
    EXPECT_EQ(gateway["url"], std::string("http://") + host + ":8088/api/state");
    EXPECT_EQ(gateway["error"],
              gateway["url"].get<std::string>() +
                  " is not a valid URL: the host is not a host name or an IPv4 address");
    EXPECT_EQ(gateway["rooms"], 0);
  }
  // Checked once after the loop: the log gathers requests from all the hosts, so a single fetch by
  // one of them would show.
  EXPECT_TRUE(requests_seen().empty()) << "the stand-in was asked";
}

TEST_F(PreflightTest, TheApiAnswersAStateOfTheWrongShapeWith400) {
  server::TestServer server;
  start_gateway({"--body-file", std::string(kFixtures) + "state_status_list.json"});
  // The failure thrown for the list in "status" reaches the client as status 400 with its text as
  // "detail". The URL in that text has the host without the spaces sent around it.
  const testing::HttpAnswer refused =
      testing::http_post(server.port(), "/v1/preflight", R"({"host":" 127.0.0.1 "})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            R"({"ok":false,"detail":"the gateway state at http://127.0.0.1:8088/api/state has a )"
            R"(\"status\" member that is not a JSON object"})");

  start_gateway({"--body-file", std::string(kFixtures) + "state_full.json"});
  const testing::HttpAnswer answered =
      testing::http_post(server.port(), "/v1/preflight", R"({"host":" 127.0.0.1 "})");
  EXPECT_EQ(answered.status, 200);
  const Json record = json::parse(answered.body);
  EXPECT_EQ(names_of(record), kRecordMembers);
  EXPECT_EQ(record["host"], "127.0.0.1");
  EXPECT_EQ(record["gateway"]["project_name"], "Квартира на Ленина");
}

// The state is read without the HTTP library the cloud client loads: its
// chain of libraries would stay mapped in the idle agent after one preflight.
TEST(GetJson, FetchesWithoutLoadingLibcurl) {
  // Another test in the same process may have loaded the library already. Its presence afterwards
  // would then say nothing about this fetch.
  if (testing::read_file("/proc/self/maps").find("libcurl") != std::string::npos) {
    GTEST_SKIP() << "libcurl is already loaded in this process";
  }
  TempDir dir;
  PeerProcess peer(standin_command("0", dir, {"--body", "{}"}));
  // The fetch has to succeed first, or the library's absence from the memory map would prove
  // nothing.
  EXPECT_EQ(json::dump(get_json(state_url(peer.port()))), R"({"ok":true,"data":{}})");
  EXPECT_EQ(testing::read_file("/proc/self/maps").find("libcurl"), std::string::npos);
}

}  // namespace
}  // namespace vorn::wirenboard
