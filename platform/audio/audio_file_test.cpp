/*
 * Tests writing, reading and remuxing on real files in a temporary directory made for each test.
 * Tones and clicks of known pitch, loudness and position are written, read back and measured
 * within tolerances, because AAC changes samples and adds priming and padding at the ends. Files
 * of other origin are produced by driving FFmpeg directly, or by joining, cutting and patching the
 * bytes of written files. Remuxed files are also compared packet by packet with their source.
 */
#include "platform/audio/audio_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <numbers>

#include "platform/audio/audio_remux.h"
#include "platform/audio/ffmpeg_util.h"
#include "platform/audio/media_info.h"

namespace ondrel::platform::audio {
namespace {

namespace fs = std::filesystem;

class AudioFileTest : public testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/ondrel-audio-file-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // `seconds` of a 440 Hz tone written in 0.1 s buffers.
  void writeTone(const fs::path& path, FileType type, double rate, uint32_t channels, double seconds) {
    const AudioFormat format(CommonFormat::float32, rate, channels, false);
    std::string error;
    // The bit rate counts only for the AAC types and the int16 format only for WAV and CAF, so one
    // set of settings serves them all.
    auto file = AudioFile::openForWriting(path, {type, rate, channels, 32000, CommonFormat::int16}, format, &error);
    ASSERT_TRUE(file) << error;
    // At 16000 Hz this is 1600 frames, not a multiple of AAC's 1024, so the writer has to carry
    // remainders from one buffer to the next.
    const uint32_t chunk = static_cast<uint32_t>(rate / 10);
    const int64_t total = std::llround(seconds * rate);
    for (int64_t at = 0; at < total; at += chunk) {
      const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(chunk, total - at));
      auto buffer = PCMBuffer::make(format, n);
      // The phase comes from the position in the whole tone, at + i, so the sine runs on without a
      // jump between buffers.
      for (uint32_t c = 0; c < channels; ++c)
        for (uint32_t i = 0; i < n; ++i)
          buffer->floatChannelData(c)[i] = 0.4f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * (at + i) / rate));
      buffer->setFrameLength(n);
      // A failed ASSERT leaves only this helper; the test that called it carries on.
      ASSERT_TRUE(file->write(*buffer, &error)) << error;
    }
    // Closed explicitly because the destructor would hide an error in finishing the file.
    ASSERT_TRUE(file->close(&error)) << error;
  }

  fs::path dir_;
};

// Zero crossings per second of channel 0, about twice the frequency.
double dominantFrequency(const std::vector<float>& samples, double rate) {
  int crossings = 0;
  for (size_t i = 1; i < samples.size(); ++i)
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  // A sine crosses zero twice per period, so half the crossings per second is the frequency: 440
  // crossings in 8000 samples at 16000 Hz are 440 / 2 / 0.5 = 440 Hz.
  return crossings / 2.0 / (samples.size() / rate);
}

struct RoundTripCase {
  const char* name;
  FileType type;
  const char* extension;
  double rate;
  uint32_t channels;
  double frameSlack;  // encoder priming and padding, in frames
  // GoogleTest finds this function by argument lookup and prints the case's name instead of its
  // raw bytes.
  friend void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }
};

class AudioFileRoundTrip : public AudioFileTest, public testing::WithParamInterface<RoundTripCase> {};

