#pragma once
// Private helpers shared by the FFmpeg-backed files of this folder; included only from .cpp files.

#include <mutex>
#include <cstring>
#include <string>

#include "platform/audio/audio_format.h"
#include "platform/audio/ffmpeg_library.h"

namespace ondrel::platform::audio::detail {

inline std::string avError(int code) {
  // A system error in English whatever the locale: the text goes into the log. (AVERROR(e) is -e here; FFmpeg's
  // own codes are far below.)
  if (code < 0 && code > -4096)
    if (const char* system = strerrordesc_np(-code)) return system;
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, text, sizeof text);
  return text;
}

inline AVSampleFormat sampleFormatOf(const AudioFormat& format) {
  const bool planar = !format.isInterleaved();
  switch (format.commonFormat()) {
    case CommonFormat::float32: return planar ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT;
    case CommonFormat::float64: return planar ? AV_SAMPLE_FMT_DBLP : AV_SAMPLE_FMT_DBL;
    case CommonFormat::int16: return planar ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S16;
    case CommonFormat::int32: return planar ? AV_SAMPLE_FMT_S32P : AV_SAMPLE_FMT_S32;
  }
  return AV_SAMPLE_FMT_FLTP;
}

// FFmpeg prints encoder statistics and warnings to stderr; only errors are worth seeing.
inline void quietLogging() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

inline void setError(std::string* out, const std::string& text) {
  if (out) *out = text;
}

}  // namespace ondrel::platform::audio::detail
