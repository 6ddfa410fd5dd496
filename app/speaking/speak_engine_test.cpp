#include "app/speaking/speak_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/ai/ai_test_fixture.h"
#include "app/audio/voice_mic.h"
#include "app/settings/app_settings.h"
#include "app/settings/localization.h"
#include "platform/audio/sim_audio_system.h"
#include "platform/storage/defaults.h"

namespace ondrel {
namespace {

namespace rt = platform::runtime;
namespace pa = platform::audio;
using namespace std::chrono_literals;
using testing::ScriptedReply;
using Phase = SpeakEngine::Phase;

ScriptedReply completion(const std::string& content) {
  nlohmann::json doc = {{"choices", nlohmann::json::array({nlohmann::json{
                                        {"message", {{"role", "assistant"}, {"content", content}}},
                                        {"finish_reason", "stop"}}})}};
  return ScriptedReply::json(200, doc.dump());
}

ScriptedReply interpretation(const std::string& original, const std::string& translation) {
  return completion("ORIGINAL: " + original + "\nTRANSLATION: " + translation);
}

// A press stream that hears nothing and ends as soon as it is finished or cancelled.
class QuietStream final : public RecognitionStream {
public:
  explicit QuietStream(AudioFormat format) : format_(format) {}
  AudioFormat format() const override { return format_; }
  rt::Channel<Recognition::Piece> results() const override { return results_; }
  void append(PCMBufferPtr buffer) override { frames += buffer->frameLength(); }
  rt::Task<void> finalize(double) override { co_return; }
  rt::Task<void> finish() override {
    results_.finish();
    co_return;
  }
  rt::Task<void> cancel() override {
    results_.finish();
    co_return;
  }
  std::atomic<uint64_t> frames{0};

private:
  AudioFormat format_;
  rt::Channel<Recognition::Piece> results_;
};

const char* name(Phase phase) {
  switch (phase) {
    case Phase::idle: return "idle";
    case Phase::listening: return "listening";
    case Phase::translating: return "translating";
    case Phase::speaking: return "speaking";
  }
  return "?";
}

std::string twoDecimals(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", v);
  return text;
}

// The engine on the simulated audio system's microphone (a tone of `amplitude`), a clocked output, a system
// voice that renders one second of sound, and the interpret hook answered by the AI stand-in.
class SpeakEngineTest : public testing::AIClientTest {
public:
  using AIClientTest::server;

  SpeakEngineTest() {
    pa::AudioSystem::setShared(system);
    micDevice = system->addDevice({"usb-mic", "USB Mic", 1, 0, 48000, pa::kAudioDeviceTransportTypeUSB});
    system->setDefaultInput(micDevice);
    system->setInputSignal(micDevice, [this](uint64_t frame, UInt32) {
      return amplitude.load() * static_cast<float>(std::sin(frame * 2 * M_PI * 440 / 48000));
    });
    settings.speakEnabled.set(true);
    settings.speakFrom.set("zh-CN");
    settings.speakTo.set("en");
    service = std::make_shared<TranslationService>(client);
    engine = makeEngine();
  }
  void SetUp() override {
    ASSERT_TRUE(await(engine->prepare()));
    std::ofstream(dirs.tmp() / "ondrel-debug.log", std::ios::trunc);
  }
  ~SpeakEngineTest() override {
    engine.reset();
    pump = {};
    pa::AudioSystem::setShared(nullptr);
  }

  SpeakEngine::Parts parts() {
    auto p = SpeakEngine::realParts();
    p.makeOutput = [] { return std::make_unique<ClockedPlayerOutput>(); };
    p.render = [this](std::string text, std::optional<std::string>, std::string) -> rt::Task<std::vector<PCMBufferPtr>> {
      rendered.push_back(text);
      co_return std::vector<PCMBufferPtr>{PCMBuffer::fromFloats(24000, std::vector<float>(24000, 0.2f))};
    };
    p.makePressStream = [](const AudioFormat& format) -> std::shared_ptr<RecognitionStream> {
      return std::make_shared<QuietStream>(format);
    };
    p.outputs = [] { return std::vector<OutputDevice>{{9, "ondrel-mic", "Ondrel Microphone"}}; };
    p.defaultOutput = [] { return std::nullopt; };
    return p;
  }

