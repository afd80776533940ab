// The meter's choice of rendition in a master playlist, the resolution of its address, the reading
// of FFmpeg's level lines and the one-message-per-interval rule with the interval's peak.
#include "media/hls_meter.hpp"

#include <gtest/gtest.h>

namespace vesperon::media {
namespace {

TEST(AudioRendition, ChoiceOverPlaylists) {
  struct Case {
    const char* playlist;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"#EXTM3U\n"
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"English\",URI=\"en/index.m3u8\"\n"
       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"Bahasa\",DEFAULT=YES,URI=\"id/index.m3u8\"\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=800000,AUDIO=\"aud\"\nvideo.m3u8\n",
       "id/index.m3u8"},
      {"#EXT-X-MEDIA:TYPE=AUDIO,NAME=\"a\",URI=\"a.m3u8\"\r\n#EXT-X-MEDIA:TYPE=AUDIO,NAME=\"b\",URI=\"b.m3u8\"\r\n", "a.m3u8"},
      // Lower-case names, DEFAULT at the end of the line, white space after the commas.
      {"#EXT-X-MEDIA:type=audio, uri=\"x.m3u8\"\n#EXT-X-MEDIA:type=audio, uri=\"y.m3u8\", default=yes\n", "y.m3u8"},
      // DEFAULT=YESTERDAY is not DEFAULT=YES; DEFAULT=NO is not either.
      {"#EXT-X-MEDIA:TYPE=AUDIO,URI=\"p.m3u8\"\n#EXT-X-MEDIA:TYPE=AUDIO,DEFAULT=YESTERDAY,URI=\"q.m3u8\"\n"
       "#EXT-X-MEDIA:TYPE=AUDIO,DEFAULT=NO,URI=\"r.m3u8\"\n",
       "p.m3u8"},
      // Subtitles are no audio; a rendition without URI (muxed into the video) is skipped.
      {"#EXT-X-MEDIA:TYPE=SUBTITLES,DEFAULT=YES,URI=\"subs.m3u8\"\n#EXT-X-MEDIA:TYPE=AUDIO,DEFAULT=YES,NAME=\"main\"\n"
       "#EXT-X-MEDIA:TYPE=AUDIO,URI=\"alt.m3u8\"\n",
       "alt.m3u8"},
      // URI must follow a comma.
      {"#EXT-X-MEDIA:URI=\"first.m3u8\",TYPE=AUDIO\n", std::nullopt},
      {"#EXTM3U\n#EXTINF:4.0,\nsegment0.ts\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_audio_rendition(c.playlist), c.expected) << c.playlist;
}

TEST(AudioRendition, RelativeUriResolvesAgainstTheMasterAndInheritsItsQuery) {
  struct Case {
    const char* master;
    const char* uri;
    const char* expected;
  };
  const Case cases[] = {
      {"https://cdn.example/live/master.m3u8?token=abc", "audio/id.m3u8", "https://cdn.example/live/audio/id.m3u8?token=abc"},
      {"https://cdn.example/live/master.m3u8?token=abc", "/other/a.m3u8?sig=1", "https://cdn.example/other/a.m3u8?sig=1"},
      {"https://cdn.example/live/master.m3u8", "../a.m3u8", "https://cdn.example/a.m3u8"},
      {"http://cdn.example/live/master.m3u8?t=1", "https://other.example/a.m3u8", "https://other.example/a.m3u8?t=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_rendition(c.master, c.uri), std::optional<std::string>(c.expected)) << c.uri;
}

TEST(MeterLevels, ValuesAreClampedAndUnreadableOnesAreSilence) {
  const std::pair<const char*, double> cases[] = {{"-23.456", -23.456}, {"-inf", -60.0}, {"-75", -60.0}, {"3.5", 0.0},
                                                  {"nan", -60.0},      {"", -60.0},      {"x", -60.0},   {"-0.0", 0.0}};
  for (const auto& [text, level] : cases) EXPECT_DOUBLE_EQ(level_of(text), level) << text;
}

TEST(MeterLevels, OneMessagePerIntervalCarryingItsPeak) {
  using namespace std::chrono_literals;
  const auto start = MeterReader::Clock::now();
  MeterReader reader(start);
  auto level_line = [](const char* value) { return std::string("[Parsed_ametadata_1 @ 0x5] lavfi.astats.Overall.RMS_level=") + value; };
  EXPECT_FALSE(reader.line("[Parsed_ametadata_1 @ 0x5] frame:0    pts:0       pts_time:0", start + 10ms));
  EXPECT_FALSE(reader.line(level_line("-30.04"), start + 20ms));
  EXPECT_FALSE(reader.line("[Parsed_ametadata_1 @ 0x5] frame:1    pts:1024    pts_time:0.0213", start + 30ms));
  EXPECT_FALSE(reader.line(level_line("-12.26"), start + 40ms));
  EXPECT_FALSE(reader.line(level_line("-inf"), start + 79ms));
  const auto first = reader.line(level_line("-40"), start + 80ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "data: {\"db\":-12.3,\"pts\":0.0213}\n\n");
  // The peak starts again from silence; lines before the next 80 ms only raise it.
  EXPECT_FALSE(reader.line(level_line("-50"), start + 120ms));
  EXPECT_FALSE(reader.line("frame:9 pts:9 pts_time:oops", start + 130ms));
  const auto second = reader.line(level_line("-inf"), start + 160ms);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "data: {\"db\":-50.0,\"pts\":null}\n\n");
  // A line that is no level line sends nothing, however late.
  EXPECT_FALSE(reader.line("size=N/A time=00:00:05.00 bitrate=N/A speed=1x", start + 5s));
}

TEST(MeterCommand, AstatsArgumentsOnTheChosenAddress) {
  EXPECT_EQ(meter_arguments("ffmpeg", "https://cdn.example/a.m3u8"),
            (std::vector<std::string>{"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "info", "-re", "-i",
                                      "https://cdn.example/a.m3u8", "-map", "0:a:0?", "-vn", "-af",
                                      "astats=metadata=1:reset=1,ametadata=print:key=lavfi.astats.Overall.RMS_level", "-f",
                                      "null", "-"}));
}

}  // namespace
}  // namespace vesperon::media
