#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ondrel::updates {

// The picture behind the application and its target folder in the installer window: a heading, a dotted
// arrow between the two icon places, and three step cards for the first open. Drawn in 640 × 520 points.
struct DMGBackground {
    static constexpr int width = 640, height = 520;
    // The largest picture drawn: 2^26 pixels, 256 MiB of RGBA; beyond it the bitmap alone would take more
    // memory than a build machine should be asked for.
    static constexpr long long maxPixels = 1ll << 26;
    // The scales the entry point's mode renders at: from 1 to the largest whose picture fits in maxPixels.
    static constexpr int minScale = 1;
    static constexpr int maxScale = [] {
        int s = 1;
        while (1ll * width * (s + 1) * height * (s + 1) <= maxPixels) ++s;
        return s;
    }();

    // Writes the picture as a PNG of `scale` pixels per point; nothing on success, else what failed
    // (nothing is written then).
    static std::optional<std::string> render(const std::string& file, int scale);

    // The entry point's "--render-dmg-background FILE [SCALE]" mode: its exit status, or nothing when
    // the arguments do not ask for it.
    static std::optional<int> runMode(const std::vector<std::string>& args);
};

}  // namespace ondrel::updates
