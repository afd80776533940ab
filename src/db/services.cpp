/*
 * Gives the routes settings and background operations, building a short-lived repository on the
 * held session for each call. The session is borrowed and must outlive the service. Commits happen
 * inside the repositories.
 */
#include "db/services.hpp"

#include <algorithm>

namespace vesperon::db {

// A read that may write: a user's first call inserts and commits the row.
Setting SettingService::get_settings(std::int64_t user_id) {
  return SettingRepository(*session_).get_or_create(user_id);
}

Setting SettingService::update_settings(std::int64_t user_id, const Fields& values) {
  SettingRepository settings(*session_);
  // Comes before the filter, so a missing row is created even when no key turns out to be
  // editable.
  Setting row = settings.get_or_create(user_id);
  Fields editable;
  for (const auto& [key, value] : values) {
    // Given theme and user_id, only theme goes on. A wrong kind of value for an editable key still
    // raises std::invalid_argument in update.
    if (std::find(std::begin(EDITABLE_COLUMNS), std::end(EDITABLE_COLUMNS), key) != std::end(EDITABLE_COLUMNS)) {
      editable.emplace_back(key, value);
    }
  }
  if (editable.empty()) return row;
  auto updated = settings.update(row.id, editable);
  // If the row vanished after it was read, the earlier copy is returned.
  return updated ? *updated : row;
}

Page<Background> BackgroundService::get_backgrounds(std::int64_t user_id, int page, int per_page) {
  return BackgroundRepository(*session_).get_by_user(user_id, page, per_page);
}

Page<Background> BackgroundService::get_backgrounds_by_type(std::int64_t user_id, std::string_view type, int page,
                                                            int per_page) {
  return BackgroundRepository(*session_).get_by_type(user_id, type, page, per_page);
}

Background BackgroundService::create_background(std::int64_t user_id, std::string_view name, std::string_view file,
                                                std::optional<std::string_view> thumbnail, std::string_view type) {
  Fields fields = {{"user_id", user_id}, {"name", std::string(name)}, {"file", std::string(file)},
                   {"type", std::string(type)}};
  // Without a thumbnail the column is left out and becomes NULL; an empty string is stored as
  // such.
  if (thumbnail) fields.emplace_back("thumbnail", std::string(*thumbnail));
  return BackgroundRepository(*session_).create(fields);
}

bool BackgroundService::delete_background(std::int64_t background_id) {
  return BackgroundRepository(*session_).remove(background_id);
}

}  // namespace vesperon::db
