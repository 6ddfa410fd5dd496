/*
 * Exercises SpeakTester from start() to a published result, with a real speaking engine on a
 * simulated audio system and a scripted HTTP server that interprets and judges. The fixture builds
 * the devices, engine and tester and records phases, latencies and requests; drive() and hold()
 * are what move the virtual clock, so nothing progresses unless a test calls them or a helper
 * built on them. The tests cover both modes that pass, failures before the sentence, cancelling at
 * successive stages with a clean run after each, and repeated starts. Counts of open IO procs show
 * whether a run gave back its audio resources.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "app/ai/ai_test_fixture.h"
#include "app/audio/voice_mic.h"
#include "app/interpreting/translation/translation_service.h"
#include "app/settings/app_settings.h"
#include "app/speaking/speak_engine.h"
#include "app/speaktest/speak_score_signal.h"
#include "app/speaktest/speak_tester.h"
#include "platform/audio/sim_audio_fixture.h"
#include "platform/audio/sim_audio_system.h"
#include "platform/audio/speech_synthesizer.h"
#include "platform/storage/defaults.h"
#include "platform/system/microphone_access.h"

namespace ondrel {
namespace {

namespace rt = platform::runtime;
namespace pa = platform::audio;
using namespace std::chrono_literals;
using testing::ScriptedReply;
using Phase = SpeakTester::Phase;
using Mode = SpeakTester::Mode;
using Stage = SpeakTestResult::Stage;
using Meaning = SpeakTestResult::Meaning;
using platform::system::MicrophoneAccess;
using platform::system::MicrophoneAuthorization;
using platform::system::SimulatedMicrophoneAccess;

// Undecided until the test answers the request it holds.
class HeldMicrophoneAccess final : public MicrophoneAccess {
public:
  MicrophoneAuthorization status() override { return state; }
  void request(std::function<void(bool)> answer) override { held = std::move(answer); }
  void grant() {
    state = MicrophoneAuthorization::authorized;
    // The callback is taken out before it is called, so a second grant() does not answer twice.
    // With no request held, only the state changes.
    if (auto answer = std::exchange(held, nullptr)) answer(true);
  }
  MicrophoneAuthorization state = MicrophoneAuthorization::notDetermined;
  std::function<void(bool)> held;
};

// The same text as the built-in Chinese sample sentence. The server returns it whatever audio it
// is sent, so the voice tests, which feed only a tone, expect it too.
const std::string kOriginal = "我们下周三把方案定下来，然后再约一次评审。";
const std::string kTranslation = "We will settle the plan next Wednesday and then hold another review.";

const char* name(Phase phase) {
  switch (phase) {
    case Phase::idle: return "idle";
    case Phase::preparing: return "preparing";
    case Phase::ready: return "ready";
    case Phase::talking: return "talking";
    case Phase::working: return "working";
    case Phase::scoring: return "scoring";
    case Phase::done: return "done";
  }
  return "?";
}

// The whole speak-back path on the simulated audio system with the hosted driver: the real speaking engine
// (its microphone a tone on "USB Mic", its voice espeak-ng, its output "Ondrel Microphone"), interpreted and
// judged by the AI stand-in, recorded back from the driver's loopback input.
class SpeakTestRun : public testing::AIClientTest {
public:
  SpeakTestRun() {
    // Must come before the engine and the tester are created, so that they find the simulated
    // system and not the machine's own.
    pa::AudioSystem::setShared(system);
    installed = pa::testing::installBuiltDriver(*system);
    // The simulated server picks up driver changes on a restart; the case without a virtual
    // microphone relies on the same step after removing the file.
    system->restartServer();
    speakers = system->addDevice({"spk", "Speakers", 0, 2, 48000, pa::kAudioDeviceTransportTypeUSB});
    system->setDefaultOutput(speakers);
    micDevice = system->addDevice({"usb-mic", "USB Mic", 1, 0, 48000, pa::kAudioDeviceTransportTypeUSB});
    system->setDefaultInput(micDevice);
    // A 440 Hz sine on a 48000 Hz device, whose peak is the amplitude: 0.3 gives about -10.5 dB,
    // which the talk button test checks.
    system->setInputSignal(micDevice, [this](uint64_t frame, UInt32) {
      return amplitude.load() * static_cast<float>(std::sin(frame * 2 * M_PI * 440 / 48000));
    });
    settings.speakEnabled.set(true);
    settings.speakFrom.set("zh-CN");
    settings.speakTo.set("en");
    service = std::make_shared<TranslationService>(client);
    engine = SpeakEngine::create(settings, voiceMicOwner);
    engine->interpret = [this](std::string wav, std::string from, std::string to, SpeakEngine::Trace trace) {
      // Only the size is kept, before the audio is moved on; the number of entries tells how many
      // sentences reached interpretation.
      interpreted.push_back(wav.size());
      return service->interpret(std::move(wav), std::move(from), std::move(to), std::move(trace));
    };
    server.setHandler([this](const testing::RecordedRequest& r) -> std::optional<ScriptedReply> {
      if (!r.path.ends_with("/chat/completions")) return std::nullopt;
      // Both kinds of request use the same path, so the wording of the judging prompt tells them
      // apart; anything else gets the interpretation.
      if (r.body.find("Score from 0 to 100") == std::string::npos) return ScriptedReply::chatCompletion("ORIGINAL: " + kOriginal + "\nTRANSLATION: " + kTranslation);
      ++judged;
      auto reply = ScriptedReply::chatCompletion(R"({"score": 88, "issue": ""})");
      if (judgeDelay > 0ms) {
        // Moving the body into a delayed chunk holds back the answer, which keeps a run in the
        // scoring phase long enough to be cancelled there.
        reply.chunks = {{judgeDelay, reply.body}};
        reply.body.clear();
      }
      return reply;
    });
    tester = SpeakTester::make(engine, client, settings);
    tester->onLatency = [this](double seconds) { latencies.push_back(seconds); };
    // The sink reports changes and not the value at subscription, so the expected lists begin with
    // "preparing" rather than "idle".
    phases = tester->phase.sink([this](const Phase& p) { seen.push_back(name(p)); });
  }
  ~SpeakTestRun() override {
    phases.cancel();
    // Taken down in order of use: the tester before the engine it drives, then the pump that runs
    // the audio system, and the shared system last.
    tester.reset();
    engine.reset();
    pump = {};
    pa::AudioSystem::setShared(nullptr);
  }

  // Runs the loop until `done`, moving virtual time in 10 ms steps, but not while a request is open.
  bool drive(const std::function<bool()>& done, rt::Duration limit = 30s) {
    // A second limit in real time, for when virtual time stands still because a request never
    // closes.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    rt::Duration moved{};
    while (!done() && moved < limit && std::chrono::steady_clock::now() < deadline) {
      if (mainLoop.loop().runUntil(done, 1ms)) break;
      // The server answers in real time. Moving the virtual clock meanwhile would add the wait to
      // the measured latencies, by an amount that differs from one machine to the next.
      if (http.openRequests() > 0) continue;
      mainLoop.advance(10ms);
      moved += 10ms;
    }
    return done();
  }
  // Moves the clock even while a request is open, unlike drive(): 1500 ms is always 150 steps of
  // 10 ms.
  void hold(rt::Duration span) {
    for (rt::Duration moved{}; moved < span; moved += 10ms) {
      mainLoop.loop().runUntil([] { return false; }, 1ms);
      mainLoop.advance(10ms);
    }
  }
  // Done with a result: start() clears the last one.
  bool finished() {
    return drive([this] { return tester->phase.peek() == Phase::done && tester->result.peek().has_value(); });
  }
  bool reach(Phase phase) { return drive([this, phase] { return tester->phase.peek() == phase; }); }
  // Past the speech player's idle close: half a second without sound after the end of the voice.
  void settle() { hold(1s); }

  // Seconds of sound that the engine's voice gives the translation.
  double spokenSeconds() {
    std::vector<float> samples;
    double rate = 0;
    for (const auto& b : pa::SpeechSynthesizer::shared().render(kTranslation, std::nullopt, "en")) {
      rate = b->format().sampleRate();
      // The stride steps over other channels when they are interleaved, and the division brings
      // 16-bit samples into the range -1 to 1: -16384 becomes -0.5.
      for (uint32_t i = 0; i < b->frameLength(); ++i) samples.push_back(b->int16ChannelData(0)[i * b->stride()] / 32768.0f);
    }
    return SpeakScore::signal(samples, rate, 0.003).active;
  }

  void expectPassed(const SpeakTestResult& r, bool sample) {
    EXPECT_EQ(r.sample, sample);
    EXPECT_EQ(r.broken, std::nullopt) << r.report();
    EXPECT_EQ(r.problem, std::nullopt);
    EXPECT_TRUE(r.passed());
    EXPECT_EQ(r.source, kOriginal);
    EXPECT_EQ(r.translation, kTranslation);
    EXPECT_EQ(r.from, "zh-CN");
    EXPECT_EQ(r.to, "en");
    EXPECT_EQ(r.outputName, "Ondrel Microphone");
    EXPECT_TRUE(r.outputIsVirtualMic);
    EXPECT_TRUE(r.recognize && r.translate && r.synth);
    // Guards the dereferences below. A failed ASSERT leaves only this helper, not the test that
    // called it.
    ASSERT_TRUE(r.firstHeard && r.arrive) << r.report();
    // Heard after the release and after the voice began, within the recording's stamp: its first buffer, a
    // cycle before that buffer's callback. A voice rendered within one step of the clock begins at the release.
    EXPECT_GT(*r.firstHeard, -0.02);
    EXPECT_GT(*r.arrive, -0.02);
    EXPECT_LT(*r.arrive, 0.3);
    EXPECT_NEAR(r.heardSeconds, spokenSeconds(), 0.2) << r.report();
    EXPECT_LT(r.heardPeakDB, 0);
    EXPECT_GT(r.heardPeakDB, -30);
    EXPECT_EQ(r.bars.size(), 56u);
    EXPECT_EQ(r.meaning, Meaning::scored(88, ""));
    EXPECT_TRUE(r.heardURL.has_value());
    // The microphone recording is expected only when someone really talked; a sample run feeds
    // synthesised buffers instead.
    EXPECT_EQ(r.micURL.has_value(), !sample);
    EXPECT_EQ(tester->reached.peek(), Stage::voice);
    // Exactly one entry, so a test that makes several runs has to clear the list between them.
    EXPECT_EQ(latencies, std::vector<double>{*r.firstHeard});
    EXPECT_EQ(engine->probe, nullptr);
  }

  // Members are built in the order written here: the system before the pump that runs it, the
  // defaults before the settings that read them, and the owner before the reference to its
  // VoiceMic.
  std::shared_ptr<pa::SimAudioSystem> system = std::make_shared<pa::SimAudioSystem>(dirs.root() / "root");
  bool installed = false;
  uint32_t speakers = 0;
  uint32_t micDevice = 0;
  std::atomic<float> amplitude{0.3f};
  rt::Timer pump = system->runOnClock(10ms, mainLoop.loop());
  platform::storage::MemoryDefaults defaults;
  AppSettings settings{defaults, false, [] { return std::vector<std::string>{"zh-CN"}; }};
  std::shared_ptr<VoiceMic> voiceMicOwner = std::make_shared<VoiceMic>();
  VoiceMic& voiceMic = *voiceMicOwner;
  std::shared_ptr<TranslationService> service;
  std::shared_ptr<SpeakEngine> engine;
  std::shared_ptr<SpeakTester> tester;
  std::vector<size_t> interpreted;
  std::vector<double> latencies;
  std::vector<std::string> seen;
  rt::Subscription phases;
  int judged = 0;
  std::shared_ptr<SimulatedMicrophoneAccess> asked;
  // Kept in the fixture because a test has to reach it after the lambda that installed it has
  // returned.
  std::shared_ptr<HeldMicrophoneAccess> held = std::make_shared<HeldMicrophoneAccess>();
  std::chrono::milliseconds judgeDelay{0};
};

TEST_F(SpeakTestRun, SampleSentenceTravelsTheWholePath) {
  ASSERT_TRUE(installed);
  auto access = std::make_shared<SimulatedMicrophoneAccess>(MicrophoneAuthorization::notDetermined);
  tester->microphone = access;
  tester->start(Mode::sample);
  ASSERT_TRUE(finished());
  ASSERT_TRUE(tester->result.peek());
  expectPassed(*tester->result.peek(), true);
  // A sample run goes from preparing directly to working: ready and talking exist only for a
  // person at the button.
  EXPECT_EQ(seen, (std::vector<std::string>{"preparing", "working", "scoring", "done"}));
  // The synthesised sentence went to the stand-in as the press, and the meaning was judged once.
  ASSERT_EQ(interpreted.size(), 1u);
  // More than 32044 bytes: the usual 44-byte WAV header and 16000 two-byte samples. An empty or
  // clipped sentence would fall below that.
  EXPECT_GT(interpreted[0], 44u + 2 * 16000);
  EXPECT_EQ(judged, 1);
  EXPECT_EQ(tester->mode.peek(), Mode::sample);
  // The undecided status makes run() ask, and it asks once although it reads the status again
  // afterwards.
  EXPECT_EQ(access->requests, 1);
}

TEST_F(SpeakTestRun, VoiceWithTheTalkButton) {
  tester->start(Mode::voice);
  ASSERT_TRUE(reach(Phase::ready));
  tester->endTalking();  // not talking yet: nothing
  EXPECT_EQ(tester->phase.peek(), Phase::ready);
  tester->beginTalking();
  EXPECT_EQ(tester->phase.peek(), Phase::talking);
  // A repeated press is dropped by the phase check, so the recording goes on undisturbed.
  tester->beginTalking();
  hold(1500ms);
  tester->endTalking();
  EXPECT_EQ(tester->phase.peek(), Phase::working);
  ASSERT_TRUE(finished());
  const auto& r = *tester->result.peek();
  expectPassed(r, false);
  // 20 * log10(0.3) is about -10.5, so a peak between -11.5 and -9.5 dB passes.
  EXPECT_NEAR(*r.micPeakDB, 20 * std::log10(0.3), 1.0);
  EXPECT_EQ(seen, (std::vector<std::string>{"preparing", "ready", "talking", "working", "scoring", "done"}));
}

TEST_F(SpeakTestRun, VoiceWithTheTalkKeyGoesFromReadyStraightToWorking) {
  tester->start(Mode::voice);
  ASSERT_TRUE(reach(Phase::ready));
  // Goes around beginTalking(), so the tester learns of the press only from the probe, when
  // watch() next polls it.
  engine->pressBegan();
  hold(1500ms);
  engine->pressEnded();
  EXPECT_EQ(tester->phase.peek(), Phase::ready);  // until the engine writes the release into the probe
  ASSERT_TRUE(reach(Phase::working));
  ASSERT_TRUE(finished());
  expectPassed(*tester->result.peek(), false);
  EXPECT_EQ(seen, (std::vector<std::string>{"preparing", "ready", "working", "scoring", "done"}));
}

TEST_F(SpeakTestRun, FailuresBeforeTheSentence) {
  // Counted before the first failure. Each case must come back to this number, or a recorder was
  // left open.
  const auto baseline = system->ioProcCount();
  const struct Case {
    const char* name;
    std::function<void(SpeakTestRun&)> arrange;
    Mode mode;
    Stage broken;
    std::string problem;
  } cases[] = {
      {"microphone denied",
       [](SpeakTestRun& t) {
         // A denied status is final: run() does not ask and ends at the microphone stage.
         t.tester->microphone = std::make_shared<SimulatedMicrophoneAccess>(MicrophoneAuthorization::denied);
       },
       Mode::voice, Stage::mic, "试音要用麦克风权限，请在系统设置里允许Ondrel"},
      {"microphone refused when asked",
       [](SpeakTestRun& t) {
         t.asked = std::make_shared<SimulatedMicrophoneAccess>(MicrophoneAuthorization::notDetermined);
         t.asked->grants = false;
         t.tester->microphone = t.asked;
       },
       Mode::sample, Stage::mic, "试音要用麦克风权限，请在系统设置里允许Ondrel"},
      {"the recorder refused",
       [](SpeakTestRun& t) { t.system->failCall(pa::SimAudioSystem::Call::createIOProc, 5); }, Mode::voice, Stage::room,
       "打不开虚拟麦克风，点“让系统认出它”后再试"},
      {"synthesis empty",
       [](SpeakTestRun& t) {
         t.tester->sampleSpeech = [](std::string, std::string) -> rt::Task<std::vector<PCMBufferPtr>> { co_return {}; };
       },
       Mode::sample, Stage::mic, "语音识别还没准备好，请稍后再试"},
      {"the engine will not take the audio", [](SpeakTestRun& t) { t.engine->pressBegan(); }, Mode::sample, Stage::mic,
       "语音识别还没准备好，请稍后再试"},
      {"no virtual microphone",
       [](SpeakTestRun& t) {
         // This case stands last because the driver is not put back, and no later case could get
         // as far as the recorder.
         std::filesystem::remove(t.system->plugInFolder() / "OndrelAudio.driver");
         t.system->restartServer();
       },
       Mode::sample, Stage::room, "还没有虚拟麦克风，先在上面装好它"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the hooks an earlier case replaced, so each case fails only for its own reason.
    tester->microphone = MicrophoneAccess::desktop();
    tester->sampleSpeech = &SpeakTester::synthesize;
    c.arrange(*this);
    tester->start(c.mode);
    ASSERT_TRUE(finished());
    const auto& r = *tester->result.peek();
    EXPECT_EQ(r.broken, c.broken);
    EXPECT_EQ(r.problem, c.problem);
    EXPECT_FALSE(r.passed());
    EXPECT_NE(r.report().find(std::string("verdict: fail at ") + SpeakTestResult::name(c.broken)), std::string::npos);
    EXPECT_EQ(engine->probe, nullptr);
    // The list is never cleared here, so it proves that none of the cases so far sent a sentence
    // to be interpreted.
    EXPECT_EQ(interpreted.size(), 0u);
    // Lets go of the press that one case leaves held on the engine; otherwise the next case would
    // find it busy.
    engine->pressCancelled();
    system->clearFaults();
    hold(100ms);
    EXPECT_EQ(system->ioProcCount(), baseline);
  }
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->requests, 1);
  // finish() reports a latency only for an unbroken result.
  EXPECT_TRUE(latencies.empty());
}

TEST_F(SpeakTestRun, CancelAtEveryStageLeavesNothingBehind) {
  // A first run brings up the engine's output, which closes its IO proc once idle.
  tester->start(Mode::sample);
  ASSERT_TRUE(finished());
  settle();
  // Taken after a complete run has settled, so the engine's own output is not counted as something
  // a cancelled run left open.
  const auto baseline = system->ioProcCount();
  latencies.clear();

  const struct Stop {
    const char* name;
    Mode mode;
    std::function<bool(SpeakTestRun&)> reach;
  } stops[] = {
      {"preparing, asking for the microphone", Mode::sample,
       [](SpeakTestRun& t) {
         t.tester->microphone = t.held;
         // Waits until run() has really handed over its request, so the cancel lands in the middle
         // of the question.
         return t.drive([&t] { return bool(t.held->held); });
       }},
      {"ready", Mode::voice, [](SpeakTestRun& t) { return t.reach(Phase::ready); }},
      {"talking",
       Mode::voice,
       [](SpeakTestRun& t) {
         if (!t.reach(Phase::ready)) return false;
         t.tester->beginTalking();
         t.hold(500ms);
         // Checks the engine too, so that cancel() meets a press that is truly being listened to
         // and has to drop it.
         return t.engine->phase() == SpeakEngine::Phase::listening;
       }},
      {"working, feeding the sample", Mode::sample,
       [](SpeakTestRun& t) {
         if (!t.reach(Phase::working)) return false;
         t.hold(500ms);
         return t.engine->phase() == SpeakEngine::Phase::listening;
       }},
      {"the pause after the sentence", Mode::sample,
       [](SpeakTestRun& t) {
         return t.drive([&t] {
           // The voice has been played and the engine is idle, yet the tester is still working:
           // only the 600 ms wait before scoring fits this.
           return t.tester->phase.peek() == Phase::working && t.tester->reached.peek() == Stage::voice &&
                  t.engine->phase() == SpeakEngine::Phase::idle;
         });
       }},
      {"scoring", Mode::sample,
       [](SpeakTestRun& t) {
         t.judgeDelay = 300ms;
         return t.reach(Phase::scoring);
       }},
  };
  for (const auto& stop : stops) {
    SCOPED_TRACE(stop.name);
    tester->start(stop.mode);
    ASSERT_TRUE(stop.reach(*this));
    tester->cancel();
    EXPECT_EQ(tester->phase.peek(), Phase::idle);
    // For the other stops no request is held and this only changes the state.
    held->grant();  // an answer after the cancel starts nothing
    settle();
    EXPECT_EQ(system->ioProcCount(), baseline);
    // Whatever the stale run still waited for, it publishes nothing.
    drive([] { return false; }, 3s);
    EXPECT_EQ(tester->phase.peek(), Phase::idle);
    EXPECT_EQ(tester->result.peek(), std::nullopt);
    EXPECT_EQ(engine->probe, nullptr);
    EXPECT_EQ(engine->phase(), SpeakEngine::Phase::idle);
    EXPECT_EQ(system->ioProcCount(), baseline);
    EXPECT_TRUE(latencies.empty());

    // The next run is not disturbed.
    tester->microphone = MicrophoneAccess::desktop();
    // Put back so the following run is judged without the delay set by the scoring stop.
    judgeDelay = 0ms;
    tester->start(Mode::sample);
    ASSERT_TRUE(finished());
    expectPassed(*tester->result.peek(), true);
    // The next stop expects an empty list after its cancel, and expectPassed() exactly one entry.
    latencies.clear();
  }
}

TEST_F(SpeakTestRun, StartIsIgnoredWhileARunIsInProgress) {
  tester->start(Mode::voice);
  // Called before the loop has run at all: the task handle already marks the first run as in
  // progress, whatever its phase.
  tester->start(Mode::sample);
  EXPECT_EQ(tester->mode.peek(), Mode::voice);
  ASSERT_TRUE(reach(Phase::ready));
  tester->start(Mode::sample);
  EXPECT_EQ(tester->mode.peek(), Mode::voice);
  tester->cancel();
  // Accepted at once, without letting the loop finish the cancelled run, because a cancelled task
  // does not count as running.
  tester->start(Mode::sample);
  ASSERT_TRUE(finished());
  EXPECT_EQ(tester->result.peek()->sample, true);
  // A new start after done clears the result and the stage reached before the run begins.
  tester->start(Mode::sample);
  EXPECT_EQ(tester->result.peek(), std::nullopt);
  EXPECT_EQ(tester->reached.peek(), std::nullopt);
  ASSERT_TRUE(finished());
}

}  // namespace
}  // namespace ondrel
