/*
 * Supplies 16 kHz mono samples to the tests. speak() runs the synthesizer as a child process,
 * waits for its WAV file and passes it to read16k() for conversion, with an empty vector standing
 * for a failed run or an unopened file. The other generators compute their signals directly:
 * chord() and melody() mix notes through addNote(), and the noises use fixed seeds so that runs
 * repeat.
 */
#pragma once
// Test fixtures for the classifier: speech from the espeak-ng command, synthesized music and noise.

#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "platform/audio/audio_converter.h"
#include "platform/audio/audio_file.h"

// POSIX leaves it to the program to declare this; the child inherits the environment through it.
extern char** environ;

namespace ondrel::platform::sound::fixtures {

namespace audio = ondrel::platform::audio;
constexpr double kRate = 16000;

// Reads any file and brings it to 16 kHz mono float.
inline std::vector<float> read16k(const std::filesystem::path& path) {
  auto reader = audio::AudioFileReader::open(path);
  if (!reader) return {};
  auto all = reader->readAll();
  auto converter = audio::AudioConverter::create(all->format(), audio::AudioFormat::float32Mono(kRate));
  // Room for the length at the new rate plus 64 frames: 22050 frames at 22050 Hz get 16064.
  auto out = audio::PCMBuffer::make(audio::AudioFormat::float32Mono(kRate),
                                    static_cast<uint32_t>(all->frameLength() * kRate / all->format().sampleRate()) + 64);
  converter->convert(*all, *out);
  return out->channelSamples();
}

struct Voice {
  const char* voice;
  const char* text;
  int speed;  // words per minute
  int pitch;  // 0-99
};

// Runs espeak-ng with a fixed argument list (no shell) and returns the speech at 16 kHz.
inline std::vector<float> speak(const std::filesystem::path& folder, const Voice& v, int index) {
  // The index keeps the files of different voices apart within a shared folder.
  const std::string wav = (folder / ("speech-" + std::to_string(index) + ".wav")).string();
  const std::string speed = std::to_string(v.speed), pitch = std::to_string(v.pitch);
  std::vector<std::string> args{"espeak-ng", "-v", v.voice, "-s", speed, "-p", pitch, "-w", wav, v.text};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay alive and unchanged until the process
  // has been spawned.
  for (auto& a : args) argv.push_back(a.data());
  // The argument list has to end with a null pointer.
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Looks the command up in PATH. Failure comes back as a nonzero error number, not through errno.
  if (posix_spawnp(&pid, "espeak-ng", nullptr, nullptr, argv.data(), environ) != 0) return {};
  int status = 0;
  // The WAV file is complete only once the child has exited, so wait before reading it.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return read16k(wav);
}

// Varies language, speed from 140 to 260 and pitch from 35 to 70. The order matters: a voice's
// position numbers its file, and one test takes the first entry.
inline std::vector<Voice> speechVoices() {
  return {
      {"en-us", "The quarterly numbers look better than we expected, so let's ship it on Friday.", 175, 50},
      {"en-gb+f3", "Could you share your screen again? I missed the second slide.", 160, 60},
      {"en-us+m7", "We should schedule a follow up meeting next week with the design team.", 220, 35},
      {"en+f4", "Yes. No. Maybe later, okay?", 140, 70},
      {"de", "Können wir das Protokoll der letzten Sitzung noch einmal durchgehen?", 170, 50},
      {"fr-fr", "Je pense que nous devrions reporter la réunion à jeudi prochain.", 175, 45},
      {"es", "Muchas gracias a todos por venir, empecemos con el primer punto.", 185, 50},
      {"it", "Il progetto è quasi finito, manca soltanto la revisione finale.", 170, 55},
      {"ru", "Давайте обсудим бюджет на следующий квартал.", 160, 50},
      {"cmn", "我们下周一再开会讨论这个问题，好吗？", 160, 50},
      {"ja", "今日の会議はここまでです。ありがとうございました。", 160, 55},
      {"pt-br", "Acho que precisamos de mais tempo para terminar o relatório.", 190, 50},
      {"hi", "क्या आप मुझे बता सकते हैं कि अगली बैठक कब है?", 160, 50},
      {"en-us", "Hello everyone, welcome to the meeting.", 260, 50},
      {"nl", "Het is belangrijk dat we vandaag een besluit nemen.", 165, 40},
  };
}

// A note with harmonics and a piano-like decay or an organ-like hold.
inline void addNote(std::vector<float>& out, size_t start, size_t length, double hz, double level, bool decays) {
  // Adds to what is already there, so notes can sound together, and stops at the end of the
  // buffer, so a last note may be cut short.
  for (size_t i = 0; i < length && start + i < out.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    // Ramps of 10 ms at the start and 20 ms at the end avoid clicks, which would spread energy
    // over the whole spectrum.
    const double attack = std::min(1.0, t / 0.01);
    const double release = std::min(1.0, static_cast<double>(length - i) / (0.02 * kRate));
    // A decaying note is down to about 22% after half a second.
    const double envelope = attack * release * (decays ? std::exp(-3 * t) : 1.0);
    double v = 0;
    // Six harmonics falling with the square of their number add up to 1.49 times the level at
    // most.
    for (int h = 1; h <= 6; ++h) v += std::sin(2 * std::numbers::pi * hz * h * t) / (h * h);
    out[start + i] += static_cast<float>(level * envelope * v);
  }
}

// A bare sine without fades. Its RMS is level / √2, so 0.0006 comes to about -67 dB.
inline std::vector<float> tone(double hz, double seconds, double level = 0.5) {
  std::vector<float> out(static_cast<size_t>(seconds * kRate));
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<float>(level * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / kRate));
  return out;
}

