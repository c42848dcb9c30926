/*
 * Turns loosely shaped hub answers into ids, names, service types and Wiren Board topics. The
 * small readers try member names in a fixed order; the accessory checks build on them, going from
 * service type to writable output to whether a serial yields a topic. Topics come by two paths,
 * free text searched by collect_wb_topics and a relay channel rebuilt from a serial, and
 * merge_topics joins such lists. Readers that return references or pointers hand out parts of
 * their argument, so it must outlive the result.
 */
#include "vorn_agent/spruthub/payload_readers.h"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>

#include "vorn_agent/core/text.h"
#include "vorn_agent/exec/scrub.h"

namespace vorn::spruthub {
namespace {

constexpr std::size_t kNameLimit = 90;
constexpr std::size_t kServiceTypeLimit = 120;
constexpr std::size_t kMakerPartLimit = 160;
constexpr std::size_t kSerialLimit = 120;
constexpr std::size_t kTopicLimit = 180;
constexpr long kFirstChannel = 1;
constexpr long kLastChannel = 64;

// Every topic holds this text, so strings without it skip the pattern.
constexpr std::string_view kTopicMarker = "/devices/";
// Punctuation that ends a sentence or a quotation after a topic in free text.
constexpr std::string_view kTrailingPunctuation = ".,;)'\"";

// Searched, not matched whole, so a type that merely contains one of the words counts:
// "GarageDoorOpener" passes through "garage".
const core::Regex& output_service_re() {
  static const core::Regex re("(switch|light|lightbulb|outlet|relay|dimmer|fan|valve|garage)",
                              core::Regex::kCaseless);
  return re;
}

// Consulted only after output_service_re() has failed. It keeps a writable setting on a sensor
// from passing as an output.
const core::Regex& sensor_service_re() {
  static const core::Regex re("(contact|sensor|pulse|accessoryinformation|security)",
                              core::Regex::kCaseless);
  return re;
}

const core::Regex& wb_maker_re() {
  static const core::Regex re(
      R"((wiren\s*board|\bwiren\b|\bwb[-_][A-Za-z0-9]|\bWB[-_][A-Za-z0-9]))",
      core::Regex::kCaseless);
  return re;
}

// Static, so that readers returning `const Json&` have a value to refer to that outlives the call.
const Json& null_value() {
  static const Json value;
  return value;
}

// Built with Json::array() because a default Json is null, while callers of
// list_from_sprut_payload are promised a list.
const Json& empty_list() {
  static const Json value = Json::array();
  return value;
}

// The text of an id: numbers as their decimal text even when zero.
std::string id_text(const Json& value) {
  if (value.is_number()) return json::number_text(value);
  return json::text_of(value);
}

// `topics` and `seen` are carried from string to string within one walk, so a topic repeated in a
// later string is dropped.
void add_topics_of(std::string_view text, std::vector<std::string>& topics,
                   std::unordered_set<std::string>& seen) {
  if (text.find(kTopicMarker) == std::string_view::npos) return;
  const core::Regex& re = wb_topic_re();
  std::size_t start = 0;
  while (auto match = re.find(text, start)) {
    std::string_view topic = match->group(0);
    // The pattern itself accepts dots, so the full stop of a sentence ends up in the match:
    // "/devices/a/controls/K1." is cut to "/devices/a/controls/K1". The cut comes before the
    // duplicate test, so both spellings count as one topic.
    const std::size_t kept = topic.find_last_not_of(kTrailingPunctuation);
    topic = topic.substr(0, kept == std::string_view::npos ? 0 : kept + 1);
    if (!topic.empty() && seen.emplace(topic).second) topics.emplace_back(topic);
    // A match is never empty: it holds at least "/devices/".
    start = match->end();
  }
}

// Decimal ASCII digits as a number, nullopt for anything else. Channel
// numbers have at most three digits, so this cannot overflow.
std::optional<long> ascii_decimal(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  long value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

const core::Regex& wb_topic_re() {
  static const core::Regex re("/devices/[A-Za-z0-9_.:-]+/controls/[A-Za-z0-9_.:/ -]+");
  return re;
}

const core::Regex& sprut_wb_serial_re() {
  static const core::Regex re(R"(\b(?P<device>wb-[A-Za-z0-9_.:-]+)\/(?P<control>K?\d{1,3})\b)",
                              core::Regex::kCaseless);
  return re;
}

const Json& first_non_empty_member(const Json& object,
                                   std::initializer_list<std::string_view> names) {
  // The choice goes by emptiness, not presence: {"type": "", "name": "Relay"} asked for type, then
  // name, gives "Relay".
  for (const std::string_view name : names) {
    const Json& value = json::member(object, name);
    if (!json::is_empty(value)) return value;
  }
  return null_value();
}

const Json& list_from_sprut_payload(const Json& payload,
                                    std::initializer_list<std::string_view> names) {
  if (payload.is_array()) return payload;
  for (const std::string_view name : names) {
    const Json& value = json::member(payload, name);
    // The first list wins even when it is empty: {"rooms": [], "items": [1]} asked for rooms, then
    // items, gives [].
    if (value.is_array()) return value;
  }
  return empty_list();
}

std::string sprut_item_id(const Json& item) {
  if (!item.is_object()) return {};
  for (const std::string_view name : {"id", "rId", "roomId", "aId", "sId", "uuid", "serial"}) {
    const Json& value = json::member(item, name);
    // Only null is skipped here. Going through first_non_empty_member would also lose the id 0,
    // which is a valid one.
    if (value.is_null()) continue;
    const std::string text = id_text(value);
    const std::string_view trimmed = text::trim(text);
    // A blank text does not end the search: {"id": " ", "rId": 7} gives "7".
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

std::string sprut_item_name(const Json& item, std::string_view fallback) {
  if (item.is_object()) {
    for (const std::string_view name : {"name", "title", "label", "displayName", "roomName"}) {
      // Compacting comes before the test, so a member whose text compacts to nothing gives way to
      // the next name.
      std::string text = exec::vorn_compact(json::member(item, name), kNameLimit);
      if (!text.empty()) return text;
    }
  }
  return std::string(fallback);
}

std::vector<std::string> collect_wb_topics(const Json& value, std::size_t limit) {
  std::vector<std::string> topics;
  std::unordered_set<std::string> seen;
  // Depth first in document order with an explicit stack of open containers,
  // so that a deeply nested answer cannot exhaust the thread's stack.
  std::vector<std::pair<Json::const_iterator, Json::const_iterator>> open;
  // Handles one value: a string is searched at once, a non-empty container is pushed to be walked
  // later, anything else is passed over. False means the limit is reached and ends the walk. With
  // a limit of 24 and 23 topics found, a string holding three new ones still brings the result to
  // 26.
  const auto enter = [&](const Json& node) {
    if (topics.size() >= limit) return false;
    if (node.is_string()) {
      add_topics_of(node.get_ref<const std::string&>(), topics, seen);
    } else if ((node.is_object() || node.is_array()) && !node.empty()) {
      open.emplace_back(node.cbegin(), node.cend());
    }
    return true;
  };
  if (!enter(value)) return topics;
  while (!open.empty()) {
    // Bound by reference, so that advancing `next` moves the iterator kept in the frame; a copy
    // would visit the same child forever.
    auto& [next, end] = open.back();
    if (next == end) {
      open.pop_back();
      continue;
    }
    // Refers into the document, not into `open`, so it stays valid when enter() grows the stack.
    // For an object this is the member's value; member names are not searched.
    const Json& child = *next;
    ++next;  // before enter(), which may grow `open` and move this frame
    if (!enter(child)) break;
  }
  return topics;
}

std::string sprut_service_type_text(const Json& service) {
  // The member is chosen before its text is compacted, unlike in sprut_item_name, so there is no
  // second choice afterwards.
  return exec::vorn_compact(
      first_non_empty_member(service, {"type", "serviceType", "name", "label"}), kServiceTypeLimit);
}

// The pointers refer into `accessory` and hold only while it lives unchanged.
std::vector<const Json*> sprut_accessory_services(const Json& accessory) {
  std::vector<const Json*> services;
  for (const Json& service : json::array_member(accessory, "services")) {
    if (service.is_object()) services.push_back(&service);
  }
  return services;
}

bool sprut_service_has_writable_control(const Json& service) {
  const Json& characteristics = json::array_member(service, "characteristics");
  return std::any_of(characteristics.begin(), characteristics.end(), [](const Json& c) {
    const Json& write = json::member(json::member(c, "control"), "write");
    // The type test must come first, since get<bool>() throws on other types. The string "true"
    // and the number 1 therefore count as not writable.
    return write.is_boolean() && write.get<bool>();
  });
}

bool sprut_accessory_has_writable_output(const Json& accessory) {
  for (const Json* service : sprut_accessory_services(accessory)) {
    const std::string type = sprut_service_type_text(*service);
    // An output-like type is enough without looking at its controls, and wins when the type also
    // matches the sensor words. A service with no type text matches neither pattern, so its
    // writable control decides.
    if (output_service_re().search(type)) return true;
    if (!sensor_service_re().search(type) && sprut_service_has_writable_control(*service)) {
      return true;
    }
  }
  return false;
}

bool sprut_is_wb_accessory(const Json& accessory) {
  if (!accessory.is_object()) return false;
  std::string joined;
  for (const std::string_view name :
       {"manufacturer", "manufacturerId", "model", "modelId", "name", "serial"}) {
    const std::string part = exec::vorn_compact(json::member(accessory, name), kMakerPartLimit);
    if (part.empty()) continue;
    // The blank keeps a word boundary between parts: "ACME" and "WB-MR6" joined without it would
    // read "ACMEWB-MR6", where the pattern's \b before "wb" fails.
    if (!joined.empty()) joined += ' ';
    joined += part;
  }
  return wb_maker_re().search(joined);
}

std::vector<std::string> sprut_wb_topics_from_serial(const Json& accessory, std::size_t limit) {
  std::vector<std::string> topics;
  if (!accessory.is_object()) return topics;
  // All three conditions must hold; the serial is the cheapest to test and
  // rules out most accessories of other makers.
  const std::string serial = exec::vorn_compact(json::member(accessory, "serial"), kSerialLimit);
  const auto match = sprut_wb_serial_re().find(serial);
  if (!match || !sprut_is_wb_accessory(accessory) ||
      !sprut_accessory_has_writable_output(accessory)) {
    return topics;
  }
  std::string_view control = text::trim(match->group("control"));
  // The serial may give the channel with or without the letter, in either case; only the digits go
  // on to the range check.
  if (!control.empty() && (control.front() == 'K' || control.front() == 'k')) {
    control.remove_prefix(1);
  }
  // \d also matches digits of other scripts; a channel written that way is no
  // Wiren Board channel, so it gives no topic.
  const std::optional<long> channel = ascii_decimal(control);
  if (!channel || *channel < kFirstChannel || *channel > kLastChannel) return topics;
  // The channel is written anew from its number, so spellings converge: "wb-mr6cu_34/k07" has
  // channel 7 and gives "/devices/wb-mr6cu_34/controls/K7". The device keeps the serial's own
  // spelling.
  topics.push_back("/devices/" + std::string(match->group("device")) + "/controls/K" +
                   std::to_string(*channel));
  // At most one topic exists here, so this takes effect only for a limit of 0.
  if (topics.size() > limit) topics.resize(limit);
  return topics;
}

std::vector<std::string> merge_topics(std::initializer_list<std::span<const std::string>> lists) {
  std::vector<std::string> merged;
  std::unordered_set<std::string> seen;
  for (const std::span<const std::string> list : lists) {
    for (const std::string& topic : list) {
      // Duplicates are judged by the compacted text, so topics that differ only in what compacting
      // removes become one.
      std::string text = exec::vorn_compact(topic, kTopicLimit);
      if (text.empty() || !seen.insert(text).second) continue;
      // insert() has stored its own copy, so `text` can be moved from without harming `seen`.
      merged.push_back(std::move(text));
    }
  }
  return merged;
}

}  // namespace vorn::spruthub
