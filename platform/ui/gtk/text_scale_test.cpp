// The kit's text follows the desktop's text scale as GTK's own does: each case runs in a process of its own
// (GTK reads the scale once, when it starts), with its own X server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/run_loop.h"
#include "platform/ui/host.h"
#include "platform/ui/text_layout.h"
#include "platform/ui/window.h"
#include "testing/support/run_program.h"
// Last: it brings in Xlib, whose macros (Bool, Status...) would rename the project's own identifiers.
#include "testing/support/gtk_on_x_server.h"

#include <X11/Xatom.h>

namespace ondrel::platform::ui::gtk {
namespace {

constexpr const char* kScaleDesktop = "ONDREL_TEXT_SCALE_DESKTOP";
constexpr const char* kScaleOutput = "ONDREL_TEXT_SCALE_OUTPUT";
constexpr const char* kSample = "Ondrel 会议记录";

View sample() { return Text(kSample).font(Font::system(20)).fixedSize().padding(10); }

// The desktop the child starts: its X server, then the scale named in kScaleDesktop, then GTK.
TEST(GtkTextScale, Child) {
    const char* desktop = std::getenv(kScaleDesktop);
    const char* output = std::getenv(kScaleOutput);
    if (!desktop || !output) GTEST_SKIP() << "run by TheKitsTextFollowsTheDesktopsTextScale";
    runtime::RunLoop loop;
    runtime::RunLoop* previous = runtime::RunLoop::setMain(&loop);
    ondrel::testing::XServer& server = ondrel::testing::sharedXServer();
    ASSERT_TRUE(server.running());
    const std::string_view how = desktop;
    if (how == "GDK_DPI_SCALE") setenv("GDK_DPI_SCALE", "1.5", 1);
    if (how == "Xft.dpi") {
        Display* x = XOpenDisplay(server.display().c_str());
        ASSERT_TRUE(x);
        const char resources[] = "Xft.dpi:\t144\n";
        XChangeProperty(x, DefaultRootWindow(x), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(resources), int(std::strlen(resources)));
        XCloseDisplay(x);
    }
    {
        ondrel::testing::GtkOnXServer gtk(loop);
        ASSERT_EQ(gtk.problem(), "");
        WindowOptions options;
        options.title = "Scale";
        options.size = {400, 120};
        Window w([] { return sample(); }, options);
        w.show();
        ASSERT_TRUE(gtk.waitForDrawn(w));
        // What the screen shows is the kit's render at that scale.
        EXPECT_TRUE(gtk.waitFor([&] { return gtk.differingPixels(w) == 0; })) << gtk.differingPixels(w) << " pixels differ";
        const Rect f = w.host().get(Query::text(kSample)).frame();
        char buf[64];
        std::string line;
        for (double v : {f.width, f.height}) {
            line.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
            line += ' ';
        }
        std::ofstream(output) << line;
    }
    runtime::RunLoop::setMain(previous);
}

// The sample's size in a child process on a desktop set up as `desktop` says.
Size measuredOn(const std::string& desktop) {
    const std::filesystem::path output =
        std::filesystem::temp_directory_path() / ("ondrel-text-scale-" + std::to_string(::getpid()) + "-" + desktop);
    if (!ondrel::testing::runCaseAlone("GtkTextScale.Child", {std::string(kScaleDesktop) + "=" + desktop,
                                                               std::string(kScaleOutput) + "=" + output.string()}))
        return {};
    std::ifstream in(output);
    Size s;
    in >> s.width >> s.height;
    std::filesystem::remove(output);
    return s;
}

TEST(GtkTextScale, TheKitsTextFollowsTheDesktopsTextScale) {
    struct Case {
        const char* desktop;
        double scale;
    };
    const Case cases[] = {{"GDK_DPI_SCALE", 1.5}, {"Xft.dpi", 1.5}, {"plain", 1}};
    // The sample at 1x, headless: this process's own text scale is the one it started with.
    ASSERT_EQ(text::textScale(), 1);
    Host headless([] { return sample(); }, {400, 120});
    headless.render();
    const Rect plain = headless.get(Query::text(kSample)).frame();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desktop);
        const Size s = measuredOn(c.desktop);
        ASSERT_GT(s.width, 0) << "the child failed";
        EXPECT_NEAR(s.width / plain.width, c.scale, 0.02 * c.scale);
        EXPECT_NEAR(s.height / plain.height, c.scale, 0.02 * c.scale);
    }
}

}  // namespace
}  // namespace ondrel::platform::ui::gtk

// The folder's other tests share a batch with this one: Xlib's macros stop here.
#undef Bool
#undef Status
