/*
 * Turns song entries and whole read results into the JSON objects handed to the song import.
 */
#include "easyworship/easyworship.hpp"

namespace vesperon::easyworship {

util::Json to_json(const SongEntry& entry) {
  util::Json json = util::Json::object();
  json["title"] = entry.title;
  json["lyrics"] = entry.lyrics;
  json["chord"] = entry.chord;
  json["category"] = entry.category;
  json["key"] = entry.key;
  // The member is present even without a tempo, as null rather than left out.
  json["tempo"] = entry.tempo ? util::Json(*entry.tempo) : util::Json(nullptr);
  json["note"] = entry.note;
  return json;
}

util::Json to_json(const ReadResult& result) {
  util::Json songs = util::Json::array();
  for (const auto& entry : result.songs) songs.push_back(to_json(entry));
  util::Json json = util::Json::object();
  json["songs"] = std::move(songs);
  json["source"] = result.source;
  json["source_table"] = result.source_table;
  // Left out when the reader gives no warnings list; a list that is present but empty is still
  // written, as an empty array.
  if (result.warnings) json["warnings"] = *result.warnings;
  return json;
}

}  // namespace vesperon::easyworship
