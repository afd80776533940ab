#pragma once
// The signed cookie session: a JSON object kept in the client's cookie, signed with the application's
// secret so it cannot be altered, and notices (one-time messages with a category) kept inside it.
// A Session belongs to one request; it is not shared between threads.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json_io.hpp"

namespace vesperon::http {

class Session {
 public:
  // The stored value of `key`, or nothing.
  const util::Json* find(std::string_view key) const;
  std::optional<std::string> get_string(std::string_view key) const;
  void set(std::string_view key, util::Json value);
  // True when the key was there.
  bool remove(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  void clear();
  bool empty() const { return data_.empty(); }

  // A permanent session outlives the browser (cookie with an expiry date); otherwise it ends with the
  // browser session.
  bool permanent() const { return permanent_; }
  void set_permanent(bool permanent);

  // Notices: shown once on the next rendered page.
  void flash(std::string message, std::string category = "message");
  // Takes every pending notice as (category, message) pairs; they are gone afterwards.
  std::vector<std::pair<std::string, std::string>> take_flashes();
  bool has_flashes() const;

  bool modified() const { return modified_; }
  // Also for the codec and tests: the whole stored object.
  const util::Json& data() const { return data_; }
  void assign(util::Json data, bool permanent);

 private:
  util::Json data_ = util::Json::object();
  bool permanent_ = false;
  bool modified_ = false;
};

struct CookieSettings {
  std::string name;
  std::chrono::seconds lifetime{30 * 24 * 3600};
  bool refresh_each_request = true;
  bool secure = false;
  bool http_only = true;
  std::string same_site = "Lax";
  std::string path = "/";
};

// Signs and reads session cookies. Immutable after construction; safe from any thread.
class SessionCodec {
 public:
  // Throws std::invalid_argument when the secret is empty.
  SessionCodec(std::string_view secret_key, CookieSettings settings);

  // The session stored in a cookie value; an empty session when the cookie is missing, tampered,
  // foreign or expired.
  Session load(const std::optional<std::string>& cookie_value) const;
  // The Set-Cookie header value to send after a request, or nothing when the cookie can stay as it
  // is. `had_cookie` tells whether the request carried one (an emptied session then deletes it).
  std::optional<std::string> save(const Session& session, bool had_cookie) const;
  const CookieSettings& settings() const { return settings_; }

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
  CookieSettings settings_;
};

// Set-Cookie value for a cookie; max_age 0 deletes it, nothing makes a browser-session cookie.
std::string make_set_cookie(std::string_view name, std::string_view value, std::optional<std::chrono::seconds> max_age,
                            const CookieSettings& flags);
// Cookie header "a=1; b=2" into name/value pairs (the first of repeated names wins).
std::vector<std::pair<std::string, std::string>> parse_cookie_header(std::string_view header);

}  // namespace vesperon::http
