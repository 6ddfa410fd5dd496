#include "app/speaking/speak_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/ai/ai_test_fixture.h"
#include "app/audio/audio_devices.h"
#include "app/audio/loopback_recorder.h"
#include "app/audio/voice_mic.h"
#include "app/settings/app_settings.h"
#include "app/settings/localization.h"
#include "app/speaking/speak_timing.h"
#include "platform/audio/sim_audio_fixture.h"
#include "platform/audio/sim_audio_system.h"
#include "platform/storage/base64.h"
#include "platform/storage/defaults.h"

namespace ondrel {
namespace {

namespace rt = platform::runtime;
namespace pa = platform::audio;
using namespace std::chrono_literals;
using speak_timing::twoDecimals;
using testing::ScriptedReply;
using Phase = SpeakEngine::Phase;

// Scripts the model's answer with both texts on labelled lines. The scenarios expect the texts
// without their labels, so the service has to split the answer before the engine sees it.
ScriptedReply interpretation(const std::string& original, const std::string& translation) {
  return ScriptedReply::chatCompletion("ORIGINAL: " + original + "\nTRANSLATION: " + translation);
}

// A press stream that hears nothing and ends as soon as it is finished or cancelled.
class QuietStream final : public RecognitionStream {
public:
  explicit QuietStream(AudioFormat format) : format_(format) {}
  AudioFormat format() const override { return format_; }
  rt::Channel<Recognition::Piece> results() const override { return results_; }
  void append(PCMBufferPtr buffer) override { frames += buffer->frameLength(); }
  rt::Task<void> finalize(double) override { co_return; }
  // Ending the results without having sent a piece is what makes the log lines read "on-device
  // heard 0 chars". A reader waiting for the next piece is released here.
  rt::Task<void> finish() override {
    results_.finish();
    co_return;
  }
  rt::Task<void> cancel() override {
    results_.finish();
    co_return;
  }
  // Atomic because press audio is appended on the engine's microphone queue while a test reads the
  // count on its own thread.
  std::atomic<uint64_t> frames{0};

private:
  AudioFormat format_;
  rt::Channel<Recognition::Piece> results_;
};

// These words become the first field of the recorded live lines, so changing one means changing
// the expected lists too.
const char* name(Phase phase) {
  switch (phase) {
    case Phase::idle: return "idle";
    case Phase::listening: return "listening";
    case Phase::translating: return "translating";
    case Phase::speaking: return "speaking";
  }
  return "?";
}

// The engine on the simulated audio system's microphone (a tone of `amplitude`), a clocked output, a system
// voice that renders one second of sound, and the interpret hook answered by the AI stand-in.
class SpeakEngineTest : public testing::AIClientTest {
public:
  using AIClientTest::server;
  using AIClientTest::useProvider;

  // The simulated system has to be the shared one before SetUp builds an engine, because the
  // microphone part is the real one and looks for its device there.
  SpeakEngineTest() {
    pa::AudioSystem::setShared(system);
    micDevice = system->addDevice({"usb-mic", "USB Mic", 1, 0, 48000, pa::kAudioDeviceTransportTypeUSB});
    system->setDefaultInput(micDevice);
    system->setInputSignal(micDevice, [this](uint64_t frame, UInt32) {
      // A 440 Hz tone at the device's 48 kHz. The amplitude is read afresh for each sample, so a
      // test can make the microphone quiet after the engine exists.
      return amplitude.load() * static_cast<float>(std::sin(frame * 2 * M_PI * 440 / 48000));
    });
    settings.speakEnabled.set(true);
    settings.speakFrom.set("zh-CN");
    settings.speakTo.set("en");
    service = std::make_shared<TranslationService>(client);
  }
  // The engine is built here and not in the constructor because makeEngine calls the virtual
  // parts(). During base construction that call would miss the override of a derived fixture.
  void SetUp() override {
    engine = makeEngine();
    ASSERT_TRUE(await(engine->prepare()));
    // Preparing logs a line that begins with "speak", which flowLines would pick up. Emptying the
    // log here lets a scenario's expected lines begin with its own press.
    std::ofstream(dirs.tmp() / "ondrel-debug.log", std::ios::trunc);
  }
  // The order matters: the engine goes while the loop, the microphone system and the lists its
  // hooks write to still exist, then the pump stops, and last the shared system is withdrawn.
  ~SpeakEngineTest() override {
    engine.reset();
    // An engine ends a press left open by its stream's cancel, which settles on the loop.
    mainLoop.runUntilIdle();
    pump = {};
    pa::AudioSystem::setShared(nullptr);
  }

  // Replaces five of the six real parts and keeps makeMic, so a press still records through the
  // real microphone input on top of the simulated system.
  virtual SpeakEngine::Parts parts() {
    auto p = SpeakEngine::realParts();
    p.makeOutput = [] { return std::make_unique<ClockedPlayerOutput>(); };
    p.render = [this](std::string text, std::optional<std::string>, std::string) -> rt::Task<std::vector<PCMBufferPtr>> {
      rendered.push_back(text);
      // 24000 samples at 24 kHz last exactly one second. That is the "voice 1.00" of the timings,
      // and the single buffer is the "spoke 1 buffers" of the log.
      co_return std::vector<PCMBufferPtr>{PCMBuffer::fromFloats(24000, std::vector<float>(24000, 0.2f))};
    };
    p.makePressStream = [](const AudioFormat& format) -> std::shared_ptr<RecognitionStream> {
      return std::make_shared<QuietStream>(format);
    };
    // The sole output on offer, whose id 9 returns in the expected "id=9". With no default output
    // given either, there is nothing else the engine could pick.
    p.outputs = [] { return std::vector<OutputDevice>{{9, "ondrel-mic", "Ondrel Microphone"}}; };
    p.defaultOutput = [] { return std::nullopt; };
    return p;
  }

