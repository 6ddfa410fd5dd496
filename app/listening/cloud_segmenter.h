#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace ondrel {

// Cuts 16 kHz mono 16-bit audio into speech pieces: 30 ms frames, a frame is loud at RMS 0.01 or more; a
// piece ends after 600 ms of quiet (keeping 150 ms of it) or, at 8 s, at its quietest recent frame.
// A value owned by its user and mutated in place.
struct CloudSegmenter {
    struct Piece {
        double start = 0;  // seconds on the sample clock, to the millisecond
        std::vector<int16_t> samples;
        bool operator==(const Piece&) const = default;
    };
    using Emit = std::function<void(Piece)>;

    static constexpr std::size_t kFrame = 480;
    static constexpr std::size_t kQuietKept = 2400;  // samples of a piece's trailing quiet kept with it: 150 ms

    std::vector<int16_t> pending;
    std::vector<int16_t> current;
    std::vector<float> levels;
    std::vector<std::vector<int16_t>> before;
    int64_t consumed = 0;
    double currentStart = 0;
    int quiet = 0;
    int loud = 0;

    // Steps every whole frame of the samples (with what was pending); `emit` gets each finished piece.
    void feed(std::span<const int16_t> samples, const Emit& emit);
    // Ends the open piece after `keep` samples (clamped) and emits it unless it is too short or steady;
    // loud audio after the cut stays open as the next piece.
    void close(std::size_t keep, const Emit& emit);

private:
    void step(std::span<const int16_t> frame, const Emit& emit);
    static bool isSteady(std::span<const float> levels);
};

}  // namespace ondrel
