#include "app/speaking/press_speech.h"

#include <gtest/gtest.h>

#include <vector>

namespace ondrel {
namespace {

// `loud` frames of a 0.1 amplitude square wave at the start, the rest quiet at `floor`.
std::vector<int16_t> press(size_t frames, size_t loud, int16_t floor = 0, int16_t level = 3277) {
  std::vector<int16_t> s(frames * 480, floor);
  for (size_t i = 0; i < loud * 480; ++i) s[i] = (i % 2) ? level : static_cast<int16_t>(-level);
  return s;
}

TEST(PressSpeech, Spoken) {
  struct Case {
    const char* name;
    std::vector<int16_t> samples;
    bool spoken;
  };
  const Case cases[] = {
      {"479 samples", std::vector<int16_t>(479, 10000), false},
      {"silence", press(100, 0), false},
      {"ten loud frames", press(100, 10, 20), true},
      {"nine loud frames", press(100, 9, 20), false},
      // Steady noise at 0.02 everywhere: the threshold stops at 0.016, so every frame counts.
      {"steady loud noise", press(20, 20, 0, 655), true},
      // Just under 0.016 everywhere: threshold 0.016, nothing voiced.
      {"steady noise below the cap", press(20, 20, 0, 500), false},
      {"a trailing partial frame is ignored", [] {
         auto s = press(9, 9);
         s.insert(s.end(), 479, 3277);
         return s;
       }(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(PressSpeech::spoken(c.samples), c.spoken) << c.name;
}

TEST(PressSpeech, Filler) {
  const std::pair<const char*, bool> cases[] = {
      {"Um... uh!", true}, {"嗯嗯嗯", true},    {"mmm", false},  {"嗯，好的", false}, {"123", true},
      {"…", true},         {"", true},         {"HMM", true},   {"えー、あの", true}, {"음 어", true},
      {"oh, okay", false}, {"嗯1嗯", true},     {"ahah", false}, {"hmmhmm", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(PressSpeech::filler(text), expected) << text;
}

}  // namespace
}  // namespace ondrel
