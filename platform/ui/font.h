#pragma once

#include <string>

namespace ondrel::platform::ui {

enum class FontWeight { ultraLight = 100, thin = 200, light = 300, regular = 400, medium = 500, semibold = 600,
                        bold = 700, heavy = 800, black = 900 };

// The system font at a size and weight (Noto Sans CJK here).
struct Font {
    double size = 13;
    FontWeight weight = FontWeight::regular;
    bool monospacedDigits = false;
    bool monospaced = false;
    bool italic = false;

    static Font system(double size, FontWeight weight = FontWeight::regular) { return Font{size, weight}; }
    static Font body() { return system(13); }
    Font withWeight(FontWeight w) const { Font f = *this; f.weight = w; return f; }
    Font monospacedDigit() const { Font f = *this; f.monospacedDigits = true; return f; }
    Font bold() const { return withWeight(FontWeight::bold); }
    bool operator==(const Font&) const = default;
    std::string describe() const;
};

std::string weightName(FontWeight w);

}  // namespace ondrel::platform::ui
