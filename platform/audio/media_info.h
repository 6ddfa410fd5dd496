#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

namespace ondrel::platform::audio {

// Duration in seconds of a media file (audio or video), when the container tells it or it can be read.
std::optional<double> mediaDuration(const std::filesystem::path& path);

// The creation date stored in the file's metadata ("creation_time"), when present.
std::optional<std::chrono::sys_time<std::chrono::microseconds>> mediaCreationDate(const std::filesystem::path& path);

}  // namespace ondrel::platform::audio
