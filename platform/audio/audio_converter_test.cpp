/*
 * Tests the converter from outside, through create, convert and endStream, with signals whose
 * result can be worked out beforehand. Resampling is judged by fitting a sine to the collected
 * output, which tolerates the filter's delay but not a break between chunks. Channel mapping and
 * sample types are checked with exact values at equal rates, where no resampler is involved. The
 * remaining tests cover frames that wait for room, output that is appended to, reuse after the end
 * of a stream, and refused formats.
 */
#include "platform/audio/audio_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace ondrel::platform::audio {
namespace {

// Least-squares fit of a*sin + b*cos at `hz` over samples[from..]; returns the largest deviation.
double worstDeviationFromSine(const std::vector<float>& samples, double rate, double hz, size_t from,
                              double* amplitude) {
  // Sums for the two normal equations of the fit. Fitting sine and cosine together leaves the
  // phase free, so a constant delay in the output does not count as a deviation.
  double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
  const double w = 2 * std::numbers::pi * hz / rate;
  // The index stays absolute when the first samples are skipped, so this loop and the one that
  // measures the deviation use the same phase.
  for (size_t i = from; i < samples.size(); ++i) {
    const double s = std::sin(w * i), c = std::cos(w * i);
    ss += s * s; cc += c * c; sc += s * c; ys += samples[i] * s; yc += samples[i] * c;
  }
  // The 2x2 system is solved by Cramer's rule. The determinant is near zero if the range is too
  // short to tell sine from cosine, so callers must leave enough samples after `from`.
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det;
  const double b = (yc * ss - ys * sc) / det;
  *amplitude = std::hypot(a, b);
  double worst = 0;
  for (size_t i = from; i < samples.size(); ++i)
    worst = std::max(worst, std::abs(samples[i] - (a * std::sin(w * i) + b * std::cos(w * i))));
  return worst;
}

// `offset` is the chunk's first frame counted from the start of the stream. Consecutive chunks
// must pass consecutive offsets, or the input itself would have the jumps the tests look for.
PCMBuffer::Ptr stereoSineChunk(double rate, uint32_t frames, uint64_t offset, double hz, float level) {
  auto buffer = PCMBuffer::make(AudioFormat(CommonFormat::float32, rate, 2, false), frames);
  for (uint32_t i = 0; i < frames; ++i) {
    const float v = level * static_cast<float>(std::sin(2 * std::numbers::pi * hz * (offset + i) / rate));
    buffer->floatChannelData(0)[i] = v;
    buffer->floatChannelData(1)[i] = v;
  }
  // A new buffer has capacity but no frames; without this the converter would see an empty input.
  buffer->setFrameLength(frames);
  return buffer;
}

TEST(AudioConverter, ChunkedResamplingIsContinuousAcrossChunkBorders) {
  const AudioFormat from(CommonFormat::float32, 48000, 2, false);
  const AudioFormat to = AudioFormat::int16Mono(16000);
  auto converter = AudioConverter::create(from, to);
  ASSERT_TRUE(converter);
  std::vector<float> out;
  for (int chunk = 0; chunk < 100; ++chunk) {  // 1 s in 10 ms chunks
    auto input = stereoSineChunk(48000, 480, static_cast<uint64_t>(chunk) * 480, 1000, 0.5f);
    // 480 frames at 48000 become 160 at 16000 on average. The 64 extra leave room for calls in
    // which the resampler hands out more than that.
    auto output = PCMBuffer::make(to, 160 + 64);
    ASSERT_NE(converter->convert(*input, *output), AudioConverter::Status::error);
    auto samples = output->channelSamples();
    out.insert(out.end(), samples.begin(), samples.end());
  }
  // Everything but the filter's latency comes out.
  ASSERT_GT(out.size(), 15000u);
  // 100 chunks of 160 frames are the upper limit. The stream is not ended here, so what the filter
  // still holds is missing from the count.
  ASSERT_LE(out.size(), 16000u);
  double amplitude = 0;
  // Skips the first 400 samples, 25 ms at 16000, where the filter is still settling and the output
  // is not yet a steady sine.
  const double worst = worstDeviationFromSine(out, 16000, 1000, 400, &amplitude);
  EXPECT_NEAR(amplitude, 0.5, 0.01);
  // A glitch at any 160-sample border would show as a deviation far above int16 rounding.
  EXPECT_LT(worst, 0.003);
}

TEST(AudioConverter, FramesThatDoNotFitWaitForTheNextCall) {
  const AudioFormat format = AudioFormat::float32Mono(16000);
  const AudioFormat stereo(CommonFormat::float32, 16000, 2, true);
  auto converter = AudioConverter::create(format, stereo);
  ASSERT_TRUE(converter);
  std::vector<float> ramp(100);
  // Dividing by 128 keeps each value exact in a float and below 1, so a frame can be recognised by
  // its value.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 128;
  auto small = PCMBuffer::make(stereo, 60);
  EXPECT_EQ(converter->convert(*PCMBuffer::fromFloats(16000, ramp), *small), AudioConverter::Status::haveData);
  ASSERT_EQ(small->frameLength(), 60u);
  auto rest = PCMBuffer::make(stereo, 100);
  // An empty input adds nothing, so the 40 frames handed out can only be those left from the first
  // call: 100 converted less the 60 that fitted.
  converter->convert(*PCMBuffer::fromFloats(16000, std::vector<float>{}), *rest);
  ASSERT_EQ(rest->frameLength(), 40u);
  EXPECT_FLOAT_EQ(rest->floatChannelData(0)[0], 60.0f / 128);
  // Interleaved stereo puts a channel's frames two samples apart, so frame 39 of channel 1 is 78
  // samples after that channel's first one. It is the ramp's last value.
  EXPECT_FLOAT_EQ(rest->floatChannelData(1)[0 + 2 * 39], 99.0f / 128);
}

// Values are in the units of the format they belong to: an int16 case writes 16384 where a float
// case writes 0.5.
struct MappingCase {
  const char* name;
  AudioFormat from;
  std::vector<float> input;  // interleaved per frame, as floats
  AudioFormat to;
  std::vector<float> expected;  // per frame, channel 0 then 1 ...
  // GoogleTest finds this by name and prints the case's name in place of its raw bytes.
  friend void PrintTo(const MappingCase& c, std::ostream* os) { *os << c.name; }
};

class AudioConverterMapping : public testing::TestWithParam<MappingCase> {};

TEST_P(AudioConverterMapping, MapsChannelsAndSampleTypes) {
  const MappingCase& c = GetParam();
  const uint32_t inCh = c.from.channelCount();
  const uint32_t frames = static_cast<uint32_t>(c.input.size() / inCh);
  auto input = PCMBuffer::make(c.from, frames);
  for (uint32_t f = 0; f < frames; ++f)
    for (uint32_t ch = 0; ch < inCh; ++ch) {
      const float v = c.input[f * inCh + ch];
      const size_t at = static_cast<size_t>(f) * input->stride();
      // The accessor for the other sample type returns null, so one of these two lines writes the
      // sample. The stride makes the same loop serve planar and interleaved buffers.
      if (auto* p = input->floatChannelData(ch)) p[at] = v;
      if (auto* p = input->int16ChannelData(ch)) p[at] = static_cast<int16_t>(v);
    }
  input->setFrameLength(frames);
  auto converter = AudioConverter::create(c.from, c.to);
  ASSERT_TRUE(converter);
  // The 8 spare frames let a converter that produced too many be noticed by the length check
  // below.
  auto output = PCMBuffer::make(c.to, frames + 8);
  ASSERT_EQ(converter->convert(*input, *output), AudioConverter::Status::haveData);
  ASSERT_EQ(output->frameLength(), frames);
  const uint32_t outCh = c.to.channelCount();
  for (uint32_t f = 0; f < frames; ++f)
    for (uint32_t ch = 0; ch < outCh; ++ch) {
      const size_t at = static_cast<size_t>(f) * output->stride();
      const float got = output->floatChannelData(ch) ? output->floatChannelData(ch)[at]
                                                     : static_cast<float>(output->int16ChannelData(ch)[at]);
      EXPECT_FLOAT_EQ(got, c.expected[f * outCh + ch]) << "frame " << f << " channel " << ch;
    }
}

// Expected values follow from the converter's arithmetic. A downmix averages, so 0.5 and 0.25 give
// 0.375. Float to int16 multiplies by 32768 and clamps: 0.5 gives 16384, while 1.0 would be 32768
// and becomes 32767. The rates match within each case, so all frames come out of a single call.
INSTANTIATE_TEST_SUITE_P(
    Cases, AudioConverterMapping,
    testing::Values(
        MappingCase{"StereoFloatDownmixesToMonoAverage", AudioFormat(CommonFormat::float32, 16000, 2, false),
                    {0.5f, 0.25f, -1.0f, 1.0f}, AudioFormat::float32Mono(16000), {0.375f, 0.0f}},
        MappingCase{"FloatToInt16ClipsAndScales", AudioFormat::float32Mono(16000), {1.0f, -1.0f, 0.5f, 2.0f},
                    AudioFormat::int16Mono(16000), {32767, -32768, 16384, 32767}},
        MappingCase{"Int16ToFloatDividesBy32768", AudioFormat::int16Mono(16000), {-32768, 16384},
                    AudioFormat::float32Mono(16000), {-1.0f, 0.5f}},
        MappingCase{"MonoSpreadsToInterleavedStereo", AudioFormat::float32Mono(8000), {0.25f, -0.5f},
                    AudioFormat(CommonFormat::float32, 8000, 2, true), {0.25f, 0.25f, -0.5f, -0.5f}},
        MappingCase{"InterleavedInt16StereoToPlanarFloat", AudioFormat(CommonFormat::int16, 8000, 2, true),
                    {16384, -16384}, AudioFormat(CommonFormat::float32, 8000, 2, false), {0.5f, -0.5f}},
        // Several frames: each channel's samples are found a frame's width apart, in and out.
        MappingCase{"InterleavedInt16FramesToPlanarFloat", AudioFormat(CommonFormat::int16, 8000, 2, true),
                    {16384, -16384, 8192, -8192, 0, 32767}, AudioFormat(CommonFormat::float32, 8000, 2, false),
                    {0.5f, -0.5f, 0.25f, -0.25f, 0.0f, 32767.0f / 32768}},
        MappingCase{"PlanarFloatFramesToInterleavedInt16", AudioFormat(CommonFormat::float32, 8000, 2, false),
                    {0.5f, -0.5f, 0.25f, -0.25f, -1.0f, 1.0f}, AudioFormat(CommonFormat::int16, 8000, 2, true),
                    {16384, -16384, 8192, -8192, -32768, 32767}},
        MappingCase{"InterleavedStereoFramesDownmixToMono", AudioFormat(CommonFormat::float32, 8000, 2, true),
                    {0.5f, 0.25f, -1.0f, 1.0f, 0.75f, 0.25f}, AudioFormat::float32Mono(8000), {0.375f, 0.0f, 0.5f}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioConverter, ConvertedFramesFollowWhatTheOutputAlreadyHolds) {
  const AudioFormat stereo(CommonFormat::int16, 8000, 2, true);
  auto converter = AudioConverter::create(AudioFormat::float32Mono(8000), stereo);
  ASSERT_TRUE(converter);
  auto output = PCMBuffer::make(stereo, 4);
  converter->convert(*PCMBuffer::fromFloats(8000, std::vector<float>{0.5f}), *output);
  // The first call left one frame in the output, so these three must land behind it and fill the
  // capacity of 4 exactly.
  converter->convert(*PCMBuffer::fromFloats(8000, std::vector<float>{0.25f, -0.25f, 1.0f}), *output);
  ASSERT_EQ(output->frameLength(), 4u);
  const int16_t* samples = output->int16ChannelData(0);
  EXPECT_EQ(std::vector<int16_t>(samples, samples + 8),
            (std::vector<int16_t>{16384, 16384, 8192, 8192, -8192, -8192, 32767, 32767}));
}

struct StreamEndCase {
  double from, to;
};

class AudioConverterStreamEnd : public testing::TestWithParam<StreamEndCase> {};

// Five seconds in 10 ms chunks, then the end of the stream: everything comes out, the last tone included.
std::vector<float> convertFiveSeconds(AudioConverter& converter, double fromRate, double toRate) {
  // A whole number of frames at each rate used here, for example 441 at 44100, so 500 chunks make
  // exactly five seconds.
  const auto chunk = static_cast<uint32_t>(fromRate / 100);
  const AudioFormat to = converter.outputFormat();
  std::vector<float> out;
  auto collect = [&](const PCMBuffer& input, uint32_t room) {
    auto output = PCMBuffer::make(to, room);
    EXPECT_NE(converter.convert(input, *output), AudioConverter::Status::error);
    auto samples = output->channelSamples();
    out.insert(out.end(), samples.begin(), samples.end());
  };
  for (uint64_t at = 0; at < static_cast<uint64_t>(5 * fromRate); at += chunk)
    collect(*stereoSineChunk(fromRate, chunk, at, 440, 0.5f), static_cast<uint32_t>(toRate / 100) + 64);
  const uint32_t waiting = converter.endStream();
  // This buffer has room for one frame but its length is still 0, so the call feeds nothing and
  // only collects what endStream left waiting.
  collect(*PCMBuffer::make(converter.inputFormat(), 1), waiting);
  // Once those frames are collected nothing may remain, neither waiting in the converter nor
  // inside the resampler.
  EXPECT_EQ(converter.endStream(), 0u);
  return out;
}

TEST_P(AudioConverterStreamEnd, HandsOutTheResamplersDelayAndStartsAfresh) {
  const auto [fromRate, toRate] = GetParam();
  auto converter = AudioConverter::create(AudioFormat(CommonFormat::float32, fromRate, 2, false),
                                          AudioFormat::float32Mono(toRate));
  ASSERT_TRUE(converter);
  const auto first = convertFiveSeconds(*converter, fromRate, toRate);
  EXPECT_NEAR(static_cast<double>(first.size()), 5 * toRate, 1);
  // The tone lasts to the end: the last 10 ms are as loud as the rest.
  double tailPeak = 0;
  // 10 ms hold more than four periods of the 440 Hz tone, so the peak comes close to the full 0.5
  // unless the end is cut off or faded.
  for (size_t i = first.size() - static_cast<size_t>(toRate / 100); i < first.size(); ++i)
    tailPeak = std::max(tailPeak, static_cast<double>(std::abs(first[i])));
  EXPECT_GT(tailPeak, 0.4);
  // A second stream through the same converter comes out as the first did.
  const auto second = convertFiveSeconds(*converter, fromRate, toRate);
  ASSERT_EQ(second.size(), first.size());
  // Compares every 97th sample, with a small tolerance. Filter state left over from the first
  // stream would show near the start.
  for (size_t i = 0; i < first.size(); i += 97) ASSERT_NEAR(second[i], first[i], 1e-4) << i;
}

// Covers lowering and raising the rate, a ratio that is not a whole number, and equal rates, where
// there is no resampler and endStream has no delay to add.
INSTANTIATE_TEST_SUITE_P(Rates, AudioConverterStreamEnd,
                         testing::Values(StreamEndCase{48000, 16000}, StreamEndCase{16000, 48000},
                                         StreamEndCase{44100, 16000}, StreamEndCase{16000, 16000}));

TEST(AudioConverter, RejectsBuffersOfAnotherFormat) {
  auto converter = AudioConverter::create(AudioFormat::float32Mono(16000), AudioFormat::int16Mono(16000));
  ASSERT_TRUE(converter);
  // Same sample type and channel count as the converter's input; the rate alone must be enough for
  // a refusal.
  auto wrongInput = PCMBuffer::fromFloats(48000, std::vector<float>(10, 0.1f));
  auto output = PCMBuffer::make(AudioFormat::int16Mono(16000), 20);
  EXPECT_EQ(converter->convert(*wrongInput, *output), AudioConverter::Status::error);
  EXPECT_FALSE(AudioConverter::create(AudioFormat::float32Mono(0), AudioFormat::int16Mono(16000)));
}

}  // namespace
}  // namespace ondrel::platform::audio
