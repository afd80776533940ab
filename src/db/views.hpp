#pragma once
// What of a record may leave the server: pages, JSON islands and JSON answers get these views,
// never the records themselves. A user's view has no password hash.
#include "db/records.hpp"
#include "util/json_io.hpp"

namespace vesperon::db {

// Time stamps as ISO 8601 text without a zone ("2024-05-01T02:30:00.123456"); null when absent.
util::Json public_view(const User& user);
util::Json public_view(const Setting& setting);
util::Json public_view(const OutputState& state);

}  // namespace vesperon::db
