#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ml/speaker_net.h"

namespace ondrel {

// Voice embeddings: unit vectors whose direction characterises a voice. Owns the speaker-embedding model,
// compiled once into a cache in the support folder and checked against the weights on every load.
class Voiceprints {
 public:
  static constexpr size_t minSamples = 8000;     // 0.5 s
  static constexpr size_t maxSamples = 320000;   // 20 s; later audio is ignored
  static constexpr size_t minFrames = 50;

  // Where the model comes from and where its compiled form goes.
  struct Places {
    std::filesystem::path package;        // "SpeakerEmbedding.mlpackage"
    std::filesystem::path supportFolder;  // holds "SpeakerEmbedding-<size>.mlmodelc"
  };
  // The application's resources and support folder.
  static Places defaultPlaces();
  // The weights file inside a package.
  static std::filesystem::path weightsFile(const std::filesystem::path& package);
  // "SpeakerEmbedding-<byte size of the weights, 0 when unreadable>.mlmodelc" in the support folder.
  static std::filesystem::path cachePath(const Places& places);

  // Finds, compiles when needed and loads the model. A cache that fails to load or was made from other
  // weights is rebuilt once. Loads run one at a time in the process. Throws std::system_error for a
  // missing package or a file that cannot be read or written, platform::ml::ModelError for bad weights.
  static std::shared_ptr<Voiceprints> load();
  static std::shared_ptr<Voiceprints> load(const Places& places);

  // The unit-length embedding of 16 kHz mono samples, or nothing when too short or anything fails.
  std::optional<std::vector<float>> embed(const std::vector<float>& samples) const;

  // A whole audio file as 16 kHz mono float samples; nothing when it cannot be read as audio.
  static std::optional<std::vector<float>> samples(const std::filesystem::path& file);

  explicit Voiceprints(platform::ml::SpeakerNet model) : model_(std::move(model)) {}

 private:
  platform::ml::SpeakerNet model_;
};

}  // namespace ondrel
