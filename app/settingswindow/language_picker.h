#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/menu.h"
#include "platform/ui/view.h"

namespace ondrel {

// The pill that shows one interpreting language and opens the menu of the 79, recent ones first. It owns
// nothing: the choice goes to `onPick`.
struct LanguagePicker {
    std::string code;
    std::vector<std::string> recent;
    std::optional<std::vector<std::string>> only;
    std::function<void(const std::string&)> onPick;

    platform::ui::View body() const;
    // The menu as it opens: the "最近" section when a recent entry remains, then the languages offered.
    std::vector<platform::ui::MenuItem> items() const;
};

}  // namespace ondrel
