/*
 * Feeds hand-written SprutHub previews to spruthub_vorn_proposal and pins the whole answer: rooms,
 * devices, roles, notes, readiness flags, counts and warnings. Most cases pass JSON text through
 * proposal_of, while those that need hundreds of entries build the preview in a loop and call the
 * function directly. The cases share no state, so they can run in any order. Notes and warnings
 * are compared as exact strings in a fixed order, so a change of wording or order in the proposal
 * has to be repeated in the constants here.
 */
#include "vorn_agent/proposal/proposal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::proposal {
namespace {

// Expected in the empty record as well as the full one, so it does not depend on what was found.
const char* const kPlanWarning =
    "Это только план будущего VORN draft. Записей в WB, SprutHub, Gateway и Cloud не было.";
// Also expected when there are no devices at all, so its presence does not show that some device
// has low confidence.
const char* const kReviewWarning =
    "Устройства с низкой уверенностью нужно проверить на review перед созданием черновика.";
// Expected ahead of the other two warnings when devices exist but none has a role. An empty
// preview does not get it.
const char* const kNoBindingsWarning =
    "SprutHub устройства найдены, но автоматические WB-привязки не определены.";
// When a device has neither a recognised type nor a role, this note comes before kNoRoleNote.
const char* const kDefaultTypeNote = "Тип определен по умолчанию, проверь вручную.";
const char* const kRoomNote = "Комнату нужно выбрать в review.";
const char* const kSerialNote =
    "WB-канал получен из SprutHub serial, проверь перед созданием черновика.";
const char* const kNoRoleNote = "Роли/каналы WB нужно привязать вручную.";
// Stands alone on a device made from a loose topic: although such a device has no room, kRoomNote
// is not added beside it.
const char* const kLooseNote = "Создано из topic-а. Название и комнату нужно проверить.";

// Makes a topic that the proposal reads as a switchable relay channel: relay("d1", 1) gives
// "/devices/d1/controls/K1".
std::string relay(const std::string& device, int channel) {
  return "/devices/" + device + "/controls/K" + std::to_string(channel);
}

// Parses without checking the kind of the top-level value, so "null" or a list reaches the
// proposal as it stands.
Json proposal_of(std::string_view preview) { return spruthub_vorn_proposal(json::parse(preview)); }

// "name: room" of every room record, with its source and count.
std::vector<std::string> room_lines(const Json& proposal) {
  // Rows keep the order of the answer, so comparing the whole vector checks the order of the rooms
  // too.
  std::vector<std::string> out;
  for (const Json& room : proposal["rooms"]) {
    out.push_back(room["name"].get<std::string>() + " | " + room["source"].get<std::string>() +
                  " | " + std::to_string(room["device_count"].get<int>()));
  }
  return out;
}

TEST(Proposal, EmptyRecordAndRecordsOfTheWrongKind) {
  // The expected text goes through parse and dump as well, which gives both sides the same spacing
  // and escaping.
  const std::string expected = json::dump(json::parse(
      R"({"readonly":true,"source_path":"",)"
      R"("summary":{"rooms":0,"devices":0,"roles":0,"needs_review":0},"rooms":[],"devices":[],)"
      R"("draft_ready":false,"review_ready":false,"warnings":[")" +
      std::string(kPlanWarning) + R"(",")" + kReviewWarning + R"("]})"));
  // Three levels of bad input must all give the empty record: a top level that is no object,
  // fields of the wrong kind (a `source` that is a string gives no path), and lists whose elements
  // are blank, null or have no usable name.
  const char* const inputs[] = {
      "{}",
      "null",
      "[1, 2]",
      R"("text")",
      (R"({"rooms": "Кухня", "devices": {"name": "x"}, "mqtt_topics": "/devices/a/controls/K1",)"
       R"( "source": "/tmp/backup.tar"})"),
      R"({"rooms": [null, "", "   ", {"id": 3}, {"name": null}], "devices": [1, "x", null, []]})",
      R"({"source": {"kind": "live"}, "mqtt_topics": ["", "  ", null]})",
  };
  for (const char* input : inputs) {
    EXPECT_EQ(json::dump(proposal_of(input)), expected) << input;
  }
}

