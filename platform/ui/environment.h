#pragma once

#include <any>
#include <map>
#include <optional>
#include <string>
#include <typeindex>

#include "platform/ui/color.h"
#include "platform/ui/font.h"
#include "platform/ui/text_layout.h"

namespace ondrel::platform::ui {

// A custom environment value: `struct MyKey { using Value = int; static int defaultValue() { return 0; } };`
template <class K>
concept EnvironmentKey = requires { typename K::Value; { K::defaultValue() } -> std::convertible_to<typename K::Value>; };

// How large controls draw: their font, padding and marks.
enum class ControlSize { mini, small, regular, large };

// Values that flow from a view down to everything below it.
struct Environment {
    std::optional<Font> font;
    std::optional<Color> foreground;
    bool isEnabled = true;
    bool reduceMotion = false;
    bool flatRender = false;
    Appearance appearance = Appearance::light;
    double lineSpacing = 0;
    std::optional<int> lineLimit;
    Truncation truncation = Truncation::tail;
    TextAlignment multilineAlignment = TextAlignment::leading;
    bool underline = false;
    double letterSpacing = 0;
    double minimumScaleFactor = 1;
    bool textSelectable = false;
    std::optional<Color> tint;  // the accent of the controls below
    ControlSize controlSize = ControlSize::regular;
    std::optional<Color> underlineColor;
    std::string localeId = "zh-Hans";  // for dates and numbers controls format themselves
    std::map<std::type_index, std::any> custom;

    template <EnvironmentKey K>
    typename K::Value get() const {
        auto it = custom.find(typeid(K));
        return it == custom.end() ? K::defaultValue() : std::any_cast<typename K::Value>(it->second);
    }
    template <EnvironmentKey K>
    void set(typename K::Value v) { custom[typeid(K)] = std::move(v); }

    Font resolvedFont() const { return font.value_or(Font::body()); }
    Color resolvedForeground() const { return foreground.value_or(Color::primary()); }
    Color resolvedTint() const { return tint.value_or(Color::accentColor()); }
};

}  // namespace ondrel::platform::ui
