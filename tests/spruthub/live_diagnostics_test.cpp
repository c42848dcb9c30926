// The structural diagnosis of the hub's list answers: safe texts, shapes,
// path samples, the described accessories, rankings and key counts.
#include "vorn_agent/spruthub/live_diagnostics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::spruthub {
namespace {

// Members keep the order in which the literal writes them, and several expectations below list key
// names in that order, so reordering a literal can change the expected text.
Json parsed(const char* text) { return json::parse(text); }

// The value wrapped in `levels` one-element lists.
Json nested(Json value, int levels) {
  // Each pass moves the value into a fresh list and the list back into the value, so nothing
  // already built is copied. For example nested("t", 2) gives [["t"]], and zero levels return the
  // value as it came.
  for (int i = 0; i < levels; ++i) {
    Json wrapper = Json::array();
    wrapper.push_back(std::move(value));
    value = std::move(wrapper);
  }
  return value;
}

TEST(SprutSafeScalar, RendersEachKindShortAndRedactsSecretNames) {
  // Ten members, of which the expected text names only the first eight: g and h are dropped, while
  // the count in front still says 10. Redacted names take up places among the eight.
  const Json ten = parsed(
      R"({"a": 1, "token": 2, "b": 3, "c": 4, "d": 5, "e": 6, "passwd": 7, "f": 8, "g": 9, "h": 0})");
  // An integer 0 renders as empty text, yet false and null keep their words. A secret name wins
  // over the value whatever its kind, even null, and "  API_KEY " shows that case and outer blanks
  // do not hide it. With a limit of 5, "abcdefghijkl" becomes four letters plus the ellipsis, so
  // the mark counts towards the limit. Under an ordinary name the text itself is still searched
  // for credentials.
  const struct {
    const char* name;
    Json value;
    std::size_t limit;
    const char* expected;
  } cases[] = {
      {"aId", 0, 80, ""},
      {"aId", nullptr, 80, "null"},
      {"statusVisible", true, 80, "true"},
      {"x", false, 80, "false"},
      {"x", 2.5, 80, "2.5"},
      {"x", -17, 80, "-17"},
      {"x", "  a \n b ", 80, "a b"},
      {"x", "abcdefghijkl", 5, "abcd…"},
      {"x", parsed("[1, [2], {}]"), 80, "list[3]"},
      {"x", ten, 80, "object[10 keys: a, token=[redacted], b, c, d, e, passwd=[redacted], f]"},
      {"x", Json::object(), 80, "object[0 keys: ]"},
      {"token", "abc", 80, "[redacted]"},
      {"hotkey", 5, 80, "[redacted]"},
      {"privateMode", nullptr, 80, "[redacted]"},
      {"  API_KEY ", parsed("[1]"), 80, "[redacted]"},
      {"note", "login password=hunter2 ok", 80, "login password=*** ok"},
      {"", "Authorization: Bearer abc.def", 80, "Authorization: Bearer ***"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sprut_safe_scalar(c.name, c.value, c.limit), c.expected)
        << c.name << " " << c.value.dump();
  }
}

TEST(SprutSafeKeys, CompactsMarksSecretsAndStopsAtTheLimit) {
  // The name made of one blank compacts to nothing and is left out of the answer. The names "keys"
  // and "hotkey" are marked as well, so a harmless member can lose its value by its name alone.
  const Json value = parsed(
      R"({"name": 1, "keys": 2, "  two   words ": 3, " ": 4, "hotkey": 5, "privateMode": 6, "x": 7})");
  EXPECT_EQ(sprut_safe_keys(value),
            (std::vector<std::string>{"name", "keys=[redacted]", "two words", "hotkey=[redacted]",
                                      "privateMode=[redacted]", "x"}));
  // The limit counts returned names, marked ones included.
  EXPECT_EQ(sprut_safe_keys(value, 2), (std::vector<std::string>{"name", "keys=[redacted]"}));
  // A list has no member names, so the answer is empty even though its element is a text.
  EXPECT_TRUE(sprut_safe_keys(parsed(R"(["name"])")).empty());
}

TEST(SprutPayloadShape, DescribesTwoLevelsAndRedactsSecretMembers) {
  // Only the first element of a list is sampled: the second room adds to the size of 2 and to
  // nothing else.
  const Json rooms = parsed(R"([
    {"id": 1, "name": "Кухня", "meta": {"floor": 2, "tags": ["a"]}, "token": "s", "list": [1, 2],
     "ratio": 0.5, "hidden": null, "on": true},
    {"id": 2}])");
  // The list's sample is described in full, and its members one level further down. There the
  // description stops: "meta" gives its keys and size and "list" its size, with no samples of
  // their own. A secret member is replaced by a plain text instead of a type record, so readers of
  // the shape must expect both forms.
  EXPECT_EQ(sprut_payload_shape(rooms), parsed(R"({"type": "list", "size": 2, "sample": {
    "type": "object",
    "keys": ["id", "name", "meta", "token=[redacted]", "list", "ratio", "hidden", "on"],
    "size": 8,
    "sample": {
      "id": {"type": "int", "sample": "1"},
      "name": {"type": "str", "sample": "Кухня"},
      "meta": {"type": "object", "keys": ["floor", "tags"], "size": 2},
      "token": "[redacted]",
      "list": {"type": "list", "size": 2},
      "ratio": {"type": "float", "sample": "0.5"},
      "hidden": {"type": "NoneType", "sample": "null"},
      "on": {"type": "bool", "sample": "true"}}}})"));
}