  // Hooks capture the fixture and flatten their arguments into strings. Seconds are cut to two
  // decimals, so exact comparison works despite floating-point noise.
  std::shared_ptr<SpeakEngine> makeEngine() {
    auto e = SpeakEngine::create(settings, voiceMicOwner, parts());
    e->onLive = [this](Phase phase, const std::string& text, const std::string& translation) {
      lives.push_back(std::string(name(phase)) + "|" + text + "|" + translation);
    };
    e->onStatus = [this](const std::string& text) { lives.push_back("status|" + text); };
    e->onUtterance = [this](const std::string& text, const std::string& translation, const std::string& from,
                            const std::string& to, double seconds) {
      utterances.push_back(text + "|" + translation + "|" + from + "|" + to + "|" + twoDecimals(seconds));
    };
    e->onTiming = [this](const SentenceTiming& t) {
      // Missing values stay visible in the string: recognize and voice fall back to -1, and
      // firstAudio to a dash, so an absent time cannot pass for a zero one.
      timings.push_back("recognize " + twoDecimals(t.recognize.value_or(-1)) + " translate " + twoDecimals(t.translate) +
                        " voice " + twoDecimals(t.voice.value_or(-1)) + " firstAudio " +
                        (t.firstAudio ? twoDecimals(*t.firstAudio) : "-") + " via " + t.via + " chars " +
                        std::to_string(t.chars) + " side " + t.side);
    };
    e->onLatency = [this](double seconds) { latencies.push_back(twoDecimals(seconds)); };
    e->interpret = [this](std::string wav, std::string from, std::string to, SpeakEngine::Trace trace) {
      // Counted before the service decides anything, so an entry means the press reached the hook,
      // not that a request went out. With the custom provider there is one entry and no request.
      sentWAVs.push_back(wav.size());
      return service->interpret(std::move(wav), std::move(from), std::move(to), std::move(trace));
    };
    return e;
  }

  // Moves virtual time in 10 ms steps; while a sentence is being interpreted time stands still, so the
  // timings count only what the engine itself waited.
  void run(rt::Duration span) {
    // Settling before each step lets work that is due now finish before time moves on. A span that
    // is no multiple of 10 ms is rounded up: 15 ms becomes two steps, 20 ms.
    for (rt::Duration done{}; done < span; done += 10ms) {
      settle();
      mainLoop.advance(10ms);
    }
    settle();
  }
  void settle() {
    // The limit is in real time because the HTTP exchange runs in real time while the virtual
    // clock stands still. After 10 s the loop gives up, and the test then fails on its own
    // expectations instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
      mainLoop.runUntilIdle();
      // Both conditions are needed. A failed interpretation shows as "listening" followed directly
      // by "idle", so the phase alone would not reveal that a request is still open.
      if (engine->phase() != Phase::translating && http.openRequests() == 0) break;
      // The condition is never true, so this simply lets the loop take in outside events for one
      // real millisecond.
      mainLoop.loop().runUntil([] { return false; }, 1ms);
    } while (std::chrono::steady_clock::now() < deadline);
    mainLoop.runUntilIdle();
  }

  // A key press held for `held`, then the engine's own 0.25 s tail.
  void press(rt::Duration held) {
    engine->pressBegan();
    run(held);
    // Starts the tail but does not wait for it. The press closes during the caller's next run of
    // at least 250 ms, which leaves a test room to act inside the tail.
    engine->pressEnded();
  }

  // The engine's log lines of the flow.
  std::vector<std::string> flowLines() const {
    std::vector<std::string> out;
    // Log order is kept, so the expected lists also check sequence. The "speak" prefix matches
    // "speakBuffers:" and "speakFile:" lines as well as "speak:" ones.
    for (const auto& line : logLines())
      if (line.starts_with("speak") || line.starts_with("mic ") || line.starts_with("spoke")) out.push_back(line);
    return out;
  }

