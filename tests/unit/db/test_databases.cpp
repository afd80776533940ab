/*
 * Sends a statement to the session's write connection, inside the database layer's error
 * translation.
 */
#include <gtest/gtest.h>
#include <soci/soci.h>

#include "test_databases.hpp"

namespace vesperon::db::testing {

void ScratchDatabase::execute(DbSession& session, const std::string& statement) {
  translate_errors([&] { session.for_write() << statement; });
}

}  // namespace vesperon::db::testing
