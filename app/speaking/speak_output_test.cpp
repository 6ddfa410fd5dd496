/*
 * Tests the speaking output against a player on a virtual clock, with scripted chunk streams and a
 * fake renderer, so timings are exact and no sound device is needed. The fixture builds an engine
 * whose factory hands out the test player and keeps a raw pointer to it. Tests run a coroutine to
 * its end with run(), then look at the scheduled buffers, the counters and the captured log. The
 * plain tests at the end cover the device and voice choices, and one renders with the real
 * synthesiser.
 */
#include "app/speaking/speak_output.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "app/settings/captured_log.h"
#include "platform/audio/audio_file.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// Plays on the virtual clock; a stalled one never reports a buffer as played back.
class TestOutput : public ClockedPlayerOutput {
public:
  // While set, completions are dropped, so waitPlayed() can end only through its timer.
  bool stalled = false;
  std::optional<std::string> startError;
  int stops = 0;
  int connects = 0;
  void schedule(PCMBufferPtr buffer, std::function<void()> completion) override {
    // Recorded before the stall check, so the list holds each buffer handed over, played or not.
    scheduled.push_back(buffer);
    if (stalled) return;
    ClockedPlayerOutput::schedule(std::move(buffer), std::move(completion));
  }
  std::optional<std::string> start() override {
    // The base player is not started in this case, so isRunning() does not turn true.
    if (startError) return startError;
    return ClockedPlayerOutput::start();
  }
  void stop() override {
    ++stops;
    ClockedPlayerOutput::stop();
  }
  void connect(const AudioFormat& format) override {
    ++connects;
    ClockedPlayerOutput::connect(format);
  }
  std::vector<PCMBufferPtr> scheduled;
};

// A chunk stream from a list; an entry of nullopt throws.
SpeakOutput::ChunkStream chunks(std::vector<std::optional<std::string>> list) {
  // Shared, so each call of the returned function takes the next entry, and copies of the function
  // continue the same list.
  auto rest = std::make_shared<std::deque<std::optional<std::string>>>(list.begin(), list.end());
  return [rest]() -> rt::Task<std::optional<std::string>> {
    if (rest->empty()) co_return std::nullopt;
    auto next = rest->front();
    rest->pop_front();
    // The entry is removed before the throw, so a further call would go on with the one after it.
    if (!next) throw std::runtime_error("stream broke");
    co_return next;
  };
}

std::string le16(std::initializer_list<int16_t> values) {
  std::string out;
  for (int16_t v : values) {
    // Low byte first, as speakStream() expects: -32768 is 0x8000 and becomes the bytes 00 80. The
    // unsigned cast keeps the shift from carrying the sign.
    out += static_cast<char>(static_cast<uint16_t>(v) & 0xff);
    out += static_cast<char>(static_cast<uint16_t>(v) >> 8);
  }
  return out;
}

class SpeakOutputTest : public testing::MainLoopTest {
protected:
  testing::ScopedTempDirs dirs;
  CapturedLog log{dirs.root() / "log.txt"};
  // Points into the player owned by the engine and is updated each time the factory runs. It and
  // enginesMade must be declared before engine, whose constructor already calls the factory; later
  // initialisers would overwrite what it stored.
  TestOutput* output = nullptr;
  int enginesMade = 0;
  std::optional<OutputDevice> device = OutputDevice{7, "mic-uid", "Ondrel Microphone"};
  std::vector<std::string> rendered;
  // Each buffer holds 11025 frames at 22050 Hz, half a second, so a rendered sentence lasts 1 s.
  std::vector<PCMBufferPtr> speech = {PCMBuffer::fromFloats(22050, std::vector<float>(11025, 0.1f)),
                                      PCMBuffer::fromFloats(22050, std::vector<float>(11025, 0.2f))};
  SpeakOutput engine{[this] {
                       auto o = std::make_unique<TestOutput>();
                       output = o.get();
                       ++enginesMade;
                       return o;
                     },
                     [this] { return device; },
                     [this](std::string text, std::optional<std::string> voice, std::string language)
                         -> rt::Task<std::vector<PCMBufferPtr>> {
                       // A missing voice is recorded as "-", which lets tests tell "no voice
                       // passed on" from a named one.
                       rendered.push_back(text + "|" + voice.value_or("-") + "|" + language);
                       co_return speech;
                     }};

