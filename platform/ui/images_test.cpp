#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>

#include "platform/ui/app_icons.h"
#include "platform/ui/host.h"
#include "platform/ui/symbols.h"
#include "platform/ui/image_loader.h"
#include "platform/ui/node.h"
#include "testing/support/golden_image.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel::platform::ui {
namespace {

namespace fs = std::filesystem;

class Images : public testing::MainLoopTest {
protected:
    void TearDown() override { ImageLoader::setRemote({}); }
    // A PNG of `px` × `px` pixels.
    std::string png(const fs::path& path, int px) {
        fs::create_directories(path.parent_path());
        Bitmap bm(px, px);
        EXPECT_TRUE(bm.writePng(path.string()));
        return path.string();
    }
    void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    testing::ScopedTempDirs dirs;
    testing::ScopedEnv systemData{"XDG_DATA_DIRS", (dirs.root() / "system").c_str()};
};

TEST_F(Images, LocalFilesLoadAsPngOrNotAtAll) {
    std::string good = png(dirs.tmp() / "a b.png", 12);
    write(dirs.tmp() / "fake.png", "not a png");
    EXPECT_EQ(ImageLoader::loadFile(good)->size(), (Size{12, 12}));
    EXPECT_FALSE(ImageLoader::loadFile((dirs.tmp() / "fake.png").string()));
    EXPECT_FALSE(ImageLoader::loadFile((dirs.tmp() / "missing.png").string()));
    EXPECT_FALSE(ImageLoader::loadFile(dirs.tmp().string())) << "a folder is no image";

    std::optional<Image> got;
    ImageLoader::load("file://" + (dirs.tmp() / "a%20b.png").string(), [&](std::optional<Image> i) { got = i; });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), (Size{12, 12}));
    bool answered = false;
    ImageLoader::load("file://elsewhere/a.png", [&](std::optional<Image> i) {
        answered = true;
        EXPECT_FALSE(i);
    });
    EXPECT_TRUE(answered);
}

TEST_F(Images, PngBytesDecodeAndBrokenOnesDoNot) {
    Bitmap bm(5, 3);
    auto bytes = bm.png();
    EXPECT_EQ(Image::fromPngData(bytes).size(), (Size{5, 3}));
    bytes.resize(bytes.size() / 2);
    EXPECT_FALSE(Image::fromPngData(bytes).valid());
    EXPECT_FALSE(Image::fromPngData({}).valid());
}

TEST_F(Images, RemoteUrlsNeedTheInstalledLoader) {
    std::optional<Image> got = Image();
    ImageLoader::load("https://example.com/a.png", [&](std::optional<Image> i) { got = i; });
    EXPECT_FALSE(got) << "no remote loader: a failure, not a hang";
    std::vector<std::string> asked;
    ImageLoader::setRemote([&](const std::string& url, auto done) {
        asked.push_back(url);
        if (url.ends_with("good")) done(Bitmap(4, 4).png());
        else done(std::vector<unsigned char>{1, 2, 3});
    });
    ImageLoader::load("https://example.com/good", [&](std::optional<Image> i) { got = i; });
    EXPECT_TRUE(got);
    ImageLoader::load("https://example.com/html", [&](std::optional<Image> i) { got = i; });
    EXPECT_FALSE(got) << "bytes that are no image fail";
    EXPECT_EQ(asked.size(), 2u);
}

TEST_F(Images, AsyncImageShowsItsPlaceholderUntilTheImageComes) {
    std::vector<std::function<void(std::optional<std::vector<unsigned char>>)>> pending;
    ImageLoader::setRemote([&](const std::string&, auto done) { pending.push_back(done); });
    bool shown = true;
    Host host([&] {
        if (!shown) return View();
        return AsyncImage("https://example.com/p.png", [](const std::optional<Image>& img) {
            return img ? ImageView(*img).accessibilityIdentifier("photo") : Text("loading");
        });
    });
    EXPECT_TRUE(host.find(Query::text("loading")));
    host.invalidate();
    host.render();
    EXPECT_EQ(pending.size(), 1u) << "one load per view, not one per render";
    pending[0](Bitmap(6, 6).png());
    EXPECT_TRUE(host.needsRender());
    EXPECT_TRUE(host.find(Query::id("photo")));
    shown = false;
    host.invalidate();
    host.render();
    shown = true;
    host.invalidate();
    host.render();
    ASSERT_EQ(pending.size(), 2u) << "shown again, it loads again";
    shown = false;
    host.invalidate();
    host.render();
    pending[1](Bitmap(6, 6).png());  // the view is gone: nothing to do
    EXPECT_FALSE(host.needsRender());
}