TEST_P(AudioFileRoundTrip, ReadsBackWhatWasWritten) {
  const RoundTripCase& c = GetParam();
  const fs::path path = dir_ / (std::string("tone") + c.extension);
  writeTone(path, c.type, c.rate, c.channels, 1.0);
  std::string error;
  auto reader = AudioFileReader::open(path, &error);
  ASSERT_TRUE(reader) << error;
  EXPECT_EQ(reader->processingFormat(), AudioFormat(CommonFormat::float32, c.rate, c.channels, false));
  auto all = reader->readAll();
  // The PCM cases have a slack of 0, so exactly as many frames must come back as were written.
  EXPECT_NEAR(all->frameLength(), c.rate, c.frameSlack);
  // The last channel, so the stereo case looks at channel 1 and would notice if only the first
  // were filled.
  auto samples = all->channelSamples(c.channels - 1);
  // The middle half keeps the priming and padding at the ends out of the measurement; of 16000
  // samples it takes 4000 to 12000.
  std::vector<float> middle(samples.begin() + samples.size() / 4, samples.begin() + samples.size() * 3 / 4);
  EXPECT_NEAR(dominantFrequency(middle, c.rate), 440, 10);
  double energy = 0;
  for (float v : middle) energy += v * v;
  // A sine of amplitude 0.4 has a root mean square of 0.4 / sqrt(2), about 0.283. This catches
  // wrong scaling, which the frequency check would miss.
  EXPECT_NEAR(std::sqrt(energy / middle.size()), 0.4 / std::sqrt(2.0), 0.04);
  ASSERT_TRUE(mediaDuration(path));
  // For the mono ADTS case the tolerance is 2048 / 16000 + 0.05 = 0.178 s.
  EXPECT_NEAR(*mediaDuration(path), 1.0, c.frameSlack / c.rate + 0.05);
}

INSTANTIATE_TEST_SUITE_P(Types, AudioFileRoundTrip,
                         testing::Values(RoundTripCase{"Wav", FileType::wav, ".wav", 16000, 1, 0},
                                         RoundTripCase{"Caf", FileType::caf, ".caf", 24000, 1, 0},
                                         RoundTripCase{"AdtsMono", FileType::adtsAAC, ".aac", 16000, 1, 2048},
                                         RoundTripCase{"AdtsStereo", FileType::adtsAAC, ".aac", 48000, 2, 2048},
                                         RoundTripCase{"M4a", FileType::m4aAAC, ".m4a", 48000, 1, 2048}),
                         [](const auto& info) { return std::string(info.param.name); });

