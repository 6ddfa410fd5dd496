#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/ui/graphics.h"

namespace ondrel::platform::ui::ApplicationIcons {

// The folders searched, in order: $XDG_DATA_HOME (default ~/.local/share), then $XDG_DATA_DIRS
// (default /usr/local/share:/usr/share).
std::vector<std::string> dataFolders();

// The `.desktop` file of an application id ("org.gnome.Calculator", "zoom"); a path to a `.desktop`
// file is taken as it is. Ids holding a path separator or starting with a dot are never looked up.
std::optional<std::string> desktopFile(const std::string& appIdOrPath);

// The Icon key of the file's [Desktop Entry] group.
std::optional<std::string> iconKey(const std::string& desktopFilePath);

// The PNG of an icon name in the hicolor theme (then the pixmaps folder) nearest `pixels`, preferring
// the smallest size that is at least that large; an absolute Icon path is used as it is.
std::optional<std::string> iconFile(const std::string& iconName, int pixels);

// The application's icon, or nullopt when it or its icon cannot be found.
std::optional<Image> icon(const std::string& appIdOrPath, int pixels);

}  // namespace ondrel::platform::ui::ApplicationIcons
