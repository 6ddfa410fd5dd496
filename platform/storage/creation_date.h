#pragma once

#include <filesystem>
#include <optional>

#include "platform/runtime/clock.h"

namespace ondrel::platform::storage {

// When the file was created (its birth time, statx), following symlinks; nothing when the file system
// does not record it or the file cannot be read.
std::optional<runtime::Date> creationDate(const std::filesystem::path& path);

}  // namespace ondrel::platform::storage
