#include "vorn_agent/proposal/topic_roles.h"

#include <algorithm>
#include <array>

#include "vorn_agent/core/regex.h"
#include "vorn_agent/core/text.h"
#include "vorn_agent/exec/scrub.h"

namespace vorn::proposal {
namespace {

using core::Regex;

constexpr std::size_t kPartLimit = 80;
constexpr std::size_t kNameLimit = 100;
constexpr std::size_t kTopicLimit = 180;
constexpr std::size_t kCommandTopicLimit = 190;
constexpr std::size_t kTopicsPerDevice = 12;
constexpr std::size_t kRolesPerDevice = 8;
constexpr std::size_t kLightPowerRoles = 4;
constexpr std::size_t kLightFallbackRoles = 2;

constexpr std::string_view kCommandSuffix = "/on";
constexpr std::string_view kReadingKey = "value";

std::string_view label_of(std::span<const KeyLabel> table, std::string_view key) {
  for (const auto& [k, label] : table) {
    if (k == key) return label;
  }
  return {};
}

// Keyword rules, tried in order on lower-cased text (hence the patterns in
// lower case): the first whose pattern occurs anywhere decides.
struct Rule {
  Regex pattern;
  std::string_view key;
};

const Rule* first_rule(std::span<const Rule> rules, std::string_view lowered) {
  for (const Rule& rule : rules) {
    if (rule.pattern.search(lowered)) return &rule;
  }
  return nullptr;
}

std::span<const Rule> role_rules() {
  static const Rule rules[] = {
      {Regex(R"((bright|dimmer|level|dim\b|ярк))"), "brightness"},
      {Regex(R"((rgb|color|colour|red|green|blue|white|hsv))"), "color"},
      {Regex(R"((open|up|откр))"), "openRelay"},
      {Regex(R"((close|down|закр))"), "closeRelay"},
      {Regex(R"((position|pos|позиц))"), "position"},
      {Regex(R"(\b(k\d+|relay|switch|light|enabled|power|on|вкл)\b)"), "power"},
  };
  return rules;
}

// Type rules before the relay-channel test, and the two after it.
struct TypeRule {
  Regex pattern;
  std::string_view type;
  std::string_view confidence;
};

std::span<const TypeRule> type_rules_before_relay() {
  static const TypeRule rules[] = {
      {Regex(R"((rgb|rgbw|color|colour|лента|цвет))"), "rgb", "medium"},
      {Regex(R"((dimmer|brightness|дим|ярк|level))"), "dimmer", "medium"},
      {Regex(R"((curtain|blind|shade|штор|жалюз))"), "curtain", "medium"},
      {Regex(R"((gate|garage|ворот|калит))"), "gate", "medium"},
      // "." stops at a line break, so "тепл" and "пол" must share a line.
      {Regex(R"((floor|тепл.*пол|heating floor))"), "warmFloor", "medium"},
      {Regex(R"((climate|thermostat|hvac|кондиц|климат))"), "climate", "medium"},
  };
  return rules;
}

std::span<const TypeRule> type_rules_after_relay() {
  static const TypeRule rules[] = {
      {Regex(R"((temp|humidity|motion|sensor|датчик|темп|влаж|lux|co2))"), "sensor", "medium"},
      {Regex(R"((light|lamp|relay|switch|\bk\d+\b|свет|подсвет|бра|спот|трек|реле))"), "light",
       "high"},
  };
  return rules;
}

// The device and control of a topic, each compacted to 80: views into the
// topic or into `storage`, so that splitting the channels of a device copies
// nothing that is already compact.
struct PartViews {
  std::string_view device;
  std::string_view control;
};

PartViews split_topic(std::string_view topic, std::array<std::string, 2>& storage) {
  static const Regex wiren_board(R"(/devices/([^/]+)/controls/(.+)$)");
  const auto match = wiren_board.find(topic);
  if (!match) return {{}, exec::vorn_compact_view(topic, kPartLimit, storage[1])};
  PartViews parts{exec::vorn_compact_view(match->group(1), kPartLimit, storage[0]),
                  exec::vorn_compact_view(match->group(2), kPartLimit, storage[1])};
  if (parts.control.ends_with(kCommandSuffix)) parts.control.remove_suffix(kCommandSuffix.size());
  return parts;
}

// A role before its label and command topic: enough to drop repeats and
// filter by type, so that only the roles a device keeps are completed.
struct DraftRole {
  std::string_view key;
  std::string_view given;  // the topic as passed in
  bool compacted_differs = false;
  std::string compacted;  // the compacted topic, when it differs from `given`

