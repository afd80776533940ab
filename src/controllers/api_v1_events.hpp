#pragma once
// The live-state event stream of the control API: server-sent events, one "live_state" event per
// change of the account's live state, the current one first, and a comment line every few seconds
// so that a client that left is noticed.
//
// Threads: the stream runs on its connection thread; the relay's watcher (on a sender's thread)
// only queues the state and wakes it. A stream whose client reads too slowly loses the oldest
// states beyond MAX_QUEUED_STATES, never the newest.
#include <cstdint>

#include "app/relay.hpp"
#include "http/response.hpp"
#include "util/json_io.hpp"

namespace vesperon::controllers {

inline constexpr std::size_t MAX_QUEUED_STATES = 64;

/// The stream response; without a relay it carries the current state and heartbeats only.
http::Response live_state_events(app::Relay* relay, std::int64_t user_id, util::Json current);

}  // namespace vesperon::controllers
