#pragma once

#include "app/records/audio_finisher.h"

namespace ondrel {

// The store's finisher for real recordings: rewraps the ".aac" beside the file into the ".m4a".
class RecordingFinisher : public AudioFinisher {
 public:
  void finish(const std::filesystem::path& file, std::optional<double> until) override;
};

}  // namespace ondrel
