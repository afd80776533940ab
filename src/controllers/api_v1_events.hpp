#pragma once
// The live-state event stream of the control API: server-sent events, one "live_state" event per
// change of the account's live state, the current one first, and a comment line every few seconds
// so that a client that left is noticed. The stream ends once `still_authorised` answers false
// (checked every KEY_RECHECK): a key replaced while its stream is open stops receiving at once.
//
// Threads: the stream runs on its connection thread; the relay's watcher (on a sender's thread)
// only queues the state and wakes it. A stream whose client reads too slowly loses the oldest
// states beyond MAX_QUEUED_STATES, never the newest.
#include <chrono>
#include <cstdint>
#include <functional>

#include "app/relay.hpp"
#include "http/response.hpp"
#include "util/json_io.hpp"

namespace vesperon::controllers {

inline constexpr std::size_t MAX_QUEUED_STATES = 64;
inline constexpr std::chrono::seconds KEY_RECHECK{1};

/// The stream response; without a relay it carries the current state and heartbeats only.
/// `still_authorised` runs on the stream's thread; an exception counts as false.
http::Response live_state_events(app::Relay* relay, std::int64_t user_id, util::Json current,
                                 std::function<bool()> still_authorised);

}  // namespace vesperon::controllers
