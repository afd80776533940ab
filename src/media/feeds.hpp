#pragma once
// Camera feeds and IP cameras: the `feeds` and `ip_cameras` records of the media sources registry,
// how they are built from what the media page (or the phone pairing) sends, and the changes the
// "/media/feed…" and "/media/ip-camera…" routes make.
//
// Builders are pure: they take a payload object and give a record or a validation failure carrying
// the user's message. The operations below them read the registry, change it and write it back in
// one atomic write under media_lock(), so a feed and the camera made from its draft land together
// or not at all, and two requests at once never lose a change.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "media/registry.hpp"

namespace vesperon::media {

// A payload refused with one of the feed and camera messages.
struct ValidationFailure {
  std::string message;
};
using Built = std::variant<Json, ValidationFailure>;

// The name as it is compared: white-space runs collapsed to single spaces, ends stripped, and full
// Unicode case folding.
std::string comparable_name(std::string_view name);

// The IP camera record of a payload (`name`, `protocol`, `url`, `transport`, `enabled`); `id` keeps an
// existing camera's id, otherwise a new "ip-camera-<ms>" id unused in `cameras` is made.
Built ip_camera_from_payload(const Json& payload, std::optional<std::string_view> id, const Json& cameras = Json::array());
// True when another camera (a JSON object whose id is not `ignore_id`) has the same comparable name.
bool ip_camera_name_exists(const Json& cameras, std::string_view name, std::optional<std::string_view> ignore_id = {});

// The feed record of a payload (type, name, source and the per-type configuration); `id` as above.
Built feed_from_payload(const Json& payload, std::optional<std::string_view> id, const Json& feeds = Json::array());
bool feed_name_exists(const Json& feeds, std::string_view name, std::optional<std::string_view> ignore_id = {});

// A feed request's `ip_camera_draft`: the payload to build the feed from (pointed at the new camera)
// and the new camera record, or the payload unchanged and no camera. Fails when the draft is invalid
// or its name is taken ("Nama IP Camera sudah digunakan.").
struct DraftStep {
  Json payload;
  std::optional<Json> camera;
};
std::variant<DraftStep, ValidationFailure> prepare_feed_ip_camera_draft(const Json& registry, const Json& payload);

// Puts a feed into the source-missing state: no camera, no address, no audio, disabled, marked
// `source_missing`. A feed without a configuration object gets one.
void mark_source_missing(Json& feed);

// Feeds of type "ip_camera" whose camera id is not among the registry's cameras go into the
// source-missing state; the registry is written once when any changed. Returns how many changed.
int repair_missing_cameras(const fs::path& media_root);

// The route operations. Failures carry the status and message; `data` holds what the reply adds
// (`camera`, `feed`, `code`, `feeds`, `cleared_feeds`, …).
Outcome add_ip_camera(const fs::path& media_root, const Json& payload);
Outcome update_ip_camera(const fs::path& media_root, std::string_view camera_id, const Json& payload);
Outcome delete_ip_camera(const fs::path& media_root, std::string_view camera_id, bool clear_feeds);
Outcome add_feed(const fs::path& media_root, const Json& payload);
Outcome update_feed(const fs::path& media_root, std::string_view feed_id, const Json& payload);
Outcome delete_feed(const fs::path& media_root, std::string_view feed_id);

}  // namespace vesperon::media