// Encodes one second of a 440 Hz tone straight through FFmpeg with any audio encoder, optionally beside a
// video track, as files from other programs come.
void encodeForeignFile(const fs::path& path, const char* audioEncoder, bool withVideo) {
  AVFormatContext* out = nullptr;
  // With no format named, FFmpeg picks the container from the file name's extension.
  ASSERT_GE(avformat_alloc_output_context2(&out, nullptr, nullptr, path.c_str()), 0);
  AVCodecContext* video = nullptr;
  AVStream* videoStream = nullptr;
  if (withVideo) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    ASSERT_TRUE(codec);
    video = avcodec_alloc_context3(codec);
    video->width = 64;
    video->height = 64;
    video->pix_fmt = AV_PIX_FMT_YUV420P;
    video->time_base = AVRational{1, 10};
    if (out->oformat->flags & AVFMT_GLOBALHEADER) video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    ASSERT_GE(avcodec_open2(video, codec, nullptr), 0);
    // Added before the audio, so in files with both the video is stream 0 and the audio stream 1.
    videoStream = avformat_new_stream(out, nullptr);
    avcodec_parameters_from_context(videoStream->codecpar, video);
    videoStream->time_base = video->time_base;
  }
  const AVCodec* codec = avcodec_find_encoder_by_name(audioEncoder);
  ASSERT_TRUE(codec);
  AVCodecContext* audio = avcodec_alloc_context3(codec);
  // Takes the encoder's first sample format; the switch further down writes the tone as 16-bit,
  // 32-bit or float to match.
  audio->sample_fmt = codec->sample_fmts[0];
  audio->sample_rate = 44100;
  av_channel_layout_default(&audio->ch_layout, 1);
  audio->bit_rate = 64000;
  audio->time_base = AVRational{1, 44100};
  if (out->oformat->flags & AVFMT_GLOBALHEADER) audio->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  ASSERT_GE(avcodec_open2(audio, codec, nullptr), 0);
  AVStream* audioStream = avformat_new_stream(out, nullptr);
  avcodec_parameters_from_context(audioStream->codecpar, audio);
  audioStream->time_base = audio->time_base;
  ASSERT_GE(avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
  // Both streams must exist by now, as the header describes them.
  ASSERT_GE(avformat_write_header(out, nullptr), 0);

  AVPacket* packet = av_packet_alloc();
  // Sends one frame, or the flush when null, and muxes the packets that come out. Timestamps go
  // from the codec's time base to the one the muxer chose for the stream.
  auto drain = [&](AVCodecContext* context, AVStream* stream, AVFrame* frame) {
    avcodec_send_frame(context, frame);
    while (avcodec_receive_packet(context, packet) == 0) {
      av_packet_rescale_ts(packet, context->time_base, stream->time_base);
      packet->stream_index = stream->index;
      av_interleaved_write_frame(out, packet);
    }
  };
  AVFrame* frame = av_frame_alloc();
  if (video) {
    for (int i = 0; i < 10; ++i) {
      // The encoder may still refer to the previous picture, so each one gets a new buffer.
      av_frame_unref(frame);
      frame->format = video->pix_fmt;
      frame->width = 64;
      frame->height = 64;
      av_frame_get_buffer(frame, 0);
      // In YUV 4:2:0 the brightness plane has 64 lines and the two color planes 32 each. The fill
      // value rises by 16 per picture, from 0 to 144.
      for (int plane = 0; plane < 3; ++plane)
        std::fill_n(frame->data[plane], frame->linesize[plane] * (plane ? 32 : 64), static_cast<uint8_t>(16 * i));
      frame->pts = i;
      drain(video, videoStream, frame);
    }
    // The whole video is sent before any audio; av_interleaved_write_frame holds packets back and
    // puts them in time order.
    drain(video, videoStream, nullptr);
  }
  const int frameSize = audio->frame_size > 0 ? audio->frame_size : 1024;
  for (int at = 0; at < 44100; at += frameSize) {
    av_frame_unref(frame);
    frame->format = audio->sample_fmt;
    frame->sample_rate = 44100;
    av_channel_layout_copy(&frame->ch_layout, &audio->ch_layout);
    // The last frame takes what remains: with frames of 1152, 38 full ones cover 43776 samples and
    // the last has 324.
    frame->nb_samples = std::min(frameSize, 44100 - at);
    av_frame_get_buffer(frame, 0);
    // With a single channel, planar and interleaved samples lie the same way in data[0], so each
    // pair of formats can share a line.
    for (int i = 0; i < frame->nb_samples; ++i) {
      const double v = 0.4 * std::sin(2 * std::numbers::pi * 440 * (at + i) / 44100.0);
      switch (audio->sample_fmt) {
        case AV_SAMPLE_FMT_S16P:
        case AV_SAMPLE_FMT_S16: reinterpret_cast<int16_t*>(frame->data[0])[i] = static_cast<int16_t>(v * 32767); break;
        case AV_SAMPLE_FMT_S32P:
        case AV_SAMPLE_FMT_S32: reinterpret_cast<int32_t*>(frame->data[0])[i] = static_cast<int32_t>(v * 2147483647.0); break;
        default: reinterpret_cast<float*>(frame->data[0])[i] = static_cast<float>(v); break;
      }
    }
    frame->pts = at;
    drain(audio, audioStream, frame);
  }
  // The encoder holds back samples, so without this flush the end of the tone would be missing.
  drain(audio, audioStream, nullptr);
  av_write_trailer(out);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&audio);
  // Does nothing when there was no video, as the pointer is then still null.
  avcodec_free_context(&video);
  avio_closep(&out->pb);
  avformat_free_context(out);
}

struct ForeignCase {
  const char* name;
  const char* file;
  const char* encoder;
  bool withVideo;
  friend void PrintTo(const ForeignCase& c, std::ostream* os) { *os << c.name; }
};

class ForeignFiles : public AudioFileTest, public testing::WithParamInterface<ForeignCase> {};

