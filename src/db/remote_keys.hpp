#pragma once
// Per-account versions of the remote-control key, in the table "remote_key" (one row per account,
// created on the first rotation). An account without a row is at version 1, so every account has
// a working key before anyone rotates it, and rotating raises the version so that every earlier key
// stops verifying.
//
// Threads: works on the caller's session, on the caller's thread.
#include <cstdint>

#include "db/database.hpp"

namespace vesperon::db {

// The account's current key version (1 without a row). Throws DatabaseError.
std::int64_t remote_key_version(DbSession& session, std::int64_t user_id);

// Raises the account's key version by one and commits; returns the new version. Throws DatabaseError.
std::int64_t rotate_remote_key(DbSession& session, std::int64_t user_id);

}  // namespace vesperon::db
