#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/audio/desktop_audio.h"
#include "app/relay/gemini_spike.h"
#include "app/relay/relay_client.h"
#include "app/settings/dev_build.h"
#include "app/updates/dmg_background.h"
#include "platform/runtime/run_loop.h"
#include "platform/runtime/task.h"
#include "platform/system/url_handover.h"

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
    std::vector<std::string> args(argv, argv + argc);
    ondrel::RelayClient::setProcessArguments(args);
    if (std::find(args.begin(), args.end(), "--gemini-spike") != args.end()) return runGeminiSpike(args);
    if (argc == 2 && args[1] == "--build-identity") {
        std::puts(ondrel::buildIdentityReport().c_str());
        return 0;
    }
    // An "ondrel:" URL opened while an instance runs goes to that instance; this process ends.
    if (auto url = ondrel::platform::system::appURLArgument(argc, argv))
        if (ondrel::platform::system::handOverURL(*url)) return 0;
    if (auto status = ondrel::updates::DMGBackground::runMode(args)) return *status;
    ondrel::installDesktopAudio();
    std::fputs("ondrel: no command-line mode given, and the menu-bar application is not part of this build yet\n",
               stderr);
    return 0;
}
