/*
 * Packs an account id and a key version into a signed, untimed token and reads them back through
 * the same serializer, so make and verify share one derived key.
 */
#include "security/remote_key.hpp"

namespace vesperon::security {

RemoteKeySerializer::RemoteKeySerializer(std::string_view secret_key) : serializer_(secret_key, REMOTE_KEY_SALT) {}

std::string RemoteKeySerializer::make(std::int64_t user_id, std::int64_t version) const {
  util::Json payload = util::Json::object();
  payload["user_id"] = user_id;
  payload["v"] = version;
  return serializer_.dumps(payload);
}

std::optional<RemoteKeyClaim> RemoteKeySerializer::verify(std::string_view key) const {
  if (key.empty()) return std::nullopt;
  auto payload = serializer_.loads(key);
  // A good signature says nothing about the payload's shape, so the object check comes before find
  // and the iterators.
  if (!payload || !payload->is_object()) return std::nullopt;
  auto user = payload->find("user_id");
  auto version = payload->find("v");
  if (user == payload->end() || !user->is_number_integer()) return std::nullopt;
  if (version == payload->end() || !version->is_number_integer()) return std::nullopt;
  return RemoteKeyClaim{user->get<std::int64_t>(), version->get<std::int64_t>()};
}

}  // namespace vesperon::security