  std::shared_ptr<pa::SimAudioSystem> system = std::make_shared<pa::SimAudioSystem>(dirs.root() / "root");
  uint32_t micDevice = 0;
  std::atomic<float> amplitude{0.3f};
  // Ticks the simulated system from the test's loop, so microphone audio advances together with
  // virtual time. It must be declared after the system, whose method creates it.
  rt::Timer pump = system->runOnClock(10ms, mainLoop.loop());
  platform::storage::MemoryDefaults defaults;
  AppSettings settings{defaults, false, [] { return std::vector<std::string>{"zh-CN"}; }};
  std::shared_ptr<VoiceMic> voiceMicOwner = std::make_shared<VoiceMic>();
  VoiceMic& voiceMic = *voiceMicOwner;
  std::shared_ptr<TranslationService> service;
  std::shared_ptr<SpeakEngine> engine;
  // The hooks write into this list and the ones below. As they are declared after the engine they
  // would be destroyed before it, which is why the destructor resets the engine first.
  std::vector<std::string> lives;
  std::vector<std::string> utterances;
  std::vector<std::string> timings;
  std::vector<std::string> latencies;
  std::vector<std::string> rendered;
  // Sizes in bytes with the 44-byte WAV header included; one second of press audio adds 32000.
  std::vector<size_t> sentWAVs;
};

// One press story and the five records it must leave. An empty list is an expectation too: nothing
// may have been reported there.
struct Scenario {
  const char* name;
  std::function<void(SpeakEngineTest&)> act;
  std::vector<std::string> lives;
  std::vector<std::string> logs;
  std::vector<std::string> utterances;
  std::vector<std::string> timings;
  std::vector<std::string> latencies;
};

// googletest finds this overload by argument-dependent lookup and prints the name in failures;
// without it the parameter would appear as raw bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class SpeakScenarioTest : public SpeakEngineTest, public ::testing::WithParamInterface<Scenario> {};

// Counts characters, not bytes: the original has five Chinese characters and a full-width comma, 6
// in all, though it takes 18 bytes in UTF-8. A dash in place of the number means there was no
// interpretation at all.
const std::string heardLine = "speak: on-device heard 0 chars, Zuzi 6 chars";
// Recognition takes the 0.25 s tail after key up. Translation takes 0.00 s because the virtual
// clock is held while the request is open.
const std::string spokenLine = "speak: via=zuzi recognize 0.25 s translate 0.00 s fallbacks=[]";

// Built when the tests are registered, after every static table exists.
std::vector<Scenario> scenarios() {
  return {
    {"SpokenSentence",
     [](SpeakEngineTest& t) {
       // The figures expected below follow from the key times: 1 s held plus the 0.25 s tail gives
       // the utterance's 1.25, and the tail alone gives the latency of 0.25. Speech then lasts 1
       // s, so the sentence ends 1.25 s into the 2 s run.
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
       // A probe diverts the results: utterance, timing and latency hooks stay silent, while the
       // live phases and the log read as for a normal sentence.
       t.engine->probe = std::make_shared<SpeakProbe>();
       // A share of 0.9 would drop an ordinary press as echo. The sentence is still spoken, so the
       // share does not stop a press that carries a probe.
       t.engine->playedShare = [](rt::Date, rt::Date) { return 0.9; };
       t.server.enqueue("POST", "/v1/chat/completions", interpretation("大家好，开始", "Hello all, let's go"));
       // Keeps the probe alive for the checks, because the engine clears its own pointer when the
       // press closes.
       auto probe = t.engine->probe;
       t.press(1s);
       t.run(2s);
       EXPECT_TRUE(probe->isDone());
       EXPECT_EQ(probe->text, "大家好，开始");
       EXPECT_EQ(probe->translation, "Hello all, let's go");
       EXPECT_EQ(probe->via, "zuzi");
       EXPECT_EQ(probe->voice, "system");
       // One second is 16000 samples of two bytes after the 44-byte header. The tail is recorded
       // as well, which takes the WAV past that size.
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
       // A thousandth of full scale instead of 0.3. The press is dropped before the interpret hook
       // is called, so no reply needs to be queued.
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
         // The span asked about runs from key down to key up; the 0.25 s tail is not part of it.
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
       // Exactly half still goes through, while 0.6 in the scenario above is refused. The
       // comparison with one half is therefore strict.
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
       // 3200 samples at 16 kHz are 0.2 s, below pressMinimum of 4000, so no WAV is handed over.
       // Feeding bypasses the talk key, which is why no "press began" or "press ended" line is
       // expected.
       auto fed = rt::spawn([&t]() -> rt::Task<void> {
         std::vector<PCMBufferPtr> audio{PCMBuffer::fromFloats(16000, std::vector<float>(3200, 0.3f))};
         // True says that the engine was ready and took the audio, not that anything came of it.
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
    // A failed interpretation ends the sentence silently: no status, only the counts in the log.
    {"AFailedInterpretationEndsSilently",
     [](SpeakEngineTest& t) {
       // The press reaches the hook, but the refused request yields no interpretation, hence "Zuzi
       // - chars" and not a count.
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
    // The custom service never hears audio: the press is recorded and nothing is sent, silently.
    {"AServiceThatCannotHearEndsSilently",
     [](SpeakEngineTest& t) {
       t.useProvider(AIProvider::Kind::custom, "k-custom");
       t.press(1s);
       t.run(1s);
       EXPECT_EQ(t.sentWAVs.size(), 1u);
       EXPECT_TRUE(t.server.requests().empty());
     },
     {"listening||", "idle||"},
     {"speak: press began", "speak: press ended", "speak: on-device heard 0 chars, Zuzi - chars"},
     {},
     {},
     {}},
    {"OnlyFillers",
     [](SpeakEngineTest& t) {
       // The reply does carry a translation, so it is the filler check on the original that keeps
       // "Um" from being voiced. It comes after the count is logged, which is why both lines are
       // expected.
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
       // 100 ms into the 250 ms tail the close is still pending. The cancel has to take it back,
       // and the full second run afterwards shows that it does not fire late.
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
       // Two replies for two presses, handed out in the order they were queued.
       t.server.enqueue("POST", "/v1/chat/completions", interpretation("大家好，开始", "Hello all, let's go"));
       t.server.enqueue("POST", "/v1/chat/completions", interpretation("第二句话", "Second one"));
       t.press(1s);
       // The first 0.25 s of this run is the tail, so 0.5 s of the speech has been played and 0.5
       // s remains.
       t.run(750ms);  // 0.5 s into the first sentence's second of speech
       ASSERT_EQ(t.engine->phase(), Phase::speaking);
       t.press(1s);  // the first sentence ends while this press is held
       // The first sentence has ended by now and its "idle" line was shown, but the end of an
       // older sentence must not overwrite the phase of the press that is open.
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
    // The press stays open but idle, reported so; the release is ignored, and the next press replaces it.
    {"AFailedMicrophoneStartLeavesThePressOpen",
     [](SpeakEngineTest& t) {
       // The code given here comes back in the log line as "(-50)". The fault stays in force until
       // clearFaults, so it has to be lifted before the second press.
       t.system->failCall(pa::SimAudioSystem::Call::unitStart, -50);
       t.press(1s);
       t.run(1s);
       EXPECT_EQ(t.engine->phase(), Phase::idle);
       EXPECT_TRUE(t.sentWAVs.empty());
       t.system->clearFaults();
       t.server.enqueue("POST", "/v1/chat/completions", interpretation("大家好，开始", "Hello all, let's go"));
       t.press(1s);
       t.run(2s);
       EXPECT_EQ(t.sentWAVs.size(), 1u);
     },
     {"listening||", "status|麦克风无法启动，请在声音设置里检查" + appDisplayName() + "用的输入设备", "idle||", "listening||",
      "translating|大家好，开始|", "speaking|大家好，开始|Hello all, let's go", "idle|大家好，开始|Hello all, let's go"},
     {"speak: press began", "mic start failed: engine start failed (-50)", "speak: press began", "speak: press ended",
      heardLine, spokenLine, "spoke 1 buffers to Ondrel Microphone id=9 readback=0"},
     {"大家好，开始|Hello all, let's go|zh-CN|en|1.25"},
     {"recognize 0.25 translate 0.00 voice 1.00 firstAudio 0.00 via zuzi chars 6 side me"},
     {"0.25"}},
    {"NoMicrophone",
     [](SpeakEngineTest& t) {
       // This was the fixture's one input device, so the press finds nothing to record from. It
       // ends before a microphone is started, and its release adds no "press ended" line.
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

// Everything is compared after the act has finished, so an act must run time far enough for its
// sentence to end. Whole lists are compared, so an extra or misplaced report fails as well as a
// missing one.
TEST_P(SpeakScenarioTest, Runs) {
  const auto& s = GetParam();
  s.act(*this);
  EXPECT_EQ(lives, s.lives);
  EXPECT_EQ(flowLines(), s.logs);
  EXPECT_EQ(utterances, s.utterances);
  EXPECT_EQ(timings, s.timings);
  EXPECT_EQ(latencies, s.latencies);
}

// The scenario name becomes part of the test name, so it must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Presses, SpeakScenarioTest, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });


// ---- the press flow's guards and the microphone choice ----------------------------------------------

TEST_F(SpeakEngineTest, PressesThatDoNotStart) {
  // With speaking switched off a key press leaves no trace: no phase change, no status and no log
  // line.
  settings.speakEnabled.set(false);
  engine->pressBegan();
  EXPECT_EQ(engine->phase(), Phase::idle);
  EXPECT_TRUE(lives.empty());
  EXPECT_TRUE(flowLines().empty());

  // Not prepared: refused with a status, and preparing starts, so the next press records.
  settings.speakEnabled.set(true);
  (void)await(engine->teardownAnalyzer());
  engine->pressBegan();
  EXPECT_EQ(lives, (std::vector<std::string>{"status|语音识别仍在准备中，请再按一次"}));
  ASSERT_TRUE(drive([&] { return engine->isPrepared(); }));
  const auto lines = logLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "speak transcriber ready locale=zh-CN"), lines.end());
  // This press is deliberately left open at the end of the test; the fixture's destructor lets its
  // cancel settle.
  engine->pressBegan();
  EXPECT_EQ(engine->phase(), Phase::listening);
}

TEST_F(SpeakEngineTest, KeyDownAgainInTheTailIsIgnoredAndTheFirstPressCloses) {
  server.enqueue("POST", "/v1/chat/completions", interpretation("大家好，开始", "Hello all, let's go"));
  press(1s);
  run(100ms);
  engine->pressBegan();
  // This second release must not restart the tail of the first one.
  engine->pressEnded();
  run(2s);
  EXPECT_EQ(std::count(lives.begin(), lives.end(), "listening||"), 1);
  // The 1.25 s prove that the tail still counts from the first release. Restarting it at the
  // second, 0.1 s later, would give 1.35.
  EXPECT_EQ(utterances, (std::vector<std::string>{"大家好，开始|Hello all, let's go|zh-CN|en|1.25"}));
}

TEST_F(SpeakEngineTest, AChordWhileHeldLeavesTheProbeForTheNextPress) {
  auto probe = std::make_shared<SpeakProbe>();
  engine->probe = probe;
  engine->pressBegan();
  run(500ms);
  engine->pressCancelled();
  // The probe is taken when a press closes, and a cancelled press never gets that far, so it stays
  // on the engine for the next one.
  EXPECT_EQ(engine->probe, probe);
  EXPECT_FALSE(probe->isDone());
  server.enqueue("POST", "/v1/chat/completions", interpretation("大家好，开始", "Hello all, let's go"));
  press(1s);
  run(2s);
  EXPECT_TRUE(probe->isDone());
  EXPECT_EQ(probe->text, "大家好，开始");
  ASSERT_TRUE(probe->released && probe->textAt);
  // The tail is the whole distance between release and text, as no virtual time passes during the
  // interpretation.
  EXPECT_EQ(*probe->textAt - *probe->released, std::chrono::milliseconds(250));
}

TEST_F(SpeakEngineTest, AnEmptyOriginalEndsTheSentenceSilently) {
  // Replaces the fixture's hook, so neither the service nor the server takes part. The translation
  // is filled in on purpose: an empty original alone must end the sentence, logged as "0 chars"
  // rather than a dash.
  engine->interpret = [](std::string, std::string, std::string, SpeakEngine::Trace) -> rt::Task<std::optional<SpeakEngine::Interpretation>> {
    co_return SpeakEngine::Interpretation{"", "Something"};
  };
  press(1s);
  run(1s);
  EXPECT_EQ(lives, (std::vector<std::string>{"listening||", "idle||"}));
  EXPECT_EQ(flowLines().back(), "speak: on-device heard 0 chars, Zuzi 0 chars");
  EXPECT_TRUE(rendered.empty());
  EXPECT_TRUE(timings.empty());
}

TEST_F(SpeakEngineTest, TargetLanguage) {
  struct Case {
    const char* speakFrom;
    const char* speakTo;
    std::optional<std::optional<std::string>> room;  // outer none: no hook installed
    const char* expected;
  };
  // With "room" the room's language is used unless it is unknown or the user's own; then the
  // target is English, or Chinese for an English speaker. The "en" room for an "en-US" speaker
  // shows that the region does not make it another language.
  const Case cases[] = {
      {"zh-CN", "de", std::nullopt, "de"},
      {"zh-CN", "room", std::optional<std::string>("ja"), "ja"},
      {"zh-CN", "room", std::optional<std::string>(), "en"},
      {"zh-CN", "room", std::nullopt, "en"},
      {"zh-CN", "room", std::optional<std::string>("zh-CN"), "en"},  // the user's own language
      // An English speaker's speech is never interpreted into English.
      {"en-US", "room", std::optional<std::string>(), "zh-CN"},
      {"en-US", "room", std::optional<std::string>("en"), "zh-CN"},
      {"en-US", "room", std::optional<std::string>("ja"), "ja"},
  };
  for (const auto& c : cases) {
    settings.speakFrom.set(c.speakFrom);
    settings.speakTo.set(c.speakTo);
    // Cleared first, otherwise a case without a hook would still be answered by the one from the
    // case before.
    engine->roomLanguage = nullptr;
    // Copies the inner optional, so a hook that answers "no language" stays distinct from having
    // no hook at all.
    if (c.room) engine->roomLanguage = [room = *c.room] { return room; };
    EXPECT_EQ(engine->targetCode(), c.expected)
        << c.speakFrom << " " << c.speakTo << " " << (c.room ? c.room->value_or("none") : "no hook");
  }
}

TEST_F(SpeakEngineTest, AStreamRouteReadiesTheOutputWhileTheSentenceIsInterpreted) {
  std::vector<std::string> events;
  auto stream = [&events](const std::string& text) -> SpeakOutput::ChunkStream {
    events.push_back("stream " + text);
    // Shared between copies of the returned function, so the chunk is delivered once even if the
    // function is copied. The second call returns none, which ends the stream.
    auto sent = std::make_shared<bool>(false);
    return [sent]() -> rt::Task<std::optional<std::string>> {
      if (std::exchange(*sent, true)) co_return std::nullopt;
      // 4800 bytes are 2400 samples of 16 bits, a tenth of a second at 24 kHz.
      co_return std::string(4800, '\x10');
    };
  };
  engine->route = [&](const std::string& language) -> SpeakEngine::VoiceRoute {
    events.push_back("route " + language);
    return SpeakEngine::StreamRoute{stream};
  };
  server.setHandler([&](const testing::RecordedRequest&) -> std::optional<ScriptedReply> {
    // Notes the output's state at the moment the request arrives, which is what shows that it was
    // started before the translation was known.
    events.push_back(std::string("interpret, output running ") + (engine->output().output().isRunning() ? "yes" : "no"));
    return interpretation("大家好，开始", "Hello all, let's go");
  });
  press(1s);
  run(2s);
  // The route is asked for before the interpretation, so the output can be started meanwhile. The
  // stream itself is opened last, since it needs the translated text.
  EXPECT_EQ(events, (std::vector<std::string>{"route en", "interpret, output running yes", "stream Hello all, let's go"}));
  EXPECT_EQ(engine->lastVoice(), "zuzi");
  EXPECT_EQ(lives.back(), "idle|大家好，开始|Hello all, let's go");
}

// Adds speakers as the default output, which the base fixture's system does not have.
class PressMicTest : public SpeakEngineTest {
protected:
  PressMicTest() {
    speakers = system->addDevice({"spk", "Speakers", 0, 2, 48000, pa::kAudioDeviceTransportTypeBuiltIn});
    system->setDefaultOutput(speakers);
  }
  uint32_t speakers = 0;
};

TEST_F(PressMicTest, WhichMicrophoneAPressRecordsFrom) {
  const OutputDevice usb{micDevice, "usb-mic", "USB Mic"};
  const OutputDevice loopback{system->addDevice({"bh", "BlackHole 2ch", 2, 2, 48000, pa::kAudioDeviceTransportTypeUSB}), "bh",
                              "BlackHole 2ch"};
  // Loud enough to pass as speech. A silent loopback press could be dropped as quiet before the
  // played share is looked at, and the echo line this test relies on would be missing.
  system->setInputSignal(loopback.id, [](uint64_t frame, UInt32) { return 0.3f * static_cast<float>(std::sin(frame * 0.05)); });
  struct Case {
    const char* name;
    bool echoCancel;
    std::optional<OutputDevice> input;
    bool taken;
    bool otherConsumer;
    const char* micLine;  // nullptr: no "speak: mic " line
    bool plain;
  };
  // Echo cancellation is used when it is on, the input is a known physical device and the room has
  // not taken the microphone. The last row is the exception: a voice microphone already in use is
  // joined even with the setting off.
  const Case cases[] = {
      {"echo cancelling", true, usb, false, false, "speak: mic with echo cancellation", false},
      {"a virtual input", true, loopback, false, false, nullptr, true},
      {"no input device", true, std::nullopt, false, false, nullptr, true},
      {"room mic taken", true, usb, true, false, nullptr, true},
      {"echo cancelling off", false, usb, false, false, nullptr, true},
      {"off but in use elsewhere", false, usb, false, true, "speak: mic with echo cancellation", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine->inputDevice = [&c] { return c.input; };
    engine->micTaken = [&c] { return c.taken; };
    // Switching echo cancellation on readies the voice microphone for the next press.
    engine->setEchoCancel(c.echoCancel);
    // Building the voice microphone is not tied to virtual time, so the test waits until it is
    // ready; the rows that expect the plain input need no such wait.
    if (c.echoCancel && c.micLine) {
      ASSERT_TRUE(testing::runUntil([&] { return voiceMic.builtFor().has_value(); }));
    }
    if (c.otherConsumer) {
      // The voice microphone answers on its own queue.
      std::atomic<bool> ready{false};
      voiceMic.prepare(micDevice, [&](bool ok) { ready = ok; });
      ASSERT_TRUE(testing::runUntil([&] { return ready.load(); }));
      // A second consumer with an empty handler is enough to count as in use, which is what the
      // last row needs.
      ASSERT_TRUE(voiceMic.attach("room", micDevice, [](PCMBufferPtr) {}));
    }
    // The share answers for a plain press only: the voice microphone's presses are never echo.
    engine->playedShare = [](rt::Date, rt::Date) { return 1.0; };
    // Drops the lines of earlier cases, so that the counts below cover one press.
    std::ofstream(dirs.tmp() / "ondrel-debug.log", std::ios::trunc);
    press(1s);
    run(500ms);
    const auto lines = flowLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("speak: mic "); }),
              c.micLine ? 1 : 0);
    if (c.micLine) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.micLine), lines.end());
    }
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("(echo)") != std::string::npos; }),
              c.plain ? 1 : 0);
    // The press must detach when it closes. In the last row the "room" consumer still holds the
    // microphone, so being in use is right there.
    EXPECT_FALSE(voiceMic.inUse() && !c.otherConsumer) << "the press let go of the voice mic";
    if (c.otherConsumer) voiceMic.detach("room");
  }
}

TEST_F(SpeakEngineTest, TheMeetingRecordingTakesPressAudioUntilItIsCleared) {
  const auto folder = dirs.root() / "Sessions" / "r1";
  engine->setRecording(folder / "mic.m4a");
  press(1s);
  run(500ms);
  const auto file = folder / "mic.aac";
  ASSERT_TRUE(std::filesystem::exists(file));
  // The given name ends in "m4a", but press audio goes to the "aac" file beside it and the named
  // file is not created.
  EXPECT_FALSE(std::filesystem::exists(folder / "mic.m4a"));
  engine->pressBegan();
  run(500ms);
  engine->setRecording(std::nullopt);  // closes the file in the middle of a press
  // Measured directly after clearing. A write still queued at this point would show up as a larger
  // file at the end.
  const auto size = std::filesystem::file_size(file);
  EXPECT_GT(size, 0u);
  run(1s);
  engine->pressEnded();
  run(500ms);
  EXPECT_EQ(std::filesystem::file_size(file), size);
}

TEST_F(SpeakEngineTest, ALongPressKeepsAboutSixtySecondsForTheService) {
  std::shared_ptr<QuietStream> stream;
  auto p = parts();
  // Builds an engine without the fixture's hooks, so nothing is interpreted or spoken. What
  // remains to look at is the WAV left in the probe and the stream captured here.
  engine = SpeakEngine::create(settings, voiceMicOwner, [&] {
    p.makePressStream = [&stream](const AudioFormat& format) -> std::shared_ptr<RecognitionStream> {
      stream = std::make_shared<QuietStream>(format);
      return stream;
    };
    return p;
  }());
  ASSERT_TRUE(await(engine->prepare()));
  auto probe = std::make_shared<SpeakProbe>();
  engine->probe = probe;
  engine->pressBegan();
  mainLoop.advance(70s);
  engine->pressEnded();
  run(500ms);
  ASSERT_TRUE(probe->pressWAV);
  // Takes off the header and divides by 32000 bytes per second, that is 16000 samples of two
  // bytes.
  const double kept = (probe->pressWAV->size() - 44) / 32000.0;
  // The cap is tested before a block is added and not within it, so the block that crosses 60 s is
  // kept whole and the result may lie slightly above.
  EXPECT_GE(kept, 60.0);
  EXPECT_LT(kept, 60.1);
  // 70 s held plus the 0.25 s tail. The cap applies to the kept WAV, not to what the stream
  // receives.
  EXPECT_NEAR(stream->frames / 16000.0, 70.25, 0.05) << "the press stream hears all of it";
}

// ---- recorded audio as a press -----------------------------------------------------------------------

TEST_F(SpeakEngineTest, FedAudio) {
  auto probe = std::make_shared<SpeakProbe>();
  engine->probe = probe;
  std::vector<PCMBufferPtr> tenths;
  // Ten buffers of 4800 frames at 48 kHz, 0.1 s each, make a press of exactly one second.
  for (int i = 0; i < 10; ++i) tenths.push_back(PCMBuffer::fromFloats(48000, std::vector<float>(4800, 0.3f)));
  const auto started = rt::RunLoop::main().date();
  auto fed = rt::spawn([&]() -> rt::Task<void> { (void)co_await engine->speakBuffers(tenths); });
  // Stops 50 ms before the end of the feed, so the second call below meets a press that is still
  // open.
  run(950ms);
  EXPECT_EQ(engine->phase(), Phase::listening);
  // Not ready while a sentence is still listening or being interpreted.
  bool again = true;
  auto second = rt::spawn([&]() -> rt::Task<void> { again = co_await engine->speakBuffers({}); });
  run(100ms);
  EXPECT_FALSE(again);
  const auto lines = logLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "speakBuffers: not ready"), lines.end());
  EXPECT_TRUE(fed.isDone());
  ASSERT_TRUE(probe->released);
  // Fed audio is released as soon as it has been played through: one second, without the 0.25 s
  // tail of a key press.
  EXPECT_EQ(*probe->released - started, std::chrono::seconds(1));
  ASSERT_TRUE(probe->pressWAV);
  // The press is kept at 16 kHz whatever rate was fed. The small tolerance leaves room for the
  // frames the rate conversion may hold back or add.
  EXPECT_NEAR((probe->pressWAV->size() - 44) / 32000.0, 1.0, 0.02);
}

TEST_F(SpeakEngineTest, FedAudioBeyondSixtySecondsIsStillHeardButNotKept) {
  auto probe = std::make_shared<SpeakProbe>();
  engine->probe = probe;
  std::vector<PCMBufferPtr> minute;
  // One second per buffer, so the first 60 reach pressSampleCap of 960000 exactly and the
  // remaining five add nothing to the WAV.
  for (int i = 0; i < 65; ++i) minute.push_back(PCMBuffer::fromFloats(16000, std::vector<float>(16000, 0.3f)));
  auto fed = rt::spawn([&]() -> rt::Task<void> { (void)co_await engine->speakBuffers(minute); });
  mainLoop.advance(66s);
  run(100ms);
  ASSERT_TRUE(fed.isDone());
  ASSERT_TRUE(probe->pressWAV);
  // The buffer that crosses the mark is kept whole.
  EXPECT_EQ((probe->pressWAV->size() - 44) / 2, 960000u);
}

TEST_F(SpeakEngineTest, AudioFilesAreReadInBuffersOf4096Frames) {
  const auto path = dirs.root() / "ten-thousand.wav";
  {
    // The writer lives in its own scope, so the file is closed before readAudio opens it.
    auto file = pa::AudioFile::openForWriting(path, {pa::FileType::wav, 16000, 1}, AudioFormat::float32Mono(16000));
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write(*PCMBuffer::fromFloats(16000, std::vector<float>(10000, 0.25f))));
  }
  const auto buffers = SpeakEngine::readAudio(path);
  ASSERT_TRUE(buffers);
  std::vector<uint32_t> frames;
  for (const auto& b : *buffers) frames.push_back(b->frameLength());
  // 10000 frames split as 4096 + 4096 + 1808; the last buffer is short and not padded.
  EXPECT_EQ(frames, (std::vector<uint32_t>{4096, 4096, 1808}));

