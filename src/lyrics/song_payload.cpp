#include "lyrics/song_payload.hpp"

#include <algorithm>
#include <span>
#include <string_view>

#include "lyrics/section_model.hpp"
#include "lyrics/split.hpp"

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
  std::vector<Slide> slides = split_lyrics(song.lyrics ? std::optional<std::string_view>(*song.lyrics) : std::nullopt);
  if (slides.empty()) slides.push_back(placeholder_slide());
  util::Json payload = util::Json::object();
  payload.get_ref<util::Json::object_t&>().reserve(11);
  payload["id"] = song.id;
  payload["title"] = song.title.empty() ? std::string(UNTITLED_SONG) : song.title;
  payload["artist"] = text_or(song.artist);
  payload["key"] = text_or(song.key);
  payload["tempo"] = tempo_or_empty(song.tempo);
  payload["category"] = text_or(song.category);
  payload["collection"] = text_or(song.collection.empty() ? std::nullopt : std::optional(song.collection),
                                  store::DEFAULT_SONG_COLLECTION);
  payload["note"] = text_or(song.note);
  payload["lyrics"] = text_or(song.lyrics);
  payload["slides"] = slides_to_json(std::move(slides));
  payload["text_style"] = song.text_style.is_object() ? song.text_style : util::Json::object();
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
