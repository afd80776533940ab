#pragma once
// What the song and Library routes share: the name rules of form input, the Library song payload
// (also the song list the pages load), the song form read from a request, and the small request
// helpers of routes that answer both page scripts (JSON) and plain forms (notice and redirect).
// Pure functions over records and requests; any request thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "lyrics/split.hpp"
#include "store/playlist_store.hpp"
#include "util/json_io.hpp"

namespace vesperon::controllers {

// ---- name rules -------------------------------------------------------------------------------------

// Trimmed, white-space runs as one space, each space-separated word with its first character upper-cased
// and every other lower-cased ("the LORD's  prayer" → "The Lord's Prayer").
std::string song_title_case(std::string_view text);
// A collection or category name as typed, trimmed at both ends only.
std::string user_label(std::string_view text);
// The comparison key of a collection or category name: trimmed, white space collapsed, full case folding.
std::string taxonomy_key(std::string_view text);
// White-space runs (Unicode) collapsed to one space, ends trimmed.
std::string collapse_spaces(std::string_view text);

// ---- song payloads -----------------------------------------------------------------------------------

// The Library song payload (_song_payload) appended as script-safe JSON text, for lists of thousands.
// Throws lyrics::LyricsEncodingError for lyrics that are not UTF-8.
void append_song_payload(std::string& out, const store::Song& song);
// The same with a splitter shared by a whole list (it remembers the marker lines it has judged); without
// one the payload leaves out `slides`, for pages that split the lyrics themselves.
void append_song_payload(std::string& out, const store::Song& song, lyrics::LyricsSplitter* splitter);
// "2024-03-12T08:30:00" (fraction only when not zero), "" for a song made from a snapshot (no file).
std::string song_created_iso(const store::Song& song);
// The tempo for pages: as stored, "" when empty or 0.
util::Json tempo_for_page(const std::optional<util::Json>& tempo);

// The nine fields a create or edit hands the store, from a JSON object (numbers taken as their decimal
// text): title trimmed, collection trimmed or "Default", category/key/tempo/note trimmed, lyrics and
// chord as given, text_style the given object or {}. The title is not title-cased here.
util::Json song_form_payload(const util::Json& body);
// The same fields from a url-encoded or multipart form (text_style from a JSON text field, when valid).
util::Json song_form_from_fields(const http::MultiMap& form);

// ---- request helpers ---------------------------------------------------------------------------------

// The signed-in account's id (0 when there is none; login_required routes always have one).
std::int64_t owner_id(const app::App& app, http::Request& request);
// The signed-in account's public view, or null.
util::Json owner_view(const http::Request& request);
// The body as a JSON object; a missing or malformed body, or one that is not an object, is {}.
util::Json json_body(const http::Request& request);
// {"error": message} with the status.
http::Response json_error(std::string_view message, int status);
// A whole number from a JSON value or text: integers, integral floats and trimmed decimal texts.
std::optional<std::int64_t> whole_number(const util::Json& value);
// Ids of a JSON array: blank entries dropped; nothing when a value is not an array or an entry is neither
// blank nor a whole number.
std::optional<std::vector<std::int64_t>> id_list(const util::Json& value);
// The Library page's address, with `selected` when given.
std::string library_url(const app::App& app, std::optional<std::int64_t> selected = std::nullopt);
// The URL of an endpoint with one integer value.
std::string url_with(const app::App& app, std::string_view endpoint, std::string name, std::int64_t value);
// A notice for the next page and a redirect to the Library page.
http::Response notice_to_library(const app::App& app, http::Request& request, std::string message,
                                 std::string category);

}  // namespace vesperon::controllers