TEST_F(Images, BundledImagesComeFromTheResourcesFolder) {
    const char* saved = std::getenv("ONDREL_RESOURCES_DIR");
    std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    setenv("ONDREL_RESOURCES_DIR", (dirs.root() / "res").c_str(), 1);
    png(dirs.root() / "res" / "images" / "sample.png", 10);
    png(dirs.root() / "outside.png", 10);
    Host host([] {
        return VStack({BundledImage("sample"), BundledImage("missing"), BundledImage("../outside")});
    });
    auto images = host.findAll(Query::role("image"));
    ASSERT_EQ(images.size(), 1u) << "a missing name and a path out of the folder show nothing";
    EXPECT_EQ(images[0].accessibilityLabel(), "sample");
    EXPECT_EQ(images[0].frame().size(), (Size{10, 10}));
    if (previous) setenv("ONDREL_RESOURCES_DIR", previous->c_str(), 1);
    else unsetenv("ONDREL_RESOURCES_DIR");
}

TEST_F(Images, ApplicationIconsComeFromDesktopFilesAndTheIconTheme) {
    fs::path sys = dirs.root() / "system";
    write(sys / "applications" / "org.example.Meet.desktop",
          "[Desktop Action New]\nIcon=wrong\n[Desktop Entry]\nName=Meet\nIcon[de]=falsch\nIcon = meet\n");
    write(dirs.dataHome() / "applications" / "chat.desktop", "[Desktop Entry]\nIcon=" + (dirs.tmp() / "chat.png").string() + "\n");
    png(dirs.tmp() / "chat.png", 20);
    png(sys / "icons" / "hicolor" / "16x16" / "apps" / "meet.png", 16);
    png(sys / "icons" / "hicolor" / "48x48" / "apps" / "meet.png", 48);
    png(sys / "icons" / "hicolor" / "128x128" / "apps" / "meet.png", 128);
    write(sys / "applications" / "old.desktop", "[Desktop Entry]\nIcon=old\n");
    png(sys / "pixmaps" / "old.png", 32);

    struct Case {
        std::string app;
        int pixels;
        std::optional<double> size;
    };
    const Case cases[] = {
        {"org.example.Meet", 32, 48},  // the smallest that is large enough
        {"org.example.Meet", 16, 16},
        {"org.example.Meet", 512, 128},  // none large enough: the largest
        {"com.vendor.chat", 64, 20},     // by the id's last part, an absolute Icon path
        {"old", 64, 32},                 // the pixmaps folder
        {"missing.app", 32, std::nullopt},
        {"../system/applications/old", 32, std::nullopt},  // ids never walk out of the folders
        {".hidden", 32, std::nullopt},
        {"", 32, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.app + " " + std::to_string(c.pixels));
        auto i = ApplicationIcons::icon(c.app, c.pixels);
        ASSERT_EQ(i.has_value(), c.size.has_value());
        if (i) {
            EXPECT_EQ(i->size().width, *c.size);
        }
    }
    EXPECT_EQ(ApplicationIcons::desktopFile((sys / "applications" / "old.desktop").string()),
              (sys / "applications" / "old.desktop").string());
}

