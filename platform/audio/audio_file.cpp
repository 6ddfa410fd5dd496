/*
 * Writes PCM buffers to audio files and reads audio files back as float buffers, both through
 * FFmpeg. Going out, samples are converted to the encoder's sample format, collected in a FIFO
 * that cuts them to the encoder's frame size, encoded, and handed to the muxer. Coming in, packets
 * are decoded, converted to the format fixed at opening and collected in a FIFO, from which read()
 * takes what the caller asks for. Each direction keeps its FFmpeg objects in a State whose
 * destructor frees them, so opening can stop at any step by returning. A written file is complete
 * only after close(), which the destructor also calls.
 */
#include "platform/audio/audio_file.h"

#include <cmath>
#include <cstring>
#include <optional>

#include <algorithm>
#include <vector>

#include "platform/audio/ffmpeg_util.h"

namespace ondrel::platform::audio {

using detail::avError;
using detail::setError;

// ---------------------------------------------------------------------------------------------------
// Writing

struct AudioFile::State {
  // The FFmpeg objects are owned here and stay null until openForWriting creates them; the
  // destructor accepts null for any of them.
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVStream* stream = nullptr;
  SwrContext* swr = nullptr;
  AVAudioFifo* fifo = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  // Samples per channel given to the encoder at a time. PCM encoders report a frame size of 0
  // because they take any count, and then 1024 is used.
  int frameSize = 1024;
  // Timestamp of the next frame, counted in samples because the codec's time base is one tick per
  // sample.
  int64_t nextPts = 0;
  int64_t flushEvery = 0, flushedAt = 0;  // in samples
  bool headerWritten = false;
  bool closed = false;
  // Pointers into scratch, set again on each write because resizing may move the vectors' storage.
  std::vector<uint8_t*> planes;
  std::vector<std::vector<uint8_t>> scratch;

  ~State() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    if (fifo) av_audio_fifo_free(fifo);
    swr_free(&swr);
    avcodec_free_context(&codec);
    if (format) {
      // avformat_free_context does not close the output, so that comes first. After close() pb is
      // already null, since avio_closep clears it.
      if (format->pb) avio_closep(&format->pb);
      avformat_free_context(format);
    }
  }

  // Sends one frame (or the flush when null) and writes every packet that comes out.
  int encode(AVFrame* input) {
    // The loop below empties the encoder on each call, so it has room for the next frame here.
    int rc = avcodec_send_frame(codec, input);
    if (rc < 0) return rc;
    while (true) {
      rc = avcodec_receive_packet(codec, packet);
      // EAGAIN means the encoder wants more input, EOF that a flush is complete; both are the
      // normal way out of the loop.
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
      if (rc < 0) return rc;
      // The muxer may have replaced the stream's time base while writing the header. With a 48000
      // Hz codec and a stream base of 1/90000, timestamp 1024 becomes 1920.
      av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      // Takes over the packet's reference and leaves the packet blank, ready for the next receive
      // without an unref.
      rc = av_interleaved_write_frame(format, packet);
      if (rc < 0) return rc;
    }
  }

  // Moves `samples` frames from the FIFO into a new frame and encodes it. write() passes full
  // frames; the remainder from close() may be shorter, which an encoder of fixed frame size
  // accepts only for its last frame.
  int encodeFromFifo(int samples) {
    // The encoder may still hold a reference to the previous buffer, so a new one is allocated
    // instead of overwriting it. The unref also resets the frame's fields, which is why they are
    // set again each time.
    av_frame_unref(frame);
    frame->nb_samples = samples;
    frame->format = codec->sample_fmt;
    frame->sample_rate = codec->sample_rate;
    int rc = av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout);
    if (rc < 0) return rc;
    rc = av_frame_get_buffer(frame, 0);
    if (rc < 0) return rc;
    if (av_audio_fifo_read(fifo, reinterpret_cast<void**>(frame->data), samples) < samples) return AVERROR(EIO);
    frame->pts = nextPts;
    nextPts += samples;
    rc = encode(frame);
    // Counts from the last flush, in whole encoder frames. With flushEvery 32000 and frames of
    // 1024, the first flush comes after the 32nd frame, at 32768, and the next is due 32000
    // samples after that.
    if (rc >= 0 && flushEvery > 0 && nextPts - flushedAt >= flushEvery) {
      avio_flush(format->pb);
      flushedAt = nextPts;
      // avio_flush returns nothing, so a failed write shows only in the I/O context's error field.
      if (format->pb->error < 0) return format->pb->error;
    }
    return rc;
  }
};

