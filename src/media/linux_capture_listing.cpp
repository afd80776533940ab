/*
 * Builds device lists by reading small text files and directory entries. The video path collects
 * numbered nodes, sorts them, then joins each with its label and by-id link; the audio path first
 * reads card names into a map, then walks the PCM lines and looks each card up. A missing file or
 * directory reads as empty, so it shortens the list or leaves a plainer label instead of failing.
 */
#include "media/linux_capture_listing.hpp"

#include <algorithm>
#include <map>
#include <sstream>
#include <string>

#include "util/fs.hpp"
#include "util/text.hpp"

namespace vesperon::media {
namespace fs = std::filesystem;

namespace {

std::string first_line(const fs::path& file) {
  const std::string text = util::try_read_file(file).value_or("");
  return util::strip(text.substr(0, text.find('\n')));
}

// "video12" → 12; -1 for other names.
int node_number(const std::string& name) {
  // The bare name "video" is refused here because std::stoi would throw on the empty digits; the
  // six-digit cap below keeps the number within int.
  if (!name.starts_with("video") || name.size() == 5) return -1;
  const std::string digits = name.substr(5);
  if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 6) return -1;
  return std::stoi(digits);
}

// The by-id links by the node they point at (resolved), first in name order.
std::map<fs::path, fs::path> stable_links(const fs::path& dev_root) {
  std::vector<fs::path> links;
  std::error_code ec;
  // A missing by-id directory sets `ec`, so the loop body never runs and the map stays empty.
  for (fs::directory_iterator it(dev_root / "v4l" / "by-id", ec), end; !ec && it != end; it.increment(ec))
    links.push_back(it->path());
  std::sort(links.begin(), links.end());
  std::map<fs::path, fs::path> by_node;
  for (const auto& link : links) {
    // Keys are resolved paths, so the caller must look up a resolved node too. emplace keeps an
    // existing key, which is why the links are sorted first: the first name wins.
    const fs::path target = fs::weakly_canonical(link, ec);
    if (!ec) by_node.emplace(target, link);
  }
  return by_node;
}

}  // namespace

std::vector<CaptureDevice> list_v4l2_devices(const fs::path& sys_root, const fs::path& dev_root) {
  std::vector<std::pair<int, std::string>> nodes;
  std::error_code ec;
  const fs::path classes = sys_root / "class" / "video4linux";
  for (fs::directory_iterator it(classes, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (const int number = node_number(name); number >= 0) nodes.emplace_back(number, name);
  }
  // Sorting by number puts video2 before video10, which sorting by name would reverse.
  std::sort(nodes.begin(), nodes.end());
  const auto links = stable_links(dev_root);
  std::vector<CaptureDevice> devices;
  for (const auto& [number, name] : nodes) {
    const std::string index = first_line(classes / name / "index");
    // A node without a readable index is kept; only a stated index other than 0 drops it.
    if (!index.empty() && index != "0") continue;
    const fs::path node = dev_root / name;
    if (!fs::exists(node, ec)) continue;
    std::string label = first_line(classes / name / "name");
    if (label.empty()) label = name;
    const fs::path resolved = fs::weakly_canonical(node, ec);
    // When resolving fails, the unresolved node path is looked up instead.
    const auto link = links.find(ec ? node : resolved);
    const fs::path id_path = link != links.end() ? link->second : node;
    // The id prefers the by-id link, which does not depend on the node's number, while the source
    // to open stays the plain node path.
    devices.push_back({"v4l2:" + id_path.string(), label, "v4l2", CaptureInput::V4l2, node.string()});
  }
  return devices;
}

std::vector<CaptureDevice> list_alsa_capture_devices(const fs::path& proc_asound) {
  // " 0 [PCH            ]: HDA-Intel - HDA Intel PCH" → card 0 is "HDA Intel PCH".
  std::map<int, std::string> cards;
  std::istringstream card_lines(util::try_read_file(proc_asound / "cards").value_or(""));
  for (std::string line; std::getline(card_lines, line);) {
    const std::string_view text = util::trim(line);
    const std::size_t bracket = text.find(" [");
    const std::size_t colon = text.find("]: ");
    // A line without both marks is not a card's first line, such as the indented detail line that
    // follows it.
    if (bracket == std::string_view::npos || colon == std::string_view::npos || bracket == 0) continue;
    const std::string number(util::trim(text.substr(0, bracket)));
    if (number.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string_view rest = text.substr(colon + 3);
    // The spaces in " - " matter: "HDA-Intel - HDA Intel PCH" is cut after the driver name, not at
    // the hyphen inside it.
    if (const std::size_t dash = rest.find(" - "); dash != std::string_view::npos) rest = rest.substr(dash + 3);
    cards[std::stoi(number)] = util::strip(rest);
  }
  // "00-00: ALC887-VD Analog : ALC887-VD Analog : playback 1 : capture 1"
  std::vector<CaptureDevice> devices;
  std::istringstream pcm_lines(util::try_read_file(proc_asound / "pcm").value_or(""));
  for (std::string line; std::getline(pcm_lines, line);) {
    // The fixed positions match "00-00:", two digits each for card and device; the size check
    // comes first so that the indexing stays in range.
    if (line.size() < 6 || line[2] != '-' || line[5] != ':' || line.find("capture") == std::string::npos) continue;
    const std::string card_text = line.substr(0, 2), device_text = line.substr(3, 2);
    if (card_text.find_first_not_of("0123456789") != std::string::npos ||
        device_text.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const int card = std::stoi(card_text), device = std::stoi(device_text);
    std::string_view rest(line);
    rest = rest.substr(6);
    std::string name = util::strip(rest.substr(0, rest.find(" : ")));
    if (name.empty()) name = "hw:" + std::to_string(card) + "," + std::to_string(device);
    const auto card_name = cards.find(card);
    const std::string label =
        card_name != cards.end() && !card_name->second.empty() ? name + " (" + card_name->second + ")" : name;
    // Going through integers drops leading zeros: "01-03" gives "1,3", hence the source "hw:1,3".
    const std::string hw = std::to_string(card) + "," + std::to_string(device);
    devices.push_back({"alsa:" + hw, label, "alsa", CaptureInput::Alsa, "hw:" + hw});
  }
  return devices;
}

}  // namespace vesperon::media
