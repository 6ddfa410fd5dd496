// Conversion and classification speed, reported as multiples of real time on one core
// (counter "xRealTime": seconds of audio handled per second of processing).
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "app/audio/pcm_converter.h"
#include "app/audio/sound_kind.h"
#include "platform/audio/audio_converter.h"
#include "platform/sound/sound_classifier.h"

namespace {

using ondrel::platform::audio::AudioFormat;
using ondrel::platform::audio::CommonFormat;
using ondrel::platform::audio::PCMBuffer;

// A 440 Hz tone under noise, each channel in its own array. The seed is fixed, so every run
// converts the same samples; the generator runs on from one channel to the next, so their noise
// differs.
PCMBuffer::Ptr stereoChunk(double seconds) {
  const AudioFormat format(CommonFormat::float32, 48000, 2, false);
  const auto frames = static_cast<uint32_t>(seconds * 48000);
  auto buffer = PCMBuffer::make(format, frames);
  std::mt19937 random(3);
  std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
  for (uint32_t c = 0; c < 2; ++c)
    for (uint32_t i = 0; i < frames; ++i)
      buffer->floatChannelData(c)[i] = 0.3f * std::sin(2 * std::numbers::pi_v<float> * 440 * i / 48000) + noise(random);
  // make() is given the room for the frames; this says how many of them are filled. For 0.01
  // seconds both are 480.
  buffer->setFrameLength(frames);
  return buffer;
}

// 10 ms capture chunks, 48 kHz stereo float, to 16 kHz mono float (the feeds) or int16 (the streams).
void convertChunks(benchmark::State& state, const AudioFormat& target) {
  const auto chunk = stereoChunk(0.01);
  // One converter serves all chunks, as in a running stream, so what it sets up for a format isn't
  // paid again by each chunk if it keeps it.
  ondrel::PCMConverter converter;
  int64_t chunks = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(converter.convert(chunk, target));
    ++chunks;
  }
  // kIsRate divides the seconds of audio by the time taken: 100,000 chunks of 10 ms in one second
  // give 1,000.
  state.counters["xRealTime"] = benchmark::Counter(static_cast<double>(chunks) * 0.01, benchmark::Counter::kIsRate);
}

void BM_Convert48kStereoTo16kMonoFloat(benchmark::State& state) {
  convertChunks(state, AudioFormat::float32Mono(16000));
}
BENCHMARK(BM_Convert48kStereoTo16kMonoFloat);

void BM_Convert48kStereoTo16kMonoInt16(benchmark::State& state) {
  convertChunks(state, AudioFormat::int16Mono(16000));
}
BENCHMARK(BM_Convert48kStereoTo16kMonoInt16);

// A wavering tone at 16 kHz whose loudness rises and falls four times a second, roughly as
// syllables do, with a little noise. The envelope runs from 0 to 1, so no sample exceeds 0.32. The
// fixed seed keeps the input the same from run to run.
std::vector<float> speechLike(double seconds) {
  std::vector<float> out(static_cast<size_t>(seconds * 16000));
  std::mt19937 random(5);
  std::uniform_real_distribution<float> noise(-0.02f, 0.02f);
  for (size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / 16000;
    const double envelope = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4 * t);
    const double pitch = 140 + 30 * std::sin(2 * std::numbers::pi * 0.7 * t);
    out[i] = static_cast<float>(envelope * 0.3 * std::sin(2 * std::numbers::pi * pitch * t)) + noise(random);
  }
  return out;
}

// The classifier over a 5 s piece: 1 s windows every 0.5 s.
void BM_ClassifyFiveSeconds(benchmark::State& state) {
  const auto samples = speechLike(5);
  // Made outside the loop, so creating the classifier isn't measured. Five seconds hold nine whole
  // windows, starting at 0, 0.5 and so on up to 4.
  auto classifier = ondrel::platform::sound::SoundClassifier::create({1.0, 0.5});
  int64_t pieces = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(classifier->analyze(samples));
    ++pieces;
  }
  state.counters["xRealTime"] = benchmark::Counter(static_cast<double>(pieces) * 5, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ClassifyFiveSeconds)->Unit(benchmark::kMillisecond);

// SoundKind.judge on a typical 3 s upload piece.
void BM_SoundKindJudgeThreeSeconds(benchmark::State& state) {
  const auto samples = speechLike(3);
  int64_t pieces = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ondrel::SoundKind::judge(samples));
    ++pieces;
  }
  // Each pass handles 3 seconds of audio, so a judgement that takes 10 ms is reported as 300.
  state.counters["xRealTime"] = benchmark::Counter(static_cast<double>(pieces) * 3, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SoundKindJudgeThreeSeconds)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
