#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/ai/ai_provider.h"
#include "platform/ui/view.h"

namespace ondrel {

// Picks a model id: the recommended models, then every other listed id grouped by vendor, then any typed name.
struct ModelMenu {
    std::string value;
    std::vector<AIProvider::Model> recommended;
    std::vector<std::string> catalog;
    std::function<void(const std::string&)> onPick;

    // The menu's items as the closed menu opens them; `type` opens the free-typing field.
    std::vector<platform::ui::MenuItem> items(const std::function<void()>& type) const;
    platform::ui::View body() const;
};

// A labelled one-line field that hands over its trimmed text when the user is done with it (Return, or the
// field losing focus), and only when it differs from the stored value.
struct CommitField {
    std::string label;
    std::string placeholder;
    std::string value;
    std::function<void(const std::string&)> onCommit;

    platform::ui::View body() const;
};

}  // namespace ondrel
