#pragma once
// Renders compared with PNGs kept in the source tree within a small tolerance, so that a change of
// corners, strokes or layout shows. ONDREL_WRITE_GOLDEN=1 writes the renders there instead (after a change
// meant to be seen). Header only: the tests that use it link the view kit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/ui/graphics.h"

namespace ondrel::testing {

// How far a pixel's colour (weighted by coverage) moved: the largest difference of a premultiplied channel.
inline double pixelDifference(const platform::ui::Rgba& p, const platform::ui::Rgba& q) {
    return std::max({std::abs(p.r * p.a - q.r * q.a), std::abs(p.g * p.a - q.g * q.a), std::abs(p.b * p.a - q.b * q.a),
                     std::abs(p.a - q.a)});
}

// Pixels whose colour moved by more than a few levels.
inline int differingPixels(const platform::ui::Bitmap& a, const platform::ui::Bitmap& b) {
    int n = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (pixelDifference(a.pixel(x, y), b.pixel(x, y)) > 0.06) ++n;
    return n;
}

// The largest difference of a premultiplied channel over two bitmaps of one size, in 255ths.
inline double largestDifference(const platform::ui::Bitmap& a, const platform::ui::Bitmap& b) {
    double most = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) most = std::max(most, pixelDifference(a.pixel(x, y), b.pixel(x, y)));
    return most * 255;
}

// `folder` is relative to the source tree (ONDREL_SOURCE_DIR, which CTest sets); one pixel in a thousand may
// differ.
inline void expectMatchesGolden(const platform::ui::Bitmap& bitmap, const std::string& folder, const std::string& file) {
    const char* source = std::getenv("ONDREL_SOURCE_DIR");
    ASSERT_TRUE(source) << "the tests run with ONDREL_SOURCE_DIR set to the source tree";
    std::filesystem::path path = std::filesystem::path(source) / folder / file;
    if (std::getenv("ONDREL_WRITE_GOLDEN")) {
        std::filesystem::create_directories(path.parent_path());
        ASSERT_TRUE(bitmap.writePng(path.string()));
        return;
    }
    platform::ui::Image kept = platform::ui::Image::fromPng(path.string());
    ASSERT_TRUE(kept.valid()) << path << " is missing: ONDREL_WRITE_GOLDEN=1 writes it";
    auto expected = kept.render(1);
    ASSERT_EQ(expected->width(), bitmap.width());
    ASSERT_EQ(expected->height(), bitmap.height());
    int allowed = std::max(2, bitmap.width() * bitmap.height() / 1000);
    EXPECT_LE(differingPixels(bitmap, *expected), allowed) << path;
}

}  // namespace ondrel::testing