TEST(SprutPayloadShape, ReplacedServiceTypesAndOddObjects) {
  // The run of blanks and the line break inside the message each become one blank, which keeps a
  // sample on one line.
  EXPECT_EQ(sprut_payload_shape(parsed(R"({"error": "SprutHub   error:\ntimed out"})")),
            parsed(R"({"type": "object", "keys": ["error"], "size": 1,
                       "sample": {"error": {"type": "str", "sample": "SprutHub error: timed out"}}})"));
  // Names that compact alike keep the first place with the later value; only
  // ten members are sampled; a name that compacts to nothing is skipped.
  EXPECT_EQ(
      sprut_payload_shape(parsed(
          R"({"a b": 1, " ": 0, "a  b": "x", "3": 3, "4": 4, "5": 5, "6": 6, "7": 7, "8": 8, "9": 9, "10": 10})")),
      parsed(R"({"type": "object",
                       "keys": ["a b", "a b", "3", "4", "5", "6", "7", "8", "9", "10"], "size": 11,
                       "sample": {"a b": {"type": "str", "sample": "x"},
                                  "3": {"type": "int", "sample": "3"},
                                  "4": {"type": "int", "sample": "4"},
                                  "5": {"type": "int", "sample": "5"},
                                  "6": {"type": "int", "sample": "6"},
                                  "7": {"type": "int", "sample": "7"},
                                  "8": {"type": "int", "sample": "8"},
                                  "9": {"type": "int", "sample": "9"}}})"));
  // An empty object keeps its empty key list but has no "sample" member; an empty list has
  // neither.
  EXPECT_EQ(sprut_payload_shape(Json::object()),
            parsed(R"({"type": "object", "keys": [], "size": 0})"));
  EXPECT_EQ(sprut_payload_shape(Json::array()), parsed(R"({"type": "list", "size": 0})"));
  // The type tells this apart from an empty text: the sample of integer 0 is empty, as in the
  // scalar rendering.
  EXPECT_EQ(sprut_payload_shape(0), parsed(R"({"type": "int", "sample": ""})"));
}

TEST(SprutBindingHints, NamesAndValuesThatLookLikeBindings) {
  // A hint can come from a member's name or from its text. When both match, as with mqttTopic, the
  // place is still reported once. Booleans and numbers carry no evidence themselves, so they count
  // only below a binding name: relay.on is reported and level is not. The null at relay.x gives no
  // hint, and "see relay 2" is found by its text under an ordinary name.
  const struct {
    const char* name;
    const char* value;
    const char* expected;
  } cases[] = {
      {"topic name and topic value coincide",
       R"({"name": "Реле", "mqttTopic": "/devices/wb-mr6cu_34/controls/K1"})",
       R"([{"path": "$.mqttTopic", "sample": "/devices/wb-mr6cu_34/controls/K1"}])"},
      {"secret members are not entered",
       R"({"services": [{"characteristics": [{"keys": {"topic": "/devices/a/controls/b"},
           "privateMode": "wb-x", "control": {"write": true}}]}]})",
       R"([{"path": "$.services", "sample": "list[1]"},
           {"path": "$.services[0].characteristics", "sample": "list[1]"},
           {"path": "$.services[0].characteristics[0].control", "sample": "object[1 keys: write]"},
           {"path": "$.services[0].characteristics[0].control.write", "sample": "true"}])"},
      {"plain values only under a binding name",
       R"({"level": 5, "relay": {"on": false, "n": 0, "x": null}, "note": "see relay 2", "id": 7})",
       R"([{"path": "$.relay", "sample": "object[3 keys: on, n, x]"},
           {"path": "$.relay.on", "sample": "false"},
           {"path": "$.relay.n", "sample": ""},
           {"path": "$.note", "sample": "see relay 2"}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sprut_binding_hints(parsed(c.value)), parsed(c.expected)) << c.name;
  }
}