  template <class T>
  T run(rt::Task<T> task) {
    auto result = std::make_shared<std::optional<T>>();
    // The task runs on the loop while the virtual clock moves for up to 60 s. If it doesn't
    // finish, the expectation fails and a default value is returned.
    auto handle = rt::spawn([&task, result]() -> rt::Task<void> { result->emplace(co_await std::move(task)); });
    advanceUntil([&] { return handle.isDone(); }, 60s);
    EXPECT_TRUE(handle.isDone());
    return result->value_or(T{});
  }
  void run(rt::Task<void> task) {
    auto handle = rt::spawn([&task]() -> rt::Task<void> { co_await std::move(task); });
    advanceUntil([&] { return handle.isDone(); }, 60s);
    EXPECT_TRUE(handle.isDone());
  }
  using PCMBuffer = platform::audio::PCMBuffer;
};

TEST_F(SpeakOutputTest, StreamChunksBecomeBuffers) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> chunks;
    bool spoke;
    std::vector<uint32_t> frames;
  };
  // One whole sample plus the first byte of a second. The next chunk supplies 00, giving 01 00, a
  // second frame with the value 1.
  const std::string three = le16({-32768}) + "\x01";
  const Case cases[] = {
      {"3 then 1 bytes", {three, std::string("\x00", 1)}, true, {1, 1, 240}},
      {"one byte", {std::string("\x05")}, false, {}},
      {"empty", {}, false, {}},
      {"empty chunks", {std::string(), std::string()}, false, {}},
      {"error before audio", {std::nullopt}, false, {}},
      {"error after audio", {le16({1, 2}), std::nullopt}, true, {2, 240}},
      {"one huge chunk", {std::string(480000, '\0')}, true, {240000, 240}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the remembered format and the playing flag, so every case starts with an unconfigured
    // output whatever the one before left behind.
    engine.resetOutput();
    output->scheduled.clear();
    EXPECT_EQ(run(engine.speakStream(chunks(c.chunks), device)), c.spoke);
    std::vector<uint32_t> frames;
    for (const auto& b : output->scheduled) {
      EXPECT_EQ(b->format(), SpeakOutput::streamFormat());
      frames.push_back(b->frameLength());
    }
    // The closing 240 is the silent tail, which follows only when at least one chunk was queued.
    // The huge chunk has 480000 bytes, so 240000 frames or 10 s, well within the limit of run().
    EXPECT_EQ(frames, c.frames);
  }
  EXPECT_TRUE(log.contains("zuzi voice failed: stream broke"));
  // The latency is 0.00 because the scripted stream answers without moving the virtual clock.
  EXPECT_TRUE(log.contains("spoke zuzi 2 chunks to Ondrel Microphone first audio 0.00 s"));
}

TEST_F(SpeakOutputTest, SampleValues) {
  ASSERT_TRUE(run(engine.speakStream(chunks({le16({-32768, 32767, 0, 16384})}), std::nullopt)));
  const float* s = output->scheduled.front()->floatChannelData(0);
  // Exact comparison works because dividing a 16-bit value by 32768, a power of two, loses nothing
  // in a float.
  EXPECT_EQ(s[0], -1.0f);
  EXPECT_EQ(s[1], 32767.0f / 32768.0f);
  EXPECT_EQ(s[2], 0.0f);
  EXPECT_EQ(s[3], 0.5f);
  // speakStream() takes the device as given and does not ask outputDevice(), so an empty one is
  // logged as the default output.
  EXPECT_TRUE(log.contains("chunks to default output first audio"));
}

TEST_F(SpeakOutputTest, FailedCloudVoiceFallsBackToTheSystemVoice) {
  // The first read throws before any audio is queued, the one point in the stream where its
  // failure leads to the fallback.
  SpeakOutput::StreamRoute broken{[](const std::string&) { return chunks({std::nullopt}); }};
  engine.streamName = [] { return std::string("Gemini"); };
  run(engine.speak("hello", "en-US", std::nullopt, broken));
  EXPECT_EQ(engine.lastVoice, "system (Gemini failed)");
  EXPECT_EQ(rendered, (std::vector<std::string>{"hello|-|en-US"}));
  // Only the two rendered buffers were played; the broken stream queued nothing, not even the
  // silent tail.
  EXPECT_EQ(output->played().size(), 2u);
  EXPECT_TRUE(log.contains("spoke 2 buffers to Ondrel Microphone id=7 readback=0"));

  // A stream that plays is not followed by the system voice.
  SpeakOutput::StreamRoute good{[](const std::string&) { return chunks({le16({1, 2, 3})}); }};
  run(engine.speak("again", "en-US", std::nullopt, good));
  EXPECT_EQ(engine.lastVoice, "Gemini");
  // Still the one entry from the first sentence, so the renderer was not called again.
  EXPECT_EQ(rendered.size(), 1u);
  EXPECT_TRUE(engine.firstAudioAt.has_value());

  // The installed route decides when the caller names none; none installed is the system voice.
  engine.route = [](const std::string&) { return SpeakOutput::VoiceRoute(SpeakOutput::SystemRoute{"v1"}); };
  run(engine.speak("third", "de", std::nullopt));
  EXPECT_EQ(rendered.back(), "third|v1|de");
  EXPECT_EQ(engine.lastVoice, "system");
  // The caller named no device, so lastDevice comes from the fixture's device callback.
  EXPECT_EQ(engine.lastDevice, device);
}

