// The stand-in audio of the benchmarks that hear an hour: sentences in several voices with pauses, in a
// temporary folder of the run's own.
#pragma once

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sound/sound_fixtures_test.h"

namespace ondrel::bench {

struct SpokenHour {
    std::filesystem::path folder;  // fresh, for the run's files; the caller removes it
    std::vector<float> samples;    // one hour at fixtures::kRate, mono
};

// Each sentence followed by a pause of 0.4 to 1.2 s, repeated to one hour; `name` tells the folders of
// the programs apart. Aborts when no voice speaks: an hour of silence measures nothing.
inline SpokenHour spokenHour(const std::string& name) {
    namespace fixtures = platform::sound::fixtures;
    SpokenHour h;
    std::string pattern = (std::filesystem::temp_directory_path() / ("ondrel-bench-" + name + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) std::abort();
    h.folder = pattern;
    std::vector<std::vector<float>> sentences;
    int index = 0;
    for (const auto& voice : fixtures::speechVoices())
        if (auto s = fixtures::speak(h.folder, voice, index++); !s.empty()) sentences.push_back(std::move(s));
    if (sentences.empty()) std::abort();
    const auto total = static_cast<std::size_t>(3600 * fixtures::kRate);
    for (std::size_t i = 0; h.samples.size() < total; ++i) {
        const auto& s = sentences[i % sentences.size()];
        h.samples.insert(h.samples.end(), s.begin(), s.end());
        h.samples.insert(h.samples.end(), static_cast<std::size_t>((0.4 + 0.1 * static_cast<double>(i % 9)) * fixtures::kRate),
                         0.0f);
    }
    h.samples.resize(total);
    return h;
}

// CPU seconds of the whole process, all threads.
inline double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace ondrel::bench