TEST(SprutBindingHints, BoundedByDepthLimitAndWindows) {
  // Seven enclosing lists put the text at the last depth that is still looked at. The lists
  // themselves give no hints, as "$" and "[0]" are not binding names.
  EXPECT_EQ(sprut_binding_hints(nested("wb-deep", 7)),
            parsed(R"([{"path": "$[0][0][0][0][0][0][0]", "sample": "wb-deep"}])"));
  // One level more and the text is out of reach, which leaves nothing to report.
  EXPECT_EQ(sprut_binding_hints(nested("wb-deep", 8)), Json::array());
  // The same answer for a huge depth shows that the walk ends at its depth bound and not at the
  // bottom of the data.
  EXPECT_EQ(sprut_binding_hints(nested("wb-deep", 100000)), Json::array());

  // All 200 texts match, so the result's size comes from the default limit of 60 alone, and the
  // last hint is element 59 because elements are taken in order.
  Json many = Json::array();
  for (int i = 0; i < 200; ++i) many.push_back("relay " + std::to_string(i));
  const Json hints = sprut_binding_hints(many);
  ASSERT_EQ(hints.size(), 60u);
  EXPECT_EQ(hints.back(), parsed(R"({"path": "$[59]", "sample": "relay 59"})"));
  EXPECT_EQ(sprut_binding_hints(many, 3).size(), 3u);
  // Elements past the first 120 are not visited.
  Json late = Json::array();
  // Only element 125 could match, so an empty answer can come only from the window and not from
  // the text.
  for (int i = 0; i < 130; ++i) late.push_back(i == 125 ? "relay" : "x");
  EXPECT_EQ(sprut_binding_hints(late), Json::array());
}

TEST(SprutFlatSafeSamples, SamplesEveryLevelAndRedactsSecrets) {
  // Unlike the hints, this walk samples members whatever their names are, and paths start with the
  // given root text. The blank name counts in "4 keys" but gets neither a place in the key list
  // nor a sample of its own. The hotkey keeps its path and loses its value.
  EXPECT_EQ(
      sprut_flat_safe_samples(
          parsed(R"({"write": true, "hotkey": "Ctrl+1", "range": [0, 1], " ": 5})"), "$.control"),
      parsed(R"([
              {"path": "$.control", "sample": "object[4 keys: write, hotkey=[redacted], range]"},
              {"path": "$.control.write", "sample": "true"},
              {"path": "$.control.hotkey", "sample": "[redacted]"},
              {"path": "$.control.range", "sample": "list[2]"},
              {"path": "$.control.range[0]", "sample": ""},
              {"path": "$.control.range[1]", "sample": "1"}])"));
  // Six levels of lists and the text at depth 6 are sampled; one level more
  // cuts the text off.
  EXPECT_EQ(sprut_flat_safe_samples(nested("t", 6)).size(), 7u);
  // Six lists and the text make the seven samples, outermost first, so the text comes last.
  EXPECT_EQ(sprut_flat_safe_samples(nested("t", 6)).back(),
            parsed(R"({"path": "$[0][0][0][0][0][0]", "sample": "t"})"));
  EXPECT_EQ(sprut_flat_safe_samples(nested("t", 7)).size(), 7u);
  // With seven lists the count stays at 7, but the last place now belongs to the innermost list,
  // shown by its size only.
  EXPECT_EQ(sprut_flat_safe_samples(nested("t", 7)).back(),
            parsed(R"({"path": "$[0][0][0][0][0][0]", "sample": "list[1]"})"));
  EXPECT_EQ(sprut_flat_safe_samples(nested("t", 100000)).size(), 7u);
  // The root list uses one of the two places, which leaves room for a single element.
  EXPECT_EQ(sprut_flat_safe_samples(Json::array({1, 2, 3}), "$", 2).size(), 2u);
}

