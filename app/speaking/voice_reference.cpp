/*
 * Stores one voice reference, a WAV recording and the text read in it, and measures how fast it
 * was spoken. save() stages both files and then swaps them in, so that recording and text stay a
 * matching pair; reference() returns them as a data URL and a string. pace() divides the number of
 * tokens by the length found by speechSpan(), and isSlow() compares the result with a limit for
 * the kind of script. savedIsSlow() joins these for the stored pair and remembers the answer.
 */
#include "app/speaking/voice_reference.h"

#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cmath>

#include "app/settings/dev_build.h"
#include "app/speaking/speak_score.h"
#include "platform/audio/audio_file.h"
#include "platform/storage/base64.h"
#include "platform/text/unicode.h"

namespace ondrel::VoiceReference {

namespace storage = platform::storage;
using storage::FileError;

namespace {

std::filesystem::path wavPath() { return folder() / "reference.wav"; }
std::filesystem::path textPath() { return folder() / "reference.txt"; }

// A missing file and invalid UTF-8 both give no value, but an empty file gives an empty string,
// which callers must test for themselves.
std::optional<std::string> storedText() {
  auto text = storage::readFile(textPath());
  if (!text || !platform::text::isValidUtf8(*text)) return std::nullopt;
  return text;
}

// The verdict for the saved recording, valid as long as the WAV keeps this modification date.
struct SlowCache {
  storage::Date modified;
  bool slow = false;
};
std::optional<SlowCache>& slowCache() {
  static std::optional<SlowCache> cache;
  return cache;
}

FileError errorOf(int err, const char* operation, const std::filesystem::path& path) {
  return {std::error_code(err, std::generic_category()), operation, path};
}

}  // namespace

std::filesystem::path folder() { return supportFolder() / "voice"; }

// Both halves are needed: a recording without its text does not count.
bool exists() {
  if (!storage::fileExists(wavPath())) return false;
  const auto text = storedText();
  return text && !text->empty();
}

std::optional<std::pair<std::string, std::string>> reference() {
  const auto wav = storage::readFile(wavPath());
  const auto text = storedText();
  if (!wav || !text || text->empty()) return std::nullopt;
  return std::pair{"data:audio/wav;base64," + storage::base64Encode(*wav), *text};
}

// Returns no value on success. The source recording is read in full before any stored file is
// touched.
std::optional<FileError> save(const std::filesystem::path& wav, std::string_view text) {
  const auto dir = folder();
  if (auto error = storage::createPrivateFolder(dir)) return error;
  FileError readError;
  const auto bytes = storage::readFile(wav, &readError);
  if (!bytes) return readError;

  const auto stagedWav = dir / ".reference.wav.new";
  const auto stagedText = dir / ".reference.txt.new";
  const auto keptWav = dir / ".reference.wav.old";
  auto cleanUp = [&] {
    (void)storage::removeItem(stagedWav);
    (void)storage::removeItem(stagedText);
    (void)storage::removeItem(keptWav);
  };
  // Clears what an interrupted save may have left. link() below refuses a name that already
  // exists, so an old keptWav would block the save.
  cleanUp();
  // Both new files are complete before either is moved, so a failed write leaves the stored pair
  // as it was.
  if (auto error = storage::writePrivateFile(stagedWav, *bytes)) {
    cleanUp();
    return error;
  }
  if (auto error = storage::writePrivateFile(stagedText, text)) {
    cleanUp();
    return error;
  }
  // A second name for the old recording, so that it can come back when the text cannot be put in place.
  const bool hadWav = storage::entryExists(wavPath());
  // A hard link leaves the recording under its own name too, so there is no moment without one
  // before the move.
  if (hadWav && ::link(wavPath().c_str(), keptWav.c_str()) != 0) {
    const auto error = errorOf(errno, "link", wavPath());
    cleanUp();
    return error;
  }
  if (auto error = storage::moveItem(stagedWav, wavPath())) {
    cleanUp();
    return error;
  }
  // When the text cannot follow, the new recording must not stay beside the old text. The old
  // recording is moved back, or, if there was none, the new one is removed.
  if (auto error = storage::moveItem(stagedText, textPath())) {
    if (hadWav) (void)storage::moveItem(keptWav, wavPath());
    else (void)storage::removeItem(wavPath());
    cleanUp();
    return error;
  }
  cleanUp();
  return std::nullopt;
}

// In seconds; 0 stands for a recording that cannot be read.
double duration() {
  auto reader = platform::audio::AudioFileReader::open(wavPath());
  if (!reader) return 0;
  const auto all = reader->readAll();
  const double rate = reader->processingFormat().sampleRate();
  if (!all || rate <= 0) return 0;
  return all->frameLength() / rate;
}

// Measures from the first loud window to the last, so silence at both ends is left out while
// pauses in between count. Windows last 20 ms, which is 320 samples at 16 kHz.
std::optional<double> speechSpan(std::span<const float> samples, double sampleRate) {
  if (sampleRate <= 0) return std::nullopt;
  const size_t window = std::max<size_t>(1, static_cast<size_t>(0.02 * sampleRate));
  std::vector<double> rms;
  for (size_t start = 0; start < samples.size(); start += window) {
    const size_t end = std::min(samples.size(), start + window);
    double sum = 0;
    for (size_t i = start; i < end; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    // The last window may be shorter and is averaged over its own length.
    rms.push_back(std::sqrt(sum / static_cast<double>(end - start)));
  }
  if (rms.empty()) return std::nullopt;
  const double peak = *std::max_element(rms.begin(), rms.end());
  // So quiet throughout that it is treated as holding no speech; a relative threshold would
  // otherwise pick out noise.
  if (peak <= 0.003) return std::nullopt;
  // Relative to the loudest window, so a quiet recording is measured like a loud one: a peak of
  // 0.1 gives 0.00178.
  const double threshold = peak * 0.0178;
  const auto loud = [&](double v) { return v >= threshold; };
  const size_t first = static_cast<size_t>(std::find_if(rms.begin(), rms.end(), loud) - rms.begin());
  // Both searches succeed, as the loudest window passes its own threshold. With 10 windows of
  // which the last two are quiet, this is 10 - 1 - 2 = 7.
  const size_t last = rms.size() - 1 - static_cast<size_t>(std::find_if(rms.rbegin(), rms.rend(), loud) - rms.rbegin());
  return static_cast<double>(window * (last - first + 1)) / sampleRate;
}

std::optional<double> pace(const std::filesystem::path& file, std::string_view text) {
  auto reader = platform::audio::AudioFileReader::open(file);
  if (!reader) return std::nullopt;
  const auto all = reader->readAll();
  if (!all || reader->failed()) return std::nullopt;
  const double rate = reader->processingFormat().sampleRate();
  const size_t tokens = SpeakScore::tokens(text).size();
  if (tokens == 0) return std::nullopt;
  const std::vector<float> samples = all->channelSamples(0);
  const auto span = speechSpan(samples, rate);
  // With half a second of speech or less, no pace is given.
  if (!span || *span <= 0.5) return std::nullopt;
  return static_cast<double>(tokens) / *span;
}

bool isSlow(std::string_view text, double pace) {
  const auto tokens = SpeakScore::tokens(text);
  size_t cjk = 0;
  for (const auto& token : tokens) {
    const auto scalars = platform::text::toCodepoints(token);
    if (std::any_of(scalars.begin(), scalars.end(), SpeakScore::isCJK)) ++cjk;
  }
  // Text counts as CJK when at least half its tokens do: 3 of 6 is enough, 1 of 3 is not. A pace
  // of exactly 2.5 or 1.6 is not slow.
  const double threshold = 2 * cjk >= tokens.size() ? 2.5 : 1.6;
  return pace < threshold;
}

bool savedIsSlow() {
  const auto modified = storage::modificationDate(wavPath());
  if (!modified) return false;
  const auto text = storedText();
  if (!text) return false;
  auto& cache = slowCache();
  // Measuring decodes the whole recording, so it is repeated just when the file's date has
  // changed.
  if (cache && cache->modified == *modified) return cache->slow;
  const auto p = pace(wavPath(), *text);
  // A pace that cannot be measured counts as not slow, and that answer is cached as well.
  const bool slow = p && isSlow(*text, *p);
  cache = SlowCache{*modified, slow};
  return slow;
}

void remove() { (void)storage::removeItem(folder()); }

}  // namespace ondrel::VoiceReference