  const auto text = dirs.root() / "notes.txt";
  std::ofstream(text) << "not audio";
  for (const auto& unreadable : {text, dirs.root() / "missing.wav"}) {
    engine->speakFile(unreadable);
    EXPECT_EQ(logLines().back(), "speakFile: unreadable " + unreadable.string());
  }
  EXPECT_EQ(engine->phase(), Phase::idle);
  engine->speakFile(path);
  // The file lasts 10000 / 16000 = 0.625 s, so 10 ms in the press is still listening, and one
  // second later it is over.
  run(10ms);
  EXPECT_EQ(engine->phase(), Phase::listening);
  run(1s);
  EXPECT_EQ(engine->phase(), Phase::idle);
}

// ---- end to end: the hosted driver's "Ondrel Microphone" -----------------------------------------------

// Seconds from the first to the last sample above a whisper.
// The seconds of sound in `samples`, silences left out: a busy machine's late block played as a gap is no
// sound lost or added.
double soundingSpan(const std::vector<float>& samples, double rate) {
  // Uses the magnitude, so both halves of a wave count. Samples close to a zero crossing do not,
  // which makes the result slightly shorter than the tone itself.
  const auto loud = [](float v) { return std::fabs(v) > 0.01f; };
  return static_cast<double>(std::count_if(samples.begin(), samples.end(), loud)) / rate;
}

