#pragma once
// The script and style tags of a page's front-end bundle, taken from the build manifest that Vite
// writes beside the bundle (resources/static/dist/.vite/manifest.json). Page templates carry the
// tags in their `page_assets` slot, so hashed file names never appear in a template.
//
// Threads: every function may run on any server thread at once; the parsed manifest is cached
// under an internal lock and re-read when its modification time changes.
#include <filesystem>
#include <string>
#include <string_view>

namespace vesperon::app {

/// The bundle entry of a page template: "dashboard/studio.html" and "dashboard/index.html" →
/// "studio", "dashboard/output.html" → "output", "display/presenter.html" → "display_presenter" and
/// so on; "" for templates that load no bundle (auth and error pages).
std::string page_entry_for(std::string_view template_name);

/// The tags for `entry` from the manifest at `manifest`, with `base` (the public URL of the bundle
/// folder, ending in "/") before every file: style sheets of the entry and of the chunks it imports,
/// module preloads of those chunks, then the entry's module script. "" when the manifest is missing
/// or unreadable or has no such entry (the page then shows its no-script content). Never throws.
std::string page_asset_tags(const std::filesystem::path& manifest, std::string_view entry,
                            std::string_view base = "/static/dist/");

/// page_asset_tags for the entry of `template_name`, against the manifest of the installed static
/// folder.
std::string page_assets_for(std::string_view template_name);

}  // namespace vesperon::app
