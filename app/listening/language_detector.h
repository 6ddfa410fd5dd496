#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/audio/pcm_converter.h"
#include "app/settings/language.h"
#include "platform/runtime/task.h"

namespace ondrel {

// Ranks the candidate spoken languages for a few seconds of audio.
namespace LanguageDetector {

struct Candidate {
    Lang lang;
    double confidence = 0;  // how sure the recognition in that language was of its text
    int chars = 0;          // characters of the recognised text
    std::string text;
    double score = 0;       // higher is more likely
};

// Recognises the audio in one language. Nothing here recognises speech by language, so the step of the
// running system answers no candidate; tests give their own.
using Step = std::function<platform::runtime::Task<std::optional<Candidate>>(std::vector<PCMBufferPtr>, Lang)>;

// One step per candidate, all at once; the answers in the order they finish, sorted by score, best first
// (a stable sort: equal scores keep their finishing order). Empty when no language produced a result.
// Main loop; never throws.
platform::runtime::Task<std::vector<Candidate>> rank(std::vector<PCMBufferPtr> buffers, std::vector<Lang> candidates,
                                                     Step step = {});

}  // namespace LanguageDetector
}  // namespace ondrel
