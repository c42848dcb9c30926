/*
 * Checks the live hub preview at three levels, from plain JSON up to the running program. The
 * first tests hand room, accessory and service type lists straight to spruthub_live_result and
 * compare the built answer. The next ones script a HubPeer with steps, one per expected request,
 * and let spruthub_live_preview talk to it over a WebSocket. The last two start the agent as a
 * process and post the same request to its local HTTP API. Because the steps are played in order,
 * a script must follow the client's sequence: login exchanges, rooms, accessories, service types.
 */
#include "vorn_agent/spruthub/live_preview.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/spruthub/hub_peer.h"
#include "tests/support/agent_process.h"
#include "tests/support/failure_text.h"
#include "tests/support/http_client.h"
#include "vorn_agent/core/json.h"

namespace vorn::spruthub {
namespace {

using testpeer::HubPeer;
using vorn::testing::failure_text;

// The token and the password are distinctive strings, so finding either one in an answer or in log
// output can only mean that it leaked from the login.
constexpr const char* kToken = "tok-live-canary-0123456789";
constexpr const char* kPassword = "Hub-Passw0rd-canary";
// Passed as plain text to spruthub_live_result and expected back unchanged as the source path. The
// tests that really connect build their endpoint from the peer's port instead.
constexpr const char* kEndpoint = "ws://192.168.0.220:7777/spruthub";

// The serial is what yields the topic: "wb-mr6cu_34/K1" becomes
// "/devices/wb-mr6cu_34/controls/K1". The service's type and name together give the device type
// "Lightbulb Лампа", and the id gives the name, so 7 is "Свет 7".
Json wb_relay(int id, const char* serial, Json room_id) {
  return Json{{"id", id},
              {"name", "Свет " + std::to_string(id)},
              {"roomId", std::move(room_id)},
              {"manufacturer", "Wiren Board"},
              {"serial", serial},
              {"services",
               {{{"type", "Lightbulb"},
                 {"name", "Лампа"},
                 {"characteristics", {{{"type", "On"}, {"control", {{"write", true}}}}}}}}}};
}

// Runs only the step from lists to answer, without a hub. The default service types are an empty
// list, so tests about rooms and devices get no entries from that side.
Json result_of(const Json& rooms, const Json& accessories,
               const Json& service_types = Json{{"types", Json::array()}}) {
  return spruthub_live_result("192.168.0.220", kEndpoint, rooms, accessories, service_types);
}

// Returns the names in iteration order without sorting, so comparing the vector checks the order
// of members as well as their presence.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& item : object.items()) out.push_back(item.key());
  return out;
}

// The expected order is not alphabetical, so this passes only while Json keeps insertion order and
// the answer is filled in this sequence. Adding or moving a member means changing these lists too.
TEST(LivePreviewResult, MembersInOrder) {
  const Json result = result_of(Json::array(), Json::array());
  EXPECT_EQ(keys(result), (std::vector<std::string>{"ok", "mode", "readonly", "host",
                                                    "agent_platform", "spruthub"}));
  EXPECT_EQ(keys(result["spruthub"]),
            (std::vector<std::string>{"found", "transport", "endpoint", "auth_required", "auth",
                                      "source", "rooms", "devices", "mqtt_topics", "service_types",
                                      "diagnostics", "counts", "vorn_proposal", "draft_ready",
                                      "review_ready", "next_steps", "warnings"}));
  EXPECT_EQ(keys(result["spruthub"]["counts"]),
            (std::vector<std::string>{"rooms", "devices", "mqtt_topics", "service_types",
                                      "proposal_rooms", "proposal_devices", "proposal_roles"}));
  EXPECT_EQ(result["spruthub"]["source"],
            (Json{{"kind", "spruthub_live_api"}, {"path", kEndpoint}}));
  EXPECT_EQ(result["spruthub"]["auth"], (Json{{"token_received", true}, {"stored", false}}));
}

// The list holds 321 entries: one string, then R1 to R320. The first 300 are used, so index 0 is
// the string, shown as "Комната 1" with an empty id, and index 299 is R299. Entries that are not
// objects therefore take up a place in the window.
TEST(LivePreviewResult, RoomsAreWindowedAndMapped) {
  Json rooms = Json::array({"not an object"});
  for (int i = 1; i <= 320; ++i) rooms.push_back({{"id", i}, {"name", "R" + std::to_string(i)}});
  // Each accessory takes another way to its room. Id 5 is found in the map; 310 lies beyond the
  // window and falls back to roomName; no id and no name gives "Без комнаты"; and rId "2", a
  // string, still matches the numeric id 2. The bare string yields no device but uses up position
  // 4, so the unnamed accessory after it is "Устройство 5".
  const Json accessories = {
      {"accessories",
       {{{"name", "in map"}, {"roomId", 5}},
        {{"name", "past the window"}, {"roomId", 310}, {"roomName", "Запасная"}},
        {{"name", "nowhere"}},
        "skipped, but counted",
        {{"rId", "2"}}}}};
  const Json live = result_of(Json{{"rooms", rooms}}, accessories)["spruthub"];
  ASSERT_EQ(live["rooms"].size(), 300u);
  EXPECT_EQ(live["rooms"][0],
            (Json{{"name", "Комната 1"}, {"source", "SprutHub live API"}, {"id", ""}}));
  EXPECT_EQ(live["rooms"][299]["name"], "R299");
  std::vector<std::string> placed;
  for (const Json& device : live["devices"]) {
    placed.push_back(device["name"].get<std::string>() + " @ " + device["room"].get<std::string>());
  }
  EXPECT_EQ(placed, (std::vector<std::string>{"in map @ R5", "past the window @ Запасная",
                                              "nowhere @ Без комнаты", "Устройство 5 @ R2"}));
  // The counts are taken after the window and after skipping: 300 rooms instead of 321, and 4
  // devices from 5 entries.
  EXPECT_EQ(live["counts"]["rooms"], 300);
  EXPECT_EQ(live["counts"]["devices"], 4);
}

// The warnings depend on what was found. A topic derived from a serial adds a last warning with
// that example, devices without topics bring the total to four, and rooms without devices leave
// two.
TEST(LivePreviewResult, SerialTopicsAndWarnings) {
  const Json rooms = {{"rooms", {{{"id", 1}, {"name", "Кухня"}}}}};
  const Json relay = {{"accessories", {wb_relay(7, "wb-mr6cu_34/K1", 1)}}};
  const Json live = result_of(rooms, relay)["spruthub"];
  ASSERT_EQ(live["devices"].size(), 1u);
  EXPECT_EQ(live["devices"][0], (Json{{"name", "Свет 7"},
                                      {"room", "Кухня"},
                                      {"type", "Lightbulb Лампа"},
                                      {"topics", {"/devices/wb-mr6cu_34/controls/K1"}},
                                      {"source", "SprutHub live API serial wb-mr6cu_34/K1"},
                                      {"serial_topics", {"/devices/wb-mr6cu_34/controls/K1"}}}));
  EXPECT_EQ(live["warnings"].back(),
            "Часть WB-каналов получена из SprutHub serial вида wb-mr6cu_34/K1 -> "
            "/devices/wb-mr6cu_34/controls/K1.");

  // This accessory has a room but neither a serial nor any topic text, which is what triggers the
  // warning at index 2.
  const Json plain = {{"accessories", {{{"name", "Датчик"}, {"roomId", 1}}}}};
  const Json warnings = result_of(rooms, plain)["spruthub"]["warnings"];
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_EQ(warnings[2],
            "Комнаты и устройства найдены, но WB topic-и не извлечены из live API. Роли нужно "
            "проверить вручную.");
  EXPECT_EQ(result_of(rooms, Json::array())["spruthub"]["warnings"].size(), 2u);
}

// Topics are picked up from members with arbitrary names such as "note". The lower-case topic
// occurs in both accessories and is listed once; "B" (U+0042) sorts before "b" (U+0062) although
// it is met later.
TEST(LivePreviewResult, TopicsOnceInCodePointOrder) {
  const Json accessories = Json::array(
      {{{"name", "b"}, {"note", "/devices/b/controls/1"}, {"more", "/devices/B/controls/1"}},
       {{"name", "a"}, {"note", "/devices/b/controls/1"}}});
  const Json live = result_of(Json::array(), accessories)["spruthub"];
  EXPECT_EQ(live["mqtt_topics"], (Json{"/devices/B/controls/1", "/devices/b/controls/1"}));
  EXPECT_EQ(live["counts"]["mqtt_topics"], 2);
}

TEST(LivePreviewResult, ServiceTypeNamesAndCounts) {
  // There are 103 entries: the number 7, Switch, Датчик and T0 to T99. The first 80 end at T76,
  // and dropping the 7 leaves 79 names. A name is preferred to a type, hence "Датчик" and not
  // "Sensor", while the count covers all 103, before the cap and the skipping.
  Json types = Json::array({7, {{"type", "Switch"}}, {{"name", "Датчик"}, {"type", "Sensor"}}});
  for (int i = 0; i < 100; ++i) types.push_back({{"type", "T" + std::to_string(i)}});
  const Json live =
      result_of(Json::array(), Json::array(), Json{{"serviceTypes", types}})["spruthub"];
  ASSERT_EQ(live["service_types"].size(), 79u);  // objects among the first 80
  EXPECT_EQ(live["service_types"][0], "Switch");
  EXPECT_EQ(live["service_types"][1], "Датчик");
  EXPECT_EQ(live["counts"]["service_types"], 103);

  // An error object in place of the list counts as no types, and its text is kept in the
  // diagnostics.
  const Json failed =
      result_of(Json::array(), Json::array(), Json{{"error", "SprutHub API error 500: x"}});
  EXPECT_EQ(failed["spruthub"]["service_types"], Json::array());
  EXPECT_EQ(failed["spruthub"]["counts"]["service_types"], 0);
  EXPECT_NE(json::dump(failed["spruthub"]["diagnostics"]).find("error"), std::string::npos);
}

// The actions that answer one request of `method` with `payload`, nested
// under the method's domain and name as the hub nests it.
Json answer(const std::string& method, const Json& payload) {
  // Splits at the first dot, so "room.list" puts the payload at result.room.list. The method must
  // contain a dot: without one, npos + 1 wraps to 0 and the whole name would be used for both
  // levels.
  Json result = Json::object();
  result[method.substr(0, method.find('.'))][method.substr(method.find('.') + 1)] = payload;
  return Json::array({Json{{"reply", Json{{"result", result}}}}});
}

// Has "error" where a successful reply has "result"; the client tells the two apart by that
// member.
Json error_answer(int code, const char* message = "") {
  return Json::array({Json{{"reply", Json{{"error", {{"code", code}, {"message", message}}}}}}});
}

// The hub closes the connection on any message after the steps.
Json scenario(std::vector<Json> steps) {
  // Each step is itself an array of actions, so one request can be met with several messages, such
  // as a ping followed by the reply.
  Json out = Json::object();
  out["steps"] = Json(std::move(steps));
  out["then"] = nullptr;
  return out;
}

// The short login: the first account.auth already returns the token, so no question is asked and
// the password is not needed.
const Json kLogin = answer("account.auth", Json{{"token", kToken}});

// A hub that logs in at once and answers the three lists, with a ping
// before the accessories.
Json hub_scenario(const Json& service_types_actions) {
  const Json rooms = {{"rooms", Json::array({{{"id", 1}, {"name", "Кухня"}}})}};
  const Json accessories = {{"accessories", Json::array({wb_relay(7, "wb-mr6cu_34/K1", 1)})}};
  Json accessory_step = answer("accessory.list", accessories);
  // Inserted ahead of the reply within the same step, so the client meets the ping while it is
  // waiting for the accessory list and must answer it without taking it for the reply.
  accessory_step.insert(accessory_step.begin(), Json{{"ping", "are you there"}});
  return scenario({kLogin, answer("room.list", rooms), accessory_step, service_types_actions});
}

// Uses the peer's actual port, given as a string, so the request also covers ports that arrive as
// text. The email is present under two names, one empty and one padded with spaces.
Json request_for(const HubPeer& hub) {
  return Json{{"host", "127.0.0.1"},
              {"spruthub_port", std::to_string(hub.port())},
              {"sprut_email", ""},
              {"spruthub_email", "  owner@example.org "},
              {"spruthub_password", kPassword}};
}

TEST(LivePreview, ReadsTheHubWithThreeRequestsAfterTheLogin) {
  HubPeer hub(
      hub_scenario(answer("service.types", Json{{"types", Json::array({{{"type", "Switch"}}})}})));
  const Json result = spruthub_live_preview(request_for(hub));
  const Json& live = result["spruthub"];
  EXPECT_EQ(result["host"], "127.0.0.1");
  EXPECT_EQ(live["endpoint"], "ws://127.0.0.1:" + std::to_string(hub.port()) + "/spruthub");
  EXPECT_EQ(live["devices"][0]["room"], "Кухня");
  EXPECT_EQ(live["service_types"], Json::array({"Switch"}));
  // The device total appears in two places of the answer, and both must agree.
  EXPECT_EQ(live["vorn_proposal"]["summary"]["devices"], live["counts"]["proposal_devices"]);

  // Waiting for the close makes the message log complete before it is counted; a fifth request
  // would otherwise be missed.
  hub.wait_for("event", "closed");
  const std::vector<Json> sent = hub.received_messages();
  ASSERT_EQ(sent.size(), 4u);
  // The first message is the login, which precedes the token; the three after it must each carry
  // the token beside their params.
  EXPECT_TRUE(sent[0]["params"]["account"].contains("auth")) << sent[0];
  EXPECT_EQ(sent[1]["params"], (Json{{"room", {{"list", Json::object()}}}}));
  EXPECT_EQ(sent[2]["params"],
            (Json{{"accessory", {{"list", {{"expand", "services,characteristics"}}}}}}));
  EXPECT_EQ(sent[3]["params"], (Json{{"service", {{"types", Json::object()}}}}));
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i]["token"], kToken) << i;
  bool ponged = false;
  // The returned entries are filtered by event again, and the pong must echo the ping's payload
  // exactly.
  for (const Json& entry : hub.wait_for("event", "pong")) {
    ponged = ponged || (entry["event"] == "pong" && entry["payload"] == "are you there");
  }
  EXPECT_TRUE(ponged);
  // Both secrets consist of characters that JSON does not escape, so a plain substring search in
  // the dump would find them.
  const std::string shown = json::dump(result);
  EXPECT_EQ(shown.find(kToken), std::string::npos);
  EXPECT_EQ(shown.find(kPassword), std::string::npos);
}