  std::shared_ptr<SpeakEngine> makeEngine() {
    auto e = SpeakEngine::create(settings, voiceMic, parts());
    e->onLive = [this](Phase phase, const std::string& text, const std::string& translation) {
      lives.push_back(std::string(name(phase)) + "|" + text + "|" + translation);
    };
    e->onStatus = [this](const std::string& text) { lives.push_back("status|" + text); };
    e->onUtterance = [this](const std::string& text, const std::string& translation, const std::string& from,
                            const std::string& to, double seconds) {
      utterances.push_back(text + "|" + translation + "|" + from + "|" + to + "|" + twoDecimals(seconds));
    };
    e->onTiming = [this](const SentenceTiming& t) {
      timings.push_back("recognize " + twoDecimals(t.recognize.value_or(-1)) + " translate " + twoDecimals(t.translate) +
                        " voice " + twoDecimals(t.voice.value_or(-1)) + " firstAudio " +
                        (t.firstAudio ? twoDecimals(*t.firstAudio) : "-") + " via " + t.via + " chars " +
                        std::to_string(t.chars) + " side " + t.side);
    };
    e->onLatency = [this](double seconds) { latencies.push_back(twoDecimals(seconds)); };
    e->interpret = [this](std::string wav, std::string from, std::string to, SpeakEngine::Trace trace) {
      sentWAVs.push_back(wav.size());
      return service->interpret(std::move(wav), std::move(from), std::move(to), std::move(trace));
    };
    return e;
  }

  // Moves virtual time in 10 ms steps; while a sentence is being interpreted time stands still, so the
  // timings count only what the engine itself waited.
  void run(rt::Duration span) {
    for (rt::Duration done{}; done < span; done += 10ms) {
      settle();
      mainLoop.advance(10ms);
    }
    settle();
  }
  void settle() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
      mainLoop.runUntilIdle();
      if (engine->phase() != Phase::translating && http.openRequests() == 0) break;
      mainLoop.loop().runUntil([] { return false; }, 1ms);
    } while (std::chrono::steady_clock::now() < deadline);
    mainLoop.runUntilIdle();
  }

  // A key press held for `held`, then the engine's own 0.25 s tail.
  void press(rt::Duration held) {
    engine->pressBegan();
    run(held);
    engine->pressEnded();
  }

  // The engine's log lines of the flow.
  std::vector<std::string> flowLines() const {
    std::vector<std::string> out;
    for (const auto& line : logLines())
      if (line.starts_with("speak") || line.starts_with("mic ") || line.starts_with("spoke")) out.push_back(line);
    return out;
  }

  std::shared_ptr<pa::SimAudioSystem> system = std::make_shared<pa::SimAudioSystem>(dirs.root() / "root");
  uint32_t micDevice = 0;
  std::atomic<float> amplitude{0.3f};
  rt::Timer pump = system->runOnClock(10ms, mainLoop.loop());
  platform::storage::MemoryDefaults defaults;
  AppSettings settings{defaults, false, [] { return std::vector<std::string>{"zh-CN"}; }};
  VoiceMic voiceMic;
  std::shared_ptr<TranslationService> service;
  std::shared_ptr<SpeakEngine> engine;
  std::vector<std::string> lives;
  std::vector<std::string> utterances;
  std::vector<std::string> timings;
  std::vector<std::string> latencies;
  std::vector<std::string> rendered;
  std::vector<size_t> sentWAVs;
};

struct Scenario {
  const char* name;
  std::function<void(SpeakEngineTest&)> act;
  std::vector<std::string> lives;
  std::vector<std::string> logs;
  std::vector<std::string> utterances;
  std::vector<std::string> timings;
  std::vector<std::string> latencies;
};

class SpeakScenarioTest : public SpeakEngineTest, public ::testing::WithParamInterface<Scenario> {};

const std::string heardLine = "speak: on-device heard 0 chars, Zuzi 6 chars";
const std::string spokenLine = "speak: via=zuzi recognize 0.25 s translate 0.00 s fallbacks=[]";

