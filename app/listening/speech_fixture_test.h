#pragma once
// Test audio for the recognition streams: spoken sentences from espeak-ng with pauses, fed in 100 ms buffers.

#include <algorithm>
#include <filesystem>
#include <span>
#include <vector>

#include "app/audio/audio_router.h"
#include "platform/sound/sound_fixtures_test.h"

namespace ondrel::listening_test {

namespace fixtures = platform::sound::fixtures;

constexpr double kRate = 16000;

// Three spoken sentences with pauses of a second between them (and before and after).
struct Speech {
    std::vector<int16_t> samples;
    std::vector<double> onsets;  // where each sentence was placed, seconds
};

inline const Speech& speech() {
    static const Speech made = [] {
        Speech s;
        char folder[] = "/tmp/ondrel-cloud-stream-XXXXXX";
        if (!mkdtemp(folder)) return s;
        const fixtures::Voice voices[] = {{"en-us", "Hello everyone, welcome to the meeting.", 175, 50},
                                          {"en-gb", "The numbers look better this week.", 170, 55},
                                          {"en-us+m7", "Thank you, see you on Friday.", 180, 40}};
        auto silence = [&](double seconds) { s.samples.insert(s.samples.end(), static_cast<std::size_t>(seconds * kRate), 0); };
        silence(0.5);
        int index = 0;
        for (const auto& voice : voices) {
            s.onsets.push_back(static_cast<double>(s.samples.size()) / kRate);
            for (float x : fixtures::speak(folder, voice, index++))
                s.samples.push_back(static_cast<int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
            silence(1.0);
        }
        std::filesystem::remove_all(folder);
        return s;
    }();
    return made;
}

inline PCMBufferPtr int16Buffer(std::span<const int16_t> samples, AudioFormat format = AudioFormat::int16Mono(kRate)) {
    auto buffer = PCMBuffer::make(format, static_cast<uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer->int16ChannelData(0));
    buffer->setFrameLength(static_cast<uint32_t>(samples.size()));
    return buffer;
}

// Appends the samples in 100 ms buffers.
inline void feed(RecognitionStream& stream, std::span<const int16_t> samples) {
    for (std::size_t at = 0; at < samples.size(); at += 1600)
        stream.append(int16Buffer(samples.subspan(at, std::min<std::size_t>(1600, samples.size() - at))));
}

}  // namespace ondrel::listening_test