// A hub on a real WebSocket library that sends every message in three
// frames, the login's answers included, gives the same preview.
TEST(LivePreview, AHubThatFragmentsEveryAnswerGivesTheSameResult) {
  const Json types = answer("service.types", Json{{"types", Json::array({{{"type", "Switch"}}})}});
  // Each call starts its own hub on its own port. The three members that contain the port are
  // removed from the copy, after the endpoint was checked, so that the rest can be compared whole.
  const auto preview = [](const Json& hub_scenario) {
    HubPeer hub(hub_scenario);
    Json live = spruthub_live_preview(request_for(hub))["spruthub"];
    EXPECT_EQ(live["endpoint"], "ws://127.0.0.1:" + std::to_string(hub.port()) + "/spruthub");
    live.erase("endpoint");
    live["source"].erase("path");
    live["vorn_proposal"].erase("source_path");
    return live;
  };
  const Json whole = preview(hub_scenario(types));
  Json fragmenting = hub_scenario(types);
  fragmenting["fragment"] = 3;
  EXPECT_EQ(preview(fragmenting), whole);
  // Guards against two previews that are equal only because both are empty.
  EXPECT_EQ(whole["devices"][0]["room"], "Кухня");
}

// The service types are optional: an error there leaves the rooms and devices in the answer,
// whereas the same kind of error for room.list ends the preview, as the next test shows.
TEST(LivePreview, AFailingServiceTypesRequestIsKeptInTheAnswer) {
  HubPeer hub(hub_scenario(error_answer(500, "no types")));
  const Json live = spruthub_live_preview(request_for(hub))["spruthub"];
  EXPECT_EQ(live["counts"]["service_types"], 0);
  EXPECT_EQ(live["devices"].size(), 1u);
  EXPECT_NE(json::dump(live["diagnostics"]).find("SprutHub API error 500"), std::string::npos);
}

