// The main window on a real X server (Xvfb) through the GTK backend, over the fixture support folder: what
// the X server shows matches the headless render. With ONDREL_SCREENSHOT_DIR set, both are kept there.
#include <cmath>
#include <cstdlib>

#include "app/mainwindow/fixture_store.h"
#include "app/mainwindow/main_window_test_fixture.h"
// Last: it brings in Xlib, whose macros (Bool, Status...) would rename the project's own identifiers.
#include "testing/support/gtk_on_x_server.h"

namespace ondrel::mainwindow_test {
namespace {

namespace ui = platform::ui;
using ui::Query;

class MainWindowX11Test : public MainWindowTest {
protected:
    void SetUp() override {
        desktop_.emplace(loop());
        ASSERT_EQ(desktop_->problem(), "");
        backend_ = desktop_->backend();
        x_ = desktop_->x();
        for (const auto& s : mainwindow_fixture::fixtureRecords(kNow, dirs.tmp().string())) ASSERT_TRUE(store().adopt(s)) << s.id;
        std::ofstream(dirs.tmp() / "季度回顾.m4a") << "x";
    }
    void TearDown() override {
        window_.reset();
        backend_.reset();
        desktop_.reset();
    }
    bool waitFor(const std::function<bool()>& done) { return desktop_->waitFor(done); }
    static constexpr int W = 1220, H = 740;
    // The window at the screen's top left, drawn there.
    void openWindow() {
        // The player would open the newest record's recording on the sound server: none here.
        auto v = view(MainWindowHosts::real(*model));
        ui::WindowOptions options;
        options.title = "Ondrel";
        options.size = {W, H};
        window_ = std::make_unique<ui::Window>([v] { return ui::View(v); }, options);
        window_->setFrame({0, 0, W, H});
        window_->show();
        ASSERT_TRUE(desktop_->waitForDrawn(*window_));
    }
    std::optional<ondrel::testing::GtkOnXServer> desktop_;
    std::shared_ptr<ui::gtk::GtkBackend> backend_;
    Display* x_ = nullptr;
    std::unique_ptr<ui::Window> window_;
};

TEST_F(MainWindowX11Test, TheWindowOnTheScreenMatchesTheHeadlessRender) {
    ASSERT_NO_FATAL_FAILURE(openWindow());
    // Let every pending frame reach the server.
    for (int i = 0; i < 5; ++i) loop().runUntil([] { return false; }, std::chrono::milliseconds(40));
    XImage* image = XGetImage(x_, backend_->xWindowOf(*window_), 0, 0, W, H, AllPlanes, ZPixmap);
    ASSERT_TRUE(image);

    auto v = view(MainWindowHosts::real(*model));
    ui::Host headless([v] { return ui::View(v); }, {double(W), double(H)});
    headless.render();
    auto render = headless.snapshot(1);
    ASSERT_EQ(render->width(), W);

    ui::Bitmap shot(W, H);
    auto ctx = shot.context(1);
    double total = 0;
    int far = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            const double r = double((p >> 16) & 0xff) / 255, g = double((p >> 8) & 0xff) / 255, b = double(p & 0xff) / 255;
            const auto q = render->pixel(x, y);
            const double d = (std::abs(r - q.r) + std::abs(g - q.g) + std::abs(b - q.b)) / 3;
            total += d;
            if (d > 0.25) ++far;
            if (std::getenv("ONDREL_SCREENSHOT_DIR"))
                ctx->fill(ui::Path::rect({double(x), double(y), 1, 1}), ui::Fill(ui::Color::rgb255(unsigned(p & 0xffffff))));
        }
    XDestroyImage(image);
    if (const char* dir = std::getenv("ONDREL_SCREENSHOT_DIR")) {
        shot.writePng((std::filesystem::path(dir) / "main-window-x11.png").string());
        render->writePng((std::filesystem::path(dir) / "main-window-headless.png").string());
    }
    const double mean = total / (W * H);
    EXPECT_LT(mean, 0.01) << "mean difference per channel";
    EXPECT_LT(far, W * H / 200) << "pixels far from the render";
    // The window shows the list and the record, not a blank frame.
    EXPECT_TRUE(window_->host().find(Query::id("meetingsNav")));
    EXPECT_TRUE(window_->host().find(Query::id("l0")));
}

// A fast wheel: notches given all at once reach the window before its next frame. The list goes as far as
// they all say and the screen shows it there.
TEST_F(MainWindowX11Test, AFastWheelScrollsTheListByEveryNotchAndTheScreenFollows) {
    for (int i = 0; i < 300; ++i) add(record("older" + std::to_string(i), kNow - std::chrono::hours(24 * (3 + i))));
    windowState()->showOlder.set(true);
    ASSERT_NO_FATAL_FAILURE(openWindow());
    ui::Host& host = window_->host();
    const ui::Rect list = host.get(Query::id("meetingsScroll")).frame();
    auto offset = [&] { return ui::nodeAs<ui::ScrollNode>(&host.get(Query::id("meetingsScroll")).get(Query::role("scrollView")).node())->offset->y; };
    desktop_->wheel(backend_->xWindowOf(*window_), {list.midX(), list.midY()}, 30);
    // 40 points a notch.
    ASSERT_TRUE(waitFor([&] { return offset() == 30 * 40; })) << offset();
    EXPECT_TRUE(waitFor([&] { return desktop_->differingPixels(*window_) == 0; })) << desktop_->differingPixels(*window_) << " pixels differ";
}

// The meeting list scrolled on the screen by the wheel, rows under the search field above it: a click into
// the field and letters typed reach the field, and no record opens.
TEST_F(MainWindowX11Test, AClickIntoTheSearchOverAScrolledListTypesThereAndOpensNoRecord) {
    for (int i = 0; i < 300; ++i) add(record("older" + std::to_string(i), kNow - std::chrono::hours(24 * (3 + i))));
    windowState()->showOlder.set(true);
    ASSERT_NO_FATAL_FAILURE(openWindow());
    ui::Host& host = window_->host();
    const auto id = backend_->xWindowOf(*window_);
    const ui::Rect field = host.get(Query::id("searchField")).frame();
    const ui::Rect list = host.get(Query::id("meetingsScroll")).frame();
    const ui::Point at{field.midX(), field.midY()};
    // A row scrolled up under the field: the one a click there would open if it reached the list.
    auto rowUnderTheField = [&] {
        for (const auto& r : store().sessions.peek())
            if (auto row = host.find(Query::id("row." + r.id)); row && row->frame().contains(at)) return true;
        return false;
    };
    auto offset = [&] { return ui::nodeAs<ui::ScrollNode>(&host.get(Query::id("meetingsScroll")).get(Query::role("scrollView")).node())->offset->y; };
    // A notch at a time: rows are kept built only a little past the list's top.
    for (int notch = 0; notch < 40 && !rowUnderTheField(); ++notch) {
        const double was = offset();
        desktop_->wheel(id, {list.midX(), list.midY()}, 1);
        ASSERT_TRUE(waitFor([&] { return offset() != was; })) << notch;
    }
    ASSERT_TRUE(rowUnderTheField());
    const auto selected = state->selection.peek();
    desktop_->click(id, at);
    ASSERT_TRUE(waitFor([&] { return state->searchFocused.peek(); }));
    desktop_->key(XK_a);
    desktop_->key(XK_b);
    ASSERT_TRUE(waitFor([&] { return state->query.peek() == "ab"; }));
    EXPECT_TRUE(state->searchFocused.peek());
    EXPECT_EQ(state->selection.peek(), selected) << "no record opened";
}

}  // namespace
}  // namespace ondrel::mainwindow_test

// The folder's other tests share a batch with this one: Xlib's macros stop here.
#undef Bool
#undef Status