AudioFile::AudioFile(std::unique_ptr<State> state, const AudioFormat& processing)
    : state_(std::move(state)), processing_(processing) {}

// Finishes the file if the caller has not, but has nowhere to report an error; call close() to
// learn whether the end was written. It is defined here because deleting State needs its full
// definition.
AudioFile::~AudioFile() { close(); }

// Sets up muxer, encoder, stream, file and header in that order, then the converter and FIFO. On
// failure it returns null with a reason, and State releases what exists by then.
std::unique_ptr<AudioFile> AudioFile::openForWriting(const std::filesystem::path& path, const FileSettings& settings,
                                                     const AudioFormat& processingFormat, std::string* error) {
  if (!processingFormat.isValid() || settings.sampleRate <= 0 || settings.channels == 0) {
    setError(error, "invalid audio format");
    return nullptr;
  }
  // Nothing here resamples or mixes channels: the converter only changes the sample type and the
  // planar or interleaved arrangement.
  if (processingFormat.sampleRate() != settings.sampleRate || processingFormat.channelCount() != settings.channels) {
    setError(error, "processing format must match the file's rate and channel count");
    return nullptr;
  }
  detail::quietLogging();
  auto state = std::make_unique<State>();
  // Both AAC types keep this codec and the planar float samples its encoder takes; the PCM
  // containers replace them below.
  const char* muxer = "adts";
  AVCodecID codecId = AV_CODEC_ID_AAC;
  AVSampleFormat sampleFormat = AV_SAMPLE_FMT_FLTP;
  switch (settings.type) {
    case FileType::adtsAAC: muxer = "adts"; break;
    case FileType::m4aAAC: muxer = "ipod"; break;
    case FileType::wav: muxer = "wav"; break;
    case FileType::caf: muxer = "caf"; break;
  }
  if (settings.type == FileType::wav || settings.type == FileType::caf) {
    // These sample formats are interleaved, so write() fills a single plane for them, whatever the
    // channel count.
    switch (settings.pcmFormat) {
      case CommonFormat::int16: codecId = AV_CODEC_ID_PCM_S16LE; sampleFormat = AV_SAMPLE_FMT_S16; break;
      case CommonFormat::int32: codecId = AV_CODEC_ID_PCM_S32LE; sampleFormat = AV_SAMPLE_FMT_S32; break;
      case CommonFormat::float32: codecId = AV_CODEC_ID_PCM_F32LE; sampleFormat = AV_SAMPLE_FMT_FLT; break;
      case CommonFormat::float64: codecId = AV_CODEC_ID_PCM_F64LE; sampleFormat = AV_SAMPLE_FMT_DBL; break;
    }
  }
  const std::string file = path.string();
  int rc = avformat_alloc_output_context2(&state->format, nullptr, muxer, file.c_str());
  if (rc < 0 || !state->format) {
    setError(error, "no muxer: " + avError(rc));
    return nullptr;
  }
  // No encoder tags: the files are ours, and WAV headers stay the plain 44 bytes.
  state->format->flags |= AVFMT_FLAG_BITEXACT;
  // Asking by name gets FFmpeg's own AAC encoder even in a build that has others, whose sample
  // formats may differ from the planar float chosen above.
  const AVCodec* encoder = codecId == AV_CODEC_ID_AAC ? avcodec_find_encoder_by_name("aac")
                                                      : avcodec_find_encoder(codecId);
  if (!encoder) {
    setError(error, "no encoder");
    return nullptr;
  }
  state->codec = avcodec_alloc_context3(encoder);
  state->codec->sample_fmt = sampleFormat;
  state->codec->sample_rate = static_cast<int>(settings.sampleRate);
  av_channel_layout_default(&state->codec->ch_layout, static_cast<int>(settings.channels));
  // One tick per sample, which lets nextPts simply add up sample counts.
  state->codec->time_base = AVRational{1, state->codec->sample_rate};
  if (codecId == AV_CODEC_ID_AAC) state->codec->bit_rate = settings.bitRate;
  // Containers such as MP4 keep the codec's setup data in their own header rather than in the
  // stream. The encoder must know this before it is opened.
  if (state->format->oformat->flags & AVFMT_GLOBALHEADER) state->codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  rc = avcodec_open2(state->codec, encoder, nullptr);
  if (rc < 0) {
    setError(error, "cannot open encoder: " + avError(rc));
    return nullptr;
  }
  state->stream = avformat_new_stream(state->format, nullptr);
  if (!state->stream) {
    setError(error, "cannot add stream");
    return nullptr;
  }
  // Has to follow avcodec_open2, which fills in the setup data and frame size that the muxer
  // needs.
  avcodec_parameters_from_context(state->stream->codecpar, state->codec);
  state->stream->time_base = state->codec->time_base;
  rc = avio_open(&state->format->pb, file.c_str(), AVIO_FLAG_WRITE);
  if (rc < 0) {
    setError(error, "cannot create file: " + avError(rc));
    return nullptr;
  }
  rc = avformat_write_header(state->format, nullptr);
  if (rc < 0) {
    setError(error, "cannot write header: " + avError(rc));
    return nullptr;
  }
  state->headerWritten = true;
  state->frameSize = state->codec->frame_size > 0 ? state->codec->frame_size : 1024;
  // A negative setting counts as 0, which turns the periodic flush off; 0.5 s at 48000 Hz gives
  // 24000 samples.
  state->flushEvery = std::llround(std::max(0.0, settings.flushEvery) * settings.sampleRate);

  // The output side comes first in the argument list: encoder format, then processing format.
  // Layout and rate are the same on both sides.
  rc = swr_alloc_set_opts2(&state->swr, &state->codec->ch_layout, sampleFormat, state->codec->sample_rate,
                           &state->codec->ch_layout, detail::sampleFormatOf(processingFormat),
                           state->codec->sample_rate, 0, nullptr);
  if (rc < 0 || swr_init(state->swr) < 0) {
    setError(error, "cannot set up sample conversion");
    return nullptr;
  }
  // Only a starting size; av_audio_fifo_write enlarges the FIFO when a larger buffer arrives.
  state->fifo = av_audio_fifo_alloc(sampleFormat, static_cast<int>(settings.channels), state->frameSize * 2);
  state->frame = av_frame_alloc();
  state->packet = av_packet_alloc();
  if (!state->fifo || !state->frame || !state->packet) {
    setError(error, "out of memory");
    return nullptr;
  }
  // make_unique cannot reach the private constructor, hence the plain new.
  return std::unique_ptr<AudioFile>(new AudioFile(std::move(state), processingFormat));
}