TEST(Proposal, DevicesWithoutRolesAreNotReady) {
  const Json p = proposal_of(R"({"rooms": [{"name": "Кухня"}], "devices": [
      {"name": "Лампа", "room": "Кухня"},
      {"name": "Реле", "room": "Кухня", "topics": "/devices/wb-mr6cu_34/controls/K1"}]})");
  // With no roles both readiness flags stay false, even though two devices and their room were
  // found.
  EXPECT_EQ(p["warnings"], Json::array({kNoBindingsWarning, kPlanWarning, kReviewWarning}));
  EXPECT_FALSE(p["draft_ready"].get<bool>());
  EXPECT_FALSE(p["review_ready"].get<bool>());
  ASSERT_EQ(p["devices"].size(), 2u);
  EXPECT_EQ(p["devices"][0]["notes"], Json::array({kDefaultTypeNote, kNoRoleNote}));
  // "Реле" is a light with high confidence, but without roles it is "low";
  // a `topics` that is no list counts as none.
  EXPECT_EQ(p["devices"][1]["type"], "light");
  EXPECT_EQ(p["devices"][1]["notes"], Json::array({kNoRoleNote}));
  for (const Json& device : p["devices"]) {
    EXPECT_EQ(device["roles"], Json::array()) << device["name"];
    EXPECT_EQ(device["confidence"], "low") << device["name"];
  }
  EXPECT_EQ(p["summary"]["needs_review"], 2);
}

// Hub rooms are merged without regard to letter case, but a device finds its room by the exact
// name. Of the six room elements "КУХНЯ" and the last "кухня" fold into "Кухня", the empty name is
// dropped, " Зал " is trimmed and the number 7 becomes "7". The device in "кухня" then matches
// none of the three left, so a fourth room is made for it with the source "VORN proposal".
TEST(Proposal, RoomsByLetterCase) {
  const Json p = proposal_of(R"({
      "rooms": [{"name": "Кухня", "id": 1}, {"name": "КУХНЯ"}, " Зал ", {"name": ""}, 7, "кухня"],
      "devices": [
        {"name": "Люстра", "room": "кухня", "topics": ["/devices/wb-mr6cu_34/controls/K1"]},
        {"name": "Бра", "room": "Кухня", "topics": ["/devices/wb-mr6cu_34/controls/K2"]}]})");
  EXPECT_EQ(room_lines(p),
            (std::vector<std::string>{"Кухня | SprutHub | 1", "Зал | SprutHub | 0",
                                      "7 | SprutHub | 0", "кухня | VORN proposal | 1"}));
  EXPECT_EQ(p["rooms"][0]["devices"][0]["name"], "Бра");
  EXPECT_EQ(p["rooms"][3]["devices"][0]["name"], "Люстра");
  EXPECT_EQ(p["summary"]["rooms"], 4);
  // Room records hold the same device records as the top-level list.
  EXPECT_EQ(p["rooms"][3]["devices"][0], p["devices"][0]);
}

TEST(Proposal, DeviceNames) {
  // A device without a name takes one from its first topic that is not blank, as "device /
  // control"; with no topic either it gets a numbered name. Elements that are no objects are
  // dropped, so five elements give three devices.
  const Json p = proposal_of(R"({"devices": [
      {"topics": ["", "/devices/wb-mr6cu_34/controls/K1"]},
      5,
      "x",
      {"name": "   ", "topics": []},
      {"name": "Очень длинное название устройства, которое никак не помещается в восемьдесят символов"}]})");
  ASSERT_EQ(p["devices"].size(), 3u);
  EXPECT_EQ(p["devices"][0]["name"], "wb-mr6cu_34 / K1");
  // Position among all elements, those that are no objects included.
  EXPECT_EQ(p["devices"][1]["name"], "Устройство 4");
  // The limit is 80 characters, not bytes: 79 characters of the name are kept and the ellipsis is
  // the 80th.
  EXPECT_EQ(p["devices"][2]["name"],
            "Очень длинное название устройства, которое никак не помещается в восемьдесят си…");
}

