/*
 * Turns a stream of samples into speech pieces. `feed` hands whole frames to `step`, which opens a
 * piece at the first loud frame, adds frames to it and calls `close` after enough quiet or at the
 * length limit. `close` decides whether the piece is emitted and reopens what follows the cut if
 * it holds loud audio. While a piece is open, `levels`, `quiet` and `loud` describe the frames in
 * `current`.
 */
#include "app/listening/cloud_segmenter.h"

#include <algorithm>
#include <cmath>

namespace ondrel {

namespace {
constexpr float kLoud = 0.01f;
constexpr std::size_t kQuietEnd = 9600;    // 600 ms of quiet ends a piece
constexpr std::size_t kLongest = 128000;   // 8 s
constexpr std::size_t kCutWindow = 66;     // frames searched for the cut of a long piece
constexpr std::size_t kLoudNeeded = 4000;  // about 270 ms of loud frames

float level(std::span<const int16_t> frame) {
    if (frame.empty()) return 0;
    double sum = 0;
    for (int16_t s : frame) {
        double x = s / 32768.0;
        sum += x * x;
    }
    return static_cast<float>(std::sqrt(sum / static_cast<double>(frame.size())));
}
}  // namespace

void CloudSegmenter::feed(std::span<const int16_t> samples, const Emit& emit) {
    pending.insert(pending.end(), samples.begin(), samples.end());
    std::size_t at = 0;
    for (; pending.size() - at >= kFrame; at += kFrame) {
        // Copied: a step may emit, and the emit function may feed nothing back, but `pending` must not move
        // under the frame being stepped.
        std::vector<int16_t> frame(pending.begin() + static_cast<std::ptrdiff_t>(at),
                                   pending.begin() + static_cast<std::ptrdiff_t>(at + kFrame));
        step(frame, emit);
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
}

void CloudSegmenter::step(std::span<const int16_t> frame, const Emit& emit) {
    float lv = level(frame);
    bool isLoud = lv >= kLoud;
    int64_t startOfFrame = consumed;
    consumed += static_cast<int64_t>(frame.size());
    if (current.empty()) {
        if (!isLoud) {
            before.emplace_back(frame.begin(), frame.end());
            while (before.size() > 5) before.erase(before.begin());
            return;
        }
        // The piece begins at its pre-roll: five quiet frames before a loud frame at sample 3360
        // put the start at 960, or 0.06 s.
        currentStart = static_cast<double>(startOfFrame - static_cast<int64_t>(kFrame * before.size())) / 16000.0;
        for (auto& f : before) {
            current.insert(current.end(), f.begin(), f.end());
            levels.push_back(0);
        }
        before.clear();
        quiet = 0;
        loud = 0;
    }
    current.insert(current.end(), frame.begin(), frame.end());
    levels.push_back(lv);
    if (isLoud) {
        quiet = 0;
        ++loud;
    } else {
        ++quiet;
    }
    if (static_cast<std::size_t>(quiet) * kFrame >= kQuietEnd) {
        // Of the 20 quiet frames that end a piece, the first five stay and 15 are cut off.
        close(current.size() - static_cast<std::size_t>(quiet) * kFrame + kQuietKept, emit);
    } else if (current.size() >= kLongest) {
        std::size_t p = levels.size() - 1;
        // The `max` keeps the unsigned subtraction from wrapping. For a piece that reaches the
        // limit at 267 frames, frames 201 to 266 are searched; on a tie the earliest wins, and the
        // chosen frame falls after the cut.
        std::size_t from = std::max(p, kCutWindow - 1) - (kCutWindow - 1);
        std::size_t best = from;
        for (std::size_t i = from; i <= p; ++i)
            if (levels[i] < levels[best]) best = i;
        close(best * kFrame, emit);
    }
}

// Tells a constant sound from speech by the spread of its loud frames: steady when the level near
// the 90th percentile is under twice the one near the 10th. A tone at 0.1 is steady; a spread from
// 0.05 to 0.23 is not.
bool CloudSegmenter::isSteady(std::span<const float> head) {
    std::vector<float> voiced;
    for (float l : head)
        if (l >= kLoud) voiced.push_back(l);
    if (voiced.size() < 2) return false;
    std::sort(voiced.begin(), voiced.end());
    std::size_t n = voiced.size();
    float lo = voiced[static_cast<std::size_t>(std::floor(static_cast<double>(n - 1) * 0.1))];
    float hi = voiced[static_cast<std::size_t>(std::floor(0.9 * static_cast<double>(n - 1)))];
    return lo * 2 > hi;
}

void CloudSegmenter::close(std::size_t keep, const Emit& emit) {
    keep = std::min(keep, current.size());
    std::size_t b = std::min(keep / kFrame, levels.size());
    std::vector<int16_t> head(current.begin(), current.begin() + static_cast<std::ptrdiff_t>(keep));
    std::vector<int16_t> tail(current.begin() + static_cast<std::ptrdiff_t>(keep), current.end());
    std::vector<float> headLevels(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(b));
    std::vector<float> tailLevels(levels.begin() + static_cast<std::ptrdiff_t>(b), levels.end());
    bool emitted = static_cast<std::size_t>(loud) * kFrame >= kLoudNeeded && !isSteady(headLevels);
    double start = currentStart;
    current.clear();
    levels.clear();
    quiet = 0;
    loud = 0;
    if (emitted && emit) emit(Piece{std::round(start * 1000.0) / 1000.0, std::move(head)});
    if (std::any_of(tailLevels.begin(), tailLevels.end(), [](float l) { return l >= kLoud; })) {
        // Taken from the unrounded start, so rounding does not add up over several cuts.
        currentStart = start + static_cast<double>(keep) / 16000.0;
        current = std::move(tail);
        levels = tailLevels;
        // Quiet at the end of the tail counts on, so the next piece does not need a fresh 600 ms
        // to end.
        for (auto it = levels.rbegin(); it != levels.rend() && *it < kLoud; ++it) ++quiet;
        loud = static_cast<int>(std::count_if(levels.begin(), levels.end(), [](float l) { return l >= kLoud; }));
    }
}

}  // namespace ondrel
