#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_agent/core/json.h"
#include "vorn_agent/core/regex.h"

// Tolerant readers of the hub's JSON-RPC answers ("room.list",
// "accessory.list", "service.types"). Hub versions nest and name things
// differently, so every reader takes a missing or mistyped member as absent,
// never throws on any JSON value and never changes its input. All functions
// are pure and safe on any thread.
namespace vorn::spruthub {

// "/devices/<device>/controls/<control>", letter case significant. The control
// part allows blanks and slashes, so a match may run on over several words.
const core::Regex& wb_topic_re();  // WB_TOPIC_RE
// A relay channel written in a serial ("wb-mr6cu_34/K1"), letter case ignored,
// with the groups `device` and `control`.
const core::Regex& sprut_wb_serial_re();  // SPRUT_WB_SERIAL_RE

// The first of the named members that is present and not empty (null, false,
// zero, "", [] and {} count as empty); null when there is none.
const Json& first_non_empty_member(const Json& object,
                                   std::initializer_list<std::string_view> names);

// The list itself, or an object's first named member that is a list, else an
// empty list. The result refers into `payload` (or to a static empty list).
const Json& list_from_sprut_payload(const Json& payload,
                                    std::initializer_list<std::string_view> names);
const Json& list_from_sprut_payload(Json&& payload,
                                    std::initializer_list<std::string_view> names) = delete;

// The first of id, rId, roomId, aId, sId, uuid, serial with a non-blank text
// (a number as its decimal text, so 0 gives "0"), trimmed; "" when none.
std::string sprut_item_id(const Json& item);

// The first of name, title, label, displayName, roomName compacted to 90 that
// is not empty; else the fallback.
std::string sprut_item_name(const Json& item, std::string_view fallback = {});

// Wiren Board topics found in any string inside the value, in document order,
// each once, trailing punctuation cut. The limit is checked on entering each
// value, so one string with many topics may take the result past it.
std::vector<std::string> collect_wb_topics(const Json& value, std::size_t limit = 24);

// The first non-empty of type, serviceType, name, label compacted to 120.
std::string sprut_service_type_text(const Json& service);

// The object elements of the accessory's `services` list.
std::vector<const Json*> sprut_accessory_services(const Json& accessory);

// A characteristic whose control's `write` is exactly the JSON value true.
bool sprut_service_has_writable_control(const Json& service);

// An output-like service, or a writable control on a service that is not
// sensor-like.
bool sprut_accessory_has_writable_output(const Json& accessory);

// Maker, model, name or serial say Wiren Board.
bool sprut_is_wb_accessory(const Json& accessory);

// For a writable Wiren Board accessory whose serial names a relay channel
// ("wb-mr6cu_34/K1"), that channel's topic ("/devices/wb-mr6cu_34/controls/K1");
// channels outside 1..64 give nothing.
std::vector<std::string> sprut_wb_topics_from_serial(const Json& accessory, std::size_t limit = 4);

// The topics of all lists in order, each compacted to 180, empty ones dropped,
// each text kept at its first place.
std::vector<std::string> merge_topics(std::initializer_list<std::span<const std::string>> lists);

}  // namespace vorn::spruthub