TEST(Proposal, DeviceNotesAndReview) {
  // Four devices with the same name stay four devices. They differ only in room, channel, source
  // and serial_topics, so each note can be traced to one cause.
  const Json p = proposal_of(R"({"rooms": ["Зал"], "devices": [
      {"name": "Люстра", "room": "Зал", "topics": ["/devices/wb-mr6cu_34/controls/K1"],
       "source": "  live   accessory  "},
      {"name": "Люстра", "topics": ["/devices/wb-mr6cu_34/controls/K2"]},
      {"name": "Люстра", "room": "Зал", "topics": ["/devices/wb-mr6cu_34/controls/K3"],
       "serial_topics": ["/devices/wb-mr6cu_34/controls/K3"]},
      {"name": "Люстра", "room": "Зал", "topics": ["/devices/wb-mr6cu_34/controls/K4"],
       "serial_topics": []}]})");
  const struct {
    const char* name;
    std::string room;
    Json notes;
  } expected[] = {
      {"named room, high confidence: no notes", "Зал", Json::array()},
      {"no room", "Без комнаты", Json::array({kRoomNote})},
      {"serial-derived channel", "Зал", Json::array({kSerialNote})},
      {"empty serial_topics", "Зал", Json::array()},
  };
  // Must stop the test on a mismatch, because the loop below indexes the devices by the table's
  // size.
  ASSERT_EQ(p["devices"].size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const Json& device = p["devices"][i];
    EXPECT_EQ(device["room"], expected[i].room) << expected[i].name;
    EXPECT_EQ(device["notes"], expected[i].notes) << expected[i].name;
    EXPECT_EQ(device["type"], "light") << expected[i].name;
    EXPECT_EQ(device["confidence"], "high") << expected[i].name;
  }
  // Outer spaces are trimmed and inner runs of spaces become one.
  EXPECT_EQ(p["devices"][0]["source"], "live accessory");
  // All four have high confidence, so the two counted here are the ones with a note: a note alone
  // is enough to need review.
  EXPECT_EQ(p["summary"]["needs_review"], 2);
  // A device's type comes from all its topics, its roles from the first twelve.
  std::string topics;
  // Each element leaves a comma behind it, which the thirteenth topic in the next literal relies
  // on.
  for (int i = 1; i <= 12; ++i) topics += "\"" + relay("wb-mr6cu_34", i) + "\",";
  const Json curtain = proposal_of(R"({"devices": [{"name": "Окно", "room": "Зал", "topics": [)" +
                                   topics + R"("/devices/blind_1/controls/State"]}]})");
  EXPECT_EQ(curtain["devices"][0]["type"], "curtain");
  EXPECT_EQ(curtain["devices"][0]["type_label"], "Штора");
  // The blind's topic is the thirteenth, so it sets the type but gives no role. Of the twelve
  // relay topics before it the first eight, K1 to K8, become roles.
  EXPECT_EQ(curtain["devices"][0]["roles"].size(), 8u);
  EXPECT_EQ(curtain["devices"][0]["roles"][7]["topic"], relay("wb-mr6cu_34", 8));
}

TEST(Proposal, LooseTopicsBecomeDevices) {
  // Six loose topics give four devices: K2 already belongs to "Люстра", and the K1 with a leading
  // space is trimmed and so equals the next one. The number 17 is kept as the topic "17".
  const Json p = proposal_of(R"({"devices": [
      {"name": "Люстра", "room": "Зал", "topics": ["/devices/wb-mr6cu_34/controls/K2"]}],
      "mqtt_topics": ["/devices/wb-mr6cu_34/controls/K2", "/devices/wb-msw-v3_21/controls/Temperature",
                      " /devices/wb-mr6cu_34/controls/K1", "/devices/wb-mr6cu_34/controls/K1",
                      "/devices/meter_7/controls/Channel", 17]})");
  const struct {
    const char* name;
    std::string type, confidence, role;
  } expected[] = {
      {"wb-msw-v3_21 / Temperature", "sensor", "low", "value"},
      {"wb-mr6cu_34 / K1", "light", "high", "power"},
      {"meter_7 / Channel", "sensor", "low", "value"},  // a reading is no light
      {"17", "sensor", "low", "value"},
  };
  ASSERT_EQ(p["devices"].size(), 1 + std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    // Device 0 is "Люстра" from the devices list; loose ones follow it in the order of their
    // topics.
    const Json& device = p["devices"][i + 1];
    EXPECT_EQ(device["name"], expected[i].name);
    EXPECT_EQ(device["room"], "Без комнаты") << expected[i].name;
    EXPECT_EQ(device["type"], expected[i].type) << expected[i].name;
    EXPECT_EQ(device["confidence"], expected[i].confidence) << expected[i].name;
    ASSERT_EQ(device["roles"].size(), 1u) << expected[i].name;
    EXPECT_EQ(device["roles"][0]["key"], expected[i].role) << expected[i].name;
    EXPECT_EQ(device["source"], "MQTT topic from SprutHub backup") << expected[i].name;
    EXPECT_EQ(device["notes"], Json::array({kLooseNote})) << expected[i].name;
  }
  // A writable role's command topic is its state topic with "/on" added.
  EXPECT_EQ(p["devices"][2]["roles"][0]["command_topic"], "/devices/wb-mr6cu_34/controls/K1/on");
  EXPECT_EQ(room_lines(p), (std::vector<std::string>{"Зал | VORN proposal | 1",
                                                     "Без комнаты | VORN proposal | 4"}));
  // The loose relay counts despite its high confidence, because of its note; "Люстра" has no note
  // and does not.
  EXPECT_EQ(p["summary"]["needs_review"], 4);
}

