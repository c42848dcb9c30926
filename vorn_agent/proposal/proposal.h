#pragma once

#include "vorn_agent/core/json.h"

// The import proposal: what a Sprut.hub hub holds (its rooms, devices and
// Wiren Board MQTT topics) as the plan of a future VORN draft, grouped by
// room, for the installer to review in Virized before anything is created.
namespace vorn::proposal {

// Turns a hub preview record (rooms, devices, mqtt_topics, source) into the
// proposal record: readonly, source_path, summary, rooms, devices,
// draft_ready, review_ready, warnings. Pure; never throws on any JSON value.
// Members of the wrong kind count as absent, a device's `topics` that is not
// a list as no topics, and a preview that is not an object as an empty one.
Json spruthub_vorn_proposal(const Json& preview);

}  // namespace vorn::proposal
