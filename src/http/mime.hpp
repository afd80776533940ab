#pragma once
// File name → MIME type from the system's mime.types (read once, on first use; thread-safe), with a
// built-in table for the common web types when the system has none.
#include <string>
#include <string_view>

namespace vesperon::http {

// "application/octet-stream" when nothing matches; text types get "; charset=utf-8".
std::string mime_type_for(std::string_view filename);

}  // namespace vesperon::http
