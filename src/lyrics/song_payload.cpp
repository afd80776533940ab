/*
 * Turns a stored song into the studio payload, either as a JSON value or as JSON text appended
 * straight to a string. Both routes split the lyrics into slides, fill absent values with defaults
 * and write the same members in the same order, so a change to one has to be made in the other.
 * The last function passes the songs' lyrics to the section model builder as views.
 */
#include "lyrics/song_payload.hpp"

#include <algorithm>
#include <span>
#include <string_view>

#include "lyrics/section_model.hpp"
#include "lyrics/split.hpp"
#include "lyrics/text_scan.hpp"

namespace vesperon::lyrics {
namespace {

// An absent value and an empty one both give the fallback.
std::string text_or(const std::optional<std::string>& value, std::string_view fallback = "") {
  return value && !value->empty() ? *value : std::string(fallback);
}

// The tempo as stored, or "" when it is absent, null, an empty text or zero.
util::Json tempo_or_empty(const std::optional<util::Json>& tempo) {
  if (!tempo || tempo->is_null()) return "";
  if (tempo->is_string() && tempo->get_ref<const std::string&>().empty()) return "";
  // Only a numeric zero is dropped; the text "0" is returned as stored.
  if (tempo->is_number() && tempo->get<double>() == 0) return "";
  // A stored false counts as no tempo too, while true is passed on.
  if (tempo->is_boolean() && !tempo->get<bool>()) return "";
  return *tempo;
}

}  // namespace

// Creates a splitter for this one song; a caller with many songs can pass in its own and reuse it.
util::Json build_studio_song_payload(const store::Song& song) {
  LyricsSplitter splitter;
  return build_studio_song_payload(song, splitter);
}

util::Json build_studio_song_payloads(const std::vector<store::Song>& songs) {
  // One splitter serves the whole list, one song after another.
  LyricsSplitter splitter;
  util::Json payloads = util::Json::array();
  payloads.get_ref<util::Json::array_t&>().reserve(songs.size());
  for (const store::Song& song : songs) payloads.push_back(build_studio_song_payload(song, splitter));
  return payloads;
}

util::Json build_studio_song_payload(const store::Song& song, LyricsSplitter& splitter) {
  std::vector<Slide> slides =
      splitter.split(song.lyrics ? std::optional<std::string_view>(*song.lyrics) : std::nullopt);
  // The payload therefore has at least one slide, even for a song without lyrics.
  if (slides.empty()) slides.push_back(placeholder_slide());
  util::Json payload = util::Json::object();
  // Matches the eleven members appended below; raise it when adding one.
  payload.get_ref<util::Json::object_t&>().reserve(11);
  using detail::append_member;
  append_member(payload, "id", song.id);
  append_member(payload, "title", song.title.empty() ? std::string(UNTITLED_SONG) : song.title);
  append_member(payload, "artist", text_or(song.artist));
  append_member(payload, "key", text_or(song.key));
  append_member(payload, "tempo", tempo_or_empty(song.tempo));
  append_member(payload, "category", text_or(song.category));
  append_member(payload, "collection",
                song.collection.empty() ? std::string(store::DEFAULT_SONG_COLLECTION) : song.collection);
  append_member(payload, "note", text_or(song.note));
  append_member(payload, "lyrics", text_or(song.lyrics));
  append_member(payload, "slides", slides_to_json(std::move(slides)));
  // Anything but an object is replaced by {}, so readers can rely on the type.
  append_member(payload, "text_style", song.text_style.is_object() ? song.text_style : util::Json::object());
  return payload;
}

namespace {

// Writes the comma first, so a member must already stand before it in the same object. The key is
// copied without escaping and has to be a plain literal; the value is escaped.
void append_text_member(std::string& out, const char* key, std::string_view value) {
  out.push_back(',');
  out.push_back('"');
  out += key;
  out += "\":";
  util::append_script_safe_string(out, value);
}

// Gives "" for an absent value, as text_or does, but without a copy; the view is valid only while
// the song's string is.
std::string_view view_or(const std::optional<std::string>& value) {
  return value ? std::string_view(*value) : std::string_view();
}

}  // namespace

void append_studio_song_payload(std::string& out, const store::Song& song, LyricsSplitter& splitter) {
  std::vector<Slide> slides =
      splitter.split(song.lyrics ? std::optional<std::string_view>(*song.lyrics) : std::nullopt);
  if (slides.empty()) slides.push_back(placeholder_slide());
  // Members in the order of build_studio_song_payload.
  out += "{\"id\":";
  // The first member is written by hand because append_text_member would put a comma before it.
  out += std::to_string(song.id);
  append_text_member(out, "title", song.title.empty() ? UNTITLED_SONG : std::string_view(song.title));
  append_text_member(out, "artist", view_or(song.artist));
  append_text_member(out, "key", view_or(song.key));
  out += ",\"tempo\":";
  // The tempo may be a number or a text, so it goes through the general JSON writer.
  util::append_script_safe_json(out, tempo_or_empty(song.tempo));
  append_text_member(out, "category", view_or(song.category));
  append_text_member(out, "collection",
                     song.collection.empty() ? store::DEFAULT_SONG_COLLECTION : std::string_view(song.collection));
  append_text_member(out, "note", view_or(song.note));
  append_text_member(out, "lyrics", view_or(song.lyrics));
  out += ",\"slides\":[";
  for (std::size_t i = 0; i < slides.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += "{\"text\":";
    util::append_script_safe_string(out, slides[i].text);
    append_text_member(out, "label", slides[i].label);
    out += ",\"block_index\":";
    // A slide without a block index gets null, so the member is present in each slide.
    out += slides[i].block_index ? std::to_string(*slides[i].block_index) : std::string("null");
    out.push_back('}');
  }
  out += "],\"text_style\":";
  if (song.text_style.is_object()) util::append_script_safe_json(out, song.text_style);
  else out += "{}";
  out.push_back('}');
}

// The views borrow from `songs`, which must outlive the call. Songs without lyrics keep their
// place as empty views and count towards the limit.
util::Json build_lyric_section_model(const std::vector<store::Song>& songs) {
  // The span overload applies the same limit; cutting here only avoids collecting views it would
  // drop.
  const std::size_t count = std::min(songs.size(), MODEL_SONG_LIMIT);
  std::vector<std::string_view> lyrics;
  lyrics.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    lyrics.push_back(songs[i].lyrics ? std::string_view(*songs[i].lyrics) : std::string_view());
  return build_lyric_section_model(std::span<const std::string_view>(lyrics));
}

}  // namespace vesperon::lyrics
