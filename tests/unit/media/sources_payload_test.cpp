/*
 * Checks how media_sources_payload turns a data directory into the lists offered to the user. Each
 * test writes media_sources.json and, where needed, media files into a fresh TempDir, calls the
 * function once and compares the JSON it returns. Colors, feeds, IP cameras and logos come from
 * the registry file, while images and videos come from the folders beside it, so a broken registry
 * must not empty the file lists.
 */
#include "media/sources_payload.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "util/fs.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::media {
namespace {
using util::Json;
namespace fs = std::filesystem;

// Entries are dropped when their source or url is empty or when enabled is false. The string "no"
// is not false, so the fourth feed stays and is reported as enabled.
TEST(MediaSourcesPayload, AppliesTheRegistryRules) {
  TempDir dir;
  util::atomic_write(dir.path() / "media_sources.json", R"({
    "colors": [{"id": "color-1", "name": "Navy", "color": "#001"}, {"id": "color-2"}, {"id": "color-3", "color": "#abcdef"}],
    "feeds": [
      {"id": "feed-1", "name": "Kamera", "source": "cam0", "type": "device", "config": {"w": 1}},
      {"id": "feed-2", "source": "cam1", "enabled": false},
      {"id": "feed-3", "source": ""},
      {"source": "rtsp://x", "enabled": "no"}
    ],
    "ip_cameras": [{"id": "ip-camera-1", "url": "rtsp://10.0.0.2/s"}, {"id": "ip-camera-2", "url": "", "name": "x"},
                   {"id": "ip-camera-3", "url": "http://c", "enabled": false}],
    "logos": [{"id": "logo-1", "source": "/a.png"}, {"id": "logo-2", "name": "Gereja", "source": "#ffffff", "media_type": "color"}],
    "selected_logo_id": "logo-2",
    "overlay_settings": []
  })");
  const Json payload = media_sources_payload(dir.path());
  EXPECT_EQ(payload["images"], Json::array());
  // A color without a name takes its own value as label, as color-3 does. color-2 has neither, so
  // it gets the label "Warna" and the value "#111827".
  EXPECT_EQ(payload["colors"], Json::parse(R"([{"label":"Navy","value":"#001"},{"label":"Warna","value":"#111827"},
                                                {"label":"#abcdef","value":"#abcdef"}])"));
  ASSERT_EQ(payload["feeds"].size(), 2u);
  EXPECT_EQ(payload["feeds"][0], Json::parse(R"({"id":"feed-1","label":"Kamera","value":"feed:feed-1","source":"cam0",
                                                "type":"device","enabled":true,"config":{"w":1}})"));
  EXPECT_EQ(payload["feeds"][1]["value"], "rtsp://x");  // no id: the source itself
  EXPECT_EQ(payload["feeds"][1]["label"], "rtsp://x");
  EXPECT_EQ(payload["feeds"][1]["type"], "legacy");
  EXPECT_EQ(payload["ip_cameras"], Json::parse(R"([{"id":"ip-camera-1","label":"IP Camera","value":"rtsp://10.0.0.2/s",
      "source":"rtsp://10.0.0.2/s","type":"ip_camera","enabled":true,
      "config":{"ip_camera_id":"ip-camera-1","protocol":"rtsp","url":"rtsp://10.0.0.2/s","transport":"tcp"}}])"));
  // Only the logo named by selected_logo_id is listed, so logo-1 is left out.
  EXPECT_EQ(payload["logos"], Json::parse(R"([{"label":"Gereja","value":"#ffffff","media_type":"color"}])"));
}

TEST(MediaSourcesPayload, BrokenRegistryStillListsFilesNewestFirst) {
  TempDir dir;
  util::atomic_write(dir.path() / "media_sources.json", "{not json");
  util::atomic_write(dir.path() / "images" / "old.png", "x");
  util::atomic_write(dir.path() / "images" / "new photo.png", "x");
  // A directory among the images must not appear in the list.
  fs::create_directories(dir.path() / "images" / "folder");
  // Both files were just written, so one is aged by an hour to make the order by time certain.
  fs::last_write_time(dir.path() / "images" / "old.png", fs::file_time_type::clock::now() - std::chrono::hours(1));
  util::atomic_write(dir.path() / "videos" / "intro.mp4", "x");
  const Json payload = media_sources_payload(dir.path());
  // The space is percent-encoded in the addresses but kept in the label.
  EXPECT_EQ(payload["images"], Json::parse(R"([
    {"label":"new photo.png","value":"/setting/library-media/images/new%20photo.png","thumbnail":"/setting/library-media/images/new%20photo.png"},
    {"label":"old.png","value":"/setting/library-media/images/old.png","thumbnail":"/setting/library-media/images/old.png"}])"));
  EXPECT_EQ(payload["videos"][0]["thumbnail"], "/setting/library-media-thumb/videos/intro.mp4");
  for (const char* key : {"colors", "feeds", "ip_cameras", "logos"}) EXPECT_EQ(payload[key], Json::array()) << key;
}

// With no selected_logo_id, a logo that has an id does not match and one without an id does. A
// "colors" member that is an object instead of an array gives an empty list.
TEST(MediaSourcesPayload, NoSelectedLogoMatchesLogosWithoutId) {
  TempDir dir;
  util::atomic_write(dir.path() / "media_sources.json",
                     R"({"logos": [{"id": "logo-1", "source": "/a.png"}, {"source": "/b.png"}], "colors": {"bad": 1}})");
  const Json payload = media_sources_payload(dir.path());
  EXPECT_EQ(payload["logos"], Json::parse(R"([{"label":"Logo","value":"/b.png","media_type":"images"}])"));
  EXPECT_EQ(payload["colors"], Json::array());
}

}  // namespace
}  // namespace vesperon::media
