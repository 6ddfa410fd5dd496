/*
 * Reads the duration or the creation date of a media file through FFmpeg. Each query opens the
 * file anew in a local Input, looks at the container first and its streams second, and gives
 * nothing when the file does not open or the value is absent. Input's destructor closes the file
 * on each way out.
 */
#include "platform/audio/media_info.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/audio/ffmpeg_util.h"

namespace ondrel::platform::audio {
namespace {
struct Input {
  AVFormatContext* context = nullptr;
  ~Input() {
    if (context) avformat_close_input(&context);
  }
  bool open(const std::filesystem::path& path) {
    const std::string file = path.string();
    // On failure FFmpeg frees the context and nulls the pointer, so the destructor has nothing to
    // close. When the stream probe below fails, the context is still open and the destructor
    // closes it.
    if (avformat_open_input(&context, file.c_str(), nullptr, nullptr) < 0) return false;
    return avformat_find_stream_info(context, nullptr) >= 0;
  }
};

// "2024-05-01T10:20:30.000000Z" and the same without fraction or zone.
std::optional<std::chrono::sys_time<std::chrono::microseconds>> parseIso(const char* text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (std::sscanf(text, "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6 &&
      std::sscanf(text, "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6)
    return std::nullopt;
  using namespace std::chrono;
  const year_month_day day{year{y}, month{static_cast<unsigned>(mo)}, std::chrono::day{static_cast<unsigned>(d)}};
  // Rejects dates such as February 30, which the scan lets through.
  if (!day.ok()) return std::nullopt;
  long micros = 0;
  if (const char* dot = std::strchr(text, '.')) {
    long digits = 0;
    int count = 0;
    for (const char* p = dot + 1; *p >= '0' && *p <= '9' && count < 6; ++p, ++count) digits = digits * 10 + (*p - '0');
    // Pads a short fraction to microseconds: ".5" reads as 5 and becomes 500000. Digits after the
    // sixth are dropped.
    for (; count < 6; ++count) digits *= 10;
    micros = digits;
  }
  return sys_days{day} + hours{h} + minutes{mi} + seconds{s} + microseconds{micros};
}
}  // namespace

std::optional<double> mediaDuration(const std::filesystem::path& path) {
  Input input;
  if (!input.open(path)) return std::nullopt;
  if (input.context->duration != AV_NOPTS_VALUE && input.context->duration > 0)
    return input.context->duration / static_cast<double>(AV_TIME_BASE);
  for (unsigned i = 0; i < input.context->nb_streams; ++i) {
    const AVStream* stream = input.context->streams[i];
    // A stream counts in its own time base, the container in AV_TIME_BASE units: 441000 ticks of
    // 1/44100 are 10 s.
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) return stream->duration * av_q2d(stream->time_base);
  }
  return std::nullopt;
}

std::optional<std::chrono::sys_time<std::chrono::microseconds>> mediaCreationDate(const std::filesystem::path& path) {
  Input input;
  if (!input.open(path)) return std::nullopt;
  const AVDictionaryEntry* entry = av_dict_get(input.context->metadata, "creation_time", nullptr, 0);
  for (unsigned i = 0; !entry && i < input.context->nb_streams; ++i)
    entry = av_dict_get(input.context->streams[i]->metadata, "creation_time", nullptr, 0);
  if (!entry || !entry->value) return std::nullopt;
  return parseIso(entry->value);
}

}  // namespace ondrel::platform::audio