// Searching with rfind from position 0 can match only at the start, so each check is a prefix
// test. The "недоступен" prefix marks refusals, closed connections and failed connects; text that
// is not JSON keeps its own message.
TEST(LivePreview, LinkFailuresAreWrappedAndDataFailuresAreNot) {
  const auto failure_with = [](const Json& hub_scenario) {
    HubPeer hub(hub_scenario);
    return failure_text([&] { spruthub_live_preview(request_for(hub)); });
  };
  const std::string refused = failure_with(scenario({kLogin, error_answer(403)}));
  EXPECT_EQ(refused.rfind("SprutHub live API недоступен: SprutHub API error 403", 0), 0u)
      << refused;
  // The script ends after the login, so the room request is the message on which the hub closes.
  const std::string closed = failure_with(scenario({kLogin}));
  EXPECT_EQ(closed.rfind("SprutHub live API недоступен: ", 0), 0u) << closed;
  const std::string data =
      failure_with(scenario({kLogin, Json::array({Json{{"text", "{not json"}}})}));
  EXPECT_EQ(data.rfind("SprutHub sent invalid JSON: ", 0), 0u) << data;

  const Json unreachable = {{"host", "127.0.0.1"}, {"spruthub_port", 1}};
  const std::string down = failure_text([&] { spruthub_live_preview(unreachable); });
  EXPECT_EQ(down.rfind("SprutHub live API недоступен: ", 0), 0u) << down;
}

