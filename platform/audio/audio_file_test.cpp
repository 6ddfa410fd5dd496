#include "platform/audio/audio_file.h"

#include <gtest/gtest.h>

#include <cmath>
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
    char pattern[] = "/tmp/ondrel-audio-file-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // `seconds` of a 440 Hz tone written in 0.1 s buffers.
  void writeTone(const fs::path& path, FileType type, double rate, uint32_t channels, double seconds) {
    const AudioFormat format(CommonFormat::float32, rate, channels, false);
    std::string error;
    auto file = AudioFile::openForWriting(path, {type, rate, channels, 32000, CommonFormat::int16}, format, &error);
    ASSERT_TRUE(file) << error;
    const uint32_t chunk = static_cast<uint32_t>(rate / 10);
    const int64_t total = std::llround(seconds * rate);
    for (int64_t at = 0; at < total; at += chunk) {
      const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(chunk, total - at));
      auto buffer = PCMBuffer::make(format, n);
      for (uint32_t c = 0; c < channels; ++c)
        for (uint32_t i = 0; i < n; ++i)
          buffer->floatChannelData(c)[i] = 0.4f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * (at + i) / rate));
      buffer->setFrameLength(n);
      ASSERT_TRUE(file->write(*buffer, &error)) << error;
    }
    ASSERT_TRUE(file->close(&error)) << error;
  }

  fs::path dir_;
};

// Zero crossings per second of channel 0, about twice the frequency.
double dominantFrequency(const std::vector<float>& samples, double rate) {
  int crossings = 0;
  for (size_t i = 1; i < samples.size(); ++i)
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  return crossings / 2.0 / (samples.size() / rate);
}

struct RoundTripCase {
  const char* name;
  FileType type;
  const char* extension;
  double rate;
  uint32_t channels;
  double frameSlack;  // encoder priming and padding, in frames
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
  EXPECT_NEAR(all->frameLength(), c.rate, c.frameSlack);
  auto samples = all->channelSamples(c.channels - 1);
  std::vector<float> middle(samples.begin() + samples.size() / 4, samples.begin() + samples.size() * 3 / 4);
  EXPECT_NEAR(dominantFrequency(middle, c.rate), 440, 10);
  double energy = 0;
  for (float v : middle) energy += v * v;
  EXPECT_NEAR(std::sqrt(energy / middle.size()), 0.4 / std::sqrt(2.0), 0.04);
  ASSERT_TRUE(mediaDuration(path));
  EXPECT_NEAR(*mediaDuration(path), 1.0, c.frameSlack / c.rate + 0.05);
}

INSTANTIATE_TEST_SUITE_P(Types, AudioFileRoundTrip,
                         testing::Values(RoundTripCase{"Wav", FileType::wav, ".wav", 16000, 1, 0},
                                         RoundTripCase{"Caf", FileType::caf, ".caf", 24000, 1, 0},
                                         RoundTripCase{"AdtsMono", FileType::adtsAAC, ".aac", 16000, 1, 2048},
                                         RoundTripCase{"AdtsStereo", FileType::adtsAAC, ".aac", 48000, 2, 2048},
                                         RoundTripCase{"M4a", FileType::m4aAAC, ".m4a", 48000, 1, 2048}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioFileTest, WavHeaderOfInt16MonoFile) {
  const fs::path path = dir_ / "x.wav";
  writeTone(path, FileType::wav, 16000, 1, 0.5);
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GE(bytes.size(), 44u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 12), "WAVE");
  auto u16 = [&](size_t at) { return bytes[at] | bytes[at + 1] << 8; };
  EXPECT_EQ(u16(20), 1);   // PCM
  EXPECT_EQ(u16(22), 1);   // mono
  EXPECT_EQ(u16(34), 16);  // bits
  EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "data");
  EXPECT_EQ(bytes.size(), 44u + 16000u);
}

