/*
 * Carries a user id in signed text: make wraps the id in a JSON object and signs it, and verify
 * reads the id only after the serializer has accepted the token.
 */
#include "security/output_token.hpp"

namespace vesperon::security {

OutputTokenSerializer::OutputTokenSerializer(std::string_view secret_key)
    : serializer_(secret_key, OUTPUT_TOKEN_SALT) {}

std::string OutputTokenSerializer::make(std::int64_t user_id) const {
  util::Json payload = util::Json::object();
  payload["user_id"] = user_id;
  return serializer_.dumps(payload);
}

std::optional<std::int64_t> OutputTokenSerializer::verify(std::string_view token) const {
  if (token.empty()) return std::nullopt;
  auto payload = serializer_.loads(token);
  if (!payload || !payload->is_object()) return std::nullopt;
  auto it = payload->find("user_id");
  // An id stored as "7" or 7.0 is refused, not converted.
  if (it == payload->end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

}  // namespace vesperon::security
