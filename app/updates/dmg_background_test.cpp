/*
 * Tests the installer background by writing real PNG files to a temporary directory and reading
 * them back. One test probes pixels at chosen points of the layout, so moving a shape or changing
 * a colour in the drawing code can require new probes here. The other drives the command-line mode
 * and compares exit status, error output and picture width.
 */
#include "app/updates/dmg_background.h"

#include <gtest/gtest.h>

#include "platform/ui/graphics.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel::updates {
namespace {

namespace ui = platform::ui;

class DMGBackgroundTest : public ::testing::Test {
protected:
    testing::ScopedTempDirs dirs;

    // Gives null for a file that does not load as an image, so a test can assert on it before
    // looking at pixels.
    std::unique_ptr<ui::Bitmap> readBack(const std::string& file) {
        auto image = ui::Image::fromFile(file);
        if (!image.valid()) return nullptr;
        return image.render(1);
    }
    // What `render` would say, through the entry point's mode.
    std::pair<std::optional<int>, std::string> run(std::vector<std::string> args) {
        ::testing::internal::CaptureStderr();
        // Standard error is captured around this single call, so the returned text belongs to this
        // run alone.
        auto status = DMGBackground::runMode(args);
        return {status, ::testing::internal::GetCapturedStderr()};
    }
};

// Within 3 of 255 on each channel.
bool near(ui::Rgba p, int r, int g, int b) {
    // Channels are fractions from 0 to 1, scaled to 255 here; an expected 246 accepts 243 to 249,
    // which absorbs rounding in drawing and encoding.
    auto close = [](double have, int want) { return std::abs(have * 255 - want) <= 3; };
    return close(p.r, r) && close(p.g, g) && close(p.b, b);
}

TEST_F(DMGBackgroundTest, DrawsThePictureAtEachScale) {
    for (int scale : {1, 2}) {
        const std::string file = (dirs.root() / ("background-" + std::to_string(scale) + ".png")).string();
        ASSERT_EQ(DMGBackground::render(file, scale), std::nullopt);
        auto bitmap = readBack(file);
        ASSERT_TRUE(bitmap);
        ASSERT_EQ(bitmap->width(), 640 * scale);
        ASSERT_EQ(bitmap->height(), 520 * scale);
        // Probes are given in points and multiplied by the scale, so one set of coordinates serves
        // both sizes.
        auto at = [&](double x, double y) { return bitmap->pixel(int(x * scale), int(y * scale)); };
        EXPECT_TRUE(near(at(4, 4), 246, 247, 249)) << "page background, scale " << scale;
        EXPECT_TRUE(near(at(254, 175), 35, 73, 244)) << "the arrow's first dot";
        // The first two dots are centred near 254 and 263.1 with a radius of about 1.5, so the
        // page shows between roughly 255.6 and 261.6.
        EXPECT_TRUE(near(at(258.5, 175), 246, 247, 249)) << "a gap between dots";
        EXPECT_TRUE(near(at(389, 175), 35, 73, 244)) << "the arrow's head";
        EXPECT_TRUE(near(at(30, 480), 255, 255, 255)) << "the first card";
        EXPECT_TRUE(near(at(615, 480), 255, 255, 255)) << "the last card ends at 616";
        EXPECT_FALSE(near(at(619, 480), 255, 255, 255)) << "24 points of page after it";
        EXPECT_TRUE(near(at(40, 345), 241, 242, 245)) << "the first card's picture well";
        // The button spans 120 to 174 across and 406 to 422 down, so this point is at mid-height
        // near its left end, clear of the centred label.
        const ui::Rgba alertButton = at(124, 414);  // the alert's default button
        EXPECT_TRUE(near(alertButton, 10, 133, 255)) << alertButton.r << "," << alertButton.g << "," << alertButton.b;
    }
}

TEST_F(DMGBackgroundTest, TheEntryPointModeTakesAFileAndAScaleWhosePictureFitsTheBound) {
    const std::string file = (dirs.root() / "b.png").string();
    EXPECT_EQ(run({"ondrel"}).first, std::nullopt);
    EXPECT_EQ(run({"ondrel", "--render-dmg-background"}).first, std::nullopt) << "the switch as the last argument starts the application";

    // A width of 640 means the scale fell back to 1, which is how unreadable text shows itself:
    // the run still succeeds and prints nothing.
    struct Scale {
        const char* text;
        int width;
    } scales[] = {
        {"2", 1280},  {"+2", 1280}, {"two", 640}, {"2x", 640}, {"", 640},
        {"99999999999999999999", 640},  // beyond 64 bits: not a number
        {"9", 5760},  // past the old fixed cap of 8
    };
    for (const auto& c : scales) {
        EXPECT_EQ(run({"ondrel", "--render-dmg-background", file, c.text}), std::pair(std::optional(0), std::string())) << c.text;
        EXPECT_EQ(readBack(file)->width(), c.width) << c.text;
    }
    // The second switch sits in the scale's place, is not a number and so gives scale 1; the final
    // "x" is ignored.
    EXPECT_EQ(run({"ondrel", "--render-dmg-background", file, "--render-dmg-background", "x"}).first, 0) << "only the first switch counts";

    struct Failing {
        std::vector<std::string> args;
        const char* reason;
    };
    // One point-sized picture is 332,800 pixels. Times 196 that is 65,228,800, under the bound of
    // 67,108,864; times 225 it is 74,880,000, over it.
    static_assert(DMGBackground::maxScale == 14, "640 × 520 at 14 is 65 million pixels, at 15 over 2^26");
    const char* kScale = "render failed: the scale must be a whole number from 1 to 14\n";
    // The largest 64-bit value does parse, so it must be refused by the range and not fall back to
    // 1. The row with a null reason fails while writing, where the wording comes from the system,
    // so just the prefix and the final newline are checked.
    const Failing failing[] = {
        {{"ondrel", "--render-dmg-background", file, "0"}, kScale},
        {{"ondrel", "--render-dmg-background", file, "-1"}, kScale},
        {{"ondrel", "--render-dmg-background", file, "15"}, kScale},
        {{"ondrel", "--render-dmg-background", file, "100000"}, kScale},
        {{"ondrel", "--render-dmg-background", file, "9223372036854775807"}, kScale},
        {{"ondrel", "--render-dmg-background", (dirs.root() / "missing" / "b.png").string()}, nullptr},
    };
    for (const auto& f : failing) {
        auto [status, err] = run(f.args);
        EXPECT_EQ(status, 1) << f.args.back();
        EXPECT_EQ(err.rfind("render failed: ", 0), 0u) << err;
        EXPECT_EQ(err.back(), '\n');
        if (f.reason) {
            EXPECT_EQ(err, f.reason);
        }
    }
    // A failed write must not create the parent directory as a side effect.
    EXPECT_FALSE(std::filesystem::exists(dirs.root() / "missing"));
}

}  // namespace
}  // namespace ondrel::updates