TEST(ControlRecords, CharacteristicAndServiceRecordsWhole) {
  // sId is absent on purpose: a missing member renders as "null", while the aId of 0 renders as
  // empty text, so the two remain distinguishable in the record.
  const Json characteristic = parsed(R"({"name": "Включено", "type": "On", "aId": 0, "cId": 13,
      "statusVisible": true, "control": {"write": true, "hotkey": "Ctrl+1"}, "privateMode": "x",
      "keys": ["a"]})");
  // The values of privateMode and keys do not appear; they survive only as marked names in the key
  // list. The control appears twice, as a one-line summary and as path samples whose first entry
  // is that same summary.
  EXPECT_EQ(sprut_characteristic_control_debug(characteristic), parsed(R"({
    "name": "Включено", "type": "On", "aId": "", "sId": "null", "cId": "13",
    "statusVisible": "true", "control_summary": "object[2 keys: write, hotkey=[redacted]]",
    "control_samples": [
      {"path": "$.control", "sample": "object[2 keys: write, hotkey=[redacted]]"},
      {"path": "$.control.write", "sample": "true"},
      {"path": "$.control.hotkey", "sample": "[redacted]"}],
    "keys": ["name", "type", "aId", "cId", "statusVisible", "control", "privateMode=[redacted]",
             "keys=[redacted]"]})"));

  // Characteristics with a control first, each group by type text, ties in
  // the hub's order.
  const Json service = parsed(R"({"serviceType": "Lightbulb", "sId": 4, "characteristics": [
      {"type": "Z"}, {"name": "B", "control": {}}, "junk", {"type": "A", "control": 1},
      {"type": "B", "cId": 9, "control": {}}]})");
  // Having a control is enough for the first group, whether it is an empty object or the number 1.
  // The second element has no type, so its name "B" serves as the type text and ties with the last
  // element.
  const Json record = sprut_service_control_debug(service);
  EXPECT_EQ(record["type"], "Lightbulb");
  EXPECT_EQ(record["sId"], "4");
  // The text "junk" is part of this count although no record is made for it below.
  EXPECT_EQ(record["characteristic_count"], 5);
  std::vector<std::string> order;
  // Type and cId are joined to tell the two B entries apart. A missing cId contributes "null", so
  // "Bnull" before "B9" proves that the tie kept the hub's order.
  for (const Json& c : record["characteristics"]) {
    order.push_back(c["type"].get<std::string>() + c["cId"].get<std::string>());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Anull", "Bnull", "B9", "Znull"}));

  // Input that is not an object gives an empty object instead of an error, for both kinds of
  // record.
  EXPECT_EQ(sprut_characteristic_control_debug(Json("x")), Json::object());
  EXPECT_EQ(sprut_service_control_debug(Json::array()), Json::object());
}

TEST(AccessoryRecords, WbControlRecordWhole) {
  // The only source of a topic here is the serial: "wb-mr6cu_34/K1" is split at the slash into
  // /devices/wb-mr6cu_34/controls/K1, which is then listed under both topic members.
  const Json accessory = parsed(R"({"name": "Реле 1", "aId": 5, "roomId": "r1",
      "manufacturer": "Wiren Board", "serial": "wb-mr6cu_34/K1", "online": true, "services": [
        {"type": "AccessoryInformation", "name": "Info", "characteristics": [{"type": "Name"}]},
        {"type": "Switch", "sId": 13, "characteristics": [
          {"type": "On", "cId": 1, "control": {"write": true}}]}]})");
  // The Switch service comes before AccessoryInformation although the hub sent it second. The room
  // text comes from the map passed in, looked up with roomId. Both counts cover the whole
  // accessory, here one characteristic in each of two services.
  EXPECT_EQ(sprut_wb_accessory_control_debug(accessory, {{"r1", "Кухня"}}, 3), parsed(R"({
    "name": "Реле 1", "id": "r1", "endpoint": "null", "room": "Кухня", "room_id": "r1",
    "manufacturer": "Wiren Board", "manufacturerId": "null", "model": "null", "modelId": "null",
    "serial": "wb-mr6cu_34/K1", "online": "true", "service_count": 2, "characteristic_count": 2,
    "topics": ["/devices/wb-mr6cu_34/controls/K1"],
    "serial_topics": ["/devices/wb-mr6cu_34/controls/K1"],
    "services": [
      {"name": "", "type": "Switch", "aId": "null", "sId": "13",
       "keys": ["type", "sId", "characteristics"], "characteristic_count": 1,
       "characteristics": [
         {"name": "", "type": "On", "aId": "null", "sId": "null", "cId": "1",
          "statusVisible": "null", "control_summary": "object[1 keys: write]",
          "control_samples": [{"path": "$.control", "sample": "object[1 keys: write]"},
                              {"path": "$.control.write", "sample": "true"}],
          "keys": ["type", "cId", "control"]}]},
      {"name": "Info", "type": "AccessoryInformation", "aId": "null", "sId": "null",
       "keys": ["type", "name", "characteristics"], "characteristic_count": 1,
       "characteristics": [
         {"name": "", "type": "Name", "aId": "null", "sId": "null", "cId": "null",
          "statusVisible": "null", "control_summary": "null", "control_samples": [],
          "keys": ["type"]}]}]})"));
}

