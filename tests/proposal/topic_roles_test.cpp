/*
 * Checks how a control topic, with an optional hint, becomes a role record, and how a device name
 * with its topics becomes a device type. The tests build on each other: label tables, splitting a
 * topic, the role of one channel, its JSON record, relay detection, type inference, and last the
 * role map that filters roles by type. The larger ones loop over tables of named cases and stream
 * the case name into the failure text. Many expected results depend on which keyword rule is tried
 * first, so reordering rules breaks cases even when each rule still matches by itself.
 */
#include "vorn_agent/proposal/topic_roles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::proposal {
namespace {

// Ends in a slash so that a control name can be appended directly.
const std::string kRelay = "/devices/wb-mr6cu_34/controls/";

// relay(2) gives /devices/wb-mr6cu_34/controls/K2, without the /on of a command topic. The K plus
// digits form is what has_wb_relay_topic accepts, so these topics also steer type inference.
std::string relay(int channel) { return kRelay + "K" + std::to_string(channel); }

// Flattens each role to "key topic", so one vector comparison checks which roles were kept, their
// order and their number. Label, command topic and writable are dropped here; RoleOfOneChannel
// covers them.
std::vector<std::string> keys_and_topics(const std::vector<Role>& roles) {
  std::vector<std::string> out;
  for (const Role& role : roles) out.push_back(role.key + " " + role.topic);
  return out;
}

TEST(TopicRoles, LabelTablesInOrder) {
  const char* const role_keys[] = {"power",      "brightness", "color", "openRelay",
                                   "closeRelay", "position",   "value"};
  const char* const type_keys[] = {"light",     "dimmer",  "rgb",  "climate",
                                   "warmFloor", "curtain", "gate", "sensor"};
  // Fatal checks, because the loops below index the tables by the expected sizes and would read
  // past the end of a shorter one.
  ASSERT_EQ(VORN_ROLE_LABELS.size(), std::size(role_keys));
  ASSERT_EQ(VORN_TYPE_LABELS.size(), std::size(type_keys));
  for (std::size_t i = 0; i < std::size(role_keys); ++i) {
    EXPECT_EQ(VORN_ROLE_LABELS[i].first, role_keys[i]);
  }
  for (std::size_t i = 0; i < std::size(type_keys); ++i) {
    EXPECT_EQ(VORN_TYPE_LABELS[i].first, type_keys[i]);
  }
  EXPECT_EQ(role_label("openRelay"), "Открыть");
  EXPECT_EQ(role_label("value"), "Показание");
  EXPECT_EQ(type_label("warmFloor"), "Теплый пол");
  EXPECT_EQ(type_label("rgb"), "RGB/RGBW");
  // An unknown key gives an empty label rather than an error.
  EXPECT_EQ(type_label("lamp"), "");
}

// A topic is framed when it contains /devices/, a device part without a slash, and /controls/.
// Whatever follows is the control, slashes included, minus a trailing /on. The frame is matched
// with its letter case.
TEST(TopicRoles, SplitsTopicsAndNamesThem) {
  const struct {
    const char* name;
    std::string topic;
    // An empty device marks a topic outside the frame; control then holds the whole text with runs
    // of blanks compacted, as in "zigbee2mqtt/hall lamp".
    std::string device, control, readable;
  } cases[] = {
      {"Wiren Board channel", relay(1), "wb-mr6cu_34", "K1", "wb-mr6cu_34 / K1"},
      {"command topic loses /on", relay(1) + "/on", "wb-mr6cu_34", "K1", "wb-mr6cu_34 / K1"},
      {"control keeps its slashes", "/devices/dev/controls/a/b", "dev", "a/b", "dev / a/b"},
      {"anywhere in the text", "x/devices/dev/controls/c", "dev", "c", "dev / c"},
      {"other form: whole compacted text", "zigbee2mqtt/hall   lamp ", "", "zigbee2mqtt/hall lamp",
       "zigbee2mqtt/hall lamp"},
      {"letter case of the frame matters", "/Devices/dev/controls/c", "", "/Devices/dev/controls/c",
       "/Devices/dev/controls/c"},
      {"device part without a slash", "/devices/a/b/controls/c", "", "/devices/a/b/controls/c",
       "/devices/a/b/controls/c"},
      {"control that is only /on: named by the topic", "/devices/dev/controls//on", "dev", "",
       "/devices/dev/controls//on"},
      {"empty", "", "", "", "Канал WB"},
      {"parts cut at 80", "/devices/" + std::string(90, 'd') + "/controls/" + std::string(85, 'c'),
       std::string(79, 'd') + "…", std::string(79, 'c') + "…",
       std::string(79, 'd') + "… / " + std::string(79, 'c') + "…"},
      {"other form cut at 80, name at 100", std::string(120, 'x'), "", std::string(79, 'x') + "…",
       std::string(99, 'x') + "…"},
  };
  // The limits count the ellipsis: 90 d's become 79 plus "…", 80 characters. A framed name joins
  // the two cut parts and may reach 80 + 3 + 80 = 163 characters. For 120 x's the name keeps 99 of
  // them although the control keeps 79, so the name comes from the topic and not from the
  // shortened control.
  for (const auto& c : cases) {
    const TopicParts parts = topic_parts(c.topic);
    EXPECT_EQ(parts.device, c.device) << c.name;
    EXPECT_EQ(parts.control, c.control) << c.name;
    EXPECT_EQ(readable_topic_name(c.topic), c.readable) << c.name;
  }
  // The Json overload treats null as empty text and turns a number into its digits.
  EXPECT_EQ(topic_parts(Json()).control, "");
  EXPECT_EQ(topic_parts(Json(42)).control, "42");
}

// The first matching rule wins, and the hint takes part in matching. Some keywords match inside a
// word ("up" in Group gives openRelay), while others need a whole word, so Dimension and Вклад
// stay plain readings.
TEST(TopicRoles, RoleOfOneChannel) {
  const struct {
    const char* name;
    std::string topic;
    std::string hint;
    std::string key;
    std::string command_topic;  // empty: read-only
  } cases[] = {
      {"relay channel", relay(1), "", "power", relay(1) + "/on"},
      {"command topic gets exactly one /on", relay(1) + "/on", "", "power", relay(1) + "/on"},
      {"Group contains up", "/devices/meter_7/controls/Group", "", "openRelay",
       "/devices/meter_7/controls/Group/on"},
      {"Supply Voltage contains up", "/devices/meter_7/controls/Supply Voltage", "", "openRelay",
       "/devices/meter_7/controls/Supply Voltage/on"},
      {"brightness rule before colour", "/devices/meter_7/controls/Red Brightness", "",
       "brightness", "/devices/meter_7/controls/Red Brightness/on"},
      {"Dimmer hint turns a reading into brightness", "/devices/meter_7/controls/Temperature",
       "Dimmer", "brightness", "/devices/meter_7/controls/Temperature/on"},
      {"Dimmer hint turns a relay into brightness", relay(2), "Dimmer", "brightness",
       relay(2) + "/on"},
      {"nothing recognisable", "/devices/meter_7/controls/Temperature", "", "value", ""},
      {"dim only as a word", "/devices/meter_7/controls/Dimension", "", "value", ""},
      {"open before position", "/devices/meter_7/controls/Open Position", "", "openRelay",
       "/devices/meter_7/controls/Open Position/on"},
      {"close", "/devices/gate_1/controls/Close", "", "closeRelay",
       "/devices/gate_1/controls/Close/on"},
      {"position", "/devices/meter_7/controls/Position", "", "position",
       "/devices/meter_7/controls/Position/on"},
      {"letter case ignored", "/devices/meter_7/controls/LIGHT", "", "power",
       "/devices/meter_7/controls/LIGHT/on"},
      {"other topic form", "zigbee2mqtt/kitchen/switch", "", "power",
       "zigbee2mqtt/kitchen/switch/on"},
      {"Яркость", "/devices/panel_1/controls/Яркость", "", "brightness",
       "/devices/panel_1/controls/Яркость/on"},
      {"вкл as a word", "/devices/panel_1/controls/Кнопка ВКЛ", "", "power",
       "/devices/panel_1/controls/Кнопка ВКЛ/on"},
      {"вкл inside вклад", "/devices/panel_1/controls/Вклад", "", "value", ""},
      {"Открыть", "/devices/panel_1/controls/Открыть", "", "openRelay",
       "/devices/panel_1/controls/Открыть/on"},
      {"Закрыть", "/devices/panel_1/controls/Закрыть", "", "closeRelay",
       "/devices/panel_1/controls/Закрыть/on"},
      {"Позиция", "/devices/panel_1/controls/Позиция", "", "position",
       "/devices/panel_1/controls/Позиция/on"},
  };
  for (const auto& c : cases) {
    const Role role = topic_role(c.topic, c.hint);
    EXPECT_EQ(role.key, c.key) << c.name;
    // Compared through role_label, so the record and the label table cannot drift apart.
    EXPECT_EQ(role.label, role_label(c.key)) << c.name;
    // The topic stays as given, even when it already ends in /on; the command topic then equals it
    // instead of gaining a second /on.
    EXPECT_EQ(role.topic, c.topic) << c.name;
    EXPECT_EQ(role.command_topic, c.command_topic) << c.name;
    // writable and a non-empty command topic go together: a role without one is read-only.
    EXPECT_EQ(role.writable, !c.command_topic.empty()) << c.name;
  }
}

TEST(TopicRoles, RoleRecordAndTopicLimits) {
  // Compared as text, which also fixes the order of the members and the unescaped Cyrillic.
  EXPECT_EQ(json::dump(role_json(topic_role(relay(1)))),
            R"({"key":"power","label":"Включение","topic":"/devices/wb-mr6cu_34/controls/K1",)"
            R"("command_topic":"/devices/wb-mr6cu_34/controls/K1/on","writable":true})");

  // The device decides the role while the control is cut; the topic and the
  // command topic are cut at their own limits.
  const std::string topic = "/devices/power/controls/" + std::string(300, 'x');
  const Role role = topic_role(topic);
  EXPECT_EQ(role.key, "power");
  // The topic is 24 + 300 = 324 characters long; 179 of them and the ellipsis make 180.
  EXPECT_EQ(role.topic, topic.substr(0, 179) + "…");
  // 189 original characters survive, more than the 179 in role.topic, so the command topic is
  // derived from the uncut topic.
  EXPECT_EQ(role.command_topic, topic.substr(0, 189) + "…");
}

// A relay channel is K or k plus digits directly after /controls/, followed by a slash or the end
// of the text. One such topic anywhere in the list is enough.
TEST(TopicRoles, RelayChannelTest) {
  const struct {
    const char* name;
    std::vector<std::string> topics;
    bool expected;
  } cases[] = {
      {"K1 at the end", {relay(1)}, true},
      {"lower-case k before a slash", {"/devices/a/controls/k12/on"}, true},
      {"second topic", {"zigbee2mqtt/x", "/devices/a/controls/K3"}, true},
      {"digits then a letter", {"/devices/a/controls/K1x"}, false},
      {"no digits", {"/devices/a/controls/K"}, false},
      {"a word starting with K", {"/devices/a/controls/Kitchen"}, false},
      {"not a control", {"/devices/K1"}, false},
      {"no topics", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_wb_relay_topic(c.topics), c.expected) << c.name;
}

// Pins the precedence of the type rules: a curtain name beats a relay channel, a relay channel
// beats a sensor word, and a sensor word beats a light word. The warm floor stems may stand apart
// but must share a line.
TEST(TopicRoles, DeviceTypeRulesInOrder) {
  const char* const kDefaultNote = "Тип определен по умолчанию, проверь вручную.";
  const struct {
    const char* case_name;
    std::string name;
    std::string hint;
    std::vector<std::string> topics;
    std::string type;
    // Light is the type that occurs with each level: relay(1) gives high, the word Switch gives
    // medium, and "Прибор" with nothing to match falls to the default with low.
    std::string confidence;
  } cases[] = {
      {"relay channel", "Люстра", "", {relay(1)}, "light", "high"},
      {"curtain name beats relay channel", "Curtain", "", {relay(1)}, "curtain", "medium"},
      {"no keyword: the default", "Прибор", "", {}, "light", "low"},
      {"warm floor in Russian", "Теплый пол ванная", "", {}, "warmFloor", "medium"},
      {"тепл and пол apart", "Тепло в зале, пол", "", {}, "warmFloor", "medium"},
      {"тепл and пол across a line break", "тепл\nпол", "", {}, "light", "low"},
      {"Подсветка", "Подсветка кухни", "", {}, "light", "high"},
      {"rgb before dimmer", "RGB Dimmer", "", {}, "rgb", "medium"},
      {"цвет", "Цветная лампа", "", {}, "rgb", "medium"},
      {"dimmer before curtain", "Диммер штор", "", {}, "dimmer", "medium"},
      {"curtain before gate", "Жалюзи у ворот", "", {}, "curtain", "medium"},
      {"gate", "Калитка", "", {}, "gate", "medium"},
      {"climate by hint", "Кухня", "Thermostat", {}, "climate", "medium"},
      {"letter case ignored", "ШТОРА", "", {}, "curtain", "medium"},
      {"relay word without a relay channel", "Switch", "", {}, "light", "medium"},
      {"relays is no relay word, but a light keyword", "Relays", "", {}, "light", "high"},
      {"sensor before light", "Motion light", "", {}, "sensor", "medium"},
      {"датчик", "Датчик двери", "", {}, "sensor", "medium"},
      {"relay channel before sensor", "Датчик", "", {relay(2)}, "light", "high"},
      {"k number as a word", "Group K2", "", {}, "light", "high"},
      {"keyword in a topic", "Прибор", "", {"/devices/meter_7/controls/CO2"}, "sensor", "medium"},
      {"бра", "Бра", "", {}, "light", "high"},
  };
  for (const auto& c : cases) {
    const DeviceType t = infer_vorn_device_type(c.name, c.hint, c.topics);
    EXPECT_EQ(t.type, c.type) << c.case_name;
    EXPECT_EQ(t.confidence, c.confidence) << c.case_name;
    // The note belongs to the default alone; a type found by a rule must come with no notes.
    const std::vector<std::string> notes =
        c.confidence == "low" ? std::vector<std::string>{kDefaultNote} : std::vector<std::string>{};
    EXPECT_EQ(t.notes, notes) << c.case_name;
  }
}

TEST(TopicRoles, RoleMapFiltersByType) {
  const std::string meter = "/devices/meter_7/controls/";
  std::vector<std::string> ten;
  for (int i = 1; i <= 10; ++i) ten.push_back(relay(i));
  std::vector<std::string> thirteen;
  // Twelve relays fill the topic limit and the reading comes thirteenth. If it counted, a sensor
  // would keep that reading; since it does not, the sensor falls back to its first role, power on
  // relay(1).
  for (int i = 1; i <= 12; ++i) thirteen.push_back(relay(i));
  thirteen.push_back(meter + "Temperature");

  // Duplicates go before the light limit is applied: relays 1, 1, 2, 3, 4, 5 give 1 to 4, whereas
  // counting first would stop at 3.
  const struct {
    const char* name;
    std::vector<std::string> topics;
    std::string type;
    // Passed on to every role: with "Dimmer" even Temperature becomes brightness.
    std::string hint;
    std::vector<std::string> expected;
  } cases[] = {
      {"light keeps the first four power roles",
       {meter + "Temperature", relay(1), relay(2), relay(3), relay(4), relay(5), relay(6)},
       "light",
       "",
       {"power " + relay(1), "power " + relay(2), "power " + relay(3), "power " + relay(4)}},
      {"light counts a repeated power role once",
       {relay(1), relay(1), relay(2), relay(3), relay(4), relay(5)},
       "light",
       "",
       {"power " + relay(1), "power " + relay(2), "power " + relay(3), "power " + relay(4)}},
      {"light without power keeps the first two distinct",
       {meter + "Temperature", meter + "Temperature", meter + "Humidity", meter + "Voltage"},
       "light",
       "",
       {"value " + meter + "Temperature", "value " + meter + "Humidity"}},
      {"light without power keeps the first two",
       {meter + "Temperature", meter + "Humidity", meter + "Voltage"},
       "light",
       "",
       {"value " + meter + "Temperature", "value " + meter + "Humidity"}},
      {"sensor with only writable roles keeps the first",
       {meter + "Group", relay(1), relay(2)},
       "sensor",
       "",
       {"openRelay " + meter + "Group"}},
      {"sensor keeps only readings",
       {relay(1), meter + "Temperature", relay(2), meter + "Humidity"},
       "sensor",
       "",
       {"value " + meter + "Temperature", "value " + meter + "Humidity"}},
      {"other types keep up to eight",
       ten,
       "curtain",
       "",
       {"power " + relay(1), "power " + relay(2), "power " + relay(3), "power " + relay(4),
        "power " + relay(5), "power " + relay(6), "power " + relay(7), "power " + relay(8)}},
      {"only the first twelve topics count", thirteen, "sensor", "", {"power " + relay(1)}},
      {"same key and compacted topic kept once",
       {relay(1), relay(1) + "  ", relay(2)},
       "curtain",
       "",
       {"power " + relay(1), "power " + relay(2)}},
      {"the hint decides every role",
       {relay(1), meter + "Temperature"},
       "dimmer",
       "Dimmer",
       {"brightness " + relay(1), "brightness " + meter + "Temperature"}},
      {"no topics", {}, "sensor", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keys_and_topics(make_proposal_role_map(c.topics, c.type, c.hint)), c.expected)
        << c.name;
  }
  // Of two topics that compact alike, the first keeps its command topic.
  const std::vector<Role> kept =
      make_proposal_role_map(std::vector<std::string>{relay(1) + " ", relay(1)}, "curtain", "");
  // Fatal, since kept[0] must exist for the next check.
  ASSERT_EQ(kept.size(), 1u);
  // The blank before /on shows which topic won: the second would have given K1/on without it.
  EXPECT_EQ(kept[0].command_topic, relay(1) + " /on");
}

}  // namespace
}  // namespace vorn::proposal