// A host of spaces counts as missing, and "77x" is rejected as a whole instead of being read as
// 77.
TEST(LivePreview, RequestRulesBeforeAnyConnection) {
  EXPECT_EQ(failure_text([] {
              spruthub_live_preview(Json{{"host", "  "}});
            }),
            "Нужен IP Wiren Board, где открыт SprutHub.");
  EXPECT_EQ(failure_text([] {
              spruthub_live_preview(Json{{"host", "127.0.0.1"}, {"spruthub_port", "77x"}});
            }),
            "spruthub_port is not a whole number: \"77x\"");
}

// Port 7777 here is the test's own: every case runs in a private network
// namespace.
TEST(LivePreview, AuthRequiredCarriesHostAndEndpoint) {
  // The hub asks for an email that the request does not have, so the preview returns an answer
  // with auth_required instead of throwing. The single step has to serve all three rounds, so the
  // hub must begin its script anew for each connection.
  HubPeer hub(
      scenario({answer("account.auth", Json{{"question", {{"type", "QUESTION_TYPE_EMAIL"}}}})}),
      testpeer::kSimulator, {"--port", "7777"});
  // The null value stands for leaving the member out. Absent, 0 and an empty string must all lead
  // to the default port 7777.
  for (const Json& port : {Json(), Json(0), Json("")}) {
    SCOPED_TRACE(port.dump());
    Json request = {{"host", "127.0.0.1"}};
    if (!port.is_null()) request["spruthub_port"] = port;
    const Json result = spruthub_live_preview(request);
    EXPECT_EQ(result["spruthub"]["auth_required"], true);
    EXPECT_EQ(result["host"], "127.0.0.1");
    EXPECT_EQ(result["spruthub"]["endpoint"], "ws://127.0.0.1:7777/spruthub");
    // Host and endpoint must come last, after the members the answer already had.
    EXPECT_EQ(keys(result).back(), "host");
    EXPECT_EQ(keys(result["spruthub"]).back(), "endpoint");
  }
}

