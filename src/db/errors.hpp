#pragma once
#include <stdexcept>
#include <string>

namespace vesperon::db {

// Every failure of the database layer reaches callers as this type (the driver's own error types
// stay inside src/db). `kind()` lets callers tell an unreachable server from a refused statement.
class DatabaseError : public std::runtime_error {
 public:
  enum class Kind {
    Connection,  // the server or file cannot be reached or opened, or the connection broke
    Constraint,  // a unique, foreign-key or not-null constraint refused the statement
    Other,
  };
  DatabaseError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

}  // namespace vesperon::db
