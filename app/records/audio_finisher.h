#pragma once

#include <filesystem>
#include <optional>

namespace ondrel {

// Finishes a meeting recording: turns the partial ".aac" file beside `file` into `file` (".m4a"), cut to
// `until` seconds when given. Does nothing when there is no partial file; a failure leaves the partial
// file in place so the next start tries again. Called off the main thread; the audio layer implements it.
class AudioFinisher {
 public:
  virtual ~AudioFinisher() = default;
  virtual void finish(const std::filesystem::path& file, std::optional<double> until) = 0;
};

}  // namespace ondrel
