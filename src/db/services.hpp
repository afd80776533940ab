#pragma once
// Services used by the routes, over the repositories. Errors and threads as in repositories.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/repositories.hpp"

namespace vesperon::db {

class SettingService {
 public:
  // The columns update_settings may change; every other key is ignored.
  static constexpr std::string_view EDITABLE_COLUMNS[] = {"font",     "theme",    "logo",
                                                          "language", "timezone", "primary_color"};

  explicit SettingService(DbSession& session) : session_(&session) {}
  // The user's settings row, created with every default when missing.
  Setting get_settings(std::int64_t user_id);
  // Sets the editable columns named in `values` (identity, owner and time-stamp keys, and any
  // other key, are ignored), commits and returns the row.
  Setting update_settings(std::int64_t user_id, const Fields& values);

 private:
  DbSession* session_;
};

class BackgroundService {
 public:
  explicit BackgroundService(DbSession& session) : session_(&session) {}
  Page<Background> get_backgrounds(std::int64_t user_id, int page = 1, int per_page = DEFAULT_PER_PAGE);
  Page<Background> get_backgrounds_by_type(std::int64_t user_id, std::string_view type, int page = 1,
                                           int per_page = DEFAULT_PER_PAGE);
  Background create_background(std::int64_t user_id, std::string_view name, std::string_view file,
                               std::optional<std::string_view> thumbnail = std::nullopt,
                               std::string_view type = "image");
  bool delete_background(std::int64_t background_id);

 private:
  DbSession* session_;
};

}  // namespace vesperon::db