TEST(AccessoryRecords, LargeAccessoriesAreDescribedWithinTheirWindows) {
  Json services = Json::array();
  for (int s = 0; s < 50; ++s) {
    Json characteristics = Json::array();
    for (int c = 0; c < 20; ++c) {
      characteristics.push_back(
          {{"type", "T" + std::to_string(c)}, {"control", {{"write", true}}}});
    }
    // Battery and Switch alternate, starting with Battery, so the first six services would not all
    // be switches unless the services were ranked before the cut.
    services.push_back(
        {{"type", s % 2 ? "Switch" : "Battery"}, {"characteristics", std::move(characteristics)}});
  }
  const Json accessory = {{"manufacturer", "Wiren Board"}, {"services", std::move(services)}};
  const Json record = sprut_wb_accessory_control_debug(accessory, {}, 1);
  EXPECT_EQ(record["service_count"], 50);
  // 50 services of 20 characteristics each: the counts are taken from the full data, and the
  // windows limit only what is described.
  EXPECT_EQ(record["characteristic_count"], 1000);
  ASSERT_EQ(record["services"].size(), 6u);
  for (const Json& service : record["services"]) {
    EXPECT_EQ(service["type"], "Switch");
    EXPECT_EQ(service["characteristic_count"], 20);
    // The service still reports 20 characteristics while describing 8 of them.
    EXPECT_EQ(service["characteristics"].size(), 8u);
  }
  // The shorter record has windows of its own: 4 services, 16 hints and 12 of the 20 distinct
  // characteristic types.
  const Json debug = sprut_accessory_debug(accessory, {}, 1);
  EXPECT_EQ(debug["sample_services"].size(), 4u);
  EXPECT_EQ(debug["binding_hints"].size(), 16u);
  EXPECT_EQ(debug["sample_services"][0]["characteristic_types"].size(), 12u);
}

TEST(AccessoryRecords, DebugRecordsAndRooms) {
  // roomId is not in the map, so the room falls back to the compacted roomName, and with no name
  // member the accessory takes the same text as its name.
  const Json accessory = parsed(R"({"roomId": "gone", "roomName": "  Спальня ",
      "topic": "/devices/x/controls/y", "services": [
        {"type": "Switch", "characteristics": [{"type": "On", "hotkey": 1}, "x", {"name": "N"},
                                               {"description": "D"}, {}]},
        "junk", 4, {"name": "S2"}, {"name": "S5"}]})");
  // The window of four services is cut before non-objects are dropped: Switch, "junk", 4 and S2
  // fill it, so S5 is not described although the count says 5. A characteristic's type text falls
  // back from type to name, then to description, then to empty text, which gives On, N, D and "".
  // The characteristic keys come from the first characteristic, hence no "name" or "description"
  // there.
  EXPECT_EQ(sprut_accessory_debug(accessory, {{"r1", "Кухня"}}, 7), parsed(R"({
    "name": "Спальня", "id": "gone", "room": "Спальня",
    "keys": ["roomId", "roomName", "topic", "services"], "service_count": 5,
    "characteristic_count": 5, "topics": ["/devices/x/controls/y"],
    "binding_hints": [
      {"path": "$.topic", "sample": "/devices/x/controls/y"},
      {"path": "$.services", "sample": "list[5]"},
      {"path": "$.services[0].type", "sample": "Switch"},
      {"path": "$.services[0].characteristics", "sample": "list[5]"},
      {"path": "$.services[2]", "sample": "4"}],
    "sample_services": [
      {"name": "", "type": "Switch", "keys": ["type", "characteristics"],
       "characteristic_count": 5, "characteristic_keys": ["type", "hotkey=[redacted]"],
       "characteristic_types": ["On", "N", "D", ""]},
      {"name": "S2", "type": "S2", "keys": ["name"], "characteristic_count": 0,
       "characteristic_keys": [], "characteristic_types": []}]})"));

  // A room found through rId takes precedence over the accessory's own room text, which is used
  // when there is no id to look up, as the next case shows.
  const Json in_room = parsed(R"({"rId": "r1", "room": "ignored"})");
  EXPECT_EQ(sprut_accessory_debug(in_room, {{"r1", "Кухня"}}, 1)["room"], "Кухня");
  EXPECT_EQ(sprut_wb_accessory_control_debug(parsed(R"({"room": "Холл"})"), {}, 1)["room"], "Холл");
  EXPECT_EQ(sprut_accessory_debug(Json::object(), {}, 2)["room"], "");
  // The last argument is the accessory's number, used to make up a name when the data offers none.
  EXPECT_EQ(sprut_accessory_debug(Json::object(), {}, 2)["name"], "Устройство 2");
  EXPECT_EQ(sprut_accessory_debug(Json(5), {}, 2), Json::object());
  EXPECT_EQ(sprut_service_debug(Json("x")), Json::object());
}

