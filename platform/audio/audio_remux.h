#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ondrel::platform::audio {

struct RemuxResult {
  bool ok = false;
  std::string error;  // why it failed, empty on success
};

// Re-wraps the AAC packets of `source` (an ADTS ".aac" file) into an MPEG-4 audio file at `destination`
// without re-encoding. With `until`, only packets that start before that many seconds are kept.
// No packet before `until` counts as a failure. A failure may leave a partial destination behind; the caller decides what to do with it.
RemuxResult remuxToM4A(const std::filesystem::path& source, const std::filesystem::path& destination,
                       std::optional<double> until);

}  // namespace ondrel::platform::audio
