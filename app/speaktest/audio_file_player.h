#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/audio/pcm_player.h"

namespace ondrel {

// Plays one audio file on the default output through the speech player, from the start, once. Main thread.
class AudioFilePlayer {
public:
  // Reads the whole file and starts playing it; nullptr (with the reason) when the file cannot be read, holds
  // no audio or the output does not start.
  static std::unique_ptr<AudioFilePlayer> play(const std::filesystem::path& file, std::string* error = nullptr);

  // The file's length in seconds.
  double duration() const { return duration_; }
  void stop() { player_.stop(); }

private:
  AudioFilePlayer();
  PCMPlayer player_;
  double duration_ = 0;
};

}  // namespace ondrel