// Converts the buffer, queues it and encodes as many full frames as the FIFO then holds. The rest
// waits for the next write or close(): with a frame size of 1024, a first write of 1600 frames
// encodes 1024 and leaves 576.
bool AudioFile::write(const PCMBuffer& buffer, std::string* error) {
  State& s = *state_;
  if (s.closed) {
    setError(error, "file is closed");
    return false;
  }
  if (!(buffer.format() == processing_)) {
    setError(error, "buffer format differs from the file's processing format");
    return false;
  }
  const int frames = static_cast<int>(buffer.frameLength());
  if (frames == 0) return true;
  const int channels = static_cast<int>(processing_.channelCount());
  const bool planarOut = av_sample_fmt_is_planar(s.codec->sample_fmt);
  const int outPlanes = planarOut ? channels : 1;
  // Bytes in one plane. For 1600 stereo frames, interleaved int16 needs 2 * 1600 * 2 = 6400 bytes
  // in its only plane, and planar float 4 * 1600 = 6400 in each of two.
  const int bytes = av_get_bytes_per_sample(s.codec->sample_fmt) * frames * (planarOut ? 1 : channels);
  s.scratch.resize(outPlanes);
  s.planes.resize(outPlanes);
  for (int p = 0; p < outPlanes; ++p) {
    s.scratch[p].resize(bytes);
    s.planes[p] = s.scratch[p].data();
  }
  std::vector<const uint8_t*> in(buffer.planeCount());
  for (uint32_t p = 0; p < buffer.planeCount(); ++p) in[p] = buffer.plane(p);
  // Input and output rates are equal, so room for `frames` samples is enough for the output.
  const int converted = swr_convert(s.swr, s.planes.data(), frames, in.data(), frames);
  if (converted < 0) {
    setError(error, "sample conversion failed");
    return false;
  }
  if (av_audio_fifo_write(s.fifo, reinterpret_cast<void**>(s.planes.data()), converted) < converted) {
    setError(error, "out of memory");
    return false;
  }
  while (av_audio_fifo_size(s.fifo) >= s.frameSize) {
    const int rc = s.encodeFromFifo(s.frameSize);
    if (rc < 0) {
      setError(error, "encoding failed: " + avError(rc));
      return false;
    }
  }
  // Counts the frames accepted, including those still waiting in the FIFO for a full encoder
  // frame.
  frames_ += frames;
  return true;
}