TEST_P(ForeignFiles, ReadsTheAudioTrack) {
  const ForeignCase& c = GetParam();
  const fs::path path = dir_ / c.file;
  encodeForeignFile(path, c.encoder, c.withVideo);
  std::string error;
  auto reader = AudioFileReader::open(path, &error);
  ASSERT_TRUE(reader) << error;
  EXPECT_EQ(reader->processingFormat(), AudioFormat(CommonFormat::float32, 44100, 1, false));
  auto all = reader->readAll();
  // Allows about 68 ms for priming and padding (3000 of 44100 frames).
  EXPECT_NEAR(all->frameLength(), 44100, 3000);
  auto samples = all->channelSamples();
  std::vector<float> middle(samples.begin() + samples.size() / 4, samples.begin() + samples.size() * 3 / 4);
  EXPECT_NEAR(dominantFrequency(middle, 44100), 440, 10);
  ASSERT_TRUE(mediaDuration(path));
  EXPECT_NEAR(*mediaDuration(path), 1.0, 0.1);
}

// In the two files with video the audio is not the first stream, so the reader has to find it by
// type.
INSTANTIATE_TEST_SUITE_P(Formats, ForeignFiles,
                         testing::Values(ForeignCase{"Mp3", "song.mp3", "libmp3lame", false},
                                         ForeignCase{"Flac", "take.flac", "flac", false},
                                         ForeignCase{"VideoWithAac", "call.mp4", "aac", true},
                                         ForeignCase{"VideoWithMp3", "screen.mkv", "libmp3lame", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioFileTest, WavHeaderOfInt16MonoFile) {
  const fs::path path = dir_ / "x.wav";
  writeTone(path, FileType::wav, 16000, 1, 0.5);
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GE(bytes.size(), 44u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 12), "WAVE");
  // WAV fields are little-endian: the bytes 0x10 0x00 at offset 34 read as 16.
  auto u16 = [&](size_t at) { return bytes[at] | bytes[at + 1] << 8; };
  EXPECT_EQ(u16(20), 1);   // PCM
  EXPECT_EQ(u16(22), 1);   // mono
  EXPECT_EQ(u16(34), 16);  // bits
  // The data chunk starts at offset 36 only if no other chunk follows the format chunk, which is
  // what the writer's bit-exact flag ensures.
  EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "data");
  // Half a second at 16000 Hz is 8000 samples of 2 bytes, so 16000 bytes after the 44-byte header.
  EXPECT_EQ(bytes.size(), 44u + 16000u);
}

TEST_F(AudioFileTest, OpeningRejectsMismatchedFormatsAndUnwritablePaths) {
  const AudioFormat mono = AudioFormat::float32Mono(16000);
  std::string error;
  // The settings ask for 48000 Hz while the buffers would come at 16000, and the writer does not
  // resample.
  EXPECT_FALSE(AudioFile::openForWriting(dir_ / "a.aac", {FileType::adtsAAC, 48000, 1}, mono, &error));
  EXPECT_FALSE(error.empty());
  // The formats match here, so the failure comes from creating a file in a directory that does not
  // exist.
  EXPECT_FALSE(AudioFile::openForWriting(dir_ / "missing" / "a.aac", {FileType::adtsAAC, 16000, 1}, mono, &error));
  auto file = AudioFile::openForWriting(dir_ / "b.aac", {FileType::adtsAAC, 16000, 1}, mono);
  ASSERT_TRUE(file);
  // Rate and channel count agree with the file; only the sample type differs, and that alone must
  // be refused.
  EXPECT_FALSE(file->write(*PCMBuffer::make(AudioFormat::int16Mono(16000), 10)));
}

