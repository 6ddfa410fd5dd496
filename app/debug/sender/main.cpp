// ondrel-debug LINE…: sends each line to the running instance's debug command channel.
#include <cstdio>
#include <string>
#include <vector>

#include "app/settings/dev_build.h"
#include "platform/system/debug_channel.h"
#include "platform/system/instance_channel.h"

int main(int argc, char** argv) {
    namespace sys = ondrel::platform::system;
    if (argc < 2) {
        std::fputs("usage: ondrel-debug LINE...\n", stderr);
        return 1;
    }
    std::vector<std::string> lines(argv + 1, argv + argc);
    // The channel's name follows ONDREL_DEBUG_CHANNEL, as the application's does.
    auto socket = sys::instanceFolder() / sys::debugSocketName(ondrel::DevBuild::debugChannel());
    if (auto failure = sys::sendDebugLines(socket, lines)) {
        std::fprintf(stderr, "ondrel-debug: %s\n", failure->c_str());
        return 1;
    }
    return 0;
}
