#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ondrel::platform::system {

// Showing files in the desktop's file manager.
namespace FileManager {

// The "file://" URI of an absolute path, every byte outside the unreserved set and "/" percent-encoded.
std::string fileURI(const std::filesystem::path& path);

// Shows the items selected in a file manager window: org.freedesktop.FileManager1.ShowItems on the session
// bus, else (no bus, or the call failed) the first item's folder through xdg-open, by its argument list.
// Returns at once; when the folder does not open either, the open-failure handler of url_scheme.h is told.
void reveal(const std::vector<std::filesystem::path>& items);

// What `reveal` does (the desktop's unless a test sets another; an empty one restores it).
using Revealer = std::function<void(const std::vector<std::filesystem::path>&)>;
void setRevealer(Revealer revealer);

// The folder xdg-open is given when the file manager's interface does not answer: a folder item itself,
// else its parent.
std::filesystem::path fallbackFolder(const std::filesystem::path& item);

}  // namespace FileManager

}  // namespace ondrel::platform::system
