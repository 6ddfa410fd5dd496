#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ondrel::platform::storage {

// Moves a file or folder to the desktop's trash, as the file managers and `gio trash` do (freedesktop's
// trash layout): into $XDG_DATA_HOME/Trash (~/.local/share/Trash) when it is on the same file
// system, else into the trash at the top of its own, "<top>/.Trash-<uid>". Its .trashinfo records where it
// was and when, so the file manager can put it back. The error, or nothing.
std::optional<std::string> moveToTrash(const std::filesystem::path& item);

}  // namespace ondrel::platform::storage
