/*
 * Chooses what one process start does, from its arguments. The modes are tried in order and the
 * first that applies decides the exit status: the live-path test, the build identity, the
 * hand-over to a running instance, then the disk image background mode. A start that none of them
 * takes installs the desktop audio, prints a notice and returns 0.
 */
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/audio/desktop_audio.h"
#include "app/relay/gemini_spike.h"
#include "app/relay/relay_client.h"
#include "app/settings/dev_build.h"
#include "app/updates/dmg_background.h"
#include "platform/runtime/run_loop.h"
#include "platform/runtime/task.h"
#include "app/settings/dev_build.h"
#include "platform/system/instance_channel.h"

namespace {

// The live-path test: runs on the main loop and ends the process with its status.
int runGeminiSpike(const std::vector<std::string>& args) {
    using namespace ondrel;
    auto& loop = platform::runtime::RunLoop::main();
    // Stays 1 unless the task finishes and stores its own status. The task may refer to these
    // locals because run() keeps this frame alive until stop() is called.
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
    // Applies only when it is the sole argument; with others beside it the start goes on to the
    // steps below.
    if (argc == 2 && args[1] == "--build-identity") {
        std::puts(ondrel::buildIdentityReport().c_str());
        return 0;
    }
    // What a second start was given goes to the instance already running; this process ends.
    {
        namespace sys = ondrel::platform::system;
        auto message = sys::InstanceMessage::of(args, std::filesystem::current_path());
        auto socket = sys::instanceFolder() / sys::instanceSocketName(ondrel::DevBuild::isDevelopment(), ondrel::DevBuild::channel());
        // A message of another kind, or a hand-over that returns false, lets this process carry
        // on.
        if (message.kind == sys::InstanceMessage::Kind::open && sys::handOver(message, socket)) return 0;
    }
    if (auto status = ondrel::updates::DMGBackground::runMode(args)) return *status;
    ondrel::installDesktopAudio();
    std::fputs("ondrel: no command-line mode given, and the menu-bar application is not part of this build yet\n",
               stderr);
    return 0;
}