TEST_F(SpeakOutputTest, SystemVoiceTimingAndStall) {
  const auto start = loop().now();
  run(engine.speak("hello", "en", std::nullopt));
  // The wait ends with the last buffer's completion, not at the 3 s limit.
  EXPECT_EQ(loop().now() - start, 1s);  // two half-second buffers, played back on the clock
  EXPECT_FALSE(log.contains("stalled"));

  output->stalled = true;
  const auto stallStart = loop().now();
  run(engine.speak("hello", "en", std::nullopt));
  EXPECT_EQ(loop().now() - stallStart, 3s);  // the whole duration + 2 s
  EXPECT_TRUE(log.contains("voice output stalled (engine running=true), rebuilt"));
  // The reset after a stall stops the player. That is also why the next sentence has to start it
  // and meets startError below.
  EXPECT_FALSE(output->isRunning());

  output->stalled = false;
  output->startError = "no device";
  run(engine.speak("hello", "en", std::nullopt));
  EXPECT_TRUE(log.contains("voice output failed: no device"));
  SpeakOutput::StreamRoute stream{[](const std::string&) { return chunks({le16({1})}); }};
  // The player must be stopped here, since start() is called only when it isn't running.
  engine.resetOutput();
  run(engine.speak("hello", "en", std::nullopt, stream));
  EXPECT_TRUE(log.contains("zuzi voice failed: no device"));
  // Both routes fail to start the output. The name is set before the system voice is tried, so it
  // still reports the fallback.
  EXPECT_EQ(engine.lastVoice, "system (zuzi failed)");
}