  std::string_view topic() const { return compacted_differs ? compacted : given; }
};

// `lowered` is scratch space, kept by the caller so that the channels of a
// device share one buffer. Lower case maps code point by code point, so the
// parts lowered one after another give the lowered joined text.
DraftRole draft_role(std::string_view topic, std::string_view type_hint, std::string& lowered) {
  std::array<std::string, 2> storage;
  const PartViews parts = split_topic(topic, storage);
  lowered.clear();
  text::append_lower(lowered, parts.device);
  lowered += ' ';
  text::append_lower(lowered, parts.control);
  lowered += ' ';
  text::append_lower(lowered, type_hint);
  const Rule* rule = first_rule(role_rules(), lowered);

  DraftRole draft;
  draft.key = rule ? rule->key : kReadingKey;
  draft.given = topic;
  const std::string_view compacted = exec::vorn_compact_view(topic, kTopicLimit, draft.compacted);
  draft.compacted_differs = compacted.data() != topic.data() || compacted.size() != topic.size();
  return draft;
}

Role complete(const DraftRole& draft) {
  Role role;
  role.key = draft.key;
  role.label = role_label(draft.key);
  role.topic = draft.topic();
  // Only a reading is read-only: every rule that matches names a command.
  role.writable = draft.key != kReadingKey;
  if (role.writable) {
    std::string command;
    command.reserve(draft.given.size() + kCommandSuffix.size());
    command.append(draft.given);
    if (!command.ends_with(kCommandSuffix)) command += kCommandSuffix;
    role.command_topic = exec::vorn_compact(std::move(command), kCommandTopicLimit);
  }
  return role;
}

}  // namespace

std::string_view role_label(std::string_view key) { return label_of(VORN_ROLE_LABELS, key); }
std::string_view type_label(std::string_view key) { return label_of(VORN_TYPE_LABELS, key); }

TopicParts topic_parts(std::string_view topic) {
  std::array<std::string, 2> storage;
  const PartViews parts = split_topic(topic, storage);
  return {std::string(parts.device), std::string(parts.control)};
}

TopicParts topic_parts(const Json& topic) { return topic_parts(json::text_of(topic)); }

std::string readable_topic_name(std::string_view topic) {
  const TopicParts parts = topic_parts(topic);
  if (!parts.device.empty() && !parts.control.empty()) {
    return parts.device + " / " + parts.control;
  }
  std::string name = exec::vorn_compact(topic, kNameLimit);
  return name.empty() ? "Канал WB" : name;
}

Json role_json(Role role) {
  Json record = Json::object();
  // Sized first: a growing object copies its members instead of moving them.
  record.get_ref<Json::object_t&>().reserve(5);
  record["key"] = std::move(role.key);
  record["label"] = std::move(role.label);
  record["topic"] = std::move(role.topic);
  record["command_topic"] = std::move(role.command_topic);
  record["writable"] = role.writable;
  return record;
}

Role topic_role(std::string_view topic, std::string_view type_hint) {
  std::string lowered;
  return complete(draft_role(topic, type_hint, lowered));
}

bool has_wb_relay_topic(std::span<const std::string> topics) {
  static const Regex relay(R"(/controls/K\d+(?:$|/))", Regex::kCaseless);
  return std::any_of(topics.begin(), topics.end(),
                     [](const std::string& topic) { return relay.search(topic); });
}

DeviceType infer_vorn_device_type(std::string_view name, std::string_view type_hint,
                                  std::span<const std::string> topics) {
  std::size_t size = name.size() + 1 + type_hint.size();
  for (const std::string& topic : topics) size += 1 + topic.size();
  std::string lowered;
  lowered.reserve(size);
  text::append_lower(lowered, name);
  lowered += ' ';
  text::append_lower(lowered, type_hint);
  for (const std::string& topic : topics) {
    lowered += ' ';
    text::append_lower(lowered, topic);
  }

  for (const TypeRule& rule : type_rules_before_relay()) {
    if (rule.pattern.search(lowered))
      return {std::string(rule.type), std::string(rule.confidence), {}};
  }
  static const Regex relay_word(R"((switch|lightbulb|outlet|\brelay\b))");
  const bool relay_channel = has_wb_relay_topic(topics);
  if (relay_channel || relay_word.search(lowered)) {
    return {"light", relay_channel ? "high" : "medium", {}};
  }
  for (const TypeRule& rule : type_rules_after_relay()) {
    if (rule.pattern.search(lowered))
      return {std::string(rule.type), std::string(rule.confidence), {}};
  }
  return {"light", "low", {"Тип определен по умолчанию, проверь вручную."}};
}

std::vector<Role> make_proposal_role_map(std::span<const std::string> topics, std::string_view type,
                                         std::string_view type_hint) {
  // Which roles a type keeps: those with one key (all keys when empty), up
  // to a count; when none has that key, the first `fallback` roles.
  std::string_view wanted;
  std::size_t most = kRolesPerDevice;
  std::size_t fallback = 0;
  if (type == "sensor") {
    wanted = kReadingKey;
    // A sensor whose channels all look writable still shows one of them.
    fallback = 1;
  } else if (type == "light") {
    wanted = "power";
    most = kLightPowerRoles;
    fallback = kLightFallbackRoles;
  }

  std::string lowered;
  std::vector<DraftRole> drafts;
  drafts.reserve(kTopicsPerDevice);
  std::vector<Role> roles;
  for (const std::string& topic : topics.first(std::min(topics.size(), kTopicsPerDevice))) {
    // Once enough roles are kept, later channels cannot change them.
    if (roles.size() == most) break;
    DraftRole draft = draft_role(topic, type_hint, lowered);
    const bool seen = std::any_of(drafts.begin(), drafts.end(), [&](const DraftRole& kept) {
      return kept.key == draft.key && kept.topic() == draft.topic();
    });
    if (seen) continue;
    if (wanted.empty() || draft.key == wanted) roles.push_back(complete(draft));
    drafts.push_back(std::move(draft));
  }
  if (roles.empty()) {
    for (std::size_t i = 0; i < std::min(drafts.size(), fallback); ++i) {
      roles.push_back(complete(drafts[i]));
    }
  }
  return roles;
}

}  // namespace vorn::proposal
