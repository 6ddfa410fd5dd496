#pragma once

#include <string>

namespace ondrel::platform::ui::symbols {

// The glyph (UTF-8) of the icon font that stands for a symbol image name; empty when the name is unknown.
std::string glyph(const std::string& name);
bool known(const std::string& name);
// The folder of bundled resources: $ONDREL_RESOURCES_DIR, beside the executable, or the source tree.
std::string resourcesFolder();

}  // namespace ondrel::platform::ui::symbols
