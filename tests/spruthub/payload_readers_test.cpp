// The readers of the hub's list answers: lists, ids, names, topics, services
// and the relay channel taken from a Wiren Board serial.
#include "vorn_agent/spruthub/payload_readers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::spruthub {
namespace {

using Topics = std::vector<std::string>;

Json parsed(const char* text) { return json::parse(text); }

// The order of the names passed in decides, not the order in the payload: with rooms named first,
// {"list": [4], "rooms": [5]} gives [5]. A named member that is not a list is passed over, and
// when none fits the result is an empty list, not null.
TEST(ListFromSprutPayload, TakesTheListOrTheFirstNamedMemberThatIsAList) {
  const struct {
    const char* name;
    const char* payload;
    const char* expected;
  } cases[] = {
      {"list itself", R"([1, {"a": 2}])", R"([1, {"a": 2}])"},
      {"rooms is an object, items a list", R"({"rooms": {"x": 1}, "items": [3], "list": [4]})",
       "[3]"},
      {"preference order", R"({"list": [4], "rooms": [5]})", "[5]"},
      {"no named list", R"({"rooms": null, "other": [1]})", "[]"},
      {"string", R"("rooms")", "[]"},
      {"null", "null", "[]"},
  };
  for (const auto& c : cases) {
    const Json payload = parsed(c.payload);
    EXPECT_EQ(list_from_sprut_payload(payload, {"rooms", "items", "list"}), parsed(c.expected))
        << c.name;
  }
}

// Numbers become text, so 17 gives "17", and 0 is a valid id. Null, false and blank texts let the
// next id member have its turn, and an item that is not an object has the empty id.
TEST(SprutItemId, TakesTheFirstNonBlankIdMemberTrimmed) {
  const struct {
    const char* item;
    const char* expected;
  } cases[] = {
      {R"({"id": null, "rId": 17})", "17"},
      {R"({"id": "   ", "roomId": " r-1 "})", "r-1"},
      {R"({"id": 0})", "0"},
      {R"({"aId": 2.5, "sId": 3})", "2.5"},
      {R"({"serial": "wb-mr6cu_34/K1"})", "wb-mr6cu_34/K1"},
      {R"({"id": false, "uuid": "u"})", "u"},
      {R"({"name": "no id"})", ""},
      {R"(["id", 1])", ""},
      {R"("id")", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sprut_item_id(parsed(c.item)), c.expected) << c.item;
}

// Runs of blanks and line breaks shrink to one blank before a name is judged, so " \t " counts as
// empty and the title is used. Unlike an id, a name of 0 is passed over. The fallback serves only
// when no name member yields text.
TEST(SprutItemName, TakesTheFirstNameThatCompactsToText) {
  const struct {
    const char* item;
    const char* fallback;
    const char* expected;
  } cases[] = {
      {R"({"name": " \t ", "title": "  Кухня \n 1 "})", "", "Кухня 1"},
      {R"({"label": "L", "displayName": "D"})", "", "L"},
      {R"({"roomName": "Зал"})", "x", "Зал"},
      {R"({"name": 0, "title": 5})", "", "5"},
      {R"({"id": 1})", "Комната 3", "Комната 3"},
      {"[]", "F", "F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sprut_item_name(parsed(c.item), c.fallback), c.expected) << c.item;
  }
  // Names are cut to 90 characters including the ellipsis, so 100 letters leave 89 and "…".
  const std::string long_name(100, 'n');
  EXPECT_EQ(sprut_item_name(Json{{"name", long_name}}), std::string(89, 'n') + "…");
}

// A comma or a quote ends a topic and full stops at its end are dropped, but a blank inside stays,
// so "c d.." gives "c d". Member names are not searched, and "devices" and "controls" must be in
// lower case.
TEST(CollectWbTopics, FindsTopicsInStringsInDocumentOrderEachOnce) {
  const struct {
    const char* name;
    const char* value;
    Topics expected;
  } cases[] = {
      {"comma separated",
       R"({"d": "/devices/wb-mr6_1/controls/K1,/devices/wb-mr6_1/controls/K2"})",
       {"/devices/wb-mr6_1/controls/K1", "/devices/wb-mr6_1/controls/K2"}},
      {"full stop and quotes cut, blanks kept",
       R"(["see /devices/a/controls/b.", "x /devices/a/controls/c d..", "'/devices/e/controls/f'"])",
       {"/devices/a/controls/b", "/devices/a/controls/c d", "/devices/e/controls/f"}},
      {"repeat listed once, nesting in order",
       R"({"a": {"b": ["/devices/x/controls/1"]}, "c": "/devices/x/controls/1", "d": "/devices/y/controls/2"})",
       {"/devices/x/controls/1", "/devices/y/controls/2"}},
      {"member names not searched", R"({"/devices/n/controls/1": "v"})", {}},
      {"letter case significant", R"(["/DEVICES/a/controls/b", "/devices/a/Controls/b"])", {}},
      {"numbers and null", R"([1, null, true, 2.5])", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collect_wb_topics(parsed(c.value)), c.expected) << c.name;
  }
}

// The limit bounds the number of topics already found when a value is entered; it does not cut the
// finished list.
TEST(CollectWbTopics, LimitIsCheckedOnEnteringEachValue) {
  Json accessory = {{"services", Json::array()}};
  for (int i = 0; i < 20; ++i) {
    accessory["services"].push_back({{"topic", "/devices/d/controls/c" + std::to_string(i)}});
  }
  // Each service adds one topic. After c0 to c11 the count is 12, so the next value is not
  // searched.
  const Topics twelve = collect_wb_topics(accessory, 12);
  ASSERT_EQ(twelve.size(), 12u);
  EXPECT_EQ(twelve.back(), "/devices/d/controls/c11");

  // One string holding many topics goes past the limit.
  const Json one = "/devices/a/controls/x; /devices/b/controls/y; /devices/c/controls/z";
  // The text is entered with nothing found yet, which is below the limit of 1, and is then
  // searched to its end, giving three topics.
  EXPECT_EQ(collect_wb_topics(one, 1),
            (Topics{"/devices/a/controls/x", "/devices/b/controls/y", "/devices/c/controls/z"}));
  // With a limit of 0 the bound is already reached on entering the first value.
  EXPECT_EQ(collect_wb_topics(one, 0), Topics{});
}

// One call per level would need 100000 nested stack frames, so the search must keep its own list
// of pending values.
TEST(CollectWbTopics, DeepNestingDoesNotExhaustTheStack) {
  Json deep = "/devices/deep/controls/K1";
  for (int i = 0; i < 100000; ++i) {
    // The array is made first and then filled, because braces around a single Json value may be
    // taken as a copy of it instead of a list. Moving the value avoids copying the whole nest at
    // each level.
    Json wrapper = Json::array();
    wrapper.push_back(std::move(deep));
    deep = std::move(wrapper);
  }
  EXPECT_EQ(collect_wb_topics(deep), Topics{"/devices/deep/controls/K1"});
  // nlohmann destroys nested values without recursion, so this ends too.
}

// Empty texts, null, 0, false and empty lists are passed over. A text of blanks is not empty, so
// it is chosen and then compacts to "", and "Hidden" is never reached; sprut_item_name would have
// moved on to the next member.
TEST(SprutServiceTypeText, TakesTheFirstNonEmptyMember) {
  const struct {
    const char* service;
    const char* expected;
  } cases[] = {
      {R"({"type": "", "serviceType": "Switch"})", "Switch"},
      {R"({"type": null, "serviceType": 0, "name": false, "label": "Lbl"})", "Lbl"},
      {R"({"type": "  ", "serviceType": "Hidden"})", ""},
      {R"({"type": 49})", "49"},
      {R"({"type": [], "name": "  Light   bulb "})", "Light bulb"},
      {R"("Switch")", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sprut_service_type_text(parsed(c.service)), c.expected) << c.service;
  }
}

// The pointers refer to objects inside the accessory, which therefore has to outlive them and stay
// unchanged while they are in use.
TEST(SprutAccessoryServices, KeepsOnlyServiceObjects) {
  const Json accessory = parsed(R"({"services": [{"a": 1}, "x", 3, {"b": 2}, null]})");
  const std::vector<const Json*> services = sprut_accessory_services(accessory);
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(*services[0], parsed(R"({"a": 1})"));
  EXPECT_EQ(*services[1], parsed(R"({"b": 2})"));
  // A temporary accessory is acceptable here because empty() is read before it is destroyed at the
  // end of the statement.
  EXPECT_TRUE(sprut_accessory_services(parsed(R"({"services": {"a": {}}})")).empty());
  EXPECT_TRUE(sprut_accessory_services(parsed("[1]")).empty());
}

// Neither 1 nor "true" counts as writable. The path must have the right shape too: a list of
// characteristics, each with a control object that holds the write member.
TEST(WritableControls, OnlyTheJsonValueTrueCounts) {
  const struct {
    const char* service;
    bool expected;
  } cases[] = {
      {R"({"characteristics": [{"control": {"write": false}}, {"control": {"write": true}}]})",
       true},
      {R"({"characteristics": [{"control": {"write": 1}}, {"control": {"write": "true"}}]})",
       false},
      {R"({"characteristics": [{"control": [{"write": true}]}, {"write": true}]})", false},
      {R"({"characteristics": {"c": {"control": {"write": true}}}})", false},
      {R"([{"control": {"write": true}}])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sprut_service_has_writable_control(parsed(c.service)), c.expected) << c.service;
  }
}

// The type is weighed before the controls. A relay counts without a writable control, and a
// contact sensor does not count even with one. "LightSensor" matches both kinds, and there the
// output wins. A service without a type is judged by its controls alone.
TEST(WritableOutputs, OutputServicesCountAndSensorsOnlyByTheirType) {
  const struct {
    const char* name;
    const char* accessory;
    bool expected;
  } cases[] = {
      {"relay service without a writable control", R"({"services": [{"type": "Relay"}]})", true},
      {"contact sensor with a writable control",
       R"({"services": [{"type": "ContactSensor", "characteristics": [{"control": {"write": true}}]}]})",
       false},
      {"unnamed service with a writable control",
       R"({"services": [{"characteristics": [{"control": {"write": true}}]}]})", true},
      {"sensor and output in one word", R"({"services": [{"type": "LightSensor"}]})", true},
      {"read-only thermostat", R"({"services": [{"type": "Thermostat"}]})", false},
      {"no services", R"({"services": []})", false},
      {"not an object", R"([{"type": "Switch"}])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sprut_accessory_has_writable_output(parsed(c.accessory)), c.expected) << c.name;
  }
}

// Letter case does not matter, but word limits do: "wiren" must not run on into other letters, and
// "wb" needs a "-" or "_" after it. A blank may stand before "wb", an underscore may not, so
// "Свет_wb-mrm2" is refused.
TEST(SprutIsWbAccessory, RecognisesTheMakerInAnyOfItsMembers) {
  const struct {
    const char* accessory;
    bool expected;
  } cases[] = {
      {R"({"manufacturer": "Wiren Board"})", true},
      {R"({"manufacturer": "WIRENBOARD"})", true},
      {R"({"model": "wiren"})", true},
      {R"({"model": "Wirenless"})", false},
      {R"({"modelId": "WB-MR6C"})", true},
      {R"({"name": "wb_msw v3"})", true},
      {R"({"name": "Свет wb-mrm2"})", true},
      {R"({"name": "Свет_wb-mrm2"})", false},
      {R"({"serial": "wb-mr6cu_34/K1"})", true},
      {R"({"manufacturer": "Aqara", "model": "lumi.wbx"})", false},
      {R"({"other": "Wiren Board"})", false},
      {R"("Wiren Board")", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sprut_is_wb_accessory(parsed(c.accessory)), c.expected) << c.accessory;
  }
}

// Channels 1 to 64 are accepted, so K0 and K65 give nothing. The number is written without leading
// zeros and after a capital K, whether the serial has k07, 003 or K64, while the device part keeps
// its letter case.
TEST(SprutWbTopicsFromSerial, DerivesTheRelayChannelTopic) {
  const struct {
    const char* name;
    Json serial;
    bool writable;
    Topics expected;
  } cases[] = {
      {"plain", "wb-mr6cu_34/K1", true, {"/devices/wb-mr6cu_34/controls/K1"}},
      {"lower case k and a leading zero",
       "wb-mr6cu_34/k07",
       true,
       {"/devices/wb-mr6cu_34/controls/K7"}},
      {"no K", "WB-MR6C_12/003", true, {"/devices/WB-MR6C_12/controls/K3"}},
      {"inside other text",
       "relay wb-mrm2-mini_5/K64 (left)",
       true,
       {"/devices/wb-mrm2-mini_5/controls/K64"}},
      {"channel 0", "wb-mr6cu_34/K0", true, {}},
      {"channel 65", "wb-mr6cu_34/K65", true, {}},
      {"four digits", "wb-mr6cu_34/K1234", true, {}},
      {"no channel", "wb-mr6cu_34", true, {}},
      {"without a writable output", "wb-mr6cu_34/K1", false, {}},
      {"serial not a text", 17, true, {}},
  };
  for (const auto& c : cases) {
    Json accessory = {{"manufacturer", "Wiren Board"}, {"serial", c.serial}};
    // A switch counts as a writable output and a temperature sensor does not, which is how a row
    // turns the derivation on or off while its serial stays valid.
    accessory["services"] = Json::array({{{"type", c.writable ? "Switch" : "TemperatureSensor"}}});
    EXPECT_EQ(sprut_wb_topics_from_serial(accessory), c.expected) << c.name;
  }
}

// Here no manufacturer is given, so the "wb-" at the start of the serial has to be enough to
// recognise the maker.
TEST(SprutWbTopicsFromSerial, TheSerialAloneMarksTheMakerAndTheLimitCuts) {
  const Json accessory =
      parsed(R"({"serial": "wb-mr6cu_34/K2", "services": [{"type": "Outlet"}]})");
  EXPECT_EQ(sprut_wb_topics_from_serial(accessory), Topics{"/devices/wb-mr6cu_34/controls/K2"});
  EXPECT_EQ(sprut_wb_topics_from_serial(accessory, 0), Topics{});
  // The serial has the same shape apart from its prefix, so it is the maker check that rejects it.
  const Json not_wb = parsed(R"({"serial": "zz-mr6cu_34/K2", "services": [{"type": "Outlet"}]})");
  EXPECT_EQ(sprut_wb_topics_from_serial(not_wb), Topics{});
  EXPECT_EQ(sprut_wb_topics_from_serial(Json("wb-mr6cu_34/K2")), Topics{});
}

TEST(MergeTopics, KeepsTheFirstPlaceOfEachCompactedTopic) {
  // Blanks around a topic are removed before comparing, so the padded b topic of the second list
  // is the same as the one in the first. The empty text is dropped and the repeated a topic keeps
  // its first place.
  const Topics first = {"/devices/a/controls/1", "", "/devices/b/controls/2"};
  const Topics second = {"  /devices/b/controls/2 ", "/devices/c/controls/3",
                         "/devices/a/controls/1"};
  EXPECT_EQ(merge_topics({first, second}),
            (Topics{"/devices/a/controls/1", "/devices/b/controls/2", "/devices/c/controls/3"}));
  EXPECT_EQ(merge_topics({}), Topics{});
  // Topics are cut to 180 characters including the ellipsis, so 200 letters leave 179 and "…".
  const Topics long_topic = {std::string(200, 't')};
  EXPECT_EQ(merge_topics({long_topic}), Topics{std::string(179, 't') + "…"});
}

}  // namespace
}  // namespace vorn::spruthub