TEST_F(AudioFileTest, OpeningRejectsMismatchedFormatsAndUnwritablePaths) {
  const AudioFormat mono = AudioFormat::float32Mono(16000);
  std::string error;
  EXPECT_FALSE(AudioFile::openForWriting(dir_ / "a.aac", {FileType::adtsAAC, 48000, 1}, mono, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(AudioFile::openForWriting(dir_ / "missing" / "a.aac", {FileType::adtsAAC, 16000, 1}, mono, &error));
  auto file = AudioFile::openForWriting(dir_ / "b.aac", {FileType::adtsAAC, 16000, 1}, mono);
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->write(*PCMBuffer::make(AudioFormat::int16Mono(16000), 10)));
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
  if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0) return out;
  avformat_find_stream_info(context, nullptr);
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(context, packet) >= 0) {
    const uint8_t* data = packet->data;
    int size = packet->size;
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
  EXPECT_NEAR(reader->readAll()->frameLength() / 16000.0, 1.5, frameSeconds);
  const auto source = aacPayloads(aac);
  const auto copied = aacPayloads(m4a);
  ASSERT_FALSE(copied.empty());
  ASSERT_LT(copied.size(), source.size());
  for (size_t i = 0; i < copied.size(); ++i) ASSERT_EQ(copied[i], source[i]) << "packet " << i;
}

TEST_F(AudioFileTest, RemuxWithoutEndTimeKeepsEveryPacket) {
  const fs::path aac = dir_ / "mic.aac";
  writeTone(aac, FileType::adtsAAC, 24000, 1, 2.0);
  ASSERT_TRUE(remuxToM4A(aac, dir_ / "mic.m4a", std::nullopt).ok);
  EXPECT_EQ(aacPayloads(dir_ / "mic.m4a").size(), aacPayloads(aac).size());
  ASSERT_TRUE(mediaDuration(dir_ / "mic.m4a"));
  EXPECT_NEAR(*mediaDuration(dir_ / "mic.m4a"), 2.0, 2 * 1024.0 / 24000);
}

TEST_F(AudioFileTest, RemuxFailsForMissingOrNonAacSources) {
  EXPECT_FALSE(remuxToM4A(dir_ / "none.aac", dir_ / "none.m4a", 1.0).ok);
  writeTone(dir_ / "pcm.wav", FileType::wav, 16000, 1, 0.2);
  const RemuxResult result = remuxToM4A(dir_ / "pcm.wav", dir_ / "pcm.m4a", std::nullopt);
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.error.empty());
}

TEST_F(AudioFileTest, CreationDateComesFromMetadata) {
  const fs::path path = dir_ / "dated.m4a";
  {
    // Written straight through FFmpeg, as a recorder of another program would.
    writeTone(dir_ / "src.aac", FileType::adtsAAC, 16000, 1, 0.3);
    AVFormatContext* in = nullptr;
    ASSERT_GE(avformat_open_input(&in, (dir_ / "src.aac").c_str(), nullptr, nullptr), 0);
    avformat_find_stream_info(in, nullptr);
    AVFormatContext* out = nullptr;
    avformat_alloc_output_context2(&out, nullptr, "mp4", path.c_str());
    AVStream* st = avformat_new_stream(out, nullptr);
    avcodec_parameters_copy(st->codecpar, in->streams[0]->codecpar);
    st->codecpar->codec_tag = 0;
    av_dict_set(&out->metadata, "creation_time", "2024-05-01T10:20:30.000000Z", 0);
    ASSERT_GE(avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
    ASSERT_GE(avformat_write_header(out, nullptr), 0);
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
  using namespace std::chrono;
  const auto date = mediaCreationDate(path);
  ASSERT_TRUE(date);
  EXPECT_EQ(*date, sys_days{2024y / May / 1} + 10h + 20min + 30s);
  EXPECT_FALSE(mediaCreationDate(dir_ / "src.aac"));
}

}  // namespace
}  // namespace ondrel::platform::audio
