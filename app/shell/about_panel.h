#pragma once

#include <string>
#include <vector>

#include "platform/ui/text_layout.h"
#include "platform/ui/view.h"

namespace ondrel {

// The About window: the brand mark, the name, the version and the credits with their links.
struct AboutPanel {
    static constexpr const char* website = "https://ondrel.app";
    // The source repository's form for a new issue.
    static std::string issues();
    // The credits' lines: the description, the three links, the speaker model's attribution and, in a
    // development build, the label.
    static std::vector<std::vector<platform::ui::TextRun>> credits();
    static platform::ui::View view();
    // Opens the window (made once, shown again) and brings the application forward.
    static void show();
};

}  // namespace ondrel