// Joins the first channel of the buffers and applies the first buffer's rate to the whole, so they
// must share one rate. An empty list gives 0 without touching its front.
double soundingSpan(const std::vector<PCMBufferPtr>& buffers) {
  std::vector<float> all;
  for (const auto& b : buffers) {
    auto samples = b->channelSamples(0);
    all.insert(all.end(), samples.begin(), samples.end());
  }
  return buffers.empty() ? 0 : soundingSpan(all, buffers.front()->format().sampleRate());
}

// Everything real but the services: the press stream is the system's own, the system voice is espeak-ng,
// the output plays into the driver the simulated audio system hosts, and a recorder stands in for the
// meeting application reading the driver's input.
class HostedSpeakTest : public SpeakEngineTest {
protected:
  SpeakEngine::Parts parts() override {
    auto p = SpeakEngine::realParts();
    // Copied out first, because the wrapper takes the place of the very function it calls. It
    // passes the audio on unchanged and keeps the sounding length of the latest rendering for
    // comparison.
    auto render = p.render;
    p.render = [this, render](std::string text, std::optional<std::string> voice,
                              std::string language) -> rt::Task<std::vector<PCMBufferPtr>> {
      auto buffers = co_await render(text, voice, language);
      renderedSpan = soundingSpan(buffers);
      co_return buffers;
    };
    return p;
  }
  // The driver has to be installed and the audio server restarted before the device can be found.
  // The listener starts before any press, so it hears the speech from its first sample.
  void SetUp() override {
    ASSERT_TRUE(pa::testing::installBuiltDriver(*system));
    system->restartServer();
    virtualMic = AudioDevices::preferredVirtual(AudioDevices::devices(kAudioObjectPropertyScopeOutput));
    ASSERT_TRUE(virtualMic);
    ASSERT_EQ(virtualMic->name, "Ondrel Microphone");
    SpeakEngineTest::SetUp();
    ASSERT_TRUE(listener->start(virtualMic->id));
  }

