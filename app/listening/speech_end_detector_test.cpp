/*
 * Drives the detector with synthetic blocks and checks on which block it reports an end. The table
 * tests spell loud and quiet blocks as letters; the remaining tests watch the noise floor, which
 * those short sequences barely move.
 */
#include "app/listening/speech_end_detector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondrel {
namespace {

const std::vector<float> kLoud(1600, 0.1f), kQuiet(1600, 0.0f);

// Feeds one 0.1 s block per letter (L loud, Q quiet) and returns the indexes that answered true.
std::vector<int> ends(SpeechEndDetector& d, const std::string& blocks) {
    std::vector<int> out;
    for (std::size_t i = 0; i < blocks.size(); ++i)
        if (d.push(blocks[i] == 'L' ? kLoud : kQuiet, 0.1)) out.push_back(static_cast<int>(i));
    return out;
}

struct EndCase {
    const char* name;
    const char* blocks;
    std::vector<int> ends;
};

class DetectorTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(DetectorTest, AnswersTrueOncePerUtterance) {
    SpeechEndDetector d;
    EXPECT_EQ(ends(d, GetParam().blocks), GetParam().ends);
}

// In ShortPausesAddUp the single quiet block resets nothing but the quiet time, so speech reaches
// 0.2 s at index 2 and the four quiet blocks 3 to 6 end it at 6. ThreeQuietDoNotEnd never gets
// past 0.3 s of quiet in a row.
INSTANTIATE_TEST_SUITE_P(
    Blocks, DetectorTest,
    ::testing::Values(EndCase{"TwoLoudThenQuiet", "LLQQQQQQQQ", {5}},
                      EndCase{"OnlyQuiet", "QQQQQQQQQQQQ", {}},
                      EndCase{"ShortPausesAddUp", "LQLQQQQ", {6}},
                      EndCase{"OneBlockIsNotEnough", "LQQQQQQ", {}},
                      EndCase{"LongPauseForgetsSpeech", "LQQQQLQQQQ", {}},
                      EndCase{"ThreeQuietDoNotEnd", "LLQQQLQQQ", {}},
                      EndCase{"TwoUtterances", "LLLQQQQLLQQQQQ", {6, 12}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpeechEndDetector, SteadyToneBecomesBackground) {
    SpeechEndDetector d;
    std::vector<float> tone(1600, 0.05f);
    int trueAt = -1, trues = 0;
    for (int i = 0; i < 400; ++i)
        if (d.push(tone, 0.1)) {
            ++trues;
            if (trueAt < 0) trueAt = i;
        }
    // The floor climbs 1 % a block until 1.5 x floor passes the tone; four quiet blocks later it ends.
    EXPECT_EQ(trues, 1);
    // A loose bound: from 0.004 the floor needs about 214 steps of 1 % before 1.5 times its value
    // passes 0.05.
    EXPECT_GT(trueAt, 150);
    EXPECT_FALSE(d.armed);
}

TEST(SpeechEndDetector, FloorDropsAtOnceToAQuieterLevel) {
    SpeechEndDetector d;
    d.floor = 0.05f;
    d.push(std::vector<float>(1600, 0.001f), 0.1);
    EXPECT_NEAR(d.floor, 0.001f, 1e-6f);
    float quietFloor = d.floor;
    d.push(std::vector<float>(1600, 0.5f), 0.1);
    // A loud block lifts the floor by one step only, however loud it is.
    EXPECT_FLOAT_EQ(d.floor, quietFloor * 1.01f);
    EXPECT_FALSE(d.push({}, 0.1));  // an empty block is quiet
}

}  // namespace
}  // namespace ondrel
