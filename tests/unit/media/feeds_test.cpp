// Camera feeds and IP cameras: every payload rule as a table of cases, the name collisions, the draft
// camera inside a feed request, deleting a camera in use and the missing-camera repair, on a real
// media folder.
#include "media/feeds.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "util/fs.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::media {
namespace {

// Checks the payload functions on values alone, then drives the registry functions against a
// settings file in a temporary media folder. The payload tests unpack the same Built variant in
// two ways: built_feed takes the accepted record, refusal takes the message. The registry tests
// change state through an add, update, delete or repair call, then read the file back with
// stored() and compare it with what the call returned or with an earlier snapshot. Steps inside a
// registry test build on each other, so their order matters, while each test starts with its own
// folder.
ino_t inode_of(const fs::path& path) {
  // Zeroed because the result of stat is not looked at: for a path that cannot be read, the
  // function returns inode 0 instead of an indeterminate value.
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_ino;
}

// Lays the extra members over a webcam payload that passes by itself, so a case states only the
// member it is about. A key that the base already has, such as name, is replaced.
Json device_payload(Json extra) {
  Json payload = Json{{"type", "webcam"}, {"name", "Kamera"}, {"device_id", "v4l2:/dev/video0"}};
  for (const auto& [key, value] : extra.items()) payload[key] = value;
  return payload;
}

// A refusal is recorded as a failure that does not stop the test, and the caller gets an empty
// object. Callers that go on to index into the record have to expect that.
Json built_feed(const Json& payload) {
  // Without an id the record gets a generated one. Passing an id keeps it, as the "feed-1" check
  // further down shows.
  Built built = feed_from_payload(payload, std::nullopt);
  if (auto* refused = std::get_if<ValidationFailure>(&built)) {
    ADD_FAILURE() << "refused: " << refused->message << " for " << payload.dump();
    return Json::object();
  }
  return std::get<Json>(built);
}

// Returns a marker instead of throwing when the payload was accepted, so an unexpected acceptance
// shows up as a plain text mismatch beside the expected message.
std::string refusal(const Built& built) {
  auto* refused = std::get_if<ValidationFailure>(&built);
  return refused ? refused->message : std::string("(accepted)");
}

// Bad values never refuse a device payload here; they fall back to a default or to the nearest
// limit. Flags count only as JSON booleans: "true" leaves flip_horizontal false, and "false"
// leaves audio_muted at its default of true. Rotation takes 90 or "90", but 90.0 and " 90" both
// give 0.
TEST(FeedPayload, DeviceConfigurationValuesAreNormalised) {
  struct Case {
    const char* given;   // members added to a device payload
    const char* key;     // the configuration member looked at
    const char* stored;  // its stored JSON
  };
  // The numeric members differ at their edges. An fps outside the range falls back to 30, so 0.5
  // and 500 both give 30 while 240 stays. A volume outside it is clamped instead, so -5 gives 0
  // and 150 gives 100, yet 0 gives 100 as a missing member does. A fractional number is cut, 42.9
  // to 42, but the string "42.5" is not accepted and gives 100.
  const Case cases[] = {
      {R"({"fps": 29.97})", "fps", "29.97"},
      {R"({"fps": "29.97"})", "fps", "29.97"},
      {R"({"fps": " 25 "})", "fps", "25"},
      {R"({"fps": 0})", "fps", "30"},
      {R"({"fps": 500})", "fps", "30"},
      {R"({"fps": 0.5})", "fps", "30"},
      {R"({"fps": "abc"})", "fps", "30"},
      {R"({"fps": "nan"})", "fps", "30"},
      {R"({"fps": "0x1e"})", "fps", "30"},
      {R"({"fps": ""})", "fps", "30"},
      {R"({})", "fps", "30"},
      {R"({"fps": 60.0})", "fps", "60"},
      {R"({"fps": 240})", "fps", "240"},
      {R"({"audio_volume": 0})", "audio_volume", "100"},
      {R"({"audio_volume": -5})", "audio_volume", "0"},
      {R"({"audio_volume": 150})", "audio_volume", "100"},
      {R"({"audio_volume": 42.9})", "audio_volume", "42"},
      {R"({"audio_volume": "42"})", "audio_volume", "42"},
      {R"({"audio_volume": "42.5"})", "audio_volume", "100"},
      {R"({"audio_volume": "keras"})", "audio_volume", "100"},
      {R"({})", "audio_volume", "100"},
      {R"({"resolution": "1920x1080"})", "resolution", R"("1920x1080")"},
      {R"({"resolution": "1920X1080"})", "resolution", R"("1920x1080")"},
      {R"({"resolution": "100x100"})", "resolution", R"("auto")"},
      {R"({"resolution": "1920x1080x"})", "resolution", R"("auto")"},
      {R"({"resolution": "hd"})", "resolution", R"("auto")"},
      {R"({"resolution": "7680x4320"})", "resolution", R"("7680x4320")"},
      {R"({"resolution": "7681x4320"})", "resolution", R"("auto")"},
      {R"({"resolution": " Maximum "})", "resolution", R"("maximum")"},
      {R"({"rotation": "90"})", "rotation", "90"},
      {R"({"rotation": 90})", "rotation", "90"},
      {R"({"rotation": 270})", "rotation", "270"},
      {R"({"rotation": 45})", "rotation", "0"},
      {R"({"rotation": 90.0})", "rotation", "0"},
      {R"({"rotation": " 90"})", "rotation", "0"},
      {R"({"video_format": " MJPEG "})", "video_format", R"("mjpeg")"},
      {R"({"video_format": "h264"})", "video_format", R"("auto")"},
      {R"({"aspect_ratio": "16:9"})", "aspect_ratio", R"("16:9")"},
      {R"({"aspect_ratio": "21:9"})", "aspect_ratio", R"("original")"},
      {R"({"aspect_mode": "COVER"})", "aspect_mode", R"("cover")"},
      {R"({"aspect_mode": "stretch"})", "aspect_mode", R"("auto")"},
      {R"({})", "audio_muted", "true"},
      {R"({"audio_muted": false})", "audio_muted", "false"},
      {R"({"audio_muted": "false"})", "audio_muted", "true"},
      {R"({"flip_horizontal": true})", "flip_horizontal", "true"},
      {R"({"flip_horizontal": "true"})", "flip_horizontal", "false"},
      {R"({"flip_vertical": 1})", "flip_vertical", "false"},
      {R"({"audio_device_id": null})", "audio_device_id", R"("")"},
      {R"({"audio_device_id": " alsa:1,0 "})", "audio_device_id", R"("alsa:1,0")"},
  };
  for (const auto& c : cases) {
    const Json feed = built_feed(device_payload(Json::parse(c.given)));
    // Ends the test if built_feed handed back its empty object, since the next line looks inside
    // config.
    ASSERT_TRUE(feed.contains("config")) << c.given;
    // Compares JSON text rather than values, so the stored type counts too: 60.0 must be stored as
    // 60, and a string "30" would not pass for the number 30.
    EXPECT_EQ(util::dump_compact(feed["config"][c.key]), c.stored) << c.given;
  }
}

TEST(FeedPayload, RecordsKeepTheirMemberOrderAndSource) {
  // The padded label shows that the source is trimmed, and "no" shows that a string cannot disable
  // a feed.
  const Json device = built_feed(device_payload(Json{{"device_label", " HD Webcam "}, {"enabled", "no"}}));
  std::vector<std::string> keys;
  // Keys are gathered in iteration order and compared as a list, so a moved, added or lost member
  // fails even when the values are right.
  for (const auto& [key, value] : device.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "type", "source", "config", "enabled"}));
  // Emptied before reuse; otherwise the config keys would follow the six outer ones and the
  // comparison would fail.
  keys.clear();
  for (const auto& [key, value] : device["config"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "device_label", "resolution", "fps", "video_format", "aspect_ratio",
                                            "aspect_mode", "audio_device_id", "audio_device_label", "audio_volume",
                                            "audio_muted", "flip_horizontal", "flip_vertical", "rotation"}));
  // The source of a device feed is its trimmed label. With an empty label it falls back to the
  // device id, as the "v4l2:/dev/video0" check below shows.
  EXPECT_EQ(device["source"], "HD Webcam");
  EXPECT_EQ(device["enabled"], true);  // only the JSON value false disables
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the generated id is left open.
  EXPECT_EQ(device["id"].get<std::string>().rfind("feed-", 0), 0u);
  EXPECT_EQ(built_feed(device_payload(Json{{"device_label", ""}}))["source"], "v4l2:/dev/video0");
  EXPECT_EQ(built_feed(device_payload(Json{{"enabled", false}}))["enabled"], false);

  // Each member arrives in an untidy form: mixed case in the type and protocol, spaces around the
  // name and source, and a number as the camera id.
  const Json camera = built_feed(Json{{"type", "IP_Camera"}, {"name", "  Mimbar  "}, {"protocol", "MJPEG"},
                                      {"source", " http://10.0.0.5/video "}, {"transport", "udp"}, {"ip_camera_id", 7}});
  EXPECT_EQ(camera["name"], "Mimbar");
  EXPECT_EQ(camera["type"], "ip_camera");
  EXPECT_EQ(camera["source"], "http://10.0.0.5/video");
  // One text comparison fixes order, types and absence together. The id 7 has become the string
  // "7", rotation is the number 0, and a camera feed carries no audio members.
  EXPECT_EQ(util::dump_compact(camera["config"]),
            R"({"ip_camera_id":"7","protocol":"mjpeg","url":"http://10.0.0.5/video","transport":"udp",)"
            R"("aspect_ratio":"original","aspect_mode":"auto","flip_horizontal":false,"flip_vertical":false,"rotation":0})");

  // A payload with no type is taken as legacy, with a default name and an empty config, and its
  // source is only trimmed, not matched against a protocol.
  const Json legacy = built_feed(Json{{"source", " rtmp://server/live "}});
  EXPECT_EQ(legacy["type"], "legacy");
  EXPECT_EQ(legacy["name"], "Camera Feed");
  EXPECT_EQ(legacy["source"], "rtmp://server/live");
  EXPECT_EQ(legacy["config"], Json::object());
  EXPECT_EQ(std::get<Json>(feed_from_payload(Json{{"source", "x"}}, "feed-1"))["id"], "feed-1");
}

