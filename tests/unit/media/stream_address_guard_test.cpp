// Which addresses the meter may fetch for a caller: this machine's own services are out of reach
// unless they are the program's own servers or the caller is the desktop program's own window.
#include "media/stream_address_guard.hpp"

#include <gtest/gtest.h>

namespace vesperon::media {
namespace {

TEST(StreamAddressGuard, AddressesByCaller) {
  const StreamCaller stranger{false, {5000, 5443}};
  const StreamCaller desktop_window{true, {5000, 5443}};
  struct Case {
    const char* url;
    bool for_stranger;
    bool for_desktop_window;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/live.m3u8", false, true},
      {"http://localhost/live.m3u8", false, true},
      {"http://127.1.2.3/live.m3u8", false, true},
      {"http://[::1]:9000/a.m3u8", false, true},
      {"http://[::ffff:127.0.0.1]/a.m3u8", false, true},
      {"http://0.0.0.0:8080/a.m3u8", false, true},
      {"http://2130706433/a.m3u8", false, true},          // 127.0.0.1 written as one number
      {"http://169.254.169.254/latest/meta-data", false, true},
      {"http://[fe80::1]/a.m3u8", false, true},
      {"http://127.0.0.1:5000/setting/library-media/videos/a.m3u8", true, true},  // the program's own server
      {"https://localhost:5443/a.m3u8", true, true},
      {"http://127.0.0.1/a.m3u8", false, true},           // port 80 is not the program's
      {"http://192.168.1.20/live.m3u8", true, true},      // a camera on the local network
      {"http://10.0.0.5:8080/a.m3u8", true, true},
      {"https://93.184.216.34/a.m3u8", true, true},
      {"ftp://93.184.216.34/a.m3u8", false, false},
      {"not a url", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stream_address_allowed(c.url, stranger), c.for_stranger) << c.url;
    EXPECT_EQ(stream_address_allowed(c.url, desktop_window), c.for_desktop_window) << c.url;
  }
}

}  // namespace
}  // namespace vesperon::media