// Every symbol the application's windows name has a glyph in the table.
TEST_F(Images, TheWindowsSymbolNamesAreAllInTheTable) {
    const char* used[] = {
        "arrow.counterclockwise",
        "arrow.down",
        "arrow.down.to.line",
        "arrow.left.arrow.right",
        "arrow.right",
        "arrow.triangle.2.circlepath",
        "arrow.up",
        "arrow.up.left.and.arrow.down.right",
        "battery.75percent",
        "captions.bubble",
        "checkmark",
        "checkmark.circle.fill",
        "chevron.down",
        "chevron.left",
        "chevron.right",
        "chevron.up",
        "chevron.up.chevron.down",
        "circle",
        "doc",
        "exclamationmark.circle.fill",
        "exclamationmark.triangle",
        "exclamationmark.triangle.fill",
        "gearshape",
        "hand.raised",
        "info.circle",
        "info.circle.fill",
        "lock",
        "magnifyingglass",
        "key",
        "mic",
        "mic.fill",
        "minus",
        "pause.fill",
        "pencil",
        "person.fill",
        "play.fill",
        "point.3.connected.trianglepath.dotted",
        "power",
        "rectangle.split.2x1",
        "rectangle.split.2x1.fill",
        "sidebar.left",
        "sidebar.right",
        "speaker.wave.2",
        "square.and.arrow.up",
        "stop.fill",
        "waveform",
        "wifi",
        "xmark",
        "xmark.circle.fill"};
    for (const char* name : used) {
        EXPECT_TRUE(symbols::known(name)) << name;
        EXPECT_FALSE(symbols::glyph(name).empty()) << name;
    }
    EXPECT_FALSE(symbols::known("no.such.symbol"));
}

// A kept image draws what its handler draws wherever it is drawn: at another scale, pixel phase, size or
// appearance, or under a shadow the context casts, its kept pixels of another drawing never show.
TEST(KeptImages, DrawTheSamePixelsAsTheirHandlerEverywhere) {
    auto calls = std::make_shared<int>(0);
    const Image plain = Image::drawn({16, 16}, [calls](GraphicsContext& ctx, Rect r) {
        ++*calls;
        ctx.fillLinearGradient(Path::roundedRect(r, r.width / 4, false),
                               LinearGradient{{{Color::dynamic(Color::srgb(1, 0.2, 0.1), Color::srgb(0.1, 0.3, 1)), 0},
                                               {Color::srgb(0.2, 0.8, 0.3, 0.6), 1}}},
                               {r.x, r.y}, {r.maxX(), r.maxY()});
        ctx.fill(Path::rect({r.x, r.maxY() - 3, r.width, 2}), Fill(Color::dynamic(Color::black(), Color::whiteColor())));
        ctx.save();
        ctx.setShadow(Color::black(), 2, 0, 1);
        ctx.fill(Path::ellipse(r.insetBy(r.width / 4, r.height / 4)), Fill(Color::whiteColor()));
        ctx.restore();
        return true;
    });
    const Image kept = plain.keptAsRaster();
    struct Case {
        const char* name;
        double scale;
        Rect rect;
        Appearance appearance = Appearance::light;
        bool shadow = false;
    };
    const Case cases[] = {
        {"1x", 1, {3, 2, 16, 16}},
        {"2x", 2, {3, 2, 16, 16}},
        {"dark", 1, {3, 2, 16, 16}, Appearance::dark},
        {"half a pixel over", 1, {3.5, 2.25, 16, 16}},
        {"another place, same phase", 1, {11, 7, 16, 16}},
        {"larger", 1, {3, 2, 24, 20}},
        {"1.5x", 1.5, {3, 2, 16, 16}},
        {"under a shadow", 1, {3, 2, 16, 16}, Appearance::light, true},
    };
    auto draw = [](const Image& image, const Case& c) {
        auto bm = std::make_unique<Bitmap>(int(std::ceil(40 * c.scale)), int(std::ceil(32 * c.scale)));
        auto ctx = bm->context(c.scale, c.appearance);
        if (c.shadow) ctx->setShadow(Color::srgb(0, 0, 1), 3, 2, 2);
        EXPECT_TRUE(image.draw(*ctx, c.rect));
        return bm;
    };
    for (int round = 0; round < 2; ++round)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (round ? ", again" : ""));
            const auto want = draw(plain, c);
            const int before = *calls;
            const auto got = draw(kept, c);
            EXPECT_LE(ondrel::testing::largestDifference(*want, *got), 2.0);
            // Drawn again where nothing that decides its pixels changed, it is not drawn anew.
            if (round == 1 && !c.shadow) {
                EXPECT_EQ(*calls, before);
            }
        }
}

