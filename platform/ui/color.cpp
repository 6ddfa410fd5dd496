/*
 * Models a colour as two sRGB values, one for the light and one for the dark appearance, and picks
 * one of them in `resolve`. `srgb` fills both alike, while `dynamic` combines two colours and sets
 * the flag that lets the dark value be used. The named palette is built from these two, and
 * modifiers return changed copies.
 */
#include "platform/ui/color.h"

#include <cmath>
#include <cstdio>

namespace ondrel::platform::ui {

Color Color::srgb(double r, double g, double b, double a) {
    Color c;
    c.light_ = c.dark_ = {r, g, b, a};
    return c;
}

Color Color::rgb255(unsigned rgb, double a) {
    // 0xFF8000 gives 1, 128/255 (about 0.502) and 0; bits above the lowest 24 are masked away.
    return srgb(((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, a);
}

Color Color::white(double level, double a) { return srgb(level, level, level, a); }

Color Color::dynamic(const Color& light, const Color& dark, std::string name) {
    Color c;
    // Only the light half of the first colour and the dark half of the second are kept, so dynamic
    // colours can be passed in too.
    c.light_ = light.light_;
    c.dark_ = dark.dark_;
    c.dynamic_ = true;
    c.name_ = std::move(name);
    return c;
}

Color Color::clear() { return Color().named("clear"); }
Color Color::black() { return srgb(0, 0, 0).named("black"); }
Color Color::whiteColor() { return srgb(1, 1, 1).named("white"); }
Color Color::primary() { return dynamic(srgb(0, 0, 0, 0.85), srgb(1, 1, 1, 0.85), "primary"); }
Color Color::secondary() { return dynamic(srgb(0, 0, 0, 0.5), srgb(1, 1, 1, 0.55), "secondary"); }
Color Color::tertiary() { return dynamic(srgb(0, 0, 0, 0.26), srgb(1, 1, 1, 0.25), "tertiary"); }
Color Color::quaternary() { return dynamic(srgb(0, 0, 0, 0.1), srgb(1, 1, 1, 0.1), "quaternary"); }
Color Color::systemOrange() { return dynamic(srgb(1, 0.584, 0), srgb(1, 0.624, 0.039), "systemOrange"); }
Color Color::systemRed() { return dynamic(srgb(1, 0.231, 0.188), srgb(1, 0.271, 0.227), "systemRed"); }
Color Color::systemGreen() { return dynamic(srgb(0.157, 0.804, 0.255), srgb(0.196, 0.843, 0.294), "systemGreen"); }
Color Color::systemBlue() { return dynamic(srgb(0, 0.478, 1), srgb(0.039, 0.518, 1), "systemBlue"); }
Color Color::controlBackground() {
    return dynamic(srgb(1, 1, 1), srgb(0.118, 0.118, 0.118), "controlBackground");
}
Color Color::windowBackground() {
    return dynamic(srgb(0.925, 0.925, 0.925), srgb(0.196, 0.196, 0.196), "windowBackground");
}
// Equal to `systemBlue()` under `==`, which ignores names.
Color Color::accentColor() { return systemBlue().named("accentColor"); }

Color Color::opacity(double a) const {
    Color c = *this;
    // Alpha is scaled, not replaced: 0.85 at opacity 0.5 becomes 0.425. The name and the dynamic
    // flag carry over.
    c.light_.a *= a;
    c.dark_.a *= a;
    return c;
}

Rgba Color::resolve(Appearance appearance) const {
    return appearance == Appearance::dark && dynamic_ ? dark_ : light_;
}

// Both halves must be fully transparent; a colour visible in just one appearance is not clear.
bool Color::isClear() const { return light_.a == 0 && dark_.a == 0; }

Color Color::named(std::string name) const {
    Color c = *this;
    c.name_ = std::move(name);
    return c;
}

static std::string hex(const Rgba& c) {
    // Clamping first keeps each channel within two hex digits; 0.5 becomes 127.5, rounds to 128
    // and prints as 80.
    auto byte = [](double v) { return int(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
    char buf[16];
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X%02X", byte(c.r), byte(c.g), byte(c.b), byte(c.a));
    return buf;
}

std::string Color::describe() const {
    if (!name_.empty()) return name_ + (dynamic_ ? "" : "") + "(" + hex(light_) + ")";
    if (dynamic_) return "dynamic(" + hex(light_) + "/" + hex(dark_) + ")";
    return hex(light_);
}

// Compares the resolved values, not the name or the flag, so a dynamic colour with two equal
// halves equals the plain one. The tolerance absorbs floating-point rounding, such as that from
// `opacity`.
bool Color::operator==(const Color& o) const {
    auto near = [](const Rgba& a, const Rgba& b) {
        return std::abs(a.r - b.r) < 1e-9 && std::abs(a.g - b.g) < 1e-9 && std::abs(a.b - b.b) < 1e-9 &&
               std::abs(a.a - b.a) < 1e-9;
    };
    return near(light_, o.light_) && near(resolve(Appearance::dark), o.resolve(Appearance::dark));
}

}  // namespace ondrel::platform::ui
