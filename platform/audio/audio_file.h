#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/audio/audio_format.h"
#include "platform/audio/pcm_buffer.h"

namespace ondrel::platform::audio {

// Container and codec of a written file.
enum class FileType {
  adtsAAC,  // raw AAC frames with ADTS headers: readable while it grows, and after a crash
  m4aAAC,   // MPEG-4 audio
  wav,      // RIFF WAVE, PCM
  caf,      // Core Audio Format, PCM
};

struct FileSettings {
  FileType type = FileType::adtsAAC;
  double sampleRate = 48000;
  uint32_t channels = 1;
  int bitRate = 32000;                                // AAC only
  CommonFormat pcmFormat = CommonFormat::int16;       // WAV/CAF only: int16, int32 or float32
  // Seconds of audio after which what is encoded is handed to the file, so a process killed while
  // writing loses at most about that much; 0: only as the output buffer fills.
  double flushEvery = 0;
};

// An audio file open for writing PCM buffers of one processing format, encoded as the settings say.
// Closing (or destroying) finishes the file.
class AudioFile {
public:
  static std::unique_ptr<AudioFile> openForWriting(const std::filesystem::path& path, const FileSettings& settings,
                                                   const AudioFormat& processingFormat,
                                                   std::string* error = nullptr);
  ~AudioFile();

  const AudioFormat& processingFormat() const { return processing_; }
  // Encodes the buffer's frames; false (with a reason) when the buffer's format differs or writing failed.
  bool write(const PCMBuffer& buffer, std::string* error = nullptr);
  // Flushes the encoder and writes the trailer; later writes fail.
  bool close(std::string* error = nullptr);
  int64_t framesWritten() const { return frames_; }

  AudioFile(const AudioFile&) = delete;
  AudioFile& operator=(const AudioFile&) = delete;

  struct State;

private:
  AudioFile(std::unique_ptr<State> state, const AudioFormat& processing);
  std::unique_ptr<State> state_;
  AudioFormat processing_;
  int64_t frames_ = 0;
};

// Reads the first audio track of any file FFmpeg decodes (WAV, CAF, M4A/AAC, MP3, video files),
// delivering float32 non-interleaved buffers at the track's own rate and channel count.
class AudioFileReader {
public:
  // The error text of open() for a file without an audio track.
  static constexpr const char* noAudioTrack = "no audio track";

  static std::unique_ptr<AudioFileReader> open(const std::filesystem::path& path, std::string* error = nullptr);
  ~AudioFileReader();

  const AudioFormat& processingFormat() const { return processing_; }
  // The container's duration estimate in seconds, 0 when unknown.
  double duration() const { return duration_; }
  // The estimate comes from the bit rate (a raw stream without an index), so it may be far off.
  bool durationEstimated() const { return estimated_; }
  // The track's length from its packets, read without decoding (priming skipped), then back at the
  // start as after seek(0); 0 when it cannot tell.
  double measureDuration();
  // Up to maxFrames decoded frames; nullptr at the end of the track or once reading failed (failed()
  // tells the two apart).
  PCMBuffer::Ptr read(uint32_t maxFrames);
  // Whether reading stopped early because the file could not be read or decoded further (a container
  // that breaks off, a decoder error), rather than at the end of its track. Damaged packets that the
  // decoder refuses are skipped and do not count.
  bool failed() const;
  // Moves to `seconds` of the track exactly: the next read starts with the sample at that time (the
  // encoder's priming of a raw AAC stream skipped). False when the file cannot seek there.
  bool seek(double seconds);
  // Everything that is left, as one buffer (empty buffer when nothing is left).
  PCMBuffer::Ptr readAll();

  AudioFileReader(const AudioFileReader&) = delete;
  AudioFileReader& operator=(const AudioFileReader&) = delete;

  struct State;

private:
  AudioFileReader(std::unique_ptr<State> state, const AudioFormat& processing, double duration);
  std::unique_ptr<State> state_;
  AudioFormat processing_;
  double duration_;
  bool estimated_ = false;
};

}  // namespace ondrel::platform::audio
