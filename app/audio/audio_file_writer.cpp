/*
 * Records audio as an AAC stream and later turns it into its final file. `open` prepares the
 * folder and the encoder settings; once the returned file is closed, `finish` copies its packets
 * into the ".m4a" and then deletes the working file. Until the rewrap succeeds the ".aac" holds
 * the only copy of the audio, so a failed rewrap must not remove it.
 */
#include "app/audio/audio_file_writer.h"

#include <system_error>

#include "app/settings/debug_log.h"
#include "platform/audio/audio_remux.h"

namespace ondrel {

namespace fs = std::filesystem;
using platform::audio::AudioFile;
using platform::audio::FileSettings;
using platform::audio::FileType;

std::unique_ptr<AudioFile> AudioFileWriter::open(const fs::path& path, const platform::audio::AudioFormat& format) {
  std::error_code ignored;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ignored);
  FileSettings settings;
  settings.type = FileType::adtsAAC;
  settings.sampleRate = format.sampleRate();
  settings.channels = format.channelCount();
  settings.bitRate = 32000;
  // A meeting killed while it records keeps all but its last second.
  settings.flushEvery = 1;
  return AudioFile::openForWriting(path, settings, format);
}

fs::path AudioFileWriter::workingPath(const fs::path& finalPath) {
  fs::path working = finalPath;
  working.replace_extension("aac");
  return working;
}

bool AudioFileWriter::finish(const fs::path& aacPath, const fs::path& m4aPath, std::optional<double> until) {
  std::error_code ignored;
  if (!fs::exists(aacPath, ignored)) return false;
  // Removed only after the working file was found, so a second call for a finished recording can't
  // delete its result.
  fs::remove(m4aPath, ignored);
  // A size that can't be read is not taken for an empty file: the rewrap is tried then.
  if (fs::file_size(aacPath, ignored) == 0 && !ignored) {
    debugLog("audio rewrap failed " + m4aPath.filename().string() + ": " + aacPath.filename().string() +
             " is empty; removed");
    fs::remove(aacPath, ignored);
    return false;
  }
  const auto result = platform::audio::remuxToM4A(aacPath, m4aPath, until);
  if (result.ok) {
    fs::remove(aacPath, ignored);
    return true;
  }
  debugLog("audio rewrap failed " + m4aPath.filename().string() + ": " + result.error);
  fs::remove(m4aPath, ignored);
  return false;
}

bool AudioFileWriter::finish(const fs::path& m4aPath, std::optional<double> until) {
  return finish(workingPath(m4aPath), m4aPath, until);
}

}  // namespace ondrel