TEST(Proposal, PreviewDeviceLimitAndProposalCap) {
  Json preview = {{"devices", Json::array()}, {"mqtt_topics", Json::array()}};
  // One device more than the 180 that are taken from the preview, each with a topic of its own.
  for (int i = 1; i <= 181; ++i) {
    preview["devices"].push_back({{"name", "Реле " + std::to_string(i)},
                                  {"room", "Щит"},
                                  {"topics", Json::array({relay("d" + std::to_string(i), 1)})}});
  }
  // This topic is used by device 1 and must not come back as a loose device, unlike the next one.
  preview["mqtt_topics"].push_back(relay("d1", 1));
  preview["mqtt_topics"].push_back(relay("d181", 1));
  const Json p = spruthub_vorn_proposal(preview);
  ASSERT_EQ(p["devices"].size(), 181u);
  EXPECT_EQ(p["devices"][179]["name"], "Реле 180");
  // Only the 181st device carries it, and that one is past the limit.
  EXPECT_EQ(p["devices"][180]["name"], "d181 / K1");
  EXPECT_EQ(p["devices"][180]["source"], "MQTT topic from SprutHub backup");

  // Adds K2 to K101, which would make 181 + 100 = 281 devices; the cap leaves 250. K2 takes index
  // 181, so the last index, 249, holds K70.
  for (int i = 0; i < 100; ++i) preview["mqtt_topics"].push_back(relay("loose", i + 2));
  const Json capped = spruthub_vorn_proposal(preview);
  ASSERT_EQ(capped["devices"].size(), 250u);
  EXPECT_EQ(capped["devices"][249]["name"], "loose / K70");
  // The summary counts devices and roles after the cap, one role for each device here, whereas the
  // room count can exceed the rooms listed.
  EXPECT_EQ(capped["summary"]["devices"], 250);
  EXPECT_EQ(capped["summary"]["roles"], 250);
}

TEST(Proposal, AnswerListsTheFirst120RoomsAndCountsAll) {
  Json preview = {{"rooms", Json::array()}};
  for (int i = 0; i < 130; ++i) preview["rooms"].push_back("Комната " + std::to_string(i));
  preview["rooms"].push_back("Без комнаты");
  const Json p = spruthub_vorn_proposal(preview);
  ASSERT_EQ(p["rooms"].size(), 120u);
  EXPECT_EQ(p["rooms"][119]["name"], "Комната 119");
  // Named rooms without devices count; "Без комнаты" without devices does not.
  EXPECT_EQ(p["summary"]["rooms"], 130);
}

TEST(Proposal, EmptyRoomsInSummary) {
  // A "Без комнаты" sent by the hub is listed even when empty, but the summary leaves it out.
  const Json p = proposal_of(R"({"rooms": ["Без комнаты", {"name": "Зал"}]})");
  EXPECT_EQ(room_lines(p),
            (std::vector<std::string>{"Без комнаты | SprutHub | 0", "Зал | SprutHub | 0"}));
  EXPECT_EQ(p["summary"]["rooms"], 1);
  // With a device the hub's own "Без комнаты" holds the devices without a room.
  const Json q = proposal_of(R"({"rooms": ["Без комнаты"], "devices": [{"name": "Люстра"}]})");
  // The existing hub room is reused and keeps its source; no second "Без комнаты" is added.
  EXPECT_EQ(room_lines(q), (std::vector<std::string>{"Без комнаты | SprutHub | 1"}));
  EXPECT_EQ(q["summary"]["rooms"], 1);
}

