#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ui/graphics.h"
#include "platform/ui/view.h"

namespace ondrel {

// The logo glyph drawn from built-in vector path data.
struct OndrelLogo {
    // The outline in a 100 × 100 square, y down; built once.
    static const platform::ui::Path& glyph();
    static inline const platform::ui::Color white = platform::ui::Color::white(1);
    static platform::ui::LinearGradient gradient(const std::vector<std::pair<std::uint32_t, double>>& stops,
                                                 const std::vector<double>& locations);
    // Draws the glyph fitted into the box (8, 16, 84 × 78) of the 100 square.
    static void drawTemplate(platform::ui::GraphicsContext& ctx, const platform::ui::Color& color);

    // Path-data reading, exposed for tests.
    static std::vector<std::string> tokenize(std::string_view data);
    static platform::ui::Path parse(std::string_view data);
    static std::string_view pathData();
};

struct BrandImage {
    enum class Badge { none, update, live, problem };
    // The brand mark: the white glyph on a blue gradient rounded square, 100 × 100 points.
    static const platform::ui::Image& mark();
    // The 18 × 16 status-item image, with a dot for the effective badge.
    static platform::ui::Image menuBar(bool live, Badge badge);
    static platform::ui::Color dotColor(Badge badge);
};

struct BrandMark {
    double size = 40;
    bool round = false;
    platform::ui::View body() const;
};

}  // namespace ondrel
