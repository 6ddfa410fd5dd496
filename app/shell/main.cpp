#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/debug/debug_control.h"
#include "app/shell/app_delegate.h"
#include "app/shell/application_main.h"
#include "app/relay/gemini_spike.h"
#include "app/relay/relay_client.h"
#include "app/settings/dev_build.h"
#include "app/updates/dmg_background.h"
#include "platform/runtime/run_loop.h"
#include "platform/runtime/task.h"

namespace {

// The live-path test: runs on the main loop and ends the process with its status.
int runGeminiSpike(const std::vector<std::string>& args) {
    using namespace ondrel;
    auto& loop = platform::runtime::RunLoop::main();
    int status = 1;
    auto handle = platform::runtime::spawn([&]() -> platform::runtime::Task<void> {
        status = co_await GeminiSpike::run(args);
        loop.stop();
    });
    loop.run();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    namespace sys = ondrel::platform::system;
    std::vector<std::string> args(argv, argv + argc);
    ondrel::RelayClient::setProcessArguments(args);
    if (std::find(args.begin(), args.end(), "--gemini-spike") != args.end()) return runGeminiSpike(args);
    if (argc == 2 && args[1] == "--build-identity") {
        std::puts(ondrel::buildIdentityReport().c_str());
        return 0;
    }
    if (auto status = ondrel::updates::DMGBackground::runMode(args)) return *status;
    // One instance per build kind and debug channel: a second start hands over what it was given (a
    // reopen when nothing) and ends.
    std::error_code ec;
    auto message = sys::InstanceMessage::of(args, std::filesystem::current_path(ec), {"--ondrel-api"});
    if (sys::handOver(message, ondrel::instanceSocket())) return 0;
    return ondrel::runApplication(args, message, [](const std::shared_ptr<ondrel::AppModel>& model, ondrel::AppDelegate& delegate) {
        // Kept for the life of the process, as the delegate is.
        static auto control = ondrel::DebugControl::install(model);
        if (control) control->windows = {[&delegate] { return delegate.mainWindow(); }, [&delegate] { return delegate.onboardingWindow(); }};
    });
}
