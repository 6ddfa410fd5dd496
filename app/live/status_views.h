#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/live/palette.h"
#include "app/live/settings_kit.h"
#include "platform/ui/view.h"

namespace ondrel {

class AppSettings;

struct StatusLine {
    enum class Tone { waiting, needsYou, info };
    struct Action {
        std::string title;
        std::function<void()> run;
    };
    static inline const platform::ui::Color waitingDot = platform::ui::Color::srgb(0.788, 0.541, 0.0);

    Tone tone = Tone::info;
    std::string text;
    std::optional<Action> action;
    platform::ui::View body() const;
};

struct ChoiceRow {
    struct Section {
        std::optional<std::string> header;
        std::vector<Option> options;
    };
    std::string label;
    std::string value;
    std::optional<std::string> badge;
    bool compact = false;
    std::vector<Section> sections;
    std::function<void(const std::string&)> onPick;
    platform::ui::View body() const;
};

// The room-microphone toggle: on whenever the listening source is not "system". `setMic` is the
// coordinator's setMic(_:).
struct MicButton {
    const AppSettings* settings = nullptr;
    std::function<void(bool)> setMic;
    bool inHeader = false;
    platform::ui::View body() const;
};

struct KeyCap {
    std::string text;
    platform::ui::View body() const;
};

// The slot for speech-model language notices; none is ever raised here, so it shows nothing.
struct LanguageNotice {
    LanguageNotice() = default;
    template <class Model>
    explicit LanguageNotice(const Model&) {}
    platform::ui::View body() const { return {}; }
};

}  // namespace ondrel
