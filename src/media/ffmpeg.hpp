#pragma once
// Finding FFmpeg and the two jobs that wait for it: the WMV → MP4 conversion of uploads and the video
// thumbnails of the Library media route. FFmpeg runs with an argument list (never a shell) under a time
// limit; when the limit passes its process group is killed and the job counts as failed.
//
// Threads: any request thread. Thumbnail generation holds a lock per thumbnail file, so two requests
// for one video make it once.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vesperon::media {
namespace fs = std::filesystem;

// VESPERON_FFMPEG_PATH, "ffmpeg" on PATH, then "ffmpeg.exe" and "bin/ffmpeg.exe" in the working folder
// and in the resources folder: the first non-empty candidate naming an existing file. Never cached.
std::optional<fs::path> ffmpeg_executable();

// The conversion's limit: ten minutes, or longer for big files (one minute per 20 MiB beyond 200 MiB).
std::chrono::milliseconds conversion_time_limit(std::uint64_t source_bytes);
inline constexpr std::chrono::seconds THUMBNAIL_TIME_LIMIT{30};

// Re-encodes `source` as H.264 4:2:0 without audio into the first free "<stem>.mp4", "<stem>_1.mp4"…
// beside it and deletes the source. The MP4's file name, or nothing (source kept) when FFmpeg is
// missing, fails or runs past its limit.
// `limit` replaces the size-based limit (tests use a short one).
std::optional<std::string> convert_video_to_mp4(const fs::path& source,
                                                std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Makes `thumbnail` (one JPEG frame at one second) unless it exists and is not older than `source`.
// False when FFmpeg is missing, fails, runs past its limit or leaves no file.
bool ensure_thumbnail(const fs::path& source, const fs::path& thumbnail,
                      std::chrono::milliseconds limit = THUMBNAIL_TIME_LIMIT);

}  // namespace vesperon::media
