/*
 * Checks the WAV bytes at their fixed offsets, and the RMS function on blocks small enough to work
 * out by hand. The two readers rebuild numbers from single bytes, so the checks hold on any host.
 */
#include "app/audio/cloud_hearing.h"

#include <gtest/gtest.h>

#include <cmath>

#include "app/audio/feed_level.h"

namespace ondrel {
namespace {

uint32_t u32(const std::vector<uint8_t>& d, size_t at) {
  // The top byte is widened to unsigned first, because a promoted int shifted by 24 could reach
  // the sign bit.
  return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | static_cast<uint32_t>(d[at + 3]) << 24;
}
uint16_t u16(const std::vector<uint8_t>& d, size_t at) { return static_cast<uint16_t>(d[at] | d[at + 1] << 8); }

TEST(CloudHearing, HeaderSizesFollowTheSampleCount) {
  // No samples must still give a complete 44-byte header with a data size of 0.
  for (size_t n : {size_t{0}, size_t{16000}}) {
    const auto data = CloudHearing::wav(std::vector<int16_t>(n, 0));
    ASSERT_EQ(data.size(), 44 + 2 * n);
    EXPECT_EQ(u32(data, 4), 36 + 2 * n);
    EXPECT_EQ(u32(data, 40), 2 * n);
  }
}

TEST(CloudHearing, HeaderFieldsAndSamplesAreLittleEndian) {
  const auto data = CloudHearing::wav(std::vector<int16_t>{1, -2, 32767, -32768});
  EXPECT_EQ(std::string(data.begin(), data.begin() + 4), "RIFF");
  EXPECT_EQ(std::string(data.begin() + 8, data.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(std::string(data.begin() + 36, data.begin() + 40), "data");
  EXPECT_EQ(u32(data, 16), 16u);
  EXPECT_EQ(u16(data, 20), 1);
  EXPECT_EQ(u16(data, 22), 1);
  EXPECT_EQ(u32(data, 24), 16000u);
  EXPECT_EQ(u32(data, 28), 32000u);
  EXPECT_EQ(u16(data, 32), 2);
  EXPECT_EQ(u16(data, 34), 16);
  const std::vector<uint8_t> samples(data.begin() + 44, data.end());
  // Two's complement, low byte first: -2 is 0xFFFE, stored as FE FF.
  EXPECT_EQ(samples, (std::vector<uint8_t>{0x01, 0x00, 0xFE, 0xFF, 0xFF, 0x7F, 0x00, 0x80}));
}

// One full-scale sample in four gives sqrt(1/4) = 0.5, and an empty block must give 0.
TEST(FeedLevel, RmsOfKnownBlocks) {
  struct Case {
    std::vector<float> samples;
    float rms;
  } cases[] = {{{0.5f, -0.5f}, 0.5f}, {{}, 0.0f}, {{0.0f, 0.0f, 0.0f}, 0.0f}, {{1.0f, 0.0f, 0.0f, 0.0f}, 0.5f}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(feedRms(c.samples), c.rms);
}

}  // namespace
}  // namespace ondrel