TEST(SprutKeyFrequency, CountsNamesMostFrequentFirstTiesByName) {
  // Counting works on compacted names, so "a  b" and "a b" in one object add up to 2, and the
  // blank name is not counted. The text and the inner list are skipped because they have no
  // members.
  const Json list = parsed(R"([{"name": 1, "aId": 2}, {"aId": 3, "name": 4}, {"token": 1},
                               {"  ": 1, "a  b": 1, "a b": 2}, "x", [1]])");
  // Three names tie at 2 and are ordered by character value: the blank in "a b" sorts before the
  // "I" in "aId".
  EXPECT_EQ(sprut_key_frequency(list), parsed(R"([{"key": "a b", "count": 2},
      {"key": "aId", "count": 2}, {"key": "name", "count": 2},
      {"key": "token=[redacted]", "count": 1}])"));
  // The limit is applied after sorting, so it keeps the most frequent name and not the first one
  // met.
  EXPECT_EQ(sprut_key_frequency(list, 1), parsed(R"([{"key": "a b", "count": 2}])"));
  EXPECT_EQ(sprut_key_frequency(Json::object()), Json::array());
}

// Accessories whose scores are worked out by hand: the unnamed one scores 0,
// B and C 11 each (a topic and its hint), W1 and W3 1 each (a model hint) and
// W2 6 generally, 26 as a Wiren Board accessory (one control: 12, two
// characteristics of a switch: 8).
Json ranked_accessories() {
  // The second control is null on purpose: it counts as a key and as a hint but not as a control,
  // which is why W2 gains 12 once and not twice.
  return parsed(R"([
    {},
    "junk",
    {"name": "B", "topic": "/devices/x/controls/y"},
    {"name": "C", "topic": "/devices/z/controls/w"},
    {"name": "W1", "model": "WB-MR6C"},
    {"name": "W2", "modelId": "WB-MRM2", "services": [{"type": "Switch", "characteristics": [
      {"control": {}}, {"control": null}]}]},
    {"name": "W3", "modelId": "WB-MRM2"}])");
}

std::vector<std::string> names_of(const Json& records) {
  std::vector<std::string> names;
  // Reads the name without a check, so the records must be objects with a text name; unnamed
  // accessories meet this through their made-up "Устройство" name.
  for (const Json& record : records) names.push_back(record["name"]);
  return names;
}

TEST(SprutLiveDiagnostics, RanksByScoreThenHubOrder) {
  const Json accessories = ranked_accessories();
  const Json payload = {{"accessories", accessories}};
  // The first three arguments are the raw answers for rooms, accessories and service types.
  // Scores, samples and counts are worked out from the fourth, the plain list of accessories.
  const Json d = sprut_live_diagnostics(Json::array(), payload, Json::array(), accessories, {});
  // Scores run 11, 11, 6, 1, 1, 0. The text "junk" gets no record, and the unnamed accessory is
  // numbered by its place in the list.
  EXPECT_EQ(names_of(d["samples"]),
            (std::vector<std::string>{"B", "C", "W2", "W1", "W3", "Устройство 1"}));
  // None of the three names a manufacturer, so the model or modelId text alone puts them in this
  // group. W2 leads with 26, and W1 and W3 tie at 1 in hub order.
  EXPECT_EQ(names_of(d["wiren_board_samples"]), (std::vector<std::string>{"W2", "W1", "W3"}));
  EXPECT_EQ(d["wiren_board_accessory_count"], 3);
  // B, C, W1 and W3 give one hint each and W2 gives 6: its modelId, the services, the type
  // "Switch", the characteristics and the two controls.
  EXPECT_EQ(d["binding_hint_count"], 10);
  EXPECT_EQ(d["wb_topic_count"], 2);
  EXPECT_EQ(d["wb_serial_topic_count"], 0);
  EXPECT_EQ(d["control_sample_count"], 1);
  EXPECT_EQ(d["service_count"], 1);
  EXPECT_EQ(d["characteristic_count"], 2);
  // The one control that counts is an empty object, so there are no control keys to list, while
  // "control" itself is counted twice as a characteristic key.
  EXPECT_EQ(d["key_frequency"]["controls"], Json::array());
  EXPECT_EQ(d["key_frequency"]["characteristics"], parsed(R"([{"key": "control", "count": 2}])"));
}

