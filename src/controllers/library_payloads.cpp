/*
 * Converts between request data, stored songs and the text the pages read. Inbound, a JSON body or
 * form fields are reduced to one normalised song form: form fields are first copied into a JSON
 * object, so both kinds pass through the same trimming and defaults. Outbound, a song is written
 * member by member onto a caller's string instead of through a JSON tree. Unusable request values
 * come back as an empty text, {}, 0 or nullopt, and callers turn those into their own answers.
 * Nothing is kept between calls; the one object that can carry over is the lyrics splitter, which
 * the caller owns.
 */
#include "controllers/library_payloads.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "app/workspace_signin.hpp"
#include "db/views.hpp"
#include "lyrics/split.hpp"
#include "util/text.hpp"

namespace vesperon::controllers {
using util::Json;

namespace {

// ICU's White_Space property covers the no-break space but not the separators U+001C to U+001F, so
// those are added here.
bool is_space(UChar32 c) { return u_isUWhiteSpace(c) || (c >= 0x1C && c <= 0x1F) || c == 0x85; }

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// One word: its first code point upper-cased, the rest lower-cased (full mappings, root locale).
std::string capitalise(std::string_view word) {
  if (word.empty()) return {};
  int32_t first_end = 0;
  UChar32 c;
  // Moves first_end past the whole first code point, not one byte: for "élan" it becomes 2, so the
  // cut never falls inside a character. The macro also needs somewhere to put the code point,
  // which is not used.
  U8_NEXT(reinterpret_cast<const uint8_t*>(word.data()), first_end, static_cast<int32_t>(word.size()), c);
  (void)c;
  icu::UnicodeString head = icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), first_end));
  icu::UnicodeString tail =
      icu::UnicodeString::fromUTF8(icu::StringPiece(word.data() + first_end, static_cast<int32_t>(word.size()) - first_end));
  // Cased as strings because a full mapping can change the length: "ß" becomes "SS". The root
  // locale keeps "i" to "I" the same whatever the machine's language, Turkish included.
  head.toUpper(icu::Locale::getRoot());
  tail.toLower(icu::Locale::getRoot());
  return to_utf8(head) + to_utf8(tail);
}

std::string text_or_empty(const std::optional<std::string>& value) { return value ? *value : std::string(); }

// A form member as text: strings as they are, numbers in decimal, anything else (null, objects) absent.
std::optional<std::string> member_text(const Json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  // Booleans take this path too and become "true" or "false"; a tempo sent as the number 120
  // becomes "120".
  if (it->is_number() || it->is_boolean()) return util::dump_compact(*it);
  return std::nullopt;
}

// Writes the key unescaped, so it must be a plain name without quotes or backslashes. The caller
// has to append the value straight after.
void append_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out += key;
  out += "\":";
}

}  // namespace

std::string collapse_spaces(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  std::string out;
  out.reserve(text.size());
  // A white-space run is only remembered here and written as one space when the next other
  // character arrives. Leading runs are dropped because `out` is still empty, trailing ones
  // because nothing follows: "  a \t b " gives "a b".
  bool pending_space = false;
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT sets c negative for malformed UTF-8. Such bytes count as non-space and are copied
    // unchanged below.
    if (c >= 0 && is_space(c)) {
      pending_space = true;
      continue;
    }
    if (pending_space && !out.empty()) out.push_back(' ');
    pending_space = false;
    out.append(text.substr(start, i - start));
  }
  return out;
}

