#pragma once

#include <any>
#include <concepts>
#include <map>
#include <memory>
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
    // A custom value with its comparison (values without `==` never compare equal).
    struct Custom {
        std::any value;
        bool (*equal)(const std::any&, const std::any&) = nullptr;
        bool operator==(const Custom& o) const { return equal == o.equal && equal && equal(value, o.value); }
    };
    // The custom values, shared by the copies of an environment until one of them sets one: every
    // modifier below a view copies the environment.
    class CustomValues {
    public:
        const Custom* find(std::type_index key) const {
            if (!values_) return nullptr;
            auto it = values_->find(key);
            return it == values_->end() ? nullptr : &it->second;
        }
        void set(std::type_index key, Custom value) {
            auto changed = values_ ? std::make_shared<Values>(*values_) : std::make_shared<Values>();
            (*changed)[key] = std::move(value);
            values_ = std::move(changed);
        }
        bool operator==(const CustomValues& o) const {
            if (values_ == o.values_) return true;
            if (!values_ || !o.values_) return (values_ ? values_->empty() : true) && (o.values_ ? o.values_->empty() : true);
            return *values_ == *o.values_;
        }

    private:
        using Values = std::map<std::type_index, Custom>;
        std::shared_ptr<const Values> values_;
    };
    CustomValues custom;

    template <EnvironmentKey K>
    typename K::Value get() const {
        const Custom* c = custom.find(typeid(K));
        return c ? std::any_cast<typename K::Value>(c->value) : K::defaultValue();
    }
    template <EnvironmentKey K>
    void set(typename K::Value v) {
        using V = typename K::Value;
        bool (*equal)(const std::any&, const std::any&) = nullptr;
        if constexpr (std::equality_comparable<V>)
            equal = [](const std::any& a, const std::any& b) { return std::any_cast<const V&>(a) == std::any_cast<const V&>(b); };
        custom.set(typeid(K), {std::any(std::move(v)), equal});
    }

    // Views built in equal environments look the same.
    bool operator==(const Environment&) const = default;

    Font resolvedFont() const { return font.value_or(Font::body()); }
    Color resolvedForeground() const { return foreground.value_or(Color::primary()); }
    Color resolvedTint() const { return tint.value_or(Color::accentColor()); }
};

}  // namespace ondrel::platform::ui