// Under a clip of another shape than whole pixels, a kept image drawn again (from its raster and a kept mask
// of the clip) draws just what its first drawing there did; a clip moved or of another size draws as a first
// drawing does, and the clip it had before draws as before.
TEST(KeptImages, DrawTheSamePixelsUnderAShapedClipEachTime) {
    const Image mark = Image::drawn({16, 16}, [](GraphicsContext& ctx, Rect r) {
        ctx.fill(Path::rect(r), Fill(Color::srgb(0.95, 0.45, 0.3)));
        ctx.fill(Path::ellipse(r.insetBy(3, 2)), Fill(Color::srgb(0.1, 0.2, 0.8, 0.6)));
        return true;
    });
    using Clip = std::function<void(GraphicsContext&, Rect)>;
    const Clip rounded = [](GraphicsContext& c, Rect r) { c.clip(Path::roundedRect(r, r.width / 2)); };
    const Clip disc = [](GraphicsContext& c, Rect r) { c.clip(Path::ellipse(r.insetBy(1, 1))); };
    const Clip between = [](GraphicsContext& c, Rect r) { c.clip(Path::rect(r.insetBy(2.3, 1.6))); };
    const Clip twice = [](GraphicsContext& c, Rect r) {
        c.clip(Path::roundedRect(r, r.width / 2));
        c.clip(Path::ellipse(r.insetBy(2, 0)));
    };
    // As an image view with a round clip draws: the clip, then its own frame.
    const Clip inFrame = [](GraphicsContext& c, Rect r) {
        c.clip(Path::roundedRect(r, r.width / 2));
        c.clip(Path::rect(r));
    };
    struct Case {
        const char* name;
        double scale;
        Rect rect;
        Clip clip;
        bool inLayer = false;
    };
    const Case cases[] = {
        {"a round mark", 1, {3.75, 2, 16, 16}, rounded},
        {"at 2x", 2, {3.75, 2, 16, 16}, rounded},
        {"at 1.5x, off the pixel grid", 1.5, {3.3, 2.6, 16, 16}, rounded},
        {"a disc", 1, {5, 3.5, 16, 16}, disc},
        {"a rectangle between pixels", 1, {3.25, 2, 16, 16}, between},
        {"two shaped clips", 2, {3.75, 2, 16, 16}, twice},
        {"a round mark in its frame", 1, {3.75, 2, 16, 16}, inFrame},
        {"a round mark in its frame at 2x", 2, {3.6, 2.2, 16, 16}, inFrame},
        {"in a layer", 2, {3.75, 2, 16, 16}, rounded, true},
    };
    auto draw = [](const Image& image, const Case& c, Rect at, std::optional<Rect> clipAt = std::nullopt) {
        auto bm = std::make_unique<Bitmap>(int(std::ceil(40 * c.scale)), int(std::ceil(32 * c.scale)));
        auto ctx = bm->context(c.scale);
        ctx->fill(Path::rect({0, 0, 40, 32}), Fill(Color::srgb(0.2, 0.7, 0.3)));
        ctx->save();
        ctx->clip(Path::rect({1, 1, 30, 26}));  // whole pixels at each scale: a region
        if (c.inLayer) {
            ctx->beginLayer();
            ctx->fill(Path::rect({0, 0, 2, 2}), Fill(Color::black()));
        }
        ctx->save();
        c.clip(*ctx, clipAt.value_or(at));
        EXPECT_TRUE(image.draw(*ctx, at));
        ctx->restore();
        if (c.inLayer) ctx->endLayer(0.7);
        ctx->restore();
        return bm;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Image kept = mark.keptAsRaster();
        const auto first = draw(kept, c, c.rect);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(ondrel::testing::largestDifference(*first, *draw(kept, c, c.rect)), 0.0) << "again " << i;
        for (const Point by : {Point{0.25, 0.5}, Point{0.125, 0.3}, Point{0.77, 0.1}, Point{0.5, 0.5}}) {
            const Rect moved = c.rect.offsetBy(by.x, by.y);
            const auto firstMoved = draw(mark.keptAsRaster(), c, moved);
            for (int i = 0; i < 2; ++i)
                EXPECT_EQ(ondrel::testing::largestDifference(*firstMoved, *draw(kept, c, moved)), 0.0) << "moved by " << by.x << ", " << by.y;
        }
        // The image where it was, its clip moved or of another size.
        for (const Rect clipAt : {c.rect.offsetBy(0.5, 0.25), c.rect.offsetBy(1, 0), c.rect.insetBy(1.5, 1.5)}) {
            const auto fresh = draw(mark.keptAsRaster(), c, c.rect, clipAt);
            for (int i = 0; i < 2; ++i)
                EXPECT_EQ(ondrel::testing::largestDifference(*fresh, *draw(kept, c, c.rect, clipAt)), 0.0)
                    << "clipped at " << clipAt.x << ", " << clipAt.y << " " << clipAt.width;
        }
        EXPECT_EQ(ondrel::testing::largestDifference(*first, *draw(kept, c, c.rect)), 0.0) << "back";
        // Moved by whole pixels, the copy cut by the clip is the one drawn before.
        const Rect along = c.rect.offsetBy(3, 2);
        const auto firstAlong = draw(mark.keptAsRaster(), c, along);
        EXPECT_EQ(ondrel::testing::largestDifference(*firstAlong, *draw(kept, c, along)), 0.0) << "along";
    }
}

