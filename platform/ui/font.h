#pragma once

#include <string>

namespace ondrel::platform::ui {

enum class FontWeight { ultraLight = 100, thin = 200, light = 300, regular = 400, medium = 500, semibold = 600,
                        bold = 700, heavy = 800, black = 900 };

// The look of the system font's letters; `rounded` has rounded stroke ends (Latin letters only: other
// scripts fall back to the default design).
enum class FontDesign { standard, rounded, monospaced };

// The system font at a size and weight (Noto Sans CJK here).
struct Font {
    double size = 13;
    FontWeight weight = FontWeight::regular;
    bool monospacedDigits = false;
    bool monospaced = false;
    bool italic = false;
    FontDesign design = FontDesign::standard;

    static Font system(double size, FontWeight weight = FontWeight::regular) { return Font{size, weight}; }
    static Font system(double size, FontWeight weight, FontDesign design) {
        Font f{size, weight};
        f.design = design;
        f.monospaced = design == FontDesign::monospaced;
        return f;
    }
    static Font body() { return system(13); }
    Font withWeight(FontWeight w) const { Font f = *this; f.weight = w; return f; }
    Font monospacedDigit() const { Font f = *this; f.monospacedDigits = true; return f; }
    Font bold() const { return withWeight(FontWeight::bold); }
    bool operator==(const Font&) const = default;
    std::string describe() const;
};

std::string weightName(FontWeight w);

// Vertical measures of a font, in points: the distance of the tallest letters above the baseline and of
// the lowest below it, and the height of one line (what a text of one line takes).
struct FontMetrics {
    double ascent = 0, descent = 0, lineHeight = 0;
    double capHeight = 0, xHeight = 0;
};
FontMetrics metricsOf(const Font& font);

}  // namespace ondrel::platform::ui