TEST_F(SpeakOutputTest, TheDebugCopyHoldsEverySystemVoiceSentence) {
  const auto copy = dirs.root() / "copy" / "spoken.aac";
  engine.debugOutputURL = copy;
  run(engine.speak("hello", "en", std::nullopt));
  ASSERT_TRUE(std::filesystem::exists(copy));
  auto reader = platform::audio::AudioFileReader::open(copy);
  ASSERT_TRUE(reader);
  auto all = reader->readAll();
  ASSERT_TRUE(all);
  // AAC is lossy and works in fixed-size blocks, so the length of the two half-second buffers is
  // compared with a tolerance.
  EXPECT_NEAR(all->duration(), 1.0, 0.1);
  engine.debugOutputURL.reset();
  // The old file must go first, or its presence would hide whether the second sentence wrote one.
  std::filesystem::remove(copy);
  run(engine.speak("hello", "en", std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(copy));
}

TEST_F(SpeakOutputTest, OutputIsReconfiguredOnlyWhenFormatOrDeviceChanges) {
  run(engine.speak("a", "en", std::nullopt));
  run(engine.speak("b", "en", std::nullopt));
  // The second sentence has the same format and device uid, so configureOutput() returns before
  // connecting.
  EXPECT_EQ(output->connects, 1);
  EXPECT_EQ(output->currentDevice(), 7u);
  device = OutputDevice{9, "other", "Speakers"};
  run(engine.speak("c", "en", std::nullopt));
  EXPECT_EQ(output->connects, 2);
  EXPECT_EQ(output->currentDevice(), 9u);
  device.reset();  // with no device the graph is rebuilt every time
  run(engine.speak("d", "en", std::nullopt));
  run(engine.speak("e", "en", std::nullopt));
  // Two connects from before, plus one for each of the two sentences without a device.
  EXPECT_EQ(output->connects, 4);
  EXPECT_TRUE(log.contains("spoke 2 buffers to default output id=0"));
}

TEST_F(SpeakOutputTest, NewEngineWaitsUntilSpeakingEnds) {
  bool speaking = true;
  engine.speaking = [&] { return speaking; };
  engine.newOutputEngine();
  // The retries at 1 s and 2 s both find the engine speaking. The next is due at 3 s, inside the
  // following one-second advance.
  advance(2500ms);
  EXPECT_EQ(enginesMade, 1);
  speaking = false;
  advance(1s);
  EXPECT_EQ(enginesMade, 2);
  // A successful rebuild sets no further timer, so the count stays the same.
  advance(5s);
  EXPECT_EQ(enginesMade, 2);
  EXPECT_TRUE(log.contains("voice output: new engine after the voice mic changed"));
}

TEST_F(SpeakOutputTest, ConfigurationChangeRestartsAConfiguredEngine) {
  // Nothing has been configured yet, so the handler returns without a restart or a log line.
  output->simulateConfigurationChange();
  EXPECT_FALSE(log.contains("configuration changed"));
  run(engine.speak("a", "en", std::nullopt));
  output->simulateConfigurationChange();
  // The playing flag stays set after a sentence has ended normally, which is why the restart
  // reports true.
  EXPECT_TRUE(log.contains("voice output: configuration changed, engine restarted (playing=true)"));
}

TEST(SpeakOutputDevice, Choice) {
  const OutputDevice mic{1, "mic", "Ondrel Microphone"}, speakers{2, "spk", "Speakers"}, def{3, "def", "Default"};
  // The microphone is listed second, so picking it shows a choice by kind and not by position.
  const std::vector<OutputDevice> all{speakers, mic};
  struct Case {
    const char* source;
    const char* speakOutput;
    std::optional<OutputDevice> expected;
  };
  // "mic" is refused in room mode because it is virtual, but accepted in system mode. "gone"
  // matches no listed uid, so the preferred virtual device is used.
  const Case cases[] = {
      {"room", "spk", speakers}, {"room", "mic", def},     {"room", "", def},
      {"system", "spk", speakers}, {"system", "mic", mic}, {"system", "", mic}, {"both", "gone", mic},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SpeakOutput::chooseOutputDevice(all, c.source, c.speakOutput, def), c.expected)
        << c.source << " " << c.speakOutput;
  }
  // Without a virtual device the result is empty, even though a default output was passed in.
  EXPECT_EQ(SpeakOutput::chooseOutputDevice({speakers}, "system", "", def), std::nullopt);
  // Another loopback sink listed first: the meeting only hears our own microphone.
  const OutputDevice loopback{4, "lb", "Loopback Audio"};
  EXPECT_EQ(SpeakOutput::chooseOutputDevice({speakers, loopback, mic}, "system", "", def), mic);
  EXPECT_EQ(SpeakOutput::chooseOutputDevice({speakers, loopback}, "system", "", def), loopback);
}

TEST(SpeakOutputVoice, Choice) {
  using platform::audio::SpeechVoice;
  using platform::audio::VoiceQuality;
  // "a" and "c" share language and quality, which sets up the tie; "b" is the better voice but has
  // another region.
  const std::vector<SpeechVoice> voices{{"a", "A", "en-US", {}, VoiceQuality::standard, {}},
                                        {"b", "B", "en-GB", {}, VoiceQuality::enhanced, {}},
                                        {"c", "C", "en-US", {}, VoiceQuality::standard, {}}};
  // An installed identifier wins even over the enhanced voice.
  EXPECT_EQ(SpeakOutput::voiceFor("en", std::string("c"), voices), "c");
  EXPECT_EQ(SpeakOutput::voiceFor("en", std::string("missing"), voices), "b");
  // The longer prefix rules out "en-GB", and of the two equal voices left the first is kept.
  EXPECT_EQ(SpeakOutput::voiceFor("en-US", std::nullopt, voices), "a");
  // No installed voice: the synthesiser's own voice for the language, or none.
  EXPECT_EQ(SpeakOutput::voiceFor("de", std::nullopt, voices)->substr(0, 10), "espeak-ng:");
  EXPECT_EQ(SpeakOutput::voiceFor("tlh", std::nullopt, voices), std::nullopt);
}

TEST(SpeakOutputSystem, RendersWithEspeak) {
  testing::ScopedMainLoop loop;
  auto buffers = testing::runTask(SpeakOutput::systemRenderer()("Thanks everyone.", std::nullopt, "en-US"));
  ASSERT_TRUE(buffers);
  ASSERT_FALSE(buffers->empty());
  // Checks the conversion in the renderer: whatever sample format the synthesiser delivers,
  // callers get floats.
  EXPECT_EQ(buffers->front()->format().commonFormat(), platform::audio::CommonFormat::float32);
}

}  // namespace
}  // namespace ondrel
