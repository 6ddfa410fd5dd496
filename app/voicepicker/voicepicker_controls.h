#pragma once
// Shared by the voice picker's views.

#include <functional>
#include <utility>

#include "platform/ui/controls.h"
#include "platform/ui/view.h"

namespace ondrel::voicepicker {

// A button that shows its label as it is, without chrome.
inline platform::ui::View plainButton(platform::ui::View label, std::function<void()> action) {
    namespace ui = platform::ui;
    return ui::buttonStyle(ui::Button(std::move(label), std::move(action)), ui::ButtonStyles::plain());
}

}  // namespace ondrel::voicepicker
