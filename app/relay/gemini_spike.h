#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/relay/relay_client.h"
#include "platform/runtime/task.h"

namespace ondrel {

// Developer test of the live path from the command line: signs in with the stored credentials, asks the
// relay for a session, streams an audio file in real time into a live leg and prints what comes back.
struct GeminiSpike {
    using Say = std::function<void(const std::string&)>;

    // Exit status: 0 worked, 1 failed, 2 no file given.
    static platform::runtime::Task<int> run(std::vector<std::string> args);
    // The file's audio as 16 kHz mono floats; throws std::runtime_error when it cannot be read.
    static std::vector<float> load(const std::filesystem::path& file);

    // Caption paths (with "--captions"): a live leg in caption mode whose captions the relay translates,
    // or the relay's caption transcriber. Exit status 0 or 1.
    static platform::runtime::Task<int> captions(std::vector<float> samples, RelayClient::TranslationPlan plan,
                                                 std::string model, std::string target,
                                                 std::shared_ptr<RelayClient> relay, Say say);
    static platform::runtime::Task<int> zuziCaptions(std::vector<float> samples,
                                                     RelayClient::TranslationPlan::CaptionTranscriber transcriber,
                                                     std::string target, std::shared_ptr<RelayClient> relay, Say say);
};

}  // namespace ondrel