  // What reached the driver's input since the listener started.
  std::vector<float> heard() {
    // First lets virtual time play out the last blocks, then gives the driver 50 ms of real time
    // to pass them on. Stopping ends the recording and it is not started again, so a test should
    // call this once.
    mainLoop.advance(50ms);
    mainLoop.loop().runUntil([] { return false; }, 50ms);
    auto buffers = listener->stop();
    return buffers.empty() ? std::vector<float>{} : buffers.front()->channelSamples(0);
  }
  // "idle||" is how a sentence ends that was not spoken. Leaving it out makes a failed sentence
  // time out here instead of passing as finished.
  bool spokenAndIdle() const { return !lives.empty() && lives.back().starts_with("idle|") && lives.back() != "idle||"; }

  std::optional<OutputDevice> virtualMic;
  std::shared_ptr<LoopbackRecorder> listener = LoopbackRecorder::make();
  double renderedSpan = 0;
};

TEST_F(HostedSpeakTest, AnInterpretedPressIsSpokenByTheSystemVoiceIntoTheVirtualMicrophone) {
  server.enqueue("POST", "/v1/chat/completions", interpretation("谢谢大家，我们开始吧", "Thank you all, let's begin."));
  engine->pressBegan();
  mainLoop.advance(1500ms);
  engine->pressEnded();
  ASSERT_TRUE(drive([&] { return spokenAndIdle(); })) << logLines().size();
  EXPECT_EQ(lives.back(), "idle|谢谢大家，我们开始吧|Thank you all, let's begin.");
  EXPECT_EQ(engine->lastVoice(), "system");
  EXPECT_EQ(engine->lastDevice(), virtualMic);
  // The press reached the service as a WAV of the 1.75 s recorded.
  ASSERT_EQ(sentWAVs.size(), 1u);
  EXPECT_NEAR((sentWAVs[0] - 44) / 32000.0, 1.75, 0.05);
  // Guards the comparison below: with an almost empty rendering, silence at the virtual microphone
  // would match it too.
  ASSERT_GT(renderedSpan, 1.0);
  EXPECT_NEAR(soundingSpan(heard(), 48000), renderedSpan, 0.03);
}

