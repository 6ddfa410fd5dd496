#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/runtime/task.h"

namespace ondrel {

// Developer test of the live path from the command line: signs in with the stored credentials, asks the
// relay for a session, streams an audio file in real time into a live leg and prints what comes back.
struct GeminiSpike {
    // Exit status: 0 worked, 1 failed, 2 no file given.
    static platform::runtime::Task<int> run(std::vector<std::string> args);
    // The file's audio as 16 kHz mono floats; throws std::runtime_error when it cannot be read.
    static std::vector<float> load(const std::filesystem::path& file);
};

}  // namespace ondrel