// A layer draws the same whatever is drawn in it, and leaves the context as it found it: a layer of one
// fill may be drawn as that fill, but one of more, or of fills at other levels saved inside it, not.
TEST(Layers, DrawAsALayerPushedAtOnce) {
    using Draw = std::function<void(GraphicsContext&)>;
    const Fill red(Color::srgb(0.9, 0.1, 0.1)), blue(Color::srgb(0.1, 0.2, 0.9, 0.8));
    const Path square = Path::rect({4, 4, 14, 14}), disc = Path::ellipse({10, 8, 14, 14});
    struct Case {
        const char* name;
        Draw inside;
    };
    const Case cases[] = {
        {"nothing", [](GraphicsContext&) {}},
        {"one fill", [&](GraphicsContext& c) { c.fill(disc, blue); }},
        {"one fill moved and scaled",
         [&](GraphicsContext& c) {
             c.save();
             c.translate(3, 2);
             c.scale(1.5, 1.25);
             c.fill(disc, blue);
             c.restore();
         }},
        {"two fills that overlap",
         [&](GraphicsContext& c) {
             c.fill(square, red);
             c.fill(disc, blue);
         }},
        {"a second fill a level down",
         [&](GraphicsContext& c) {
             c.fill(square, red);
             c.save();
             c.translate(4, 3);
             c.fill(disc, blue);
             c.restore();
         }},
        {"fills two levels down",
         [&](GraphicsContext& c) {
             c.save();
             c.scale(1.25, 1.25);
             c.fill(square, red);
             c.save();
             c.translate(5, 0);
             c.rotate(0.3);
             c.fill(disc, blue);
             c.restore();
             c.restore();
         }},
        {"a fill and a line",
         [&](GraphicsContext& c) {
             c.fill(disc, blue);
             c.stroke(square, Color::black(), StrokeStyle{.width = 2});
         }},
        {"a shadowed fill",
         [&](GraphicsContext& c) {
             c.setShadow(Color::black(), 2, 1, 1);
             c.fill(disc, blue);
         }},
        {"a layer in the layer",
         [&](GraphicsContext& c) {
             c.beginLayer();
             c.fill(disc, blue);
             c.endLayer(0.5);
         }},
    };
    auto draw = [&](const Case& c, bool pushAtOnce) {
        auto bm = std::make_unique<Bitmap>(80, 60);
        auto ctx = bm->context(2);
        ctx->fill(Path::rect({0, 0, 40, 30}), Fill(Color::srgb(0.2, 0.7, 0.3, 0.5)));
        ctx->translate(2, 1);
        ctx->beginLayer();
        if (pushAtOnce) ctx->clip(Path::rect({-10, -10, 60, 60}));  // changes no pixel, pushes the layer
        c.inside(*ctx);
        ctx->endLayer(0.6);
        // Where the layer left the context: the same place and the same drawing state.
        ctx->fill(Path::rect({26, 20, 6, 6}), red);
        return bm;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto want = draw(c, true), got = draw(c, false);
        double most = 0;
        for (int y = 0; y < want->height(); ++y)
            for (int x = 0; x < want->width(); ++x) {
                const Rgba p = want->pixel(x, y), q = got->pixel(x, y);
                most = std::max({most, std::abs(p.r * p.a - q.r * q.a), std::abs(p.g * p.a - q.g * q.a),
                                 std::abs(p.b * p.a - q.b * q.a), std::abs(p.a - q.a)});
            }
        EXPECT_LE(most * 255, 2.0);
    }
}

