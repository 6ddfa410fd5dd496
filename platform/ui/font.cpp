/*
 * Puts a font's size, weight and style flags into one line of words, in a fixed order, so equal
 * fonts give equal text.
 */
#include "platform/ui/font.h"
#include "platform/text/c_format.h"

#include <cstdio>

namespace ondrel::platform::ui {

std::string weightName(FontWeight w) {
    switch (w) {
        case FontWeight::ultraLight: return "ultraLight";
        case FontWeight::thin: return "thin";
        case FontWeight::light: return "light";
        case FontWeight::regular: return "regular";
        case FontWeight::medium: return "medium";
        case FontWeight::semibold: return "semibold";
        case FontWeight::bold: return "bold";
        case FontWeight::heavy: return "heavy";
        case FontWeight::black: return "black";
    }
    // Reached only by a value that is none of the enumerators.
    return "regular";
}

std::string Font::describe() const {
    // %g drops trailing zeros: size 13.0, bold and italic, gives "system 13 bold italic".
    std::string s = "system " + platform::text::cFormat("%g", size) + " " + weightName(weight);
    if (monospacedDigits) s += " monospacedDigits";
    if (monospaced) s += " monospaced";
    if (design == FontDesign::rounded) s += " rounded";
    if (italic) s += " italic";
    return s;
}

}  // namespace ondrel::platform::ui