inline std::vector<float> chord(double seconds) {
  std::vector<float> out(static_cast<size_t>(seconds * kRate));
  // Three notes at 0.2 peak below 3 * 0.2 * 1.49 = 0.89, so the sum stays within -1 to 1.
  for (double hz : {261.63, 329.63, 392.0}) addNote(out, 0, out.size(), hz, 0.2, false);
  return out;
}

// Notes of `noteSeconds` walking up and down a scale.
inline std::vector<float> melody(double seconds, double noteSeconds, bool decays) {
  const double scale[] = {261.63, 293.66, 329.63, 349.23, 392.0, 440.0, 493.88, 523.25};
  std::vector<float> out(static_cast<size_t>(seconds * kRate));
  const size_t note = static_cast<size_t>(noteSeconds * kRate);
  // noteSeconds must cover at least one sample, or the step is 0 and the loop does not end.
  for (size_t i = 0, n = 0; i < out.size(); i += note, ++n) {
    // Steps 0 to 7 climb and 8 to 13 come back down as 6 to 1, so neither end note is played twice
    // in a row.
    const size_t step = n % 14;
    const double hz = scale[step < 8 ? step : 14 - step];
    addNote(out, i, note, hz, 0.3, decays);
    // An octave lower and two notes long, started on each even note, so one bass note follows the
    // next without a gap.
    if (n % 2 == 0) addNote(out, i, note * 2, hz / 2, 0.15, decays);  // a bass line under it
  }
  return out;
}

inline std::vector<float> whiteNoise(double seconds, double level) {
  // A fixed seed gives the same noise on each run. The level is the standard deviation, hence the
  // RMS: 0.01 is -40 dB.
  std::mt19937 random(7);
  std::normal_distribution<float> gauss(0, static_cast<float>(level));
  std::vector<float> out(static_cast<size_t>(seconds * kRate));
  for (auto& v : out) v = gauss(random);
  return out;
}

// Pink noise (Voss-McCartney-style filter bank).
inline std::vector<float> pinkNoise(double seconds, double level) {
  std::mt19937 random(11);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<float> out(static_cast<size_t>(seconds * kRate));
  double b0 = 0, b1 = 0, b2 = 0;
  for (auto& v : out) {
    const double w = u(random);
    // Three leaky sums of the same white noise, with memories of roughly 425, 27 and 2 samples.
    // Together they tilt the spectrum towards low frequencies.
    b0 = 0.99765 * b0 + w * 0.0990460;
    b1 = 0.96300 * b1 + w * 0.2965164;
    b2 = 0.57000 * b2 + w * 1.0526913;
    v = static_cast<float>(level * (b0 + b1 + b2 + w * 0.1848) / 3);
  }
  return out;
}

}  // namespace ondrel::platform::sound::fixtures