// Encodes what is left, flushes the encoder and writes the trailer. Only the first call does this
// and reports its result; later calls return true at once.
bool AudioFile::close(std::string* error) {
  State& s = *state_;
  if (s.closed) return true;
  // Set before the work starts, so that after a failure here the destructor does not try to finish
  // the file a second time.
  s.closed = true;
  int rc = 0;
  if (av_audio_fifo_size(s.fifo) > 0) rc = s.encodeFromFifo(av_audio_fifo_size(s.fifo));
  if (rc >= 0) rc = s.encode(nullptr);
  // Runs even when encoding failed, so the container is still ended around the packets already
  // written. The earlier error is the one reported.
  const int trailer = av_write_trailer(s.format);
  if (rc >= 0) rc = trailer;
  avio_closep(&s.format->pb);
  if (rc < 0) {
    setError(error, "finishing the file failed: " + avError(rc));
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------
// Reading

struct AudioFileReader::State {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  SwrContext* swr = nullptr;
  AVAudioFifo* fifo = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  int streamIndex = -1;
  int channels = 0, rate = 0;  // of the delivered buffers, fixed at opening
  AVChannelLayout outLayout{};
  // What the converter takes now; a frame of another layout, format or rate reconfigures it.
  AVChannelLayout inLayout{};
  int inFormat = -1, inRate = 0;
  // inputDone means the demuxer has no more packets, decoderDone that no more frames will come.
  // Between the two, the decoder gives out the frames it still holds.
  bool inputDone = false;
  bool decoderDone = false;
  bool failed = false;
  bool lastPacketRefused = false;  // the last packet read came out short and the decoder refused it
  // After a seek: decoded samples before this time (seconds of the track) are dropped.
  std::optional<double> trimTo;
  std::vector<std::vector<float>> planes;  // conversion scratch, reused per decoded frame
  std::vector<uint8_t*> out;

  ~State() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    if (fifo) av_audio_fifo_free(fifo);
    swr_free(&swr);
    av_channel_layout_uninit(&outLayout);
    av_channel_layout_uninit(&inLayout);
    avcodec_free_context(&codec);
    if (format) avformat_close_input(&format);
  }

  // Builds a converter from the given input to planar float in outLayout at `rate`. Those two must
  // be set before the first call.
  bool configure(const AVChannelLayout& layout, int sampleFormat, int sampleRate) {
    swr_free(&swr);
    // swr_alloc_set_opts2 only reads the layouts; FFmpeg 5's prototype lacks the const.
    if (swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_FLTP, rate, const_cast<AVChannelLayout*>(&layout),
                            static_cast<AVSampleFormat>(sampleFormat), sampleRate, 0, nullptr) < 0 ||
        swr_init(swr) < 0)
      return false;
    av_channel_layout_uninit(&inLayout);
    if (av_channel_layout_copy(&inLayout, &layout) < 0) return false;
    inFormat = sampleFormat;
    inRate = sampleRate;
    return true;
  }

  // Frames of one stream may change their layout, format or rate (stereo then mono AAC, a container
  // header that disagrees with its frames): each is checked, and the converter follows it or the frame
  // is refused. The delivered format stays the one fixed at opening.
  bool acceptFrame() {
    const int n = frame->ch_layout.nb_channels;
    // The same limit of 64 channels as in open(). Later steps read the samples through
    // extended_data, so a frame without it is refused.
    if (n <= 0 || n > 64 || frame->sample_rate <= 0 || frame->format < 0 || !frame->extended_data) return false;
    AVChannelLayout layout{};
    // A frame that gives only a channel count gets the default layout for it, as in open(), so
    // that it compares equal to a converter set up that way.
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) av_channel_layout_default(&layout, n);
    else if (av_channel_layout_copy(&layout, &frame->ch_layout) < 0) return false;
    bool ok = true;
    // Rebuilds the converter only on a change: stereo frames followed by mono ones cause one
    // rebuild, at the first mono frame.
    if (av_channel_layout_compare(&layout, &inLayout) != 0 || frame->format != inFormat || frame->sample_rate != inRate)
      ok = configure(layout, frame->format, frame->sample_rate);
    av_channel_layout_uninit(&layout);
    return ok;
  }

  // Converts the decoded frame, cuts off what lies before a seek's target and queues the rest.
  // AVERROR_INVALIDDATA marks a refused frame, which fill() skips; other errors stop the reading.
  int pushFrame() {
    if (!acceptFrame()) return AVERROR_INVALIDDATA;
    // An upper bound that includes samples held inside the converter while resampling; swr_convert
    // returns the real count.
    const int outSamples = swr_get_out_samples(swr, frame->nb_samples);
    planes.resize(channels);
    for (auto& plane : planes) plane.resize(std::max(outSamples, 1));
    out.resize(channels);
    for (int c = 0; c < channels; ++c) out[c] = reinterpret_cast<uint8_t*>(planes[c].data());
    const int got = swr_convert(swr, out.data(), outSamples, const_cast<const uint8_t**>(frame->extended_data),
                                frame->nb_samples);
    if (got < 0) return got;
    const int skip = trimmed(got);
    // Skips samples by moving the plane pointers forward; they are set afresh for the next frame.
    for (int c = 0; c < channels && skip > 0; ++c) out[c] += static_cast<size_t>(skip) * sizeof(float);
    if (got > skip && av_audio_fifo_write(fifo, reinterpret_cast<void**>(out.data()), got - skip) < got - skip)
      return AVERROR(ENOMEM);
    return 0;
  }

  // The track's time of a decoded frame's first sample: its timestamp from the stream's start, less the
  // encoder's priming a raw AAC stream cannot announce (an MPEG-4 file's edit list already skips it).
  std::optional<double> frameTime() const {
    const int64_t pts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
    if (pts == AV_NOPTS_VALUE) return std::nullopt;
    const AVStream* stream = format->streams[streamIndex];
    const int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    // In a raw AAC stream at 16000 Hz with 1024 samples of priming, a frame with the stream's
    // first timestamp lies at -0.064 s.
    return (pts - start) * av_q2d(stream->time_base) - priming();
  }
  double priming() const {
    if (std::strcmp(format->iformat->name, "aac") != 0 || rate <= 0) return 0;
    const int padding = format->streams[streamIndex]->codecpar->initial_padding;
    return (padding > 0 ? padding : 1024) / static_cast<double>(rate);
  }
  // How many of the `got` converted samples of the frame lie before the seek's target.
  int trimmed(int got) {
    if (!trimTo || got <= 0) return 0;
    auto at = frameTime();
    // Without a timestamp the frame cannot be placed, so trimming is given up and its samples are
    // delivered.
    if (!at) {
      trimTo.reset();
      return 0;
    }
    // For a target of 1.0 s at 16000 Hz, a 1024-sample frame at 0.9 s has 1600 samples to go: it
    // is dropped whole and trimming goes on. One at 0.98 s loses 320 samples and ends the
    // trimming. A negative value means the frame starts after the target and is kept whole.
    const double before = (*trimTo - *at) * rate;
    if (before >= got) return got;
    trimTo.reset();
    return before > 0 ? static_cast<int>(std::llround(before)) : 0;
  }

  // Decodes until the fifo holds `wanted` frames or the track ends.
  void fill(int wanted) {
    // Takes frames out first and reads a packet only when the decoder asks for one, as a packet
    // may yield several frames. A whole frame is queued at a time, so the FIFO may end up with
    // more than `wanted`.
    while (!failed && !decoderDone && av_audio_fifo_size(fifo) < wanted) {
      int rc = avcodec_receive_frame(codec, frame);
      if (rc == 0) {
        const int pushed = pushFrame();
        if (pushed < 0 && pushed != AVERROR_INVALIDDATA) failed = true;  // a refused frame is skipped
        av_frame_unref(frame);
        continue;
      }
      if (rc == AVERROR_EOF) {
        decoderDone = true;
        break;
      }
      if (rc != AVERROR(EAGAIN)) {
        failed = true;
        break;
      }
      if (inputDone) {
        decoderDone = true;
        break;
      }
      rc = av_read_frame(format, packet);
      // A read error, or a track whose last packet came out short and undecodable (the data of a file
      // that breaks off in the middle), is a failure rather than the end of the track. A short last
      // packet that decodes (PCM of unknown length, as pipes write it) is simply the end.
      if ((rc < 0 && rc != AVERROR_EOF) || (rc == AVERROR_EOF && lastPacketRefused)) {
        failed = true;
        break;
      }
      if (rc < 0) {
        inputDone = true;
        // A null packet tells the decoder to give out its remaining frames, which the next rounds
        // collect.
        avcodec_send_packet(codec, nullptr);
        continue;
      }
      if (packet->stream_index == streamIndex) {
        const bool cut = packet->flags & AV_PKT_FLAG_CORRUPT;
        rc = avcodec_send_packet(codec, packet);
        // A damaged packet is skipped rather than ending the whole file.
        if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_INVALIDDATA) failed = true;
        // Set anew by each packet of this track, so a damaged packet in the middle is forgotten
        // once a later one arrives.
        lastPacketRefused = cut && rc == AVERROR_INVALIDDATA;
      }
      av_packet_unref(packet);
    }
  }
};