// The real program on its port (this case's own network namespace), with a
// hub that asks for the password: neither the password nor the token is in
// the answer or in any line the program writes.
// A hub that asks for the password, accepts it and has one room, Кухня, with
// one relay.
Json kitchen_hub_scenario() {
  // The login takes three exchanges here: account.auth brings the question, account.answer hands
  // over the password, and a second account.auth returns the token. The accessories and service
  // types are bare arrays, without the wrapping member used in hub_scenario.
  const Json rooms = {{"rooms", Json::array({{{"id", 1}, {"name", "Кухня"}}})}};
  return scenario({answer("account.auth", Json{{"question", {{"type", "QUESTION_TYPE_PASSWORD"}}}}),
                   answer("account.answer", Json{{"status", "ACCOUNT_RESPONSE_SUCCESS"}}),
                   answer("account.auth", Json{{"token", kToken}}), answer("room.list", rooms),
                   answer("accessory.list", Json::array({wb_relay(7, "wb-mr6cu_34/K1", 1)})),
                   answer("service.types", Json::array())});
}

TEST(LivePreview, ThroughTheLocalApiNoSecretIsShownOrLogged) {
  HubPeer hub(kitchen_hub_scenario());
  vorn::testing::AgentProcess agent({"--agent"});
  ASSERT_TRUE(vorn::testing::wait_healthy(10)) << agent.err();

  Json request = request_for(hub);
  // Sends the password under both names, so neither member may reach the answer or the log.
  request["sprut_password"] = kPassword;
  std::string shown;
  // Both routes must give the same preview. Each one logs in afresh, so the hub plays its script
  // twice.
  for (const char* route : {"/v1/sprut/live-preview", "/v1/spruthub/live-preview"}) {
    const vorn::testing::HttpAnswer answer = vorn::testing::http_post(
        vorn::testing::kAgentPort, route, request.dump(), {{"Host", "127.0.0.1:48731"}}, 30);
    ASSERT_EQ(answer.status, 200) << answer.raw;
    EXPECT_EQ(json::parse(answer.body)["spruthub"]["devices"][0]["room"], "Кухня");
    shown += answer.raw;
  }
  // The hub got the password, as the login must hand it over.
  EXPECT_NE(json::dump(hub.received_messages()).find(kPassword), std::string::npos);
  // Waits for a log line from each of the two requests. Searching earlier could pass merely
  // because the output had not been written yet.
  ASSERT_TRUE(agent.wait_for_output("live-preview", 2, 5)) << agent.out();
  for (const std::string& text : {shown, agent.out(), agent.err()}) {
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
  }
}

