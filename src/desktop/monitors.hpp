#pragma once
// Monitor identification: which physical monitor (a projector, a television, a stage screen) sits
// behind each screen of the toolkit, so the Studio can list them by their product names.
//
// On this platform the monitor records come from GDK (geometry, model, manufacturer, connector) and
// the product name from the EDID block the kernel publishes under /sys/class/drm/<card>-<connector>/edid.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vesperon::desktop {

// One monitor as the system reports it.
struct MonitorRecord {
  std::string friendly_name;  // EDID product name, else the system's description, trimmed, else ""
  std::string device_name;    // the system's name of the output (the X11 output / connector name)
  std::string device_id;      // "MONITOR\<hardware id>\<connector>" when the EDID is known, else ""
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The product name of an EDID base block (the display descriptor tagged FC among the four 18-byte
// descriptors at offsets 54, 72, 90 and 108), "" when there is none or the data is shorter than 72
// bytes. Bytes above 127 and NULs are dropped; spaces, CR, LF and hyphens are trimmed from both ends.
std::string _edid_model_name(std::string_view edid);

// The hardware id of a device id: its second backslash-separated component (forward slashes count
// as backslashes), upper-cased; "" when the id has no backslash.
std::string _hardware_id(std::string_view device_id);

// The hardware id an EDID stands for: the three-letter PNP manufacturer code of bytes 8-9 followed
// by the product code of bytes 10-11 as four upper-case hex digits (little endian), e.g. "DEL4083".
// "" when the block is shorter than 12 bytes or the manufacturer code is not three letters A-Z.
std::string edid_hardware_id(std::string_view edid);

// What one DRM connector's EDID says.
struct ConnectorEdid {
  std::string connector;    // "HDMI-A-1", the folder name without its "cardN-" prefix
  std::string hardware_id;  // edid_hardware_id of the block
  std::string model_name;   // _edid_model_name of the block
};

// Reads every "<card>-<connector>/edid" below `drm_root` (normally /sys/class/drm) whose "status" is
// not "disconnected" and whose EDID is not empty, sorted by connector name. Unreadable entries are
// skipped; a missing folder gives an empty list. Never throws.
std::vector<ConnectorEdid> read_connector_edids(const std::filesystem::path& drm_root);

// The EDID name map: upper-case hardware id -> first non-empty model name, in connector order.
std::map<std::string, std::string> edid_monitor_names(const std::vector<ConnectorEdid>& connectors);

// Finds the connector that an output name from the display server stands for. X drivers spell the
// kernel's "HDMI-A-1" as "HDMI-1", "HDMI-A-1" or "HDMI-A-0"; the match is tried exactly, then with the
// kernel's "-A"/"-D"/"-I" sub-type dropped, then, when the output is the only one of its type among
// `all_outputs` (every output name of the display server) and exactly one connected connector has
// that type, that one. nullptr when nothing fits.
const ConnectorEdid* match_connector(std::string_view output_name, const std::vector<ConnectorEdid>& connectors,
                                     const std::vector<std::string>& all_outputs = {});

// The monitor records of the default GDK display, in GDK's order, with EDID names from `drm_root`.
// Must run on the GTK thread; empty when no display is open. Failures are logged as
// "Could not read monitor model names" and give an empty list.
std::vector<MonitorRecord> system_monitor_details(const std::filesystem::path& drm_root = "/sys/class/drm");

}  // namespace vesperon::desktop
