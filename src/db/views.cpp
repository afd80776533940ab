/*
 * Turns records into JSON by naming each key by hand, so a new record member stays out of the
 * answers until it is added here. Optional members and absent time stamps become null rather than
 * losing their key, so readers find a fixed set of keys.
 */
#include "db/views.hpp"

namespace vesperon::db {
namespace {

template <typename T>
util::Json optional_json(const std::optional<T>& value) {
  return value ? util::Json(*value) : util::Json(nullptr);
}

util::Json time_json(const std::optional<Timestamp>& value) {
  if (!value) return nullptr;
  std::string text = format_timestamp(*value);
  // Index 10 is the separator right after the ten characters of "YYYY-MM-DD", so "2024-05-01
  // 02:30:00" becomes "2024-05-01T02:30:00". The text must have more than ten characters.
  text[10] = 'T';
  return text;
}

}  // namespace

util::Json public_view(const User& user) {
  return {{"id", user.id},
          {"name", user.name},
          {"email", user.email},
          {"logo", optional_json(user.logo)},
          {"is_admin", optional_json(user.is_admin)},
          {"is_active", optional_json(user.is_active)},
          {"created_at", time_json(user.created_at)}};
}

util::Json public_view(const Setting& setting) {
  return {{"id", setting.id},
          {"user_id", setting.user_id},
          {"font", optional_json(setting.font)},
          {"theme", optional_json(setting.theme)},
          {"logo", optional_json(setting.logo)},
          {"language", optional_json(setting.language)},
          {"timezone", optional_json(setting.timezone)},
          {"primary_color", optional_json(setting.primary_color)},
          {"created_at", time_json(setting.created_at)},
          {"updated_at", time_json(setting.updated_at)}};
}

util::Json public_view(const OutputState& state) {
  return {{"id", state.id},
          {"user_id", state.user_id},
          {"state_json", state.state_json},
          {"updated_at", time_json(state.updated_at)}};
}

}  // namespace vesperon::db
