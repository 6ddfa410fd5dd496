#pragma once
// Test support of the listening code: spoken sentences from espeak-ng with pauses fed in 100 ms buffers,
// a reader of a stream's results, and text makers.

#include <algorithm>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/audio/audio_router.h"
#include "platform/runtime/task.h"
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

inline std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// n distinct words: "word0 word1 ..."
inline std::string words(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? " word" : "word") + std::to_string(i);
    return out;
}

// Reads a stream's results on the main loop until they end.
struct Reader {
    std::vector<Recognition::Piece> pieces;
    bool ended = false;
    platform::runtime::TaskHandle handle;
    explicit Reader(platform::runtime::Channel<Recognition::Piece> results) {
        handle = platform::runtime::spawn([](platform::runtime::Channel<Recognition::Piece> channel, Reader* self) -> platform::runtime::Task<void> {
            while (auto piece = co_await channel.next()) self->pieces.push_back(std::move(*piece));
            self->ended = true;
        }(std::move(results), this));
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& p : pieces) out.push_back(p.text);
        return out;
    }
};

}  // namespace ondrel::listening_test
