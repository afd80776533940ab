#pragma once
#include <string>
#include <vector>

#include "db/connection_url.hpp"

namespace vesperon::db {

class DbSession;

// Table names in creation order (owners before the rows that point at them).
const std::vector<std::string>& table_names();

// The CREATE TABLE IF NOT EXISTS statements of one dialect, in creation order.
std::vector<std::string> create_table_statements(Dialect dialect);

// Runs them inside the session's write transaction (the caller commits). Throws DatabaseError.
void create_missing_tables(DbSession& session);

}  // namespace vesperon::db