TEST(SprutLiveDiagnostics, WbScoreGrowsByControlsAndSwitchCharacteristics) {
  // Equal general scores (one hint each); W's switch with two controlled
  // characteristics adds 2 * 12 + 2 * 4 in the Wiren Board ranking only.
  const Json accessories = parsed(R"([
    {"name": "V", "model": "WB-A", "relay": 1, "x": {"relay": 2}, "y": {"relay": 3},
     "z": {"relay": 4}, "w": {"relay": 5}, "v": {"relay": 6}, "u": {"relay": 7}, "t": {"relay": 8},
     "s": {"relay": 9}, "r": {"relay": 10}, "q": {"relay": 11}, "p": {"relay": 12},
     "o": {"relay": 13}, "n": {"relay": 14}, "m": {"relay": 15}, "l": {"relay": 16},
     "k0": {"relay": 17}, "j": {"relay": 18}, "i": {"relay": 19}, "h": {"relay": 20}},
    {"name": "W", "manufacturer": "Wiren Board", "services": [{"name": "Switch",
     "characteristics": [{"control": {"write": true}}, {"control": {"write": false}}]}]}])");
  // The payload here is an empty list, yet both accessories are ranked, because the records do not
  // depend on it.
  const Json d =
      sprut_live_diagnostics(Json::array(), Json::array(), Json::array(), accessories, {});
  // V: 20 hints (the pass's limit); W: 8 hints, plus 32.
  EXPECT_EQ(names_of(d["samples"]), (std::vector<std::string>{"V", "W"}));
  // W now scores 8 + 24 + 8 = 40 against V's 20, so the order is the reverse of the general one. V
  // offers 21 candidates, the model and twenty relay members, and the limit drops one.
  EXPECT_EQ(names_of(d["wiren_board_samples"]), (std::vector<std::string>{"W", "V"}));
  EXPECT_EQ(d["binding_hint_count"], 28);
  EXPECT_EQ(d["key_frequency"]["controls"], parsed(R"([{"key": "write", "count": 2}])"));
}

TEST(SprutLiveDiagnostics, OnlyTheFirst120AreScoredButAllAreCounted) {
  Json accessories = Json::array();
  for (int i = 0; i < 120; ++i) accessories.push_back({{"name", "A" + std::to_string(i)}});
  // Its topic would put this accessory first if it were scored, so its absence from the topic
  // count and from the front of the samples shows where scoring stops.
  accessories.push_back({{"name", "Late"}, {"lateMember", "/devices/late/controls/K1"}});
  const Json d = sprut_live_diagnostics(Json::array(), accessories, Json::array(), accessories, {});
  EXPECT_EQ(d["wb_topic_count"], 0);
  // Eight is the most samples returned; with no scores to separate them, the 120 accessories keep
  // the hub's order and A0 leads.
  EXPECT_EQ(d["samples"].size(), 8u);
  EXPECT_EQ(names_of(d["samples"]).front(), "A0");
  // Key counting and the payload shape take in the whole list, so the accessory at place 121 still
  // shows up here.
  EXPECT_EQ(d["key_frequency"]["accessories"],
            parsed(R"([{"key": "name", "count": 121}, {"key": "lateMember", "count": 1}])"));
  EXPECT_EQ(d["payload_shapes"]["accessories"]["size"], 121);
}

