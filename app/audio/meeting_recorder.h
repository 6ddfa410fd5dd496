#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "app/audio/pcm_converter.h"
#include "platform/audio/audio_file.h"
#include "platform/runtime/clock.h"

namespace ondrel {

// Writes one side of a meeting to an AAC file that stays in step with the clock: when audio stops arriving
// for more than a quarter of a second, the gap is filled with silence. Used by one queue at a time.
class MeetingRecorder {
public:
  // `url` is the final file (e.g. "system.m4a"); the file written is the same path with the extension "aac".
  // Time zero is the moment of creation on `clock`.
  explicit MeetingRecorder(std::filesystem::path url,
                           std::shared_ptr<const platform::runtime::Clock> clock = platform::runtime::SystemClock::shared());

  void write(const PCMBufferPtr& buffer);

  const std::filesystem::path& url() const { return url_; }
  std::filesystem::path writtenPath() const;
  int64_t frames() const { return frames_; }
  bool failed() const { return failed_; }
  bool isOpen() const { return file_ != nullptr; }

private:
  void writeSilence(int64_t count);

  std::filesystem::path url_;
  std::shared_ptr<const platform::runtime::Clock> clock_;
  platform::runtime::MonoTime started_;
  std::unique_ptr<platform::audio::AudioFile> file_;
  PCMBufferPtr silence_;
  int64_t frames_ = 0;
  bool failed_ = false;
};

}  // namespace ondrel