std::string song_title_case(std::string_view text) {
  const std::string collapsed = collapse_spaces(text);
  std::string out;
  std::size_t start = 0;
  // Splitting on single spaces works because the text is already collapsed. For "amazing grace"
  // (13 bytes) the words end at 7 and 13, and start becomes 14, which ends the loop. An empty text
  // makes one pass with an empty word and returns "".
  while (start <= collapsed.size()) {
    std::size_t end = collapsed.find(' ', start);
    if (end == std::string::npos) end = collapsed.size();
    if (!out.empty()) out.push_back(' ');
    out += capitalise(std::string_view(collapsed).substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string user_label(std::string_view text) { return util::strip(text); }

// "Lagu  Rohani" and "lagu rohani" share a key although user_label keeps them apart, so use the
// key for comparing and the label for storing or showing.
std::string taxonomy_key(std::string_view text) { return util::casefold(collapse_spaces(text)); }

std::string song_created_iso(const store::Song& song) { return song.filename.empty() ? std::string() : song.created_at.iso(); }

Json tempo_for_page(const std::optional<Json>& tempo) {
  if (!tempo || tempo->is_null()) return "";
  if (tempo->is_string() && tempo->get_ref<const std::string&>().empty()) return "";
  // Compared as a double so that 0 and 0.0 both count as empty. The text "0" is not a number and
  // passes through as stored.
  if (tempo->is_number() && tempo->get<double>() == 0) return "";
  return *tempo;
}

namespace {

// `block_index` is always written, as null when the slide has none, so each slide has the same
// three members.
void append_slides(std::string& out, const std::vector<lyrics::Slide>& slides) {
  out.push_back('[');
  for (std::size_t i = 0; i < slides.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += "{\"text\":";
    util::append_script_safe_string(out, slides[i].text);
    out += ",\"label\":";
    util::append_script_safe_string(out, slides[i].label);
    out += ",\"block_index\":";
    out += slides[i].block_index ? std::to_string(*slides[i].block_index) : std::string("null");
    out.push_back('}');
  }
  out.push_back(']');
}

}  // namespace

void append_song_payload(std::string& out, const store::Song& song) {
  lyrics::LyricsSplitter splitter;
  append_song_payload(out, song, &splitter);
}

// Appends one complete object and no separators; a caller building a list adds the brackets and
// commas. If the splitter throws, `out` already holds the earlier members of an unfinished object
// and must be discarded.
void append_song_payload(std::string& out, const store::Song& song, lyrics::LyricsSplitter* splitter) {
  out.push_back('{');
  append_key(out, "id", true);
  out += std::to_string(song.id);
  append_key(out, "title");
  util::append_script_safe_string(out, song.title.empty() ? std::string_view(store::UNTITLED_TITLE) : song.title);
  append_key(out, "note");
  util::append_script_safe_string(out, text_or_empty(song.note));
  append_key(out, "collection");
  util::append_script_safe_string(out, song.collection.empty() ? store::DEFAULT_SONG_COLLECTION : song.collection);
  append_key(out, "category");
  util::append_script_safe_string(out, text_or_empty(song.category));
  append_key(out, "key");
  util::append_script_safe_string(out, text_or_empty(song.key));
  append_key(out, "tempo");
  util::append_script_safe_json(out, tempo_for_page(song.tempo));
  append_key(out, "lyrics");
  util::append_script_safe_string(out, text_or_empty(song.lyrics));
  append_key(out, "chord");
  util::append_script_safe_string(out, text_or_empty(song.chord));
  append_key(out, "is_favorite");
  out += song.is_favorite ? "true" : "false";
  append_key(out, "created_at");
  util::append_script_safe_string(out, song_created_iso(song));
  append_key(out, "text_style");
  // Anything but an object, null included, goes out as {}, so the page can look up style members
  // without checking first.
  util::append_script_safe_json(out, song.text_style.is_object() ? song.text_style : Json::object());
  if (splitter) {
    append_key(out, "slides");
    append_slides(out, splitter->split(song.lyrics ? std::string_view(*song.lyrics) : std::string_view()));
  }
  out.push_back('}');
}

// Sets all nine fields whatever the body holds, so callers may read form["title"] as a string
// without testing for it. A body that is not an object gives the same result as {}.
Json song_form_payload(const Json& body) {
  const auto trimmed = [&body](const char* key) { return util::strip(member_text(body, key).value_or("")); };
  Json form = Json::object();
  form["title"] = trimmed("title");
  std::string collection = trimmed("collection");
  form["collection"] = collection.empty() ? std::string(store::DEFAULT_SONG_COLLECTION) : collection;
  form["category"] = trimmed("category");
  form["key"] = trimmed("key");
  form["tempo"] = trimmed("tempo");
  form["note"] = trimmed("note");
  form["lyrics"] = member_text(body, "lyrics").value_or("");
  form["chord"] = member_text(body, "chord").value_or("");
  const auto style = body.is_object() ? body.find("text_style") : body.end();
  form["text_style"] = body.is_object() && style != body.end() && style->is_object() ? *style : Json::object();
  return form;
}

Json song_form_from_fields(const http::MultiMap& form) {
  Json body = Json::object();
  // Fields missing from the form stay out of `body`, which leaves their defaults to
  // song_form_payload.
  for (const char* key : {"title", "collection", "category", "key", "tempo", "note", "lyrics", "chord"})
    if (auto value = form.get(key)) body[key] = *value;
  if (auto style = form.get("text_style")) {
    // A style text that does not parse, or parses to something other than an object, is dropped
    // silently, and the form then carries {}.
    if (auto parsed = util::try_parse_json(*style); parsed && parsed->is_object()) body["text_style"] = *parsed;
  }
  return song_form_payload(body);
}

std::int64_t owner_id(const app::App& app, http::Request& request) {
  const auto id = app.current_user_id(request);
  if (!id) return 0;
  try {
    std::size_t used = 0;
    const long long value = std::stoll(*id, &used);
    // stoll stops at the first character it cannot use, so "12abc" would pass as 12 without this
    // length check. Text with no number, or one out of range, throws and also ends as 0.
    if (used == id->size()) return value;
  } catch (const std::exception&) {
  }
  return 0;
}

Json owner_view(const http::Request& request) {
  const db::User* user = app::loaded_user(request);
  return user ? db::public_view(*user) : Json(nullptr);
}

Json json_body(const http::Request& request) {
  auto body = request.json();
  if (!body || !body->is_object()) return Json::object();
  return std::move(*body);
}

http::Response json_error(std::string_view message, int status) {
  return http::Response::json(Json{{"error", std::string(message)}}, status);
}

std::optional<std::int64_t> whole_number(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // 3.0 is accepted as 3, while 3.5 changes in the round trip and is refused.
    if (number == static_cast<double>(static_cast<std::int64_t>(number))) return static_cast<std::int64_t>(number);
    return std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  const std::string text = util::strip(value.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    const long long number = std::stoll(text, &used);
    // The whole trimmed text must be used: " 42 " gives 42, but "42x" and "4.0" give nothing, even
    // though the JSON number 4.0 is accepted above. Text beyond the 64-bit range throws and gives
    // nothing as well.
    if (used == text.size()) return number;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Null gives an empty list, not a failure. One bad entry rejects the whole list, so no caller acts
// on part of it: [3, " ", null, "7"] gives 3 and 7, while [3, "x"] gives nothing. Order and
// duplicates are kept.
std::optional<std::vector<std::int64_t>> id_list(const Json& value) {
  std::vector<std::int64_t> ids;
  if (value.is_null()) return ids;
  if (!value.is_array()) return std::nullopt;
  for (const Json& entry : value) {
    if (entry.is_null()) continue;
    if (entry.is_string() && util::strip(entry.get_ref<const std::string&>()).empty()) continue;
    const auto id = whole_number(entry);
    if (!id) return std::nullopt;
    ids.push_back(*id);
  }
  return ids;
}

std::string library_url(const app::App& app, std::optional<std::int64_t> selected) {
  const std::string base = app.url_for("playlist.index");
  // Tests whether an id was given, not its value, so 0 is still written to the address.
  return selected ? base + "?selected=" + std::to_string(*selected) : base;
}

std::string url_with(const app::App& app, std::string_view endpoint, std::string name, std::int64_t value) {
  http::MultiMap values;
  values.add(std::move(name), std::to_string(value));
  return app.url_for(endpoint, values);
}

http::Response notice_to_library(const app::App& app, http::Request& request, std::string message,
                                 std::string category) {
  // The redirect itself carries no text; the notice reaches the user only through what flash
  // records for this request.
  app::flash(request, std::move(message), std::move(category));
  return http::Response::redirect(library_url(app));
}

}  // namespace vesperon::controllers
