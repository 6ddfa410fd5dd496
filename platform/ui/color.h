#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/geometry.h"

namespace ondrel::platform::ui {

enum class Appearance { light, dark };

struct Rgba {
    double r = 0, g = 0, b = 0, a = 0;
    bool operator==(const Rgba&) const = default;
};

// A colour value. Dynamic colours keep a light and a dark variant and are resolved when drawn.
class Color {
public:
    Color() = default;  // clear
    static Color srgb(double r, double g, double b, double a = 1);
    static Color rgb255(unsigned rgb, double a = 1);
    static Color white(double level, double a = 1);
    static Color dynamic(const Color& light, const Color& dark, std::string name = {});

    // System colours (resolved per appearance).
    static Color clear();
    static Color black();
    static Color whiteColor();
    static Color primary();    // primary foreground / label colour
    static Color secondary();  // secondary foreground / secondary label colour
    static Color tertiary();
    static Color quaternary();  // the faintest label colour (placeholders of secondary fields, separators of text)
    static Color label() { return primary(); }
    static Color secondaryLabel() { return secondary(); }
    static Color systemOrange();
    static Color systemRed();
    static Color systemGreen();
    static Color systemBlue();
    static Color controlBackground();
    static Color windowBackground();
    static Color accentColor();

    Color opacity(double a) const;
    Rgba resolve(Appearance appearance = Appearance::light) const;
    bool isDynamic() const { return dynamic_; }
    bool isClear() const;
    const std::string& name() const { return name_; }
    Color named(std::string name) const;
    std::string describe() const;  // "#RRGGBBAA" or the name with its opacity

    // Equal when both variants resolve equally (names are ignored).
    bool operator==(const Color& o) const;

private:
    Rgba light_{}, dark_{};
    bool dynamic_ = false;
    std::string name_;
};

struct GradientStop {
    Color color;
    double location = 0;
};

struct LinearGradient {
    std::vector<GradientStop> stops;
    UnitPoint start = UnitPoint::top();
    UnitPoint end = UnitPoint::bottom();
};

// What a shape or background is painted with.
struct Fill {
    Fill() = default;
    Fill(Color c) : color(std::move(c)) {}
    Fill(LinearGradient g) : gradient(std::make_shared<LinearGradient>(std::move(g))) {}
    Color color;
    std::shared_ptr<LinearGradient> gradient;  // set: gradient fill
    bool isGradient() const { return gradient != nullptr; }
};

}  // namespace ondrel::platform::ui
