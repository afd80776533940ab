#pragma once
#include <stdexcept>
#include <string>

namespace vesperon::http {

// Thrown by handlers and hooks to answer with an HTTP error (the error handlers of the router turn it
// into a page); `description` is the text shown to the user, empty for the standard one.
class HttpError : public std::runtime_error {
 public:
  explicit HttpError(int status, std::string description = {})
      : std::runtime_error("HTTP " + std::to_string(status)), status_(status), description_(std::move(description)) {}
  int status() const { return status_; }
  const std::string& description() const { return description_; }

 private:
  int status_;
  std::string description_;
};

}  // namespace vesperon::http