// ADTS frames carry their own channel count and rate: a stereo stream that goes on in mono (or at another
// rate) must be converted frame by frame into the format fixed at opening, never read past its planes.
TEST_F(AudioFileTest, ReaderFollowsFramesWhoseLayoutOrRateChanges) {
  struct Part {
    double rate;
    uint32_t channels;
  };
  // Fewer channels, fewer channels at a higher rate, more channels, and a lower rate alone.
  const std::vector<std::vector<Part>> cases = {
      {{8000, 2}, {8000, 1}}, {{8000, 2}, {16000, 1}}, {{8000, 1}, {8000, 2}}, {{16000, 2}, {8000, 2}}};
  for (const auto& parts : cases) {
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) {
      const fs::path piece = dir_ / ("piece" + std::to_string(i) + ".aac");
      writeTone(piece, FileType::adtsAAC, parts[i].rate, parts[i].channels, 0.5);
      std::ifstream in(piece, std::ios::binary);
      // ADTS has no file header, so appending one file's bytes to another's gives a valid longer
      // stream.
      joined.append(std::istreambuf_iterator<char>(in), {});
    }
    const fs::path file = dir_ / "joined.aac";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << joined;
    SCOPED_TRACE(std::to_string(parts[0].channels) + "ch " + std::to_string(parts[0].rate) + " then " +
                 std::to_string(parts[1].channels) + "ch " + std::to_string(parts[1].rate));
    std::string error;
    auto reader = AudioFileReader::open(file, &error);
    ASSERT_TRUE(reader) << error;
    const double rate = reader->processingFormat().sampleRate();
    auto all = reader->readAll();
    ASSERT_TRUE(all);
    EXPECT_EQ(reader->processingFormat().channelCount(), parts[0].channels);
    // Both halves, in the first half's rate (each piece adds the encoder's priming and padding).
    const double seconds = all->frameLength() / rate;
    // Two tones of 0.5 s make 1.0 s; priming adds 1024 samples per piece, which is 0.128 s at 8000
    // Hz. Losing one piece, or taking its rate wrongly, would leave the range.
    EXPECT_GT(seconds, 0.95);
    EXPECT_LT(seconds, 1.4);
    // Starts 400 samples past the midpoint to stay clear of the joint, and stops 400 before the
    // end. A 16000 Hz piece taken for 8000 Hz would sound at 220 Hz here.
    std::vector<float> tail(all->floatChannelData(0) + all->frameLength() / 2 + 400,
                            all->floatChannelData(0) + all->frameLength() - 400);
    EXPECT_NEAR(dominantFrequency(tail, rate), 440, 30);
  }
}

TEST_F(AudioFileTest, ReaderRejectsMissingAndNonMediaFiles) {
  EXPECT_FALSE(AudioFileReader::open(dir_ / "nothing.wav"));
  std::ofstream(dir_ / "text.m4a") << "not audio at all";
  EXPECT_FALSE(AudioFileReader::open(dir_ / "text.m4a"));
  EXPECT_FALSE(mediaDuration(dir_ / "nothing.wav"));
}

// The AAC payloads of every packet in a file, without ADTS headers.
std::vector<std::vector<uint8_t>> aacPayloads(const fs::path& path) {
  std::vector<std::vector<uint8_t>> out;
  AVFormatContext* context = nullptr;
  // A file that does not open gives an empty list, so callers that compare lists should check that
  // theirs has entries.
  if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0) return out;
  avformat_find_stream_info(context, nullptr);
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(context, packet) >= 0) {
    const uint8_t* data = packet->data;
    int size = packet->size;
    // An ADTS header starts with twelve set bits. The lowest bit of the second byte says there is
    // no checksum: 0xF1 means 7 header bytes, 0xF0 means 9. Packets from an M4A file carry no such
    // header and are taken as they are.
    if (size >= 7 && data[0] == 0xFF && (data[1] & 0xF0) == 0xF0) {
      const int header = (data[1] & 1) ? 7 : 9;
      data += header;
      size -= header;
    }
    out.emplace_back(data, data + size);
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&context);
  return out;
}

