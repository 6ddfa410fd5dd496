/*
 * Turns speech samples into unit-length voice embeddings and keeps the compiled model on disk.
 * load() digests the weights and tries the cached form against that digest; failing that, it
 * compiles, renames the result into place and reads it back. embed() passes samples through
 * filter-bank features, mean removal, the network and normalisation. samples() decodes a file into
 * the 16 kHz mono form embed() expects.
 */
#include "app/speakers/voiceprints.h"

#include <cerrno>
#include <cmath>
#include <mutex>
#include <random>
#include <system_error>

#include "app/audio/pcm_converter.h"
#include "app/settings/dev_build.h"
#include "app/speakers/fbank.h"
#include "platform/audio/audio_file.h"
#include "platform/crypto/crypto.h"
#include "platform/storage/files.h"
#include "platform/storage/paths.h"

namespace ondrel {

namespace fs = std::filesystem;
namespace ml = platform::ml;
namespace storage = platform::storage;

namespace {

constexpr const char* kReadyFile = "model.bin";

// A function-local static is built on first use, so the lock works even for a load during static
// initialisation.
std::mutex& loadMutex() {
  static std::mutex m;
  return m;
}

// An error without a code becomes io_error, since a zero code would read as success.
[[noreturn]] void fail(const storage::FileError& e) {
  throw std::system_error(e.code ? e.code : std::make_error_code(std::errc::io_error), e.message());
}

ml::Digest digestOf(const std::string& bytes) { return platform::crypto::sha256(std::string_view(bytes)); }

// Nothing means that the caller should compile: an unreadable file and a ModelError count alike.
std::optional<ml::SpeakerNet> loadReady(const fs::path& cache, const ml::Digest& digest) {
  auto bytes = storage::readFile(cache / kReadyFile);
  if (!bytes) return std::nullopt;
  try {
    return ml::SpeakerNet::fromReady(*bytes, digest);
  } catch (const ml::ModelError&) {
    return std::nullopt;
  }
}

// Writes the ready form into a folder beside the cache and renames it into place, so that no reader
// ever sees half a cache.
void compile(const std::string& weights, const ml::Digest& digest, const fs::path& cache) {
  // Runs before anything is written or removed here, so weights that throw leave no temporary
  // folder and do not cost an existing cache.
  std::string ready = ml::SpeakerNet::readyForm(weights, digest);
  std::random_device random;
  fs::path temp = cache;
  // The load mutex covers one process; the random suffix keeps processes that compile at the same
  // time in separate folders.
  temp += "." + std::to_string(random()) + ".tmp";
  if (auto e = storage::createFolder(temp)) fail(*e);
  // No sync is needed: a file cut short by a crash fails to load and costs one more compile.
  if (auto e = storage::writeAtomically(temp / kReadyFile, ready, storage::Durability::Unsynced)) {
    (void)storage::removeItem(temp);
    fail(*e);
  }
  (void)storage::removeItem(cache);
  if (auto e = storage::moveItem(temp, cache)) {
    (void)storage::removeItem(temp);
    fail(*e);
  }
}

}  // namespace

Voiceprints::Places Voiceprints::defaultPlaces() {
  return {storage::resourcesFolder() / "SpeakerEmbedding.mlpackage", supportFolder()};
}

fs::path Voiceprints::weightsFile(const fs::path& package) { return package / "Data" / "weights" / "weight.bin"; }

// Weights of equal size share a cache path, so the name alone does not identify the model; the
// digest does that in load().
fs::path Voiceprints::cachePath(const Places& places) {
  std::error_code ec;
  auto size = fs::file_size(weightsFile(places.package), ec);
  if (ec) size = 0;
  return places.supportFolder / ("SpeakerEmbedding-" + std::to_string(size) + ".mlmodelc");
}

std::shared_ptr<Voiceprints> Voiceprints::load() { return load(defaultPlaces()); }

std::shared_ptr<Voiceprints> Voiceprints::load(const Places& places) {
  // Held until the cache is in place, so a second first load waits and then finds it finished.
  std::lock_guard lock(loadMutex());
  if (!storage::isFolder(places.package))
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                            "no speaker model at " + places.package.string());
  storage::FileError readError;
  auto weights = storage::readFile(weightsFile(places.package), &readError);
  if (!weights) fail(readError);
  const auto digest = digestOf(*weights);
  const fs::path cache = cachePath(places);
  if (storage::entryExists(cache)) {
    if (auto net = loadReady(cache, digest)) return std::make_shared<Voiceprints>(std::move(*net));
  }
  if (auto e = storage::createFolder(places.supportFolder)) fail(*e);
  compile(*weights, digest, cache);
  // The fresh cache is read back like an old one, but a ModelError is not caught this time, so
  // there is no second rebuild.
  auto bytes = storage::readFile(cache / kReadyFile, &readError);
  if (!bytes) fail(readError);
  return std::make_shared<Voiceprints>(ml::SpeakerNet::fromReady(*bytes, digest));
}

std::optional<std::vector<float>> Voiceprints::embed(const std::vector<float>& samples) const {
  if (samples.size() < minSamples) return std::nullopt;
  const size_t n = std::min(samples.size(), maxSamples);
  std::vector<float> features = Fbank::compute(samples.data(), n);
  const size_t frames = features.size() / Fbank::melBins;
  // Enough samples do not ensure enough frames: the tests expect 8000 samples to be refused and
  // 8240 to pass.
  if (frames < minFrames) return std::nullopt;
  // Bin k of frame t lies at t * melBins + k. Afterwards each bin averages about zero over the
  // utterance, so a constant offset in a bin does not reach the network.
  for (int k = 0; k < Fbank::melBins; ++k) {
    float sum = 0;
    for (size_t t = 0; t < frames; ++t) sum += features[t * Fbank::melBins + size_t(k)];
    const float mean = sum / float(frames);
    for (size_t t = 0; t < frames; ++t) features[t * Fbank::melBins + size_t(k)] -= mean;
  }
  auto out = model_.run(features.data(), int(frames));
  if (!out) return std::nullopt;
  float squares = 0;
  for (float v : *out) squares += v * v;
  // The negated comparison also catches NaN; a zero or infinite sum could not give a unit vector.
  if (!(squares > 0) || !std::isfinite(squares)) return std::nullopt;
  const float norm = std::sqrt(squares);
  for (float& v : *out) v /= norm;
  return out;
}

std::optional<std::vector<float>> Voiceprints::samples(const fs::path& file) {
  auto reader = platform::audio::AudioFileReader::open(file);
  if (!reader) return std::nullopt;
  auto buffer = reader->readAll();
  if (!buffer) return std::nullopt;
  const auto target = platform::audio::AudioFormat::float32Mono(16000);
  // A readable file without frames gives an empty vector rather than a failure, and embed() then
  // refuses it as too short.
  if (buffer->frameLength() == 0) return std::vector<float>{};
  PCMConverter converter;
  auto converted = converter.convert(buffer, target);
  if (!converted) return std::nullopt;
  const float* data = converted->floatChannelData(0);
  return std::vector<float>(data, data + converted->frameLength());
}

}  // namespace ondrel