TEST(Proposal, FullRecordInOrder) {
  const Json p = proposal_of(R"({
    "source": {"kind": "live", "path": "ws://127.0.0.1:7777/spruthub", "type": "x"},
    "rooms": [{"name": "Гостиная", "source": "SprutHub", "id": 1}, {"name": "Спальня"}],
    "devices": [
      {"name": "Люстра", "room": "Гостиная", "type": "Lightbulb", "source": "live",
       "topics": ["/devices/wb-mr6cu_34/controls/K1", "/devices/wb-mr6cu_34/controls/K2"],
       "serial_topics": ["/devices/wb-mr6cu_34/controls/K1"]},
      {"name": "Штора", "room": "Спальня", "type": "WindowCovering", "source": "live",
       "topics": ["/devices/wb-mr6cu_34/controls/K3"]}],
    "mqtt_topics": ["/devices/wb-mr6cu_34/controls/K1", "/devices/wb-msw-v3_21/controls/Temperature"]
  })");
  // Used twice in the expected record, under its room and in the device list, since both must hold
  // the same record.
  const std::string lamp =
      R"({"name":"Люстра","room":"Гостиная","type":"light","type_label":"Свет",)"
      R"("confidence":"high","roles":[)"
      R"({"key":"power","label":"Включение","topic":"/devices/wb-mr6cu_34/controls/K1",)"
      R"("command_topic":"/devices/wb-mr6cu_34/controls/K1/on","writable":true},)"
      R"({"key":"power","label":"Включение","topic":"/devices/wb-mr6cu_34/controls/K2",)"
      R"("command_topic":"/devices/wb-mr6cu_34/controls/K2/on","writable":true}],)"
      R"("source":"live","notes":[")" +
      std::string(kSerialNote) + R"("]})";
  // Has no notes, yet the summary counts it for review: medium confidence is enough.
  const std::string curtain =
      R"({"name":"Штора","room":"Спальня","type":"curtain","type_label":"Штора",)"
      R"("confidence":"medium","roles":[)"
      R"({"key":"power","label":"Включение","topic":"/devices/wb-mr6cu_34/controls/K3",)"
      R"("command_topic":"/devices/wb-mr6cu_34/controls/K3/on","writable":true}],)"
      R"("source":"live","notes":[]})";
  // A reading cannot be commanded, so its command topic is empty and writable is false.
  const std::string sensor =
      R"({"name":"wb-msw-v3_21 / Temperature","room":"Без комнаты","type":"sensor",)"
      R"("type_label":"Датчик","confidence":"low","roles":[)"
      R"({"key":"value","label":"Показание","topic":"/devices/wb-msw-v3_21/controls/Temperature",)"
      R"("command_topic":"","writable":false}],)"
      R"("source":"MQTT topic from SprutHub backup","notes":[")" +
      std::string(kLooseNote) + R"("]})";
  // The four roles are two for the lamp and one for each other device. All three devices need
  // review: the lamp for its serial note, the curtain and the sensor for their confidence. Both
  // readiness flags are true all the same, so a pending review does not hold them back. The loose
  // K1 adds no device because the lamp already uses it.
  const std::string expected =
      R"({"readonly":true,"source_path":"ws://127.0.0.1:7777/spruthub",)"
      R"("summary":{"rooms":3,"devices":3,"roles":4,"needs_review":3},"rooms":[)"
      R"({"name":"Гостиная","source":"SprutHub","devices":[)" +
      lamp +
      R"(],"device_count":1},)"
      R"({"name":"Спальня","source":"SprutHub","devices":[)" +
      curtain +
      R"(],"device_count":1},)"
      R"({"name":"Без комнаты","source":"VORN proposal","devices":[)" +
      sensor + R"(],"device_count":1}],"devices":[)" + lamp + "," + curtain + "," + sensor +
      R"(],"draft_ready":true,"review_ready":true,"warnings":[")" + kPlanWarning + R"(",")" +
      kReviewWarning + R"("]})";
  EXPECT_EQ(json::dump(p), json::dump(json::parse(expected)));
}

}  // namespace
}  // namespace vorn::proposal