// Drawn under a clip, a scene shows inside it just what it shows drawn whole, and nothing outside it;
// what its levels change (moves, clips, the composite op) ends with them. Fills lying outside the clip
// are left out, so each case puts some just outside it, some that only reach in through their level's
// transform, layer or shadow, and some after a level that clipped or cleared.
// Round shapes (circles, capsules, boxes with circular corners) cover each pixel by the share of it they
// cover: against the same outline drawn eight times finer and averaged, in a plain fill, a fading layer's
// and at a window's scale, wherever they lie on the pixel grid.
TEST(RoundFills, CoverEachPixelByItsShare) {
    struct Case {
        const char* what;
        Path path;
        double scale = 1;
        bool faded = false;
    };
    const Case cases[] = {
        {"a ring", Path::ellipse({6.3, 5.7, 28, 28})},
        {"a small dot", Path::ellipse({10.5, 10.25, 9, 9})},
        {"a capsule", Path::capsule({3.4, 12.6, 33, 11})},
        {"a box with round corners", Path::roundedRect({2.2, 4.8, 36, 30}, 7, false)},
        {"a fading ring", Path::ellipse({4.1, 3.9, 31, 31}), 1, true},
        {"a dot at twice the scale", Path::ellipse({3.3, 2.6, 12, 12}), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.path.round());
        Path outline;  // the same outline, no longer known as round
        outline.addPath(c.path);
        ASSERT_FALSE(outline.round());
        auto draw = [&](const Path& path, double scale) {
            auto bm = std::make_unique<Bitmap>(int(40 * scale), int(40 * scale));
            auto ctx = bm->context(scale);
            if (c.faded) ctx->beginLayer();
            ctx->fill(path, Fill(Color::black()));
            if (c.faded) ctx->endLayer(0.5);
            return bm;
        };
        const auto got = draw(c.path, c.scale), fine = draw(outline, 8 * c.scale);
        double most = 0, total = 0, wanted = 0;
        for (int y = 0; y < got->height(); ++y)
            for (int x = 0; x < got->width(); ++x) {
                double share = 0;
                for (int j = 0; j < 8; ++j)
                    for (int i = 0; i < 8; ++i) share += fine->pixel(x * 8 + i, y * 8 + j).a / 64;
                const double a = got->pixel(x, y).a;
                most = std::max(most, std::abs(a - share));
                total += a;
                wanted += share;
            }
        EXPECT_LE(most * 255, 6);
        EXPECT_NEAR(total, wanted, wanted * 0.002);
    }
    // Outlines no mask is made for draw as the engine draws them.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Rect& r : {Rect{-1e12, -1e12, 2e12, 2e12}, Rect{nan, 3, 20, 20}, Rect{2, 2, 6, 6}}) {
        Path outline;
        outline.addPath(Path::ellipse(r));
        Bitmap got(40, 40), want(40, 40);
        got.context(1)->fill(Path::ellipse(r), Fill(Color::black()));
        want.context(1)->fill(outline, Fill(Color::black()));
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 40; ++x) ASSERT_EQ(got.pixel(x, y), want.pixel(x, y)) << r.x << " " << r.width;
    }
}

