#include "desktop/monitors.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "util/temp_dir.hpp"

namespace vesperon::desktop {
namespace {

// A 128-byte base block with the PNP code "DEL", product 0x4083, and one descriptor placed at
// `offset` with tag `tag` and the 13 payload bytes `text` (padded with 0x0A as monitors do).
std::string edid_block(std::size_t offset, unsigned char tag, std::string text) {
  std::string edid(128, '\0');
  const std::string header("\x00\xFF\xFF\xFF\xFF\xFF\xFF\x00", 8);
  edid.replace(0, 8, header);
  edid[8] = '\x10';  // D=4, E=5, L=12 -> 00100 00101 01100
  edid[9] = '\xAC';
  edid[10] = '\x83';
  edid[11] = '\x40';
  // A detailed timing descriptor at 54 (non-zero first bytes), so only `offset` can carry a name.
  edid[54] = '\x01';
  edid[55] = '\x1D';
  if (offset != 0) {
    edid[offset] = edid[offset + 1] = edid[offset + 2] = '\0';
    edid[offset + 3] = static_cast<char>(tag);
    edid[offset + 4] = '\0';
    text.resize(13, '\x20');
    edid.replace(offset + 5, 13, text);
  }
  return edid;
}

TEST(EdidModelName, ReadsTheProductNameDescriptor) {
  struct Case {
    const char* what;
    std::string edid;
    std::string expected;
  };
  const Case cases[] = {
      {"name at 72 ended by line feed and spaces", edid_block(72, 0xFC, std::string("EPSON EB-X5\n  ")), "EPSON EB-X5"},
      {"ten characters then LF and two spaces", edid_block(72, 0xFC, std::string("ProjectorX\n  ")), "ProjectorX"},
      {"name at 108", edid_block(108, 0xFC, "LG TV\n"), "LG TV"},
      {"name at 90 padded with hyphens", edid_block(90, 0xFC, "Stage---"), "Stage"},
      {"NUL bytes inside and after the name", edid_block(72, 0xFC, std::string("Sam\0sung\0\0\0", 11)), "Samsung"},
      {"leading hyphens, spaces and CR", edid_block(72, 0xFC, "- \rBenQ\r\n"), "BenQ"},
      {"bytes above 127 dropped", edid_block(72, 0xFC, "Caf\xC3\xA9"), "Caf"},
      {"serial descriptor FF is not a name", edid_block(72, 0xFF, "123456"), ""},
      {"no descriptor at all", edid_block(0, 0, ""), ""},
      {"71 bytes", edid_block(72, 0xFC, "Tiny").substr(0, 71), ""},
      {"empty", std::string(), ""},
      {"an empty name is returned as found", edid_block(72, 0xFC, "\n    "), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(_edid_model_name(c.edid), c.expected) << c.what;
}

TEST(EdidModelName, FirstNameDescriptorWinsAndCutDescriptorsAreSkipped) {
  std::string edid = edid_block(72, 0xFC, "First\n");
  const std::string second = edid_block(90, 0xFC, "Second\n");
  edid.replace(90, 18, second.substr(90, 18));
  EXPECT_EQ(_edid_model_name(edid), "First");
  // Data that ends inside the descriptor at 90: the one at 72 is still read, the cut one skipped.
  EXPECT_EQ(_edid_model_name(edid.substr(0, 100)), "First");
  EXPECT_EQ(_edid_model_name(edid_block(90, 0xFC, "Late\n").substr(0, 100)), "");
}

TEST(HardwareId, IsTheSecondComponentUpperCased) {
  const std::pair<const char*, const char*> cases[] = {
      {"MONITOR\\DEL4083\\{4d36e96e-e325-11ce-bfc1-08002be10318}\\0001", "DEL4083"},
      {"MONITOR/gsm5b7f/abc", "GSM5B7F"},
      {"MONITOR\\ACR0001", "ACR0001"},
      {"\\x", "X"},
      {"MONITOR", ""},
      {"", ""},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(_hardware_id(id), expected) << id;
}

TEST(HardwareId, ComesFromTheEdidVendorAndProductCodes) {
  EXPECT_EQ(edid_hardware_id(edid_block(72, 0xFC, "x")), "DEL4083");
  std::string zero_vendor = edid_block(72, 0xFC, "x");
  zero_vendor[8] = zero_vendor[9] = '\0';
  EXPECT_EQ(edid_hardware_id(zero_vendor), "");
  EXPECT_EQ(edid_hardware_id(std::string(11, '\0')), "");
}

void write(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ConnectorEdids, ReadsConnectedConnectorsFromTheDrmFolder) {
  TempDir drm;
  write(drm.path() / "card0-HDMI-A-1" / "edid", edid_block(72, 0xFC, "Projector\n"));
  write(drm.path() / "card0-HDMI-A-1" / "status", "connected\n");
  write(drm.path() / "card0-DP-1" / "edid", edid_block(90, 0xFC, "Stage TV\n"));
  write(drm.path() / "card0-DP-2" / "edid", edid_block(72, 0xFC, "Unplugged\n"));
  write(drm.path() / "card0-DP-2" / "status", "disconnected\n");
  write(drm.path() / "card0-eDP-1" / "edid", "");  // connector without a monitor
  write(drm.path() / "card0" / "edid", edid_block(72, 0xFC, "Not a connector\n"));

  const auto connectors = read_connector_edids(drm.path());
  ASSERT_EQ(connectors.size(), 2U);
  EXPECT_EQ(connectors[0].connector, "DP-1");
  EXPECT_EQ(connectors[0].model_name, "Stage TV");
  EXPECT_EQ(connectors[1].connector, "HDMI-A-1");
  EXPECT_EQ(connectors[1].hardware_id, "DEL4083");

  // Both monitors share a hardware id: the first connector with a name sets the entry.
  const auto names = edid_monitor_names(connectors);
  ASSERT_EQ(names.size(), 1U);
  EXPECT_EQ(names.at("DEL4083"), "Stage TV");

  EXPECT_TRUE(read_connector_edids(drm.path() / "missing").empty());
}

TEST(ConnectorEdids, AnOutputSharingItsTypeIsNotGuessed) {
  // The kernel lists one HDMI connector with a monitor, the server two HDMI outputs: which one it
  // is cannot be told from the number, so neither gets the name.
  const std::vector<ConnectorEdid> connectors = {{"HDMI-A-1", "EPS0001", "Projector"}};
  EXPECT_EQ(match_connector("HDMI-0", connectors, {"HDMI-0", "HDMI-2"}), nullptr);
  EXPECT_NE(match_connector("HDMI-1", connectors, {"HDMI-1", "HDMI-2"}), nullptr);  // the number fits
  EXPECT_NE(match_connector("HDMI-0", connectors, {"HDMI-0", "DP-0"}), nullptr);    // the only HDMI output
}

TEST(ConnectorEdids, OutputNamesOfXDriversFindTheirConnector) {
  const std::vector<ConnectorEdid> connectors = {
      {"DP-1", "A", "a"}, {"DP-2", "B", "b"}, {"HDMI-A-1", "C", "c"}, {"eDP-1", "D", "d"}};
  const std::pair<const char*, const char*> cases[] = {
      {"HDMI-A-1", "HDMI-A-1"},  // same spelling
      {"HDMI-1", "HDMI-A-1"},    // modesetting drops the sub-type
      {"HDMI1", "HDMI-A-1"},     // intel glues the number
      {"HDMI-A-0", "HDMI-A-1"},  // amdgpu counts from 0; the only HDMI connector
      {"DP-2", "DP-2"},
      {"dp-1", "DP-1"},
      {"eDP1", "eDP-1"},
      {"DP-3", nullptr},  // two DP connectors, neither numbered 3
      {"VGA-1", nullptr},
      {"", nullptr},
  };
  for (const auto& [output, expected] : cases) {
    const ConnectorEdid* found = match_connector(output, connectors, {output, "DP-1", "DP-2"});
    if (expected == nullptr) {
      EXPECT_EQ(found, nullptr) << output;
    } else {
      ASSERT_NE(found, nullptr) << output;
      EXPECT_EQ(found->connector, expected) << output;
    }
  }
}

}  // namespace
}  // namespace vesperon::desktop
