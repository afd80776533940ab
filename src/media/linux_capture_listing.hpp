#pragma once
// The capture devices of a Linux machine: Video4Linux video nodes and ALSA capture PCMs, read from
// the kernel's own tables, so listing costs no FFmpeg run and no device is opened.
//   video: <sys>/class/video4linux/videoN with its "name" (and "index": only index 0 is a picture;
//          further indexes are a camera's metadata nodes), the node <dev>/videoN, and the stable
//          <dev>/v4l/by-id link that points at it when there is one;
//   audio: the "capture" entries of <proc_asound>/pcm, labelled with their card's name from
//          <proc_asound>/cards.
// The roots are parameters so a fixture tree can stand in for the machine.
//
// Threads: any; no state.
#include <filesystem>
#include <vector>

#include "media/capture_device.hpp"

namespace vesperon::media {

std::vector<CaptureDevice> list_v4l2_devices(const std::filesystem::path& sys_root = "/sys",
                                             const std::filesystem::path& dev_root = "/dev");

std::vector<CaptureDevice> list_alsa_capture_devices(const std::filesystem::path& proc_asound = "/proc/asound");

}  // namespace vesperon::media
