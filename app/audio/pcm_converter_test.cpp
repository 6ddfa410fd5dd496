#include "app/audio/pcm_converter.h"

#include <gtest/gtest.h>

#include "app/audio/audio_test_support.h"
#include "app/audio/pcm_resampler.h"

namespace ondrel {
namespace {

using platform::audio::CommonFormat;
const AudioFormat kStereo48(CommonFormat::float32, 48000, 2, false);
const AudioFormat kInt16Mono16 = AudioFormat::int16Mono(16000);

TEST(PCMConverter, ReturnsTheSameBufferWhenFormatsMatch) {
  PCMConverter converter;
  auto buffer = audio_test::sine(kInt16Mono16, 0.01);
  EXPECT_EQ(converter.convert(buffer, AudioFormat::int16Mono(16000)), buffer);
  EXPECT_EQ(converter.converter(), nullptr);
}

TEST(PCMConverter, KeepsOneConverterWhileFormatsStayAndContinuesAfterAnEmptyResult) {
  PCMConverter converter;
  std::vector<float> out;
  const platform::audio::AudioConverter* kept = nullptr;
  for (int chunk = 0; chunk < 50; ++chunk) {
    auto converted = converter.convert(audio_test::sine(kStereo48, 0.01, 1000, chunk * 0.01), kInt16Mono16);
    // The resampler's latency may swallow the very first chunk, never a later one.
    if (chunk == 0 && !converted) {
      kept = converter.converter();
      continue;
    }
    ASSERT_TRUE(converted) << chunk;
    EXPECT_EQ(converted->format(), kInt16Mono16);
    if (!kept) kept = converter.converter();
    EXPECT_EQ(converter.converter(), kept);
    auto s = converted->channelSamples();
    out.insert(out.end(), s.begin(), s.end());
  }
  // A single frame cannot produce output yet: nil, and the next buffer continues from the same state.
  auto one = audio_test::sine(kStereo48, 1.0 / 48000, 1000, 0.5);
  EXPECT_EQ(converter.convert(one, kInt16Mono16), nullptr);
  auto next = converter.convert(audio_test::sine(kStereo48, 0.01, 1000, 0.5 + 1.0 / 48000), kInt16Mono16);
  ASSERT_TRUE(next);
  EXPECT_EQ(converter.converter(), kept);
  // Output stays within the ratio; nothing is lost or invented at the borders.
  const size_t total = out.size() + next->frameLength();
  EXPECT_GT(total, static_cast<size_t>(0.51 * 16000) - 200);
  EXPECT_LE(total, static_cast<size_t>(0.51 * 16000) + 1);

  // Another input format replaces the converter.
  ASSERT_TRUE(converter.convert(audio_test::sine(AudioFormat::float32Mono(24000), 0.02), kInt16Mono16));
  EXPECT_NE(converter.converter(), kept);
  EXPECT_EQ(converter.converter()->inputFormat(), AudioFormat::float32Mono(24000));
}

TEST(PCMConverter, FailsWithoutAConverter) {
  PCMConverter converter;
  auto buffer = audio_test::sine(kStereo48, 0.01);
  EXPECT_EQ(converter.convert(buffer, AudioFormat(CommonFormat::float32, 16000, 0, false)), nullptr);
  EXPECT_EQ(converter.convert(nullptr, kInt16Mono16), nullptr);
}

TEST(PCMResampler, ResamplesAnyFormatToMonoAtTheRate) {
  PCMResampler resampler(16000);
  const auto out = resampler.convert(audio_test::sine(kStereo48, 0.1));
  // About 1600: the filter's latency holds a few milliseconds back.
  EXPECT_GE(out.size(), 1400u);
  EXPECT_LE(out.size(), 1600u + 32u);
  // The converter carries on: over a second only the latency is missing, nothing is lost at the borders.
  size_t total = out.size();
  for (int i = 1; i < 10; ++i) total += resampler.convert(audio_test::sine(kStereo48, 0.1, 440, i * 0.1)).size();
  EXPECT_GE(total, 16000u - 300u);
  EXPECT_LE(total, 16000u);
}

TEST(PCMResampler, PassesMonoFloatAtTheRateThroughSampleForSample) {
  PCMResampler resampler(16000);
  auto buffer = audio_test::sine(AudioFormat::float32Mono(16000), 0.05);
  const auto out = resampler.convert(buffer);
  ASSERT_EQ(out.size(), buffer->frameLength());
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], buffer->floatChannelData(0)[i]);
  EXPECT_TRUE(resampler.convert(PCMBuffer::make(AudioFormat::float32Mono(16000), 10)).empty());
  EXPECT_TRUE(resampler.convert(nullptr).empty());
}

}  // namespace
}  // namespace ondrel
