#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/audio/audio_file.h"
#include "platform/audio/audio_format.h"

namespace ondrel {

// Opens the AAC recordings and turns a finished ".aac" recording into its final ".m4a".
struct AudioFileWriter {
  // Creates the parent folders and opens an AAC file (ADTS, the format's rate and channel count,
  // 32 kbit/s, whatever the extension) for buffers of `format`, written through to the file every second
  // of audio; nullptr on any error.
  static std::unique_ptr<platform::audio::AudioFile> open(const std::filesystem::path& path,
                                                          const platform::audio::AudioFormat& format);

  // Re-wraps `aacPath` into `m4aPath` with the packets copied, cut to `until` seconds when given.
  // Blocking file work: call it off the main thread. True when the ".m4a" was written (the ".aac" is then
  // removed); false when there was no ".aac" (nothing is touched) or the rewrap failed (logged; the ".aac"
  // stays for a later attempt and no ".m4a" is left). An empty ".aac" (a meeting killed before any of its
  // audio reached the disk) can never be finished: it is logged and removed.
  static bool finish(const std::filesystem::path& aacPath, const std::filesystem::path& m4aPath,
                     std::optional<double> until);
  // The same for a final file whose working file is beside it with the extension "aac".
  static bool finish(const std::filesystem::path& m4aPath, std::optional<double> until);

  static std::filesystem::path workingPath(const std::filesystem::path& finalPath);
};

}  // namespace ondrel