// Outlines the engine converts (boxes with continuous corners, free curves) of a middling size are filled
// by a coverage mask, kept once the same outline comes again at the same place within whole pixels: each
// pixel is covered by its share of the outline wherever it lies, and alike whether the mask was made for
// the fill, kept from before or shifted by whole pixels, whether drawn whole or a part at a time.
TEST(KeptFills, CoverTheirShareAndDrawAlikeEachTime) {
    struct Case {
        const char* what;
        Path path;
        double turn = 0, grow = 1;
    };
    Path curve;
    curve.moveTo({4.2, 30.5});
    curve.curveTo({10, -8}, {40, 52}, {58.7, 8.1});
    curve.lineTo({50.3, 36.9});
    curve.close();
    const Case cases[] = {
        {"a box with continuous corners", Path::roundedRect({3.3, 4.6, 51.2, 29.5}, 11)},
        {"a free curve", curve},
        {"a turned and scaled box", Path::roundedRect({18.4, 4.7, 30, 14}, 6), 0.4, 1.3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Drawn with its own origin at `dx` whole pixels across, under `clip` if given; in a colour half
        // see-through over another, or in black over nothing.
        auto draw = [&](double scale, int dx, std::optional<Rect> clip, bool coloured = true) {
            auto bm = std::make_unique<Bitmap>(int(80 * scale), int(40 * scale));
            auto ctx = bm->context(scale);
            if (clip) ctx->clip(Path::rect(*clip));
            if (coloured) ctx->fill(Path::rect({0, 0, 80, 40}), Fill(Color::srgb(0.2, 0.5, 0.7)));
            ctx->translate(dx, 0);
            ctx->rotate(c.turn);
            ctx->scale(c.grow, c.grow);
            ctx->fill(c.path, Fill(coloured ? Color::srgb(0.9, 0.3, 0.1, 0.6) : Color::black()));
            return bm;
        };
        const auto first = draw(1, 0, std::nullopt), again = draw(1, 0, std::nullopt), shifted = draw(1, 7, std::nullopt);
        const auto left = draw(1, 0, Rect{0, 0, 31, 40}), right = draw(1, 0, Rect{31, 0, 49, 40});
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 80; ++x) {
                const Rgba want = first->pixel(x, y);
                ASSERT_EQ(again->pixel(x, y), want) << x << "," << y;
                ASSERT_EQ((x < 31 ? left : right)->pixel(x, y), want) << x << "," << y;
                if (x >= 7) {
                    ASSERT_EQ(shifted->pixel(x, y), first->pixel(x - 7, y)) << x << "," << y;
                }
            }
        const auto black = draw(1, 0, std::nullopt, false), fine = draw(8, 0, std::nullopt, false);
        double most = 0;
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 80; ++x) {
                double share = 0;
                for (int j = 0; j < 8; ++j)
                    for (int i = 0; i < 8; ++i) share += fine->pixel(x * 8 + i, y * 8 + j).a / 64;
                most = std::max(most, std::abs(black->pixel(x, y).a - share));
            }
        EXPECT_LE(most * 255, 24);
    }
}

