/*
 * Appends buffers to a file whose frame count follows the clock. The file is opened by the first
 * buffer that has frames and takes that buffer's format; if opening fails, later writes are
 * ignored.
 */
#include "app/audio/meeting_recorder.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "app/audio/audio_file_writer.h"

namespace ondrel {

MeetingRecorder::MeetingRecorder(std::filesystem::path url, std::shared_ptr<const platform::runtime::Clock> clock)
    : url_(std::move(url)), clock_(std::move(clock)), started_(clock_->now()) {}

std::filesystem::path MeetingRecorder::writtenPath() const { return AudioFileWriter::workingPath(url_); }

void MeetingRecorder::write(const PCMBufferPtr& buffer) {
  if (failed_ || !buffer || buffer->frameLength() == 0) return;
  if (!file_) {
    file_ = AudioFileWriter::open(writtenPath(), buffer->format());
    if (!file_) {
      failed_ = true;
      return;
    }
  }
  const double rate = buffer->format().sampleRate();
  // Steady time, so that a change of the system clock does not pour hours of silence into the file.
  const double elapsed = std::chrono::duration<double>(clock_->now() - started_).count();
  const auto expected = static_cast<int64_t>(std::llround(elapsed * rate));
  // A buffer is taken to end now, so its own length is not part of the gap. At 16000 Hz, a first
  // buffer of 1600 frames arriving after 2 s leaves 32000 - 1600 - 0 = 30400 frames to fill, well
  // over the limit of 4000.
  const int64_t gap = expected - static_cast<int64_t>(buffer->frameLength()) - frames_;
  if (static_cast<double>(gap) > rate * 0.25) writeSilence(gap);
  file_->write(*buffer);  // errors are swallowed: the timeline keeps counting
  frames_ += buffer->frameLength();
}

void MeetingRecorder::writeSilence(int64_t count) {
  const auto& format = file_->processingFormat();
  const auto second = static_cast<uint32_t>(std::llround(format.sampleRate()));
  if (!silence_) {
    silence_ = PCMBuffer::make(format, second);
    if (!silence_) return;
  }
  while (count > 0) {
    const auto piece = static_cast<uint32_t>(std::min<int64_t>(count, second));
    silence_->setFrameLength(piece);
    // Only silence that was written is counted, so a later write() measures the rest of the gap
    // again.
    if (!file_->write(*silence_)) return;
    frames_ += piece;
    count -= piece;
  }
}

}  // namespace ondrel