// The program run from a folder whose name has Cyrillic letters and spaces,
// as under C:\Users\Иван: it starts its children (each preview runs in one)
// and its restart by its own path.
TEST(LivePreview, TheProgramInAFolderOfCyrillicLettersFindsItsLogoRunsItsChildrenAndRestarts) {
  namespace fs = std::filesystem;
  HubPeer hub(kitchen_hub_scenario());
  const fs::path program = vorn::testing::agent_program();
  const fs::path folder = "/tmp/Пользователи/Иван Петров/VORN Agent";
  fs::create_directories(folder);
  // The folder may exist already, but copy_file without options throws if the target file does, so
  // no earlier copy may be there.
  fs::copy_file(program, folder / program.filename());
  fs::copy_file(program.parent_path() / "vorn-logo.png", folder / "vorn-logo.png");
  vorn::testing::AgentProcess agent({"--agent"}, {}, folder / program.filename());
  ASSERT_TRUE(vorn::testing::wait_healthy(10)) << agent.err();
  // The logo beside the program.
  const vorn::testing::HttpAnswer logo =
      vorn::testing::http_get(vorn::testing::kAgentPort, "/logo.png");
  EXPECT_EQ(logo.status, 200);
  EXPECT_EQ(logo.body, vorn::testing::read_file(folder / "vorn-logo.png"));

  Json request = request_for(hub);
  request["sprut_password"] = kPassword;
  // An ASSERT in a lambda leaves only the lambda. The callers wrap it in ASSERT_NO_FATAL_FAILURE
  // so that a failed preview ends the test.
  const auto preview = [&] {
    const vorn::testing::HttpAnswer answer =
        vorn::testing::http_post(vorn::testing::kAgentPort, "/v1/spruthub/live-preview",
                                 request.dump(), {{"Host", "127.0.0.1:48731"}}, 30);
    ASSERT_EQ(answer.status, 200) << answer.raw;
    EXPECT_EQ(json::parse(answer.body)["spruthub"]["devices"][0]["room"], "Кухня") << answer.body;
  };
  ASSERT_NO_FATAL_FAILURE(preview());
  ASSERT_EQ(vorn::testing::http_post(vorn::testing::kAgentPort, "/v1/restart", "{}").status, 200);
  // The first start wrote this line once, so its second occurrence shows that the restarted
  // program is listening. Without the wait, the next preview could arrive before it is ready.
  ASSERT_TRUE(agent.wait_for_output("listening on http://127.0.0.1:48731", 2, 10))
      << agent.out() << agent.err();
  ASSERT_NO_FATAL_FAILURE(preview());
}

}  // namespace
}  // namespace vorn::spruthub
