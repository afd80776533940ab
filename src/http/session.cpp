/*
 * Carries per-visitor state between requests as a JSON object inside a signed cookie.
 * SessionCodec::load checks the cookie and fills a Session through assign, which leaves it marked
 * unmodified. Changes made during the request set the modified flag, and save reads that flag to
 * choose between a new cookie, a deleting cookie and none. Notices and the permanent marker live
 * under reserved keys of the same object; load takes the marker out and save puts it back, so it
 * stays out of the loaded data.
 */
#include "http/session.hpp"

#include <ctime>

#include "security/signed_token.hpp"
#include "util/text.hpp"

namespace vesperon::http {
namespace {

constexpr std::string_view FLASHES = "_flashes";
constexpr std::string_view PERMANENT = "_permanent";

// Uses gmtime_r because gmtime shares one static buffer between threads.
std::string http_date(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buffer;
}

using util::trim;

}  // namespace

// The pointer refers into data_, so use it before the session is next changed.
const util::Json* Session::find(std::string_view key) const {
  auto it = data_.find(key);
  return it == data_.end() ? nullptr : &*it;
}

std::optional<std::string> Session::get_string(std::string_view key) const {
  const auto* value = find(key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

void Session::set(std::string_view key, util::Json value) {
  data_[std::string(key)] = std::move(value);
  modified_ = true;
}

bool Session::remove(std::string_view key) {
  auto it = data_.find(key);
  if (it == data_.end()) return false;
  data_.erase(it);
  modified_ = true;
  return true;
}

void Session::clear() {
  // Clearing an already empty session leaves the flag alone, so it alone causes no cookie to be
  // sent.
  if (!data_.empty()) modified_ = true;
  data_ = util::Json::object();
}

void Session::set_permanent(bool permanent) {
  if (permanent_ != permanent) modified_ = true;
  permanent_ = permanent;
}

void Session::flash(std::string message, std::string category) {
  auto& list = data_[std::string(FLASHES)];
  // operator[] creates a null for a missing key; that, or a stored value of another type, becomes
  // an empty list here. flash("Saved", "info") then appends ["info", "Saved"].
  if (!list.is_array()) list = util::Json::array();
  list.push_back(util::Json::array({std::move(category), std::move(message)}));
  modified_ = true;
}

std::vector<std::pair<std::string, std::string>> Session::take_flashes() {
  std::vector<std::pair<std::string, std::string>> out;
  auto it = data_.find(FLASHES);
  if (it == data_.end()) return out;
  if (it->is_array()) {
    for (const auto& entry : *it) {
      if (entry.is_array() && entry.size() == 2 && entry[0].is_string() && entry[1].is_string()) {
        out.emplace_back(entry[0].get<std::string>(), entry[1].get<std::string>());
      }
    }
  }
  // Malformed entries skipped above go too. Marking the change makes save send a cookie without
  // the notices, or delete it if nothing else is left.
  data_.erase(it);
  modified_ = true;
  return out;
}

bool Session::has_flashes() const {
  const auto* list = find(FLASHES);
  return list && list->is_array() && !list->empty();
}

void Session::assign(util::Json data, bool permanent) {
  data_ = data.is_object() ? std::move(data) : util::Json::object();
  permanent_ = permanent;
  modified_ = false;
}

struct SessionCodec::Impl {
  security::TimedSerializer serializer;
};

SessionCodec::SessionCodec(std::string_view secret_key, CookieSettings settings)
    : impl_(std::make_shared<Impl>(Impl{security::TimedSerializer(secret_key, "cookie-session")})),
      settings_(std::move(settings)) {
  // A nameless cookie could not be read back: parse_cookie_header skips items that start with "=".
  if (settings_.name.empty()) settings_.name = "session";
}

Session SessionCodec::load(const std::optional<std::string>& cookie_value) const {
  Session session;
  if (!cookie_value || cookie_value->empty()) return session;
  // A non-permanent cookie carries no expiry for the browser, but the signature age still bounds it.
  auto loaded = impl_->serializer.loads(*cookie_value, settings_.lifetime);
  if (!loaded || !loaded->value.is_object()) return session;
  bool permanent = false;
  auto it = loaded->value.find(PERMANENT);
  if (it != loaded->value.end()) {
    // A marker that is not a boolean counts as false, and is removed all the same.
    permanent = it->is_boolean() && it->get<bool>();
    loaded->value.erase(it);
  }
  session.assign(std::move(loaded->value), permanent);
  return session;
}

std::optional<std::string> SessionCodec::save(const Session& session, bool had_cookie) const {
  if (session.empty()) {
    // A session filled and emptied again within one request that brought no cookie sends nothing,
    // as the client has nothing to delete.
    if (had_cookie && session.modified()) return make_set_cookie(settings_.name, "", std::chrono::seconds(0), settings_);
    return std::nullopt;
  }
  // An unchanged permanent session is still sent again, which moves its expiry forward with each
  // request.
  bool refresh = session.permanent() && settings_.refresh_each_request;
  if (!session.modified() && !refresh) return std::nullopt;
  util::Json stored = session.data();
  if (session.permanent()) stored[std::string(PERMANENT)] = true;
  std::string value = impl_->serializer.dumps(stored);
  std::optional<std::chrono::seconds> max_age;
  if (session.permanent()) max_age = settings_.lifetime;
  return make_set_cookie(settings_.name, value, max_age, settings_);
}

std::string make_set_cookie(std::string_view name, std::string_view value, std::optional<std::chrono::seconds> max_age,
                            const CookieSettings& flags) {
  std::string out;
  out.append(name).append("=").append(value);
  if (max_age) {
    auto expires = std::chrono::system_clock::now() + *max_age;
    // The epoch instead of the current time, so a client whose clock runs behind also sees the
    // cookie as expired.
    if (max_age->count() == 0) expires = std::chrono::system_clock::time_point(std::chrono::seconds(0));
    out.append("; Expires=").append(http_date(expires));
    out.append("; Max-Age=").append(std::to_string(max_age->count()));
  }
  if (flags.secure) out.append("; Secure");
  if (flags.http_only) out.append("; HttpOnly");
  out.append("; Path=").append(flags.path.empty() ? "/" : flags.path);
  if (!flags.same_site.empty()) out.append("; SameSite=").append(flags.same_site);
  return out;
}

// For example, a="1"; b; =x; a=2 yields only (a, 1): the quotes are dropped, b has no "=", =x has
// no name, and the second a is a repeat.
std::vector<std::pair<std::string, std::string>> parse_cookie_header(std::string_view header) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string_view item = trim(header.substr(0, semi));
    // Without the npos case, semi + 1 would wrap to 0 and the loop would read the same header
    // forever.
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    auto eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view name = trim(item.substr(0, eq));
    std::string_view value = trim(item.substr(eq + 1));
    // The length check keeps a lone quote from being taken as both the opening and the closing
    // one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    bool seen = false;
    for (const auto& [existing, unused] : out) seen = seen || existing == name;
    if (!seen) out.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

}  // namespace vesperon::http