TEST(FeedPayload, RefusalsCarryTheirMessages) {
  struct Case {
    const char* payload;
    const char* message;
  };
  // Blank text counts as missing, so "  " as a device id is refused like no device id. An
  // ip_camera without a protocol is checked as rtsp, which is why its http address fails. The
  // orbicast cases fail on the code itself: 12345 has five digits and 12345a ends in a letter.
  const Case cases[] = {
      {R"({"type": "ndi", "source": "x"})", "Jenis feed belum didukung."},
      {R"({"type": "webcam", "device_id": "  "})", "Pilih perangkat video terlebih dahulu."},
      {R"({"type": "capture_card"})", "Pilih perangkat video terlebih dahulu."},
      {R"({"type": "legacy", "source": " "})", "Isi source kamera terlebih dahulu."},
      {R"({})", "Isi source kamera terlebih dahulu."},
      {R"({"type": "ip_camera", "source": "http://cam/video"})", "Alamat stream tidak sesuai dengan protokol yang dipilih."},
      {R"({"type": "ip_camera", "protocol": "hls", "source": "rtsp://cam"})", "Alamat stream tidak sesuai dengan protokol yang dipilih."},
      {R"({"type": "ip_camera", "protocol": "webrtc", "source": "http://cam"})", "Alamat stream tidak sesuai dengan protokol yang dipilih."},
      {R"({"type": "ip_camera", "protocol": "orbicast", "source": "orbicast:12345"})", "Kode pairing Orbicast tidak valid."},
      {R"({"type": "ip_camera", "protocol": "orbicast", "source": "orbicast:12345a"})", "Kode pairing Orbicast tidak valid."},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(feed_from_payload(Json::parse(c.payload), std::nullopt)), c.message) << c.payload;
  // The prefix matches in any case, but the source is stored as typed. The code stays text, so the
  // leading zero of 012345 survives.
  const Json orbicast = built_feed(Json::parse(R"({"type":"ip_camera","protocol":"orbicast","source":"ORBICAST:012345"})"));
  EXPECT_EQ(orbicast["source"], "ORBICAST:012345");
  // With no protocol given, rtsp is assumed, and an upper-case RTSPS address still belongs to it.
  EXPECT_EQ(built_feed(Json::parse(R"({"type":"ip_camera","source":"RTSPS://cam:322/live"})"))["config"]["protocol"], "rtsp");
}

// Camera records follow the feed rules for enabled, protocol case and address, but runs of white
// space inside the name are also reduced to one space.
TEST(IpCameraPayload, FieldsAreNormalisedAndAddressesMatchTheirProtocol) {
  struct Case {
    const char* payload;
    const char* expected;  // the record without its id, or the refusal's message
  };
  const Case cases[] = {
      {R"({"name": "  Kamera \t  Depan ", "url": " rtsp://10.0.0.2/stream ", "transport": " UDP "})",
       R"({"name":"Kamera Depan","protocol":"rtsp","url":"rtsp://10.0.0.2/stream","transport":"udp","enabled":true})"},
      {R"({"name": "A", "protocol": " MJPEG ", "url": "HTTPS://Cam/Video.mjpg", "transport": "quic", "enabled": "false"})",
       R"({"name":"A","protocol":"mjpeg","url":"HTTPS://Cam/Video.mjpg","transport":"tcp","enabled":true})"},
      {R"({"name": "A", "protocol": "hls", "url": "http://cam/index.m3u8", "enabled": false})",
       R"({"name":"A","protocol":"hls","url":"http://cam/index.m3u8","transport":"tcp","enabled":false})"},
      {R"({"name": "Ponsel", "protocol": "orbicast", "url": "ORBICAST:123456"})",
       R"({"name":"Ponsel","protocol":"orbicast","url":"ORBICAST:123456","transport":"tcp","enabled":true})"},
      {R"({"name": " \u3000 ", "url": "rtsp://x"})", "Nama IP Camera wajib diisi."},
      {R"({"url": "rtsp://x"})", "Nama IP Camera wajib diisi."},
      {R"({"name": "A", "url": "http://x"})", "Alamat stream tidak sesuai dengan protokol yang dipilih."},
      {R"({"name": "A", "protocol": "mjpeg", "url": "ftp://x"})", "Alamat stream tidak sesuai dengan protokol yang dipilih."},
      {R"({"name": "A", "protocol": "srt", "url": "srt://x"})", "Alamat stream tidak sesuai dengan protokol yang dipilih."},
      {R"({"name": "A", "protocol": "orbicast", "url": "ORBICAST:12345"})", "Kode pairing Orbicast tidak valid."},
      {R"({"name": "A", "protocol": "orbicast", "url": "orbicast:1234567"})", "Kode pairing Orbicast tidak valid."},
      {R"({"name": "A", "protocol": "orbicast", "url": "123456"})", "Alamat stream tidak sesuai dengan protokol yang dipilih."},
  };
  for (const auto& c : cases) {
    Built built = ip_camera_from_payload(Json::parse(c.payload), std::nullopt);
    // Both branches compare with the same expected text, so a payload that is accepted when it
    // should be refused, or the reverse, fails in whichever branch it lands.
    if (auto* record = std::get_if<Json>(&built)) {
      // The id is generated and cannot stand in the table, so its prefix is checked here before it
      // is erased for the text comparison.
      EXPECT_EQ((*record)["id"].get<std::string>().rfind("ip-camera-", 0), 0u);
      record->erase("id");
      EXPECT_EQ(util::dump_compact(*record), c.expected) << c.payload;
    } else {
      EXPECT_EQ(refusal(built), c.expected) << c.payload;
    }
  }
}

TEST(FeedNames, CollideByCaseAndWhiteSpaceRunsButNotWithTheRecordItself) {
  // The list holds a bare string and an object without a name, so the lookup has to get past
  // entries that are not proper records.
  const Json records = Json::parse(R"([{"id": "a", "name": "Kamera  Depan"}, "not a record", {"id": "b", "name": "STRASSE"},
                                       {"id": "c"}])");
  struct Case {
    const char* name;
    const char* ignore;
    bool taken;
  };
  const Case cases[] = {
      {"kamera depan", nullptr, true},     {" KAMERA\t\u00a0DEPAN ", nullptr, true}, {"Kamera Depan", "a", false},
      {"Kamera Depan", "b", true},         {"straße", nullptr, true},               {"Kamera", nullptr, false},
      {"", nullptr, true} /* the record without a name */, {"KameraDepan", nullptr, false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> ignore;
    // Set only for a real pointer, because a string_view must not be built from null.
    if (c.ignore) ignore = c.ignore;
    EXPECT_EQ(feed_name_exists(records, c.name, ignore), c.taken) << c.name;
    // Feeds and cameras share one naming rule, so the same table has to hold for both functions.
    EXPECT_EQ(ip_camera_name_exists(records, c.name, ignore), c.taken) << c.name;
  }
}

// Gives each test a settings file that it reaches in two ways: through the registry functions, or
// directly with stored() and write_raw(). GoogleTest builds a new fixture object for every test,
// so nothing carries over.
class FeedRegistry : public ::testing::Test {
 protected:
  // The fixture does not create this subfolder, so the first add or write has to cope with its
  // absence.
  fs::path root() const { return dir_.path() / "media"; }
  // Reads the disk on every call. A test that needs the state before a change must keep a copy
  // first.
  Json stored() const { return util::read_json_file(root() / SETTINGS_FILENAME); }
  // Skips the payload rules, which lets a test set up states an add would not produce, such as an
  // empty feed name or a link to a camera that does not exist.
  void write_raw(const Json& registry) { util::write_store_json(root() / SETTINGS_FILENAME, registry); }
  // The protocol is fixed to mjpeg, so a url passed here must be http or https. It uses EXPECT
  // because a GoogleTest ASSERT cannot be used in a function that returns a value.
  Json camera(const char* name, const char* url = "http://cam.local/video") {
    const Outcome added = add_ip_camera(root(), Json{{"name", name}, {"protocol", "mjpeg"}, {"url", url}});
    EXPECT_TRUE(added.ok()) << added.message;
    return added.data["camera"];
  }
  // Copies protocol, address and id from a camera record into the feed payload. The id is what
  // later ties the feed to the camera when that camera is deleted.
  Json feed_of(const Json& cam, const char* name) {
    const Outcome added = add_feed(root(), Json{{"type", "ip_camera"}, {"name", name}, {"protocol", cam["protocol"]},
                                                {"source", cam["url"]}, {"ip_camera_id", cam["id"]}});
    EXPECT_TRUE(added.ok()) << added.message;
    return added.data["feed"];
  }
  TempDir dir_;
};

TEST_F(FeedRegistry, CamerasAreAddedUpdatedAndRefusedWithTheirStatuses) {
  const Json first = camera("Kamera Depan");
  // The record handed back must be exactly the one stored, generated id included.
  EXPECT_EQ(stored()["ip_cameras"], Json::array({first}));
  // Folds to the same name as "Kamera Depan". The address differs, so the 409 comes from the name
  // alone.
  const Outcome duplicate = add_ip_camera(root(), Json{{"name", " kamera   DEPAN"}, {"url", "rtsp://x"}});
  EXPECT_EQ(duplicate.status, 409);
  EXPECT_EQ(duplicate.message, "Nama IP Camera sudah digunakan.");
  // The name is free, but with no protocol given rtsp is assumed and the http address does not fit
  // it, hence 400 and not 409.
  EXPECT_EQ(add_ip_camera(root(), Json{{"name", "B"}, {"url", "http://x"}}).status, 400);
  const Json second = camera("Kamera Belakang");
  const std::string second_id = second["id"];

  // The camera itself does not collide with its own name; another camera's name does.
  Outcome renamed = update_ip_camera(root(), second_id, Json{{"name", "KAMERA BELAKANG"}, {"url", "rtsp://10.0.0.9/s"}});
  ASSERT_TRUE(renamed.ok()) << renamed.message;
  EXPECT_EQ(renamed.message, "IP Camera berhasil diperbarui.");
  EXPECT_EQ(renamed.data["camera"]["id"], second_id);
  // Still at index 1: an update replaces the record in place and keeps its position and id.
  EXPECT_EQ(stored()["ip_cameras"][1]["url"], "rtsp://10.0.0.9/s");
  EXPECT_EQ(update_ip_camera(root(), second_id, Json{{"name", "kamera depan"}, {"url", "rtsp://x"}}).status, 409);
  // The payload is valid, so the refusal can only come from the unknown id.
  EXPECT_EQ(update_ip_camera(root(), "ip-camera-0", Json{{"name", "X"}, {"url", "rtsp://x"}}).message, "IP Camera tidak ditemukan.");
  EXPECT_EQ(update_ip_camera(root(), second_id, Json{{"name", ""}, {"url", "rtsp://x"}}).status, 400);
  EXPECT_EQ(stored()["ip_cameras"][1]["name"], "KAMERA BELAKANG");  // refusals change nothing
}

TEST_F(FeedRegistry, FeedNamesCollideWithThe409CodeAndAFeedKeepsItsOwnName) {
  const Outcome first = add_feed(root(), Json{{"name", "Mimbar  Utama"}, {"source", "a"}});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.message, "Feed berhasil ditambahkan.");
  // With no draft in the request there is no camera to report, and the member is null.
  EXPECT_TRUE(first.data["camera"].is_null());
  const Outcome clash = add_feed(root(), Json{{"name", " mimbar utama "}, {"source", "b"}});
  EXPECT_EQ(clash.status, 409);
  // The message quotes the requested name after trimming, in the case it was sent, not the stored
  // "Mimbar  Utama".
  EXPECT_EQ(clash.message, "Nama \"mimbar utama\" sudah digunakan. Gunakan nama lain.");
  EXPECT_EQ(clash.data["code"], "duplicate_feed_name");
  const std::string id = first.data["feed"]["id"];
  // The same name in another case passes because the feed's own id is left out of the comparison.
  const Outcome kept = update_feed(root(), id, Json{{"name", "MIMBAR UTAMA"}, {"source", "c"}});
  ASSERT_TRUE(kept.ok()) << kept.message;
  EXPECT_EQ(kept.message, "Feed berhasil diperbarui.");
  EXPECT_EQ(stored()["feeds"].size(), 1u);
  EXPECT_EQ(stored()["feeds"][0]["source"], "c");
  EXPECT_EQ(stored()["feeds"][0]["id"], id);
  EXPECT_EQ(update_feed(root(), "feed-0", Json{{"source", "c"}}).message, "Feed tidak ditemukan.");
  // A webcam without a device id fails the payload rules, so an update is checked as strictly as
  // an add.
  EXPECT_EQ(update_feed(root(), id, Json{{"type", "webcam"}}).status, 400);
  EXPECT_EQ(delete_feed(root(), "feed-0").status, 404);
  EXPECT_EQ(delete_feed(root(), id).message, "Feed berhasil dihapus.");
  EXPECT_TRUE(stored()["feeds"].empty());
}

TEST_F(FeedRegistry, ADraftCameraIsStoredWithItsFeedOnlyWhenBothPass) {
  camera("Balkon");
  struct Case {
    const char* payload;
    int status;
    const char* message;
  };
  // Inside a feed request a taken camera name answers 400, whereas adding the camera by itself
  // answers 409. The feed name F1 is free in each case, so the draft alone causes the refusal.
  const Case refused[] = {
      {R"({"name": "F1", "ip_camera_draft": {"name": " balkon ", "protocol": "mjpeg", "url": "http://x"}})", 400,
       "Nama IP Camera sudah digunakan."},
      {R"({"name": "F1", "ip_camera_draft": {"name": "Baru", "protocol": "mjpeg", "url": "rtsp://x"}})", 400,
       "Alamat stream tidak sesuai dengan protokol yang dipilih."},
      {R"({"name": "F1", "ip_camera_draft": {"name": "", "url": "rtsp://x"}})", 400, "Nama IP Camera wajib diisi."},
  };
  ASSERT_TRUE(add_feed(root(), Json{{"name", "Dipakai"}, {"source", "x"}}).ok());
  // Taken after "Dipakai" is added and compared after all four refusals, so a draft camera stored
  // by any of them would show.
  const Json before = stored();
  for (const auto& c : refused) {
    const Outcome outcome = add_feed(root(), Json::parse(c.payload));
    EXPECT_EQ(outcome.status, c.status) << c.payload;
    EXPECT_EQ(outcome.message, c.message) << c.payload;
  }
  // A good draft with a feed name that is taken: neither is stored.
  const Outcome clash = add_feed(root(), Json::parse(R"({"name": "dipakai", "ip_camera_draft":
                                                         {"name": "Baru", "protocol": "mjpeg", "url": "http://x/v"}})"));
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(stored(), before);

  // The payload says legacy and has no source. The draft decides type, source, protocol and
  // transport, while rotation still comes from the feed payload, with "90" stored as 90.
  const Outcome made = add_feed(root(), Json::parse(R"({"name": "Ponsel Jemaat", "type": "legacy", "rotation": "90",
      "ip_camera_draft": {"name": "Ponsel", "protocol": "orbicast", "url": "Orbicast:654321", "transport": "udp"}})"));
  ASSERT_TRUE(made.ok()) << made.message;
  const Json cam = made.data["camera"];
  const Json feed = made.data["feed"];
  EXPECT_EQ(feed["type"], "ip_camera");
  EXPECT_EQ(feed["source"], "Orbicast:654321");
  EXPECT_EQ(feed["config"]["ip_camera_id"], cam["id"]);
  EXPECT_EQ(feed["config"]["protocol"], "orbicast");
  EXPECT_EQ(feed["config"]["transport"], "udp");
  EXPECT_EQ(feed["config"]["rotation"], 90);
  const Json after = stored();
  // Camera and feed are both appended, so the last entry of each list must equal the record
  // returned.
  EXPECT_EQ(after["ip_cameras"].back(), cam);
  EXPECT_EQ(after["feeds"].back(), feed);
}

TEST_F(FeedRegistry, DeletingACameraInUseAsksFirstAndClearsItsFeedsWhenTold) {
  const Json cam = camera("Kamera Tengah");
  const Json other = camera("Lain");
  const Json a = feed_of(cam, "Tengah Lebar");
  // Has no name, so the feed gets the default one. It is blanked by hand further down.
  Json unnamed_payload = Json{{"type", "ip_camera"}, {"protocol", "mjpeg"}, {"source", cam["url"]}, {"ip_camera_id", cam["id"]}};
  ASSERT_TRUE(add_feed(root(), unnamed_payload).ok());
  // A feed of another camera, kept as a control: the deletion must leave it exactly as it is.
  const Json untouched = feed_of(other, "Lain Saja");
  // A hand-edited feed whose name is empty shows as "Feed".
  Json registry = stored();
  // Index 1 is the feed added without a name, since feeds are stored in the order they were added.
  registry["feeds"][1]["name"] = "";
  write_raw(registry);

  // With false the call only reports which feeds use the camera. The comparison with registry
  // below shows that nothing was written.
  const Outcome asked = delete_ip_camera(root(), cam["id"].get<std::string>(), false);
  EXPECT_EQ(asked.status, 409);
  EXPECT_EQ(asked.message, "IP Camera masih digunakan oleh Feed.");
  EXPECT_EQ(asked.data["code"], "ip_camera_in_use");
  EXPECT_EQ(asked.data["feeds"], Json::array({"Tengah Lebar", "Feed"}));
  EXPECT_EQ(stored(), registry);

  const Outcome cleared = delete_ip_camera(root(), cam["id"].get<std::string>(), true);
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(cleared.message, "IP Camera berhasil dihapus.");
  EXPECT_EQ(cleared.data["cleared_feeds"], Json::array({"Tengah Lebar", "Feed"}));
  // Ids come in the same order as the names, so the two lists can be read side by side.
  EXPECT_EQ(cleared.data["cleared_feed_ids"], Json::array({a["id"], registry["feeds"][1]["id"]}));
  const Json after = stored();
  EXPECT_EQ(after["ip_cameras"], Json::array({other}));
  for (int i : {0, 1}) {
    const Json& feed = after["feeds"][i];
    // One index serves both lists only because the two cleared feeds are the first two stored.
    EXPECT_EQ(feed, cleared.data["updated_feeds"][i]);
    EXPECT_EQ(feed["source"], "");
    EXPECT_EQ(feed["enabled"], false);
    EXPECT_EQ(feed["config"]["source_missing"], true);
    // The link is emptied along with the address. The repair passes over a feed with an empty
    // camera id, as its own test shows with f3.
    EXPECT_EQ(feed["config"]["ip_camera_id"], "");
    EXPECT_EQ(feed["config"]["url"], "");
    EXPECT_EQ(feed["config"]["audio_device_id"], "");
    EXPECT_EQ(feed["config"]["protocol"], "mjpeg");  // the rest of the configuration stays for editing
  }
  EXPECT_EQ(after["feeds"][2], untouched);
  // A camera nobody uses goes without asking; an unknown one is 404.
  const std::string spare = camera("Cadangan")["id"];
  EXPECT_TRUE(delete_ip_camera(root(), spare, false).ok());
  // The camera is already gone, so even permission to clear feeds gives the not-found answer.
  EXPECT_EQ(delete_ip_camera(root(), spare, true).message, "IP Camera tidak ditemukan.");
}

TEST_F(FeedRegistry, TheRepairMarksFeedsOfVanishedCamerasOnceAndLeavesTheRestAlone) {
  // Only f1 qualifies: an ip_camera feed whose id matches no camera. The others each miss one
  // condition: f2's camera exists, f3 names none, f4's config is not an object, and f5 names the
  // vanished camera but is a webcam. The bare string and the camera without an id must not stop
  // the pass.
  write_raw(Json::parse(R"({
    "feeds": [
      {"id": "f1", "name": "Hilang", "type": "ip_camera", "source": "http://a", "enabled": true,
       "config": {"ip_camera_id": "ip-camera-1", "protocol": "mjpeg", "url": "http://a", "audio_device_id": "x"}},
      {"id": "f2", "name": "Ada", "type": "ip_camera", "source": "http://b", "enabled": true,
       "config": {"ip_camera_id": "ip-camera-2", "protocol": "mjpeg", "url": "http://b"}},
      {"id": "f3", "name": "Tanpa kamera", "type": "ip_camera", "source": "http://c", "enabled": true,
       "config": {"ip_camera_id": "", "protocol": "mjpeg", "url": "http://c"}},
      {"id": "f4", "name": "Rusak", "type": "ip_camera", "source": "http://d", "config": "bukan objek"},
      {"id": "f5", "name": "Webcam", "type": "webcam", "source": "cam", "config": {"ip_camera_id": "ip-camera-1"}},
      "bukan rekaman"
    ],
    "ip_cameras": [{"id": "ip-camera-2", "name": "B", "protocol": "mjpeg", "url": "http://b"}, {"name": "tanpa id"}]
  })"));
  const Json before = stored();
  EXPECT_EQ(repair_missing_cameras(root()), 1);
  const Json after = stored();
  // Taken between the two repairs, because the first one does write the file.
  const ino_t inode_of_after_first = inode_of(root() / SETTINGS_FILENAME);
  EXPECT_EQ(after["feeds"][0]["source"], "");
  EXPECT_EQ(after["feeds"][0]["enabled"], false);
  EXPECT_EQ(after["feeds"][0]["config"]["source_missing"], true);
  EXPECT_EQ(after["feeds"][0]["config"]["audio_device_id"], "");
  // Index 5 is the bare string, which has to survive the rewrite along with the four feeds.
  for (int i : {1, 2, 3, 4, 5}) EXPECT_EQ(after["feeds"][i], before["feeds"][i]) << i;
  // Nothing left to repair: the file is not written again.
  EXPECT_EQ(repair_missing_cameras(root()), 0);
  // Equal content could not tell a skipped write from a repeated one. An atomic write renames a
  // new file into place, so an unchanged inode shows that no write took place.
  EXPECT_EQ(inode_of(root() / SETTINGS_FILENAME), inode_of_after_first) << "an atomic rewrite would give a new inode";
  EXPECT_EQ(stored(), after);
}

}  // namespace
}  // namespace vesperon::media