TEST(ClippedDrawing, ShowsInsideTheClipWhatTheWholeDrawingShows) {
    const Fill red(Color::srgb(0.9, 0.1, 0.1)), blue(Color::srgb(0.1, 0.2, 0.9, 0.7)), green(Color::srgb(0.1, 0.7, 0.2));
    const Rect marker{40, 2, 4, 4};
    auto scene = [&](GraphicsContext& c) {
        c.fill(Path::rect({4, 8, 5.6, 4}), red);  // ends short of the clip
        c.fill(Path::ellipse({22.3, 2, 6, 6}), blue);  // just past it
        c.save();  // a disc outside the clip that its scale brings in
        c.translate(6, 11);
        c.scale(1.7, 1.7);
        c.translate(-6, -11);
        c.fill(Path::ellipse({3, 8, 6, 6}), blue);
        c.restore();
        c.save();
        c.translate(16, 20);
        c.rotate(0.6);
        c.fill(Path::rect({-2, -9, 4, 5}), green);
        c.restore();
        c.save();  // a layer of one fill
        c.beginLayer();
        c.fill(Path::capsule({18, 12, 10, 3}), red);
        c.endLayer(0.5);
        c.restore();
        c.save();  // only the shadow reaches in
        c.setShadow(Color::black(), 2, 0, 4);
        c.fill(Path::rect({12, 0, 6, 3.5}), green);
        c.restore();
        c.save();  // a level clipped to less, then what it clipped away drawn after it
        c.save();
        c.clip(Path::rect({0, 0, 14, 32}));
        c.fill(Path::rect({8, 9, 12, 3}), blue);
        c.restore();
        c.fill(Path::rect({15, 13, 5, 2}), green);
        c.restore();
        c.save();  // a level cleared in, then drawn over as usual
        c.setCompositeOp(CompositeOp::clear);
        c.fill(Path::rect({11, 7, 2, 2}), red);
        c.restore();
        c.fill(Path::rect({12, 8, 2, 2}), blue);
        c.save();
        c.save();
        c.translate(5, 3);
        c.restore();
        c.restore();
        c.fill(Path::rect(marker), red);
    };
    struct Case {
        const char* name;
        double scale;
        Rect clip;
    };
    const Case cases[] = {
        {"on whole pixels", 1, {10, 6, 12, 10}},
        {"on whole pixels, 2x", 2, {10, 6, 12, 10}},
        {"between pixels", 1, {9.5, 5.25, 13, 9.5}},
        {"between pixels, 1.5x", 1.5, {9.5, 5.25, 13, 9.5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int w = int(std::ceil(48 * c.scale)), h = int(std::ceil(32 * c.scale));
        Bitmap whole(w, h), clipped(w, h);
        scene(*whole.context(c.scale));
        {
            auto ctx = clipped.context(c.scale);
            ctx->save();
            ctx->clip(Path::rect(c.clip));
            scene(*ctx);
            ctx->restore();
            ctx->fill(Path::rect(marker), red);
        }
        // The pixels wholly inside the clip, and those wholly outside it. A clip changes how edges are
        // composed by a few levels; a shape left out that reaches in changes a pixel by far more.
        const double x0 = c.clip.x * c.scale, y0 = c.clip.y * c.scale, x1 = c.clip.maxX() * c.scale, y1 = c.clip.maxY() * c.scale;
        double most = 0;
        int drawn = 0, strays = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const Rgba p = whole.pixel(x, y), q = clipped.pixel(x, y);
                if (x >= x0 && x + 1 <= x1 && y >= y0 && y + 1 <= y1) {
                    drawn += p.a > 0;
                    most = std::max({most, std::abs(p.r * p.a - q.r * q.a), std::abs(p.g * p.a - q.g * q.a),
                                     std::abs(p.b * p.a - q.b * q.a), std::abs(p.a - q.a)});
                } else if (x + 1 <= std::floor(x0) || x >= std::ceil(x1) || y + 1 <= std::floor(y0) || y >= std::ceil(y1)) {
                    const bool inMarker = x >= marker.x * c.scale && x + 1 <= marker.maxX() * c.scale && y >= marker.y * c.scale &&
                                          y + 1 <= marker.maxY() * c.scale;
                    if (!inMarker) strays += q.a > 0;
                }
            }
        EXPECT_LE(most * 255, 16.0);
        EXPECT_EQ(strays, 0);
        EXPECT_GT(drawn, 0);
        // The marker lands where it is drawn at the top level, whole, in both.
        for (const Bitmap* b : {&whole, &clipped}) {
            const Rgba m = b->pixel(int((marker.x + 1) * c.scale), int((marker.y + 1) * c.scale));
            EXPECT_NEAR(m.r, 0.9, 0.01);
            EXPECT_NEAR(m.a, 1, 0.01);
        }
    }
}

}  // namespace
}  // namespace ondrel::platform::ui

namespace ondrel::platform::ui {
namespace {

// Each pixel of a 12 × 10 bitmap painted a colour of its own, so that a pixel read back tells where it came from.
std::unique_ptr<Bitmap> numbered() {
    auto bm = std::make_unique<Bitmap>(12, 10);
    auto ctx = bm->context(1);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 12; ++x) ctx->fill(Path::rect({double(x), double(y), 1, 1}), Fill(Color::srgb(x / 16.0, y / 16.0, 0.5)));
    return bm;
}

TEST(Bitmaps, MovedPixelsStayInsideTheirRectangle) {
    struct Case {
        int dx, dy;
    };
    const Rect inside{2, 3, 7, 5};  // x 2..8, y 3..7
    for (const Case c : {Case{0, 2}, Case{0, -2}, Case{3, 0}, Case{-1, 1}, Case{0, 9}, Case{2, -3}}) {
        SCOPED_TRACE(std::to_string(c.dx) + "," + std::to_string(c.dy));
        const auto before = numbered();
        auto moved = numbered();
        moved->movePixels(int(inside.x), int(inside.y), int(inside.width), int(inside.height), c.dx, c.dy);
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 12; ++x) {
                const bool in = inside.contains({x + 0.5, y + 0.5});
                const bool from = inside.contains({x - c.dx + 0.5, y - c.dy + 0.5});
                // Inside, a pixel comes from where it was moved from, or stays as it was when that lies outside.
                const Rgba want = in && from ? before->pixel(x - c.dx, y - c.dy) : before->pixel(x, y);
                ASSERT_EQ(moved->pixel(x, y), want) << x << "," << y;
            }
    }
}

}  // namespace
}  // namespace ondrel::platform::ui