TEST_F(AudioFileTest, RemuxCopiesPacketsAndCutsAtTheEndTime) {
  const fs::path aac = dir_ / "system.aac";
  const fs::path m4a = dir_ / "system.m4a";
  writeTone(aac, FileType::adtsAAC, 16000, 1, 3.0);
  const RemuxResult result = remuxToM4A(aac, m4a, 1.5);
  ASSERT_TRUE(result.ok) << result.error;
  auto reader = AudioFileReader::open(m4a);
  ASSERT_TRUE(reader);
  const double frameSeconds = 1024.0 / 16000;
  // Packets are copied whole, so the cut can only fall between them; one frame is 64 ms at 16000
  // Hz.
  EXPECT_NEAR(reader->readAll()->frameLength() / 16000.0, 1.5, frameSeconds);
  const auto source = aacPayloads(aac);
  const auto copied = aacPayloads(m4a);
  ASSERT_FALSE(copied.empty());
  // Together with the loop below this shows that the copy is a true beginning of the source: fewer
  // packets, the same bytes, in the same order.
  ASSERT_LT(copied.size(), source.size());
  for (size_t i = 0; i < copied.size(); ++i) ASSERT_EQ(copied[i], source[i]) << "packet " << i;
}

TEST_F(AudioFileTest, RemuxWithoutEndTimeKeepsEveryPacket) {
  const fs::path aac = dir_ / "mic.aac";
  writeTone(aac, FileType::adtsAAC, 24000, 1, 2.0);
  ASSERT_TRUE(remuxToM4A(aac, dir_ / "mic.m4a", std::nullopt).ok);
  EXPECT_EQ(aacPayloads(dir_ / "mic.m4a").size(), aacPayloads(aac).size());
  ASSERT_TRUE(mediaDuration(dir_ / "mic.m4a"));
  // Two AAC frames of tolerance, about 85 ms at 24000 Hz.
  EXPECT_NEAR(*mediaDuration(dir_ / "mic.m4a"), 2.0, 2 * 1024.0 / 24000);
}

// The first edit of a file's edit list: media time and segment duration (in the movie's time scale).
std::optional<std::pair<int64_t, int64_t>> firstEdit(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Searches the raw bytes for the box's name instead of walking the box tree. After the name come
  // a version byte, three flag bytes, a four-byte entry count and then the entries.
  const auto at = bytes.find("elst");
  // 12 bytes for name, version, flags and count, and 16 for the larger form of the two fields read
  // below.
  if (at == std::string::npos || at + 12 + 16 > bytes.size()) return std::nullopt;
  auto be = [&](size_t offset, int size) {
    int64_t v = 0;
    // MP4 numbers are big-endian: 00 00 04 00 gives 1024.
    for (int i = 0; i < size; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[offset + i]);
    return v;
  };
  const bool wide = bytes[at + 4] == 1;  // version 1: 64-bit fields
  const size_t entry = at + 12;
  if (be(at + 8, 4) < 1) return std::nullopt;
  const int size = wide ? 8 : 4;
  // The box stores the duration first and the media time second; the pair returns them the other
  // way round. The cast keeps the sign of a 32-bit media time, where -1 marks an empty edit.
  return std::pair{wide ? be(entry + 8, 8) : static_cast<int32_t>(be(entry + 4, 4)), be(entry, size)};
}

TEST_F(AudioFileTest, RemuxSkipsTheEncodersPrimingSoTheSoundKeepsItsTime) {
  // A click 0.5 s in: after the remux it plays 0.5 s in, not 1,024 samples (21-64 ms) late.
  const double rate = 24000;
  const AudioFormat format(CommonFormat::float32, rate, 1, false);
  const fs::path aac = dir_ / "mic.aac";
  const fs::path m4a = dir_ / "mic.m4a";
  {
    std::string error;
    auto file = AudioFile::openForWriting(aac, {FileType::adtsAAC, rate, 1, 64000, CommonFormat::int16}, format, &error);
    ASSERT_TRUE(file) << error;
    std::vector<float> samples(static_cast<size_t>(rate), 0.f);
    // 48 samples from 0.5 s at 24000 Hz, so the middle of the click is sample 12024.
    for (size_t i = 12000; i < 12048; ++i) samples[i] = 0.8f;
    auto buffer = PCMBuffer::fromFloats(rate, samples);
    ASSERT_TRUE(file->write(*buffer, &error)) << error;
    ASSERT_TRUE(file->close(&error)) << error;
  }
  ASSERT_TRUE(remuxToM4A(aac, m4a, std::nullopt).ok);
  const auto edit = firstEdit(m4a);
  ASSERT_TRUE(edit) << "no edit list";
  // Playback starts after the first 1024 samples, which are the encoder's priming.
  EXPECT_EQ(edit->first, 1024) << "media time of the first edit";
  auto reader = AudioFileReader::open(m4a);
  ASSERT_TRUE(reader);
  auto all = reader->readAll();
  ASSERT_TRUE(all);
  const float* decoded = all->floatChannelData(0);
  uint32_t loudest = 0;
  for (uint32_t i = 0; i < all->frameLength(); ++i)
    if (std::abs(decoded[i]) > std::abs(decoded[loudest])) loudest = i;
  // If the priming were played, the click would lie near 13048, far outside the tolerance of 48
  // samples.
  EXPECT_NEAR(static_cast<double>(loudest), 12024.0, 48.0);
  EXPECT_NEAR(all->frameLength(), rate, 1024);
}