AudioFileReader::AudioFileReader(std::unique_ptr<State> state, const AudioFormat& processing, double duration)
    : state_(std::move(state)), processing_(processing), duration_(duration) {}

AudioFileReader::~AudioFileReader() = default;

std::unique_ptr<AudioFileReader> AudioFileReader::open(const std::filesystem::path& path, std::string* error) {
  detail::quietLogging();
  auto state = std::make_unique<State>();
  const std::string file = path.string();
  int rc = avformat_open_input(&state->format, file.c_str(), nullptr, nullptr);
  if (rc < 0) {
    setError(error, "cannot open: " + avError(rc));
    return nullptr;
  }
  rc = avformat_find_stream_info(state->format, nullptr);
  if (rc < 0) {
    setError(error, "cannot read stream info: " + avError(rc));
    return nullptr;
  }
  const AVCodec* decoder = nullptr;
  // Takes the audio stream FFmpeg ranks best and returns its index. A track this FFmpeg build has
  // no decoder for ends in the same error as having none.
  rc = av_find_best_stream(state->format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (rc < 0 || !decoder) {
    setError(error, noAudioTrack);
    return nullptr;
  }
  state->streamIndex = rc;
  AVStream* stream = state->format->streams[rc];
  state->codec = avcodec_alloc_context3(decoder);
  avcodec_parameters_to_context(state->codec, stream->codecpar);
  rc = avcodec_open2(state->codec, decoder, nullptr);
  if (rc < 0) {
    setError(error, "cannot open decoder: " + avError(rc));
    return nullptr;
  }
  // Some files state only a channel count, or nothing: 2 becomes plain stereo and 0 is tried as
  // mono.
  if (state->codec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || state->codec->ch_layout.nb_channels == 0) {
    const int n = std::max(1, state->codec->ch_layout.nb_channels);
    av_channel_layout_uninit(&state->codec->ch_layout);
    av_channel_layout_default(&state->codec->ch_layout, n);
  }
  state->channels = state->codec->ch_layout.nb_channels;
  const int rate = state->codec->sample_rate;
  if (rate <= 0 || state->channels <= 0 || state->channels > 64) {
    setError(error, "unknown audio format");
    return nullptr;
  }
  state->rate = rate;
  if (av_channel_layout_copy(&state->outLayout, &state->codec->ch_layout) < 0 ||
      !state->configure(state->codec->ch_layout, state->codec->sample_fmt, rate)) {
    setError(error, "cannot set up sample conversion");
    return nullptr;
  }
  state->fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, state->channels, 4096);
  state->frame = av_frame_alloc();
  state->packet = av_packet_alloc();
  if (!state->fifo || !state->frame || !state->packet) {
    setError(error, "out of memory");
    return nullptr;
  }
  double duration = 0;
  // The stream's duration is in its own time base, the container's in microseconds; the stream's
  // is preferred.
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
    duration = stream->duration * av_q2d(stream->time_base);
  else if (state->format->duration != AV_NOPTS_VALUE && state->format->duration > 0)
    duration = state->format->duration / static_cast<double>(AV_TIME_BASE);
  const AudioFormat processing(CommonFormat::float32, rate, static_cast<uint32_t>(state->channels), false);
  // Read before state is moved into the reader, after which the local pointer is null.
  const bool estimated = state->format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE;
  auto reader = std::unique_ptr<AudioFileReader>(new AudioFileReader(std::move(state), processing, duration));
  reader->estimated_ = estimated;
  return reader;
}