TEST_F(HostedSpeakTest, TheCloudVoicesStreamIsPlayedAsItArrives) {
  // Half a second of a 24 kHz tone, cut at odd byte counts across events.
  std::string pcm;
  for (int i = 0; i < 12000; ++i) {
    const auto v = static_cast<int16_t>(12000 * std::sin(i * 2 * M_PI * 300 / 24000));
    // Writes 16-bit samples low byte first. Going through the unsigned type keeps the bit pattern
    // of negative values intact for the mask and the shift.
    pcm += static_cast<char>(static_cast<uint16_t>(v) & 0xff);
    pcm += static_cast<char>(static_cast<uint16_t>(v) >> 8);
  }
  std::vector<std::string> events;
  // Sizes alternate between 4801 and 3 bytes, so samples are cut in two: byte 4800, the low half
  // of sample 2400, ends the first event and its high half begins the second. The ninth and last
  // piece is the 4784 bytes left of 24000.
  for (size_t at = 0, size = 4801; at < pcm.size(); at += size, size = size == 4801 ? 3 : 4801)
    events.push_back(nlohmann::json{{"type", "speech.audio.delta"},
                                    {"audio", platform::storage::base64Encode(pcm.substr(at, size))}}.dump());
  events.push_back(R"({"type":"speech.audio.done"})");
  server.enqueue("POST", "/v1/chat/completions", interpretation("谢谢大家", "Thank you all."));
  server.enqueue("POST", "/v1/audio/speech", ScriptedReply::sse(events));
  engine->route = [this](const std::string&) -> SpeakEngine::VoiceRoute {
    return SpeakEngine::StreamRoute{[this](const std::string& text) { return SpeakOutput::chunks(client->speech(text)); }};
  };
  engine->pressBegan();
  mainLoop.advance(1s);
  engine->pressEnded();
  ASSERT_TRUE(drive([&] { return spokenAndIdle(); }));
  EXPECT_EQ(engine->lastVoice(), "zuzi");
  EXPECT_EQ(server.lastRequest()->path, "/v1/audio/speech");
  // 12000 samples at 24 kHz are 0.5 s. The tone peaks near 0.37, so it spends under 2% of the time
  // below the 0.01 threshold, about 0.009 s, which fits within the tolerance.
  EXPECT_NEAR(soundingSpan(heard(), 48000), 0.5, 0.02);
  EXPECT_EQ(latencies.size(), 1u);
}

}  // namespace
}  // namespace ondrel
