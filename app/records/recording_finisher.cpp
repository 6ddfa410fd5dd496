#include "app/records/recording_finisher.h"

#include "app/audio/audio_file_writer.h"

namespace ondrel {

void RecordingFinisher::finish(const std::filesystem::path& file, std::optional<double> until) {
  // Failures are logged by the writer and keep the ".aac" for the next start.
  AudioFileWriter::finish(file, until);
}

}  // namespace ondrel
