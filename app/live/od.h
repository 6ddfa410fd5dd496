#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/live/palette.h"
#include "platform/ui/controls.h"
#include "platform/ui/view.h"

namespace ondrel {

// The popover kit: its colours (from ODColors) and the views the menu-bar panel is drawn with.
struct OD : ODColors {
    using View = platform::ui::View;

    struct Card {
        View content;
        View body() const;
    };

    struct Row {
        std::optional<std::string> icon;
        std::string title;
        std::optional<std::string> detail;
        bool divider = false;
        View trailing;
        View body() const;
    };

    template <class Value>
    struct Segmented {
        std::vector<std::pair<Value, std::string>> options;
        platform::ui::Binding<Value> value;
        View body() const;
    };

    struct Meter {
        float level = 0;
        platform::ui::Color tint;
        View body() const;
    };

    // Button style: a filled, rounded button of a colour and height.
    static platform::ui::ButtonStyle Filled(platform::ui::Color color, double height);

    // One option of a segmented control (shared by every Value type).
    static View segment(const std::string& title, bool selected, std::function<void()> pick);
    static View segmentedTrack(std::vector<View> segments);
};

template <class Value>
platform::ui::View OD::Segmented<Value>::body() const {
    namespace ui = platform::ui;
    std::vector<View> buttons;
    Value current = value.get();
    for (size_t i = 0; i < options.size(); ++i) {
        Value v = options[i].first;
        auto bind = value;
        buttons.push_back(segment(options[i].second, options[i].first == current, [bind, v] {
                              ui::withAnimation(ui::Animation::spring(0.18, 0.85), [&] { bind.set(v); });
                          }).id(std::to_string(i)));
    }
    return segmentedTrack(std::move(buttons));
}

}  // namespace ondrel
