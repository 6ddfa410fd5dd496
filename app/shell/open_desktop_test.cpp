// The application's display without GDK's probe of OpenGL, and the environment as it was once it is open.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "app/shell/application_main.h"
#include "platform/runtime/run_loop.h"
#include "platform/ui/gtk/gtk_backend.h"
#include "testing/support/x_server.h"

namespace ondrel {
namespace {

// GTK initialises once per process, so each case opens the display in a process of its own: without a
// GDK_GL of the user's, GDK never loads libGL and the programs the application starts find no GDK_GL
// either; the user's own GDK_GL stays, and GDK probes OpenGL as it would.
TEST(OpenDesktopDeathTest, SkipsTheOpenGLProbeUnlessTheUserSetGdkGl) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto check = [](const char* given) {
        if (given) ::setenv("GDK_GL", given, 1);
        else ::unsetenv("GDK_GL");
        if (!testing::sharedXServer().running()) return 2;
        auto desktop = openDesktop(platform::runtime::RunLoop::main());
        if (!desktop) return 3;
        const char* now = std::getenv("GDK_GL");
        if ((now == nullptr) != (given == nullptr) || (now && std::strcmp(now, given) != 0)) return 4;
        const bool probed = ::dlopen("libGL.so.1", RTLD_NOLOAD | RTLD_LAZY) != nullptr;
        return probed == (given != nullptr) ? 0 : 5;
    };
    for (const char* given : {static_cast<const char*>(nullptr), "legacy"}) {
        SCOPED_TRACE(given ? given : "no GDK_GL");
        EXPECT_EXIT(std::exit(check(given)), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace ondrel