TEST_F(AudioFileTest, RemuxFailsForMissingOrNonAacSources) {
  EXPECT_FALSE(remuxToM4A(dir_ / "none.aac", dir_ / "none.m4a", 1.0).ok);
  writeTone(dir_ / "pcm.wav", FileType::wav, 16000, 1, 0.2);
  // The source is readable audio but holds PCM, so this failure is about the codec, not about a
  // missing file.
  const RemuxResult result = remuxToM4A(dir_ / "pcm.wav", dir_ / "pcm.m4a", std::nullopt);
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.error.empty());
  // An end time at or before the start would give an unreadable file: refused.
  writeTone(dir_ / "short.aac", FileType::adtsAAC, 16000, 1, 1.0);
  EXPECT_FALSE(remuxToM4A(dir_ / "short.aac", dir_ / "short.m4a", 0.0).ok);
  EXPECT_FALSE(remuxToM4A(dir_ / "short.aac", dir_ / "short.m4a", -2.0).ok);
}

// Copies the packets of an ADTS file into an MP4 container straight through FFmpeg, as a recorder of
// another program would, with the given container options ("movflags") and creation date.
void remuxToMp4(const fs::path& aac, const fs::path& mp4, const char* movflags, const char* creationTime) {
  AVFormatContext* in = nullptr;
  ASSERT_GE(avformat_open_input(&in, aac.c_str(), nullptr, nullptr), 0);
  avformat_find_stream_info(in, nullptr);
  AVFormatContext* out = nullptr;
  avformat_alloc_output_context2(&out, nullptr, "mp4", mp4.c_str());
  AVStream* st = avformat_new_stream(out, nullptr);
  avcodec_parameters_copy(st->codecpar, in->streams[0]->codecpar);
  // The tag copied from the input belongs to that container; 0 lets the MP4 muxer choose its own.
  st->codecpar->codec_tag = 0;
  // Must be set before the header is written, because the muxer takes the metadata from the
  // context.
  if (creationTime) av_dict_set(&out->metadata, "creation_time", creationTime, 0);
  AVDictionary* options = nullptr;
  if (movflags) av_dict_set(&options, "movflags", movflags, 0);
  ASSERT_GE(avio_open(&out->pb, mp4.c_str(), AVIO_FLAG_WRITE), 0);
  ASSERT_GE(avformat_write_header(out, &options), 0);
  // avformat_write_header leaves the options it did not use in the dictionary, so it still has to
  // be freed.
  av_dict_free(&options);
  AVPacket* p = av_packet_alloc();
  while (av_read_frame(in, p) >= 0) {
    av_packet_rescale_ts(p, in->streams[0]->time_base, st->time_base);
    av_interleaved_write_frame(out, p);
  }
  av_write_trailer(out);
  av_packet_free(&p);
  avio_closep(&out->pb);
  avformat_free_context(out);
  avformat_close_input(&in);
}