TEST(SprutLiveDiagnostics, WrongTypesEverywhereGiveAnEmptyDiagnosis) {
  // The fourth argument is an object and not a list, so there is nothing to walk: each list comes
  // back empty and each count 0, with no member left out. The shapes still describe what was
  // received, which is how a wrong answer from the hub can be recognised.
  EXPECT_EQ(sprut_live_diagnostics(Json("rooms"), Json(5), Json(), Json({{"a", 1}}), {}),
            parsed(R"({
    "safe": true,
    "note": "Структурная диагностика без токенов, паролей и секретных полей.",
    "payload_shapes": {"rooms": {"type": "str", "sample": "rooms"},
                       "accessories": {"type": "int", "sample": "5"},
                       "service_types": {"type": "NoneType", "sample": "null"}},
    "key_frequency": {"accessories": [], "services": [], "characteristics": [], "controls": []},
    "samples": [], "wiren_board_accessory_count": 0, "wiren_board_samples": [],
    "control_sample_count": 0, "binding_hint_count": 0, "wb_topic_count": 0,
    "wb_serial_topic_count": 0, "service_count": 0, "characteristic_count": 0})"));

  const Json odd = parsed(R"([{"services": "x"}, {"services": {"a": 1}},
      {"services": [1, {"characteristics": {"a": 1}}, {"characteristics": [1, {"control": "on"}]}]},
      {"name": 5, "services": [{"characteristics": [{"control": [1]}]}]}])");
  const Json d = sprut_live_diagnostics(odd, odd, odd, odd, {});
  // The totals count objects only: two services from the third accessory and one from the fourth,
  // with the bare 1 ignored. The per-accessory records differ here, as they count such elements
  // too.
  EXPECT_EQ(d["service_count"], 3);
  EXPECT_EQ(d["characteristic_count"], 2);
  // The text "on" and the list [1] both count as controls, but neither has members, so the control
  // keys stay empty.
  EXPECT_EQ(d["control_sample_count"], 2);
  EXPECT_EQ(d["key_frequency"]["controls"], Json::array());
  EXPECT_EQ(d["wiren_board_accessory_count"], 0);
  EXPECT_EQ(d["wiren_board_samples"], Json::array());
  // The reversed hub order can come only from the scores, and the numeric name 5 is turned into
  // text.
  EXPECT_EQ(names_of(d["samples"]),
            (std::vector<std::string>{"Устройство 3", "5", "Устройство 2", "Устройство 1"}));

  // Deep nesting inside an accessory is walked within bounds.
  // Built by moves: copying a value this deep would recurse once per level.
  Json deep_accessory = {{"name", "Deep"}};
  deep_accessory["x"] = nested("/devices/d/controls/K1", 100000);
  Json deep = Json::array();
  deep.push_back(std::move(deep_accessory));
  const Json deep_d = sprut_live_diagnostics(deep, deep, deep, deep, {});
  // The topic search gets to the text below 100000 lists, although the hint and sample walks stop
  // after a few levels.
  EXPECT_EQ(deep_d["wb_topic_count"], 1);
  EXPECT_EQ(deep_d["samples"][0]["topics"], parsed(R"(["/devices/d/controls/K1"])"));
}

TEST(SprutLiveDiagnostics, SecretsNeverLeave) {
  // Each canary stands in a different kind of place: directly under a secret name, inside an
  // object or a list under one, within a control, or as a credential written into the ordinary
  // texts of description and value. A new output member or redaction rule should get a canary of
  // its own.
  const Json accessories = parsed(R"([{"name": "N", "manufacturer": "Wiren Board",
      "token": "tok-canary", "apiKey": {"v": "key-canary"}, "privateMode": "pm-canary",
      "description": "mqtt password=pw-canary",
      "services": [{"type": "Switch", "credentials": ["cred-canary"], "characteristics": [
        {"control": {"write": true, "secret": "sec-canary", "hotkey": "hot-canary"},
         "value": "token: val-canary"}]}]}])");
  // The secret beside the item list reaches the output only through the payload shapes, so the
  // payload is passed in all three raw positions.
  const Json payload = {{"items", accessories}, {"authorization", "Bearer auth-canary"}};
  const std::string text =
      sprut_live_diagnostics(payload, payload, payload, accessories, {}).dump();
  // Searching the dumped text covers the whole diagnosis at once, so a member added later is
  // checked without changing this loop.
  for (const char* canary : {"tok-canary", "key-canary", "pm-canary", "pw-canary", "cred-canary",
                             "sec-canary", "hot-canary", "val-canary", "auth-canary"}) {
    EXPECT_EQ(text.find(canary), std::string::npos) << canary;
  }
  // These two checks keep the test from passing merely because the texts were dropped: the words
  // around a masked password and the name of a redacted member must still be there.
  EXPECT_NE(text.find("mqtt password=***"), std::string::npos);
  EXPECT_NE(text.find("hotkey=[redacted]"), std::string::npos);
}

}  // namespace
}  // namespace vorn::spruthub
