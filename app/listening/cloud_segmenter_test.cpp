/*
 * Checks the cutting of audio into pieces with synthetic frames: square waves of a known level,
 * chained into quiet, speech-like and steady stretches. `cut` feeds them in chunks as a live
 * source would and collects what is emitted. Samples are mostly compared exactly with slices of
 * the input, so a piece that gains, loses or shifts audio fails.
 */
#include "app/listening/cloud_segmenter.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ondrel {
namespace {

using AudioPiece = CloudSegmenter::Piece;

// One 480-sample frame whose RMS is `level` (a square wave).
std::vector<int16_t> frame(double level) {
    auto a = static_cast<int16_t>(std::lround(level * 32768));
    std::vector<int16_t> f(480);
    // Every sample has the same magnitude, so the RMS equals the level up to rounding: 0.1 gives
    // samples of 3277 and -3277.
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = i % 2 ? a : static_cast<int16_t>(-a);
    return f;
}

// Speech-like loudness: loud frames whose levels vary between 0.05 and 0.25.
double speechLevel(int i) { return 0.05 + 0.02 * ((i * 37) % 11); }

struct Audio {
    std::vector<int16_t> samples;
    Audio& quiet(int frames) { return add(frames, [](int) { return 0.0; }); }
    Audio& speech(int frames) { return add(frames, speechLevel); }
    Audio& steady(int frames) { return add(frames, [](int) { return 0.1; }); }
    template <class F>
    Audio& add(int frames, F level) {
        for (int i = 0; i < frames; ++i) {
            auto f = frame(level(i));
            samples.insert(samples.end(), f.begin(), f.end());
        }
        return *this;
    }
    // The start counts frames but the length counts samples.
    std::vector<int16_t> slice(int fromFrame, std::size_t count) const {
        auto b = samples.begin() + fromFrame * 480;
        return {b, b + static_cast<std::ptrdiff_t>(count)};
    }
};

// The default of 1600 is not a multiple of 480, so frames straddle two calls and the leftover
// handling is exercised too.
std::vector<AudioPiece> cut(CloudSegmenter& s, const std::vector<int16_t>& samples, std::size_t chunk = 1600) {
    std::vector<AudioPiece> out;
    for (std::size_t at = 0; at < samples.size(); at += chunk) {
        std::size_t n = std::min(chunk, samples.size() - at);
        s.feed(std::span<const int16_t>(samples.data() + at, n), [&](AudioPiece p) { out.push_back(std::move(p)); });
    }
    return out;
}

struct Case {
    const char* name;
    Audio audio;
    std::size_t pieces;
};

class SegmenterEmitTest : public ::testing::TestWithParam<Case> {};

TEST_P(SegmenterEmitTest, EmitsOnlySpeechLongEnough) {
    CloudSegmenter s;
    EXPECT_EQ(cut(s, GetParam().audio.samples).size(), GetParam().pieces);
}

// Eight loud frames are 3840 samples, under the 4000 needed; nine are 4320. A piece ends at
// exactly 20 quiet frames, which is why 19 emit nothing and 20 separate two utterances.
INSTANTIATE_TEST_SUITE_P(Pieces, SegmenterEmitTest,
                         ::testing::Values(Case{"EightLoudFrames", Audio().quiet(3).speech(8).quiet(25), 0},
                                           Case{"NineLoudFrames", Audio().quiet(3).speech(9).quiet(25), 1},
                                           Case{"SteadyTone", Audio().steady(40).quiet(25), 0},
                                           Case{"OnlyQuiet", Audio().quiet(300), 0},
                                           Case{"TwoUtterances", Audio().speech(20).quiet(20).speech(12).quiet(20), 2},
                                           Case{"NoSilenceYet", Audio().speech(30).quiet(19), 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CloudSegmenter, PieceHasItsPreRollAndKeeps150msOfTrailingQuiet) {
    auto audio = Audio().quiet(7).speech(12).quiet(25);
    audio.samples.resize(audio.samples.size() + 100);  // less than a frame stays pending
    for (std::size_t chunk : {480u, 1600u, 100000u}) {
        CloudSegmenter s;
        auto pieces = cut(s, audio.samples, chunk);
        ASSERT_EQ(pieces.size(), 1u) << chunk;
        // Five of the seven quiet frames are kept before the speech, so the piece starts at frame
        // 2: 960 samples, 0.06 s.
        EXPECT_DOUBLE_EQ(pieces[0].start, 0.06);
        EXPECT_EQ(pieces[0].samples, audio.slice(2, (5 + 12 + 5) * 480));
        EXPECT_TRUE(s.current.empty());
        // 20 of the 25 quiet frames end the piece; the other five are already the pre-roll of the
        // next one.
        EXPECT_EQ(s.before.size(), 5u);
        EXPECT_EQ(s.pending.size(), 100u);
    }
}

TEST(CloudSegmenter, LongSpeechIsCutAtTheQuietestRecentFrame) {
    // 20 s of speech with one softer frame in each cut window (global frames 230 and 450).
    Audio audio;
    // At 0.02 the softer frames are still loud, so they attract the cut without counting as quiet.
    // The windows are frames 201 to 266 and then, with the second piece starting at 230, 431 to
    // 496.
    audio.add(667, [](int i) { return i == 230 || i == 450 ? 0.02 : speechLevel(i); });
    audio.quiet(25);
    CloudSegmenter s;
    auto pieces = cut(s, audio.samples);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_DOUBLE_EQ(pieces[0].start, 0.0);
    EXPECT_EQ(pieces[0].samples, audio.slice(0, 230 * 480));
    EXPECT_DOUBLE_EQ(pieces[1].start, 6.9);
    EXPECT_EQ(pieces[1].samples, audio.slice(230, 220 * 480));
    EXPECT_DOUBLE_EQ(pieces[2].start, 13.5);
    EXPECT_EQ(pieces[2].samples.size(), (667u - 450u) * 480u + 2400u);
    // 127680 samples are 266 frames, the most a cut at the length limit can leave.
    for (const auto& p : pieces) EXPECT_LE(p.samples.size(), 127680u);
}

TEST(CloudSegmenter, CloseEndsThePieceAndKeepsLoudAudioAfterTheCut) {
    CloudSegmenter s;
    std::vector<AudioPiece> out;
    auto emit = [&](AudioPiece p) { out.push_back(std::move(p)); };
    auto audio = Audio().quiet(2).speech(12).quiet(3);
    // Three quiet frames are too few to end the piece, so it is still open for the direct call
    // below, which asks for 19 frames and is clamped to 17.
    s.feed(audio.samples, emit);
    // Fewer than 5 trailing quiet frames: the whole piece goes.
    s.close(s.current.size() - static_cast<std::size_t>(s.quiet) * 480 + 2400, emit);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].samples, audio.slice(0, 17 * 480));
    EXPECT_TRUE(s.current.empty());

    out.clear();
    auto more = Audio().speech(12).quiet(2);
    s.feed(more.samples, emit);
    double start = s.currentStart;
    s.close(9 * 480, emit);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].samples.size(), 9u * 480u);
    EXPECT_EQ(s.current.size(), 5u * 480u);  // 3 loud and 2 quiet frames stay open
    EXPECT_EQ(s.loud, 3);
    EXPECT_EQ(s.quiet, 2);
    EXPECT_DOUBLE_EQ(s.currentStart, start + 9 * 480 / 16000.0);

    s.close(100000, emit);  // 3 loud frames are too short to send
    EXPECT_EQ(out.size(), 1u);
    EXPECT_TRUE(s.current.empty());
}

}  // namespace
}  // namespace ondrel
