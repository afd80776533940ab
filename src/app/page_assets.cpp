/*
 * Builds the HTML tags that load a page's front-end bundle. page_assets_for maps the template to
 * an entry name and passes it to page_asset_tags, which loads the manifest, finds the entry's
 * chunk and lets collect walk its imports for styles and preloads. Parsed manifests are shared
 * between threads through a cache keyed by path. A missing file, entry or manifest gives an empty
 * string rather than an error.
 */
#include "app/page_assets.hpp"

#include <map>
#include <mutex>
#include <algorithm>
#include <memory>
#include <set>
#include <vector>
#include <system_error>

#include <spdlog/spdlog.h>

#include "config/app_paths.hpp"
#include "util/fs.hpp"
#include "util/json_io.hpp"

namespace vesperon::app {
namespace fs = std::filesystem;
using util::Json;

namespace {

struct CachedManifest {
  fs::file_time_type mtime{};
  std::shared_ptr<const Json> manifest;
};

std::mutex cache_mutex;                               // guards cache
std::map<fs::path, CachedManifest> cache;             // by manifest path

// Returns the cached manifest while its modification time is unchanged, otherwise parses it again.
// The lock is not held while reading, so two threads may parse the same file at once, and the
// later store simply replaces the earlier. Callers still using a replaced manifest keep it alive
// through their shared_ptr. Failures are not cached, so the next call tries again.
std::shared_ptr<const Json> load_manifest(const fs::path& path) {
  std::error_code error;
  // Taken before the file is read: if the file is replaced in between, the older time is stored
  // with the content, and the next call sees a difference and reads again.
  const auto mtime = fs::last_write_time(path, error);
  if (error) return nullptr;
  {
    std::lock_guard lock(cache_mutex);
    auto found = cache.find(path);
    if (found != cache.end() && found->second.mtime == mtime) return found->second.manifest;
  }
  std::shared_ptr<const Json> parsed;
  try {
    auto text = util::try_read_file(path);
    if (!text) return nullptr;
    Json value = util::parse_json(*text, "front-end manifest");
    if (!value.is_object()) return nullptr;
    parsed = std::make_shared<const Json>(std::move(value));
  } catch (const std::exception& failure) {
    spdlog::warn("Front-end manifest {} unreadable: {}", path.string(), failure.what());
    return nullptr;
  }
  std::lock_guard lock(cache_mutex);
  cache[path] = CachedManifest{mtime, parsed};
  return parsed;
}

// Escapes text for a double-quoted attribute. Each input character is handled once, so the
// ampersand of an inserted entity is not escaped again.
std::string attribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The result points into `manifest`, so the caller must keep the manifest alive while using it.
const Json* entry_chunk(const Json& manifest, std::string_view entry) {
  for (const auto& [key, chunk] : manifest.items()) {
    if (!chunk.is_object() || !chunk.value("isEntry", false)) continue;
    if (chunk.value("name", std::string()) == entry) return &chunk;
  }
  return nullptr;
}

// Style sheets and imported chunk files in load order, each once; shared chunks may import each
// other, so visited keys stop cycles.
void collect(const Json& manifest, const Json& chunk, std::set<std::string>& visited, std::vector<std::string>& styles,
             std::vector<std::string>& preloads) {
  if (auto imports = chunk.find("imports"); imports != chunk.end() && imports->is_array()) {
    for (const auto& key : *imports) {
      if (!key.is_string() || !visited.insert(key.get<std::string>()).second) continue;
      auto imported = manifest.find(key.get<std::string>());
      if (imported == manifest.end() || !imported->is_object()) continue;
      // Descending before adding this chunk's own file puts dependencies first. If the entry
      // imports B and B imports C, the preloads are C, B.
      collect(manifest, *imported, visited, styles, preloads);
      if (auto file = imported->find("file"); file != imported->end() && file->is_string())
        preloads.push_back(file->get<std::string>());
    }
  }
  // A chunk's own styles come after those of its imports, so in the cascade they can override the
  // shared ones. A sheet already listed keeps its earlier place.
  if (auto css = chunk.find("css"); css != chunk.end() && css->is_array()) {
    for (const auto& file : *css)
      if (file.is_string() && std::find(styles.begin(), styles.end(), file.get<std::string>()) == styles.end())
        styles.push_back(file.get<std::string>());
  }
}

}  // namespace

std::string page_entry_for(std::string_view template_name) {
  // std::less<> lets the map be searched with a string_view directly, without building a string
  // for each lookup.
  static const std::map<std::string, std::string, std::less<>> ENTRIES = {
      {"dashboard/studio.html", "studio"},   {"dashboard/index.html", "studio"},
      {"dashboard/output.html", "output"},   {"dashboard/presenter.html", "presenter"},
      {"dashboard/download.html", "download"}, {"display/index.html", "display"},
      {"display/presenter.html", "display_presenter"}, {"playlist/index.html", "library"},
      {"song/edit.html", "song_editor"},     {"song/detail.html", "song_detail"},
      {"bible/index.html", "bible"},         {"media/index.html", "media"},
      {"media/orbicast_sender.html", "orbicast_sender"},
      {"setting/index.html", "setting"},
      {"api/index.html", "api"},
      {"auth/login.html", "auth"},           {"auth/register.html", "auth"},
      {"auth/forgot.html", "auth"},          {"auth/reset_password.html", "auth"},
  };
  auto found = ENTRIES.find(template_name);
  return found == ENTRIES.end() ? std::string() : found->second;
}

std::string page_asset_tags(const fs::path& manifest_path, std::string_view entry, std::string_view base) {
  if (entry.empty()) return {};
  // This shared_ptr must live until the tags are built, since `chunk` points into the manifest it
  // holds.
  const auto manifest = load_manifest(manifest_path);
  if (!manifest) return {};
  const Json* chunk = entry_chunk(*manifest, entry);
  if (!chunk || !chunk->contains("file") || !(*chunk)["file"].is_string()) return {};
  std::set<std::string> visited;
  std::vector<std::string> styles;
  std::vector<std::string> preloads;
  collect(*manifest, *chunk, visited, styles, preloads);
  std::string tags;
  const std::string prefix(base);
  for (const auto& file : styles) tags += "<link rel=\"stylesheet\" href=\"" + attribute(prefix + file) + "\">\n";
  for (const auto& file : preloads) tags += "<link rel=\"modulepreload\" href=\"" + attribute(prefix + file) + "\">\n";
  tags += "<script type=\"module\" src=\"" + attribute(prefix + (*chunk)["file"].get<std::string>()) + "\"></script>\n";
  return tags;
}

std::string page_assets_for(std::string_view template_name) {
  return page_asset_tags(config::static_folder() / "dist" / ".vite" / "manifest.json", page_entry_for(template_name));
}

}  // namespace vesperon::app