PCMBuffer::Ptr AudioFileReader::read(uint32_t maxFrames) {
  State& s = *state_;
  if (maxFrames == 0) return nullptr;
  s.fill(static_cast<int>(maxFrames));
  const int available = std::min<int>(av_audio_fifo_size(s.fifo), static_cast<int>(maxFrames));
  // Frames decoded before a failure are still delivered: with 300 left in the FIFO, read(4096)
  // returns 300 and the next call null.
  if (available <= 0) return nullptr;
  auto buffer = PCMBuffer::make(processing_, static_cast<uint32_t>(available));
  std::vector<void*> planes(s.channels);
  for (int c = 0; c < s.channels; ++c) planes[c] = buffer->plane(static_cast<uint32_t>(c));
  const int got = av_audio_fifo_read(s.fifo, planes.data(), available);
  if (got <= 0) return nullptr;
  buffer->setFrameLength(static_cast<uint32_t>(got));
  return buffer;
}

bool AudioFileReader::failed() const { return state_->failed; }

// Adds up packet durations to the end of the file, which uses up the input; the seek at the end
// returns to the start. For raw AAC at 16000 Hz, 32 packets of 1024 samples make 2.048 s, less
// 0.064 s of priming: 1.984 s.
double AudioFileReader::measureDuration() {
  State& s = *state_;
  const AVStream* stream = s.format->streams[s.streamIndex];
  int64_t total = 0;
  AVPacket* packet = av_packet_alloc();
  if (!packet) return 0;
  while (av_read_frame(s.format, packet) >= 0) {
    if (packet->stream_index == s.streamIndex && packet->duration > 0) total += packet->duration;
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  const double seconds = total * av_q2d(stream->time_base) - s.priming();
  seek(0);
  return seconds > 0 ? seconds : 0;
}

bool AudioFileReader::seek(double seconds) {
  State& s = *state_;
  if (!std::isfinite(seconds)) return false;
  seconds = std::max(0.0, seconds);
  const AVStream* stream = s.format->streams[s.streamIndex];
  // A little before the target, so the decoder has the frames a sample at the target depends on.
  const double from = std::max(0.0, seconds - 0.25) + s.priming();
  const int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
  const int64_t ts = start + static_cast<int64_t>(from / av_q2d(stream->time_base));
  // If the indexed seek fails, going back to the start also works: trimTo then drops everything up
  // to the target, at the cost of decoding it.
  if (av_seek_frame(s.format, s.streamIndex, ts, AVSEEK_FLAG_BACKWARD) < 0 &&
      avformat_seek_file(s.format, s.streamIndex, INT64_MIN, start, start, 0) < 0)
    return false;
  avcodec_flush_buffers(s.codec);
  swr_init(s.swr);  // drops what the converter held
  av_audio_fifo_reset(s.fifo);
  // Clearing the flags lets a reader that reached the end, or failed, read again.
  s.inputDone = s.decoderDone = s.failed = s.lastPacketRefused = false;
  // Matters for a target of 0 too: in raw AAC it removes the priming, which a reader that was just
  // opened still delivers.
  s.trimTo = seconds;
  return true;
}

PCMBuffer::Ptr AudioFileReader::readAll() {
  std::vector<PCMBuffer::Ptr> parts;
  size_t total = 0;
  while (auto part = read(1 << 16)) {
    total += part->frameLength();
    parts.push_back(std::move(part));
  }
  // The total is known only once reading ends, so the parts are collected first and then copied
  // channel by channel. With no parts the result has length 0.
  auto all = PCMBuffer::make(processing_, static_cast<uint32_t>(total));
  uint32_t at = 0;
  const size_t bytes = processing_.bytesPerSample();
  for (const auto& part : parts) {
    for (uint32_t c = 0; c < processing_.channelCount(); ++c)
      std::copy_n(part->plane(c), part->frameLength() * bytes, all->plane(c) + at * bytes);
    at += part->frameLength();
  }
  all->setFrameLength(at);
  return all;
}

}  // namespace ondrel::platform::audio
