#include "lyrics/song_payload.hpp"

#include <algorithm>
#include <span>
#include <string_view>

#include "lyrics/section_model.hpp"
#include "lyrics/split.hpp"
#include "lyrics/text_scan.hpp"

namespace vesperon::lyrics {
namespace {

std::string text_or(const std::optional<std::string>& value, std::string_view fallback = "") {
  return value && !value->empty() ? *value : std::string(fallback);
}

// The tempo as stored, or "" when it is absent, null, an empty text or zero.
util::Json tempo_or_empty(const std::optional<util::Json>& tempo) {
  if (!tempo || tempo->is_null()) return "";
  if (tempo->is_string() && tempo->get_ref<const std::string&>().empty()) return "";
  if (tempo->is_number() && tempo->get<double>() == 0) return "";
  if (tempo->is_boolean() && !tempo->get<bool>()) return "";
  return *tempo;
}

}  // namespace

util::Json build_studio_song_payload(const store::Song& song) {
  LyricsSplitter splitter;
  return build_studio_song_payload(song, splitter);
}

util::Json build_studio_song_payloads(const std::vector<store::Song>& songs) {
  LyricsSplitter splitter;
  util::Json payloads = util::Json::array();
  payloads.get_ref<util::Json::array_t&>().reserve(songs.size());
  for (const store::Song& song : songs) payloads.push_back(build_studio_song_payload(song, splitter));
  return payloads;
}

util::Json build_studio_song_payload(const store::Song& song, LyricsSplitter& splitter) {
  std::vector<Slide> slides =
      splitter.split(song.lyrics ? std::optional<std::string_view>(*song.lyrics) : std::nullopt);
  if (slides.empty()) slides.push_back(placeholder_slide());
  util::Json payload = util::Json::object();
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
  append_member(payload, "text_style", song.text_style.is_object() ? song.text_style : util::Json::object());
  return payload;
}

util::Json build_lyric_section_model(const std::vector<store::Song>& songs) {
  const std::size_t count = std::min(songs.size(), MODEL_SONG_LIMIT);
  std::vector<std::string_view> lyrics;
  lyrics.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    lyrics.push_back(songs[i].lyrics ? std::string_view(*songs[i].lyrics) : std::string_view());
  return build_lyric_section_model(std::span<const std::string_view>(lyrics));
}

}  // namespace vesperon::lyrics