TEST_F(AudioFileTest, CreationDateComesFromMetadata) {
  const fs::path path = dir_ / "dated.m4a";
  writeTone(dir_ / "src.aac", FileType::adtsAAC, 16000, 1, 0.3);
  remuxToMp4(dir_ / "src.aac", path, nullptr, "2024-05-01T10:20:30.000000Z");
  using namespace std::chrono;
  const auto date = mediaCreationDate(path);
  ASSERT_TRUE(date);
  EXPECT_EQ(*date, sys_days{2024y / May / 1} + 10h + 20min + 30s);
  // The raw ADTS source was given no date, so there must be no value rather than a made-up one.
  EXPECT_FALSE(mediaCreationDate(dir_ / "src.aac"));
}

// Reading stops with failed() when a file breaks off in the middle of its data (a cut-off download, a
// recorder that crashed) and leaves a last packet that does not decode; a whole file, PCM cut at a
// sample (every sample before the cut is sound) and a WAV of unknown length as a pipe writes it end
// without it.
TEST_F(AudioFileTest, ReaderTellsAFileThatBreaksOffFromTheEndOfItsTrack) {
  writeTone(dir_ / "tone.aac", FileType::adtsAAC, 16000, 1, 2.0);
  // faststart moves the index ahead of the audio data. The file cut in half below therefore still
  // opens and fails only when its data runs out.
  remuxToMp4(dir_ / "tone.aac", dir_ / "whole.m4a", "faststart", nullptr);
  writeTone(dir_ / "whole.wav", FileType::wav, 16000, 1, 2.0);
  std::string wav;
  {
    std::ifstream in(dir_ / "whole.wav", std::ios::binary);
    wav.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto write = [&](const char* name, const std::string& bytes) { std::ofstream(dir_ / name, std::ios::binary) << bytes; };
  {
    std::ifstream in(dir_ / "whole.m4a", std::ios::binary);
    std::string m4a(std::istreambuf_iterator<char>(in), {});
    write("broken.m4a", m4a.substr(0, m4a.size() / 2));
  }
  // 44 header bytes and 16000 samples of 2 bytes. The header still announces two seconds, but the
  // data ends on a whole sample.
  write("cut.wav", wav.substr(0, 44 + 16000 * 2));       // the first second of 16-bit samples
  write("broken.wav", wav.substr(0, 44 + 16000 * 2 + 1));  // and half a sample: a last packet that is no sound
  std::string piped = wav;
  // The chunk's size is the four bytes right after its name, hence data + 4 below.
  const size_t data = piped.find("data");
  ASSERT_NE(data, std::string::npos);
  piped.replace(4, 4, "\xff\xff\xff\xff");  // RIFF and data sizes unknown
  piped.replace(data + 4, 4, "\xff\xff\xff\xff");
  write("piped.wav", piped);
  const struct {
    const char* file;
    bool failed;
    double minSeconds, maxSeconds;
  } cases[] = {{"whole.m4a", false, 1.9, 2.2}, {"broken.m4a", true, 0, 1.5}, {"whole.wav", false, 1.99, 2.01},
               {"cut.wav", false, 0.99, 1.01},   {"broken.wav", true, 0.7, 1.01},
               {"piped.wav", false, 1.99, 2.01}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string error;
    auto reader = AudioFileReader::open(dir_ / c.file, &error);
    ASSERT_TRUE(reader) << error;
    EXPECT_FALSE(reader->failed());
    uint64_t frames = 0;
    while (auto buffer = reader->read(4096)) frames += buffer->frameLength();
    // Checked only after read() has returned null, since a failure shows up while decoding and not
    // at opening.
    EXPECT_EQ(reader->failed(), c.failed);
    // Once reading has stopped, by failure or at the end, it stays stopped until a seek.
    EXPECT_FALSE(reader->read(4096));
    const double seconds = frames / reader->processingFormat().sampleRate();
    EXPECT_GE(seconds, c.minSeconds);
    EXPECT_LE(seconds, c.maxSeconds);
  }
}

}  // namespace
}  // namespace ondrel::platform::audio