// Built when the tests are registered, after every static table exists.
std::vector<Scenario> scenarios() {
  return {
    {"SpokenSentence",
     [](SpeakEngineTest& t) {
       t.server.enqueue("POST", "/v1/chat/completions", interpretation("大家好，开始", "Hello all, let's go"));
       t.press(1s);
       t.run(2s);
     },
     {"listening||", "translating|大家好，开始|", "speaking|大家好，开始|Hello all, let's go",
      "idle|大家好，开始|Hello all, let's go"},
     {"speak: press began", "speak: press ended", heardLine, spokenLine,
      "spoke 1 buffers to Ondrel Microphone id=9 readback=0"},
     {"大家好，开始|Hello all, let's go|zh-CN|en|1.25"},
     {"recognize 0.25 translate 0.00 voice 1.00 firstAudio 0.00 via zuzi chars 6 side me"},
     {"0.25"}},
    {"WithAProbeNothingIsReported",
     [](SpeakEngineTest& t) {
       t.engine->probe = std::make_shared<SpeakProbe>();
       t.engine->playedShare = [](rt::Date, rt::Date) { return 0.9; };
       t.server.enqueue("POST", "/v1/chat/completions", interpretation("大家好，开始", "Hello all, let's go"));
       auto probe = t.engine->probe;
       t.press(1s);
       t.run(2s);
       EXPECT_TRUE(probe->isDone());
       EXPECT_EQ(probe->text, "大家好，开始");
       EXPECT_EQ(probe->translation, "Hello all, let's go");
       EXPECT_EQ(probe->via, "zuzi");
       EXPECT_EQ(probe->voice, "system");
       EXPECT_TRUE(probe->pressWAV && probe->pressWAV->size() > 44 + 2 * 16000);
       EXPECT_EQ(probe->device->name, "Ondrel Microphone");
       EXPECT_EQ(t.engine->probe, nullptr);
     },
     {"listening||", "translating|大家好，开始|", "speaking|大家好，开始|Hello all, let's go",
      "idle|大家好，开始|Hello all, let's go"},
     {"speak: press began", "speak: press ended", heardLine, spokenLine,
      "spoke 1 buffers to Ondrel Microphone id=9 readback=0"},
     {},
     {},
     {}},
    {"QuietPressIsNotSent",
     [](SpeakEngineTest& t) {
       t.amplitude = 0.001f;
       t.press(1s);
       t.run(1s);
       EXPECT_TRUE(t.sentWAVs.empty());
     },
     {"listening||", "idle||"},
     {"speak: press began", "speak: press ended", "speak: nothing said in the press, nothing sent"},
     {},
     {},
     {}},
    {"ThePlayedThroughMoreThanHalfIsEcho",
     [](SpeakEngineTest& t) {
       t.engine->playedShare = [](rt::Date from, rt::Date to) {
         EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count(), 1000);
         return 0.6;
       };
       t.press(1s);
       t.run(1s);
       EXPECT_TRUE(t.sentWAVs.empty());
     },
     {"listening||", "idle||对方在说话时说的，没有说出去"},
     {"speak: press began", "speak: press ended", "speak: the Mac played through 60% of the press (echo), nothing sent"},
     {},
     {},
     {}},
    {"HalfPlayedIsStillSent",
     [](SpeakEngineTest& t) {
       t.engine->playedShare = [](rt::Date, rt::Date) { return 0.5; };
       t.server.enqueue("POST", "/v1/chat/completions", interpretation("大家好，开始", "Hello all, let's go"));
       t.press(1s);
       t.run(2s);
     },
     {"listening||", "translating|大家好，开始|", "speaking|大家好，开始|Hello all, let's go",
      "idle|大家好，开始|Hello all, let's go"},
     {"speak: press began", "speak: press ended", heardLine, spokenLine,
      "spoke 1 buffers to Ondrel Microphone id=9 readback=0"},
     {"大家好，开始|Hello all, let's go|zh-CN|en|1.25"},
     {"recognize 0.25 translate 0.00 voice 1.00 firstAudio 0.00 via zuzi chars 6 side me"},
     {"0.25"}},
    {"AFedPressOf3200SamplesEndsSilently",
     [](SpeakEngineTest& t) {
       auto fed = rt::spawn([&t]() -> rt::Task<void> {
         std::vector<PCMBufferPtr> audio{PCMBuffer::fromFloats(16000, std::vector<float>(3200, 0.3f))};
         const bool taken = co_await t.engine->speakBuffers(std::move(audio));
         EXPECT_TRUE(taken);
       });
       t.run(1s);
       EXPECT_TRUE(fed.isDone());
       EXPECT_TRUE(t.sentWAVs.empty());
     },
     {"listening||", "idle||"},
     {"speak: on-device heard 0 chars, Zuzi - chars"},
     {},
     {},
     {}},
    {"NoInterpretationEndsSilently",
     [](SpeakEngineTest& t) {
       t.server.enqueue("POST", "/v1/chat/completions", ScriptedReply::json(400, R"({"error":{"message":"bad"}})"));
       t.press(1s);
       t.run(1s);
       EXPECT_EQ(t.sentWAVs.size(), 1u);
     },
     {"listening||", "idle||"},
     {"speak: press began", "speak: press ended", "speak: on-device heard 0 chars, Zuzi - chars"},
     {},
     {},
     {}},
    {"OnlyFillers",
     [](SpeakEngineTest& t) {
       t.server.enqueue("POST", "/v1/chat/completions", interpretation("嗯嗯", "Um"));
       t.press(1s);
       t.run(1s);
       EXPECT_TRUE(t.rendered.empty());
     },
     {"listening||", "idle||"},
     {"speak: press began", "speak: press ended", "speak: on-device heard 0 chars, Zuzi 2 chars",
      "speak: only a filler heard, nothing sent"},
     {},
     {},
     {}},
    {"AChordInTheTailCancelsThePress",
     [](SpeakEngineTest& t) {
       t.press(1s);
       t.run(100ms);
       t.engine->pressCancelled();
       t.run(1s);
       EXPECT_TRUE(t.sentWAVs.empty());
       EXPECT_EQ(t.engine->phase(), Phase::idle);
     },
     {"listening||", "idle||"},
     {"speak: press began", "speak: press ended", "speak: press cancelled (chord)"},
     {},
     {},
     {}},
    {"ANewPressWhileSpeaking",
     [](SpeakEngineTest& t) {
       t.server.enqueue("POST", "/v1/chat/completions", interpretation("大家好，开始", "Hello all, let's go"));
       t.server.enqueue("POST", "/v1/chat/completions", interpretation("第二句话", "Second one"));
       t.press(1s);
       t.run(750ms);  // 0.5 s into the first sentence's second of speech
       ASSERT_EQ(t.engine->phase(), Phase::speaking);
       t.press(1s);  // the first sentence ends while this press is held
       EXPECT_EQ(t.engine->phase(), Phase::listening);
       t.run(2s);
     },
     {"listening||", "translating|大家好，开始|", "speaking|大家好，开始|Hello all, let's go", "listening||",
      "idle|大家好，开始|Hello all, let's go", "translating|第二句话|", "speaking|第二句话|Second one",
      "idle|第二句话|Second one"},
     {"speak: press began", "speak: press ended", heardLine, spokenLine, "speak: press began",
      "spoke 1 buffers to Ondrel Microphone id=9 readback=0", "speak: press ended",
      "speak: on-device heard 0 chars, Zuzi 4 chars", spokenLine, "spoke 1 buffers to Ondrel Microphone id=9 readback=0"},
     {"大家好，开始|Hello all, let's go|zh-CN|en|1.25", "第二句话|Second one|zh-CN|en|1.25"},
     {"recognize 0.25 translate 0.00 voice 1.00 firstAudio 0.00 via zuzi chars 6 side me",
      "recognize 0.25 translate 0.00 voice 1.00 firstAudio 0.00 via zuzi chars 4 side me"},
     {"0.25", "0.25"}},
    {"AFailedMicrophoneStartCancelsThePress",
     [](SpeakEngineTest& t) {
       t.system->failCall(pa::SimAudioSystem::Call::unitStart, -50);
       t.press(1s);
       t.run(1s);
       EXPECT_EQ(t.engine->phase(), Phase::idle);
       EXPECT_TRUE(t.sentWAVs.empty());
     },
     {"listening||", "status|麦克风无法启动，请在系统设置里允许" + appDisplayName() + "使用麦克风", "idle||"},
     {"speak: press began", "mic start failed: engine start failed (-50)"},
     {},
     {},
     {}},
    {"NoMicrophone",
     [](SpeakEngineTest& t) {
       t.system->removeDevice(t.micDevice);
       t.press(1s);
       t.run(1s);
       EXPECT_EQ(t.engine->phase(), Phase::idle);
     },
     {"listening||", "status|没有可用的麦克风", "idle||"},
     {"speak: press began"},
     {},
     {},
     {}},
  };
}

TEST_P(SpeakScenarioTest, Runs) {
  const auto& s = GetParam();
  s.act(*this);
  EXPECT_EQ(lives, s.lives);
  EXPECT_EQ(flowLines(), s.logs);
  EXPECT_EQ(utterances, s.utterances);
  EXPECT_EQ(timings, s.timings);
  EXPECT_EQ(latencies, s.latencies);
}

INSTANTIATE_TEST_SUITE_P(Presses, SpeakScenarioTest, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ondrel
