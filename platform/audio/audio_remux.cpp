#include "platform/audio/audio_remux.h"

#include <cmath>

#include "platform/audio/ffmpeg_util.h"

namespace ondrel::platform::audio {

using detail::avError;

namespace {
struct Contexts {
  AVFormatContext* input = nullptr;
  AVFormatContext* output = nullptr;
  AVPacket* packet = nullptr;
  ~Contexts() {
    av_packet_free(&packet);
    if (input) avformat_close_input(&input);
    if (output) {
      if (output->pb) avio_closep(&output->pb);
      avformat_free_context(output);
    }
  }
};

RemuxResult failure(const std::string& what, int rc) { return {false, what + ": " + avError(rc)}; }

// The AAC encoder's priming: the first 1,024 decoded samples come before the recording's first sample. An
// ADTS stream cannot say so, so the MPEG-4 file's edit list must skip them.
constexpr int64_t kAACPriming = 1024;
}  // namespace

RemuxResult remuxToM4A(const std::filesystem::path& source, const std::filesystem::path& destination,
                       std::optional<double> until) {
  detail::quietLogging();
  Contexts c;
  const std::string in = source.string();
  const std::string out = destination.string();
  int rc = avformat_open_input(&c.input, in.c_str(), nullptr, nullptr);
  if (rc < 0) return failure("cannot open " + source.filename().string(), rc);
  rc = avformat_find_stream_info(c.input, nullptr);
  if (rc < 0) return failure("cannot read stream info", rc);
  const int index = av_find_best_stream(c.input, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (index < 0) return failure("no audio track", index);
  AVStream* inStream = c.input->streams[index];
  if (inStream->codecpar->codec_id != AV_CODEC_ID_AAC) return {false, "the audio track is not AAC"};

  rc = avformat_alloc_output_context2(&c.output, nullptr, "ipod", out.c_str());
  if (rc < 0 || !c.output) return failure("no MPEG-4 muxer", rc);
  AVStream* outStream = avformat_new_stream(c.output, nullptr);
  if (!outStream) return {false, "cannot add stream"};
  rc = avcodec_parameters_copy(outStream->codecpar, inStream->codecpar);
  if (rc < 0) return failure("cannot copy codec parameters", rc);
  outStream->codecpar->codec_tag = 0;
  outStream->time_base = AVRational{1, inStream->codecpar->sample_rate > 0 ? inStream->codecpar->sample_rate : 1};
  rc = avio_open(&c.output->pb, out.c_str(), AVIO_FLAG_WRITE);
  if (rc < 0) return failure("cannot create " + destination.filename().string(), rc);
  rc = avformat_write_header(c.output, nullptr);
  if (rc < 0) return failure("cannot write header", rc);

  c.packet = av_packet_alloc();
  if (!c.packet) return {false, "out of memory"};
  const int sampleRate = inStream->codecpar->sample_rate > 0 ? inStream->codecpar->sample_rate : 1;
  const int64_t priming = av_rescale_q(inStream->codecpar->initial_padding > 0 ? inStream->codecpar->initial_padding
                                                                                : kAACPriming,
                                       AVRational{1, sampleRate}, inStream->time_base);
  int64_t limit = INT64_MAX;  // recording time in the input stream's time base
  if (until) limit = static_cast<int64_t>(std::llround(*until / av_q2d(inStream->time_base)));
  int64_t nextPts = 0;
  int copied = 0;
  while ((rc = av_read_frame(c.input, c.packet)) >= 0) {
    if (c.packet->stream_index != index) {
      av_packet_unref(c.packet);
      continue;
    }
    // ADTS packets may lack timestamps; count them from their durations instead.
    int64_t pts = c.packet->pts != AV_NOPTS_VALUE ? c.packet->pts : nextPts;
    if (pts - priming >= limit) {
      av_packet_unref(c.packet);
      break;
    }
    int64_t duration = c.packet->duration > 0
                           ? c.packet->duration
                           : av_rescale_q(1024, AVRational{1, sampleRate}, inStream->time_base);
    nextPts = pts + duration;
    // Starting before zero by the priming makes the muxer write the edit list that skips it.
    c.packet->pts = c.packet->dts = pts - priming;
    c.packet->duration = duration;
    av_packet_rescale_ts(c.packet, inStream->time_base, outStream->time_base);
    c.packet->stream_index = outStream->index;
    c.packet->pos = -1;
    rc = av_interleaved_write_frame(c.output, c.packet);
    av_packet_unref(c.packet);
    if (rc < 0) return failure("writing a packet failed", rc);
    if (pts >= priming) ++copied;  // past the priming: the recording's own sound
  }
  if (rc < 0 && rc != AVERROR_EOF) return failure("reading failed", rc);
  // A file without packets cannot be opened again; keeping the source is better than losing it.
  if (copied == 0) return {false, "no audio before the end time"};
  rc = av_write_trailer(c.output);
  if (rc < 0) return failure("cannot finish the file", rc);
  rc = avio_closep(&c.output->pb);
  if (rc < 0) return failure("cannot close the file", rc);
  return {true, {}};
}

}  // namespace ondrel::platform::audio
