/*
 * Runs SystemAudioTap against the simulated audio system and inspects both ends: the tap,
 * aggregate and unit that start() creates, and the mono buffers that arrive when the system is
 * pumped. Sources are attached to process ids, so a test decides whether a sound comes from this
 * process or another. Faults are injected into single calls or properties to reach the error
 * paths. Leftover counts show whether the whole chain was taken down.
 */
#include "app/audio/system_audio_tap.h"

#include <nlohmann/json.hpp>

#include "app/audio/sim_system_fixture_test.h"

namespace ondrel {
namespace {

namespace pa = platform::audio;
using audio_test::SimSystemTest;
using Call = pa::SimAudioSystem::Call;

// The headset has two input channels of its own carrying 0.9. Reading the wrong aggregate channels
// would therefore show up as 0.9 in the mix.
class SystemAudioTapTest : public SimSystemTest {
 protected:
  uint32_t headset = output("hs", "Headset", 2);
  SystemAudioTapTest() {
    system->setDefaultOutput(headset);
    system->setInputSignal(headset, [](uint64_t, uint32_t) { return 0.9f; });
  }
  // Covers the four things start() registers with the system: tap, aggregate, unit and rate
  // listener.
  void expectNothingLeft() {
    EXPECT_EQ(system->tapCount(), 0u);
    EXPECT_EQ(system->aggregateCount(), 0u);
    EXPECT_EQ(system->unitCount(), 0u);
    EXPECT_EQ(system->listenerCount(), 0u);
  }
};

TEST_F(SystemAudioTapTest, DeliversTheMonoMixOfTheTapChannelsThroughTheChannelMap) {
  SystemAudioTap tap;
  std::vector<PCMBufferPtr> got;
  tap.onAudio = [&](PCMBufferPtr b) { got.push_back(std::move(b)); };
  ASSERT_EQ(tap.start(), std::nullopt);
  ASSERT_EQ(system->units().size(), 1u);
  EXPECT_EQ(system->units()[0].channelMap, (std::vector<SInt32>{2, 3}));
  EXPECT_TRUE(log.contains("audio tap: output device has 2 input channels, reading the tap from channel 2 (0)")) << log.text();
  const auto description = system->aggregateDescriptions().at(0);
  EXPECT_EQ(description.size(), 8u);
  EXPECT_EQ(description["master"], "hs");
  EXPECT_TRUE(description["uid"].get<std::string>().starts_with("app.ondrel.desktop."));
  // The aggregate finds the tap through this UUID, so the two must match.
  EXPECT_EQ(description["taps"][0]["uid"], system->taps().at(0).uuid);
  EXPECT_EQ(system->taps().at(0).excludedProcesses, (std::vector<uint32_t>{system->ownProcessObject()}));

  // The headset's own inputs (0.9) come first in the aggregate; the map reads the tap's two sides.
  system->addStereoSource(system->processID(), 0, [](float* l, float* r, UInt32 n, Float64) {
    std::fill(l, l + n, 0.5f);
    std::fill(r, r + n, 0.5f);
  });
  system->addStereoSource(777, 0, [](float* l, float* r, UInt32 n, Float64) {
    std::fill(l, l + n, 0.2f);
    std::fill(r, r + n, 0.6f);
  });
  system->pump(480);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->frameLength(), 480u);
  EXPECT_EQ(got[0]->format(), AudioFormat::float32Mono(48000));
  EXPECT_FLOAT_EQ(got[0]->floatChannelData(0)[10], 0.4f);
  system->pump(480);
  ASSERT_EQ(got.size(), 2u);
  // Buffers are not reused between cycles, so a receiver may hold on to the first.
  EXPECT_NE(got[0], got[1]);
  tap.stop();
  expectNothingLeft();
}

TEST_F(SystemAudioTapTest, WithoutItsOwnProcessObjectTheTapExcludesNothing) {
  // With the process object gone its id cannot be translated, and start() goes on with an empty
  // exclusion list.
  system->removeProcess(system->ownProcessObject());
  system->removeDevice(headset);
  const auto speakers = output("spk", "Speakers");
  system->setDefaultOutput(speakers);
  SystemAudioTap tap;
  std::vector<PCMBufferPtr> got;
  tap.onAudio = [&](PCMBufferPtr b) { got.push_back(std::move(b)); };
  ASSERT_EQ(tap.start(), std::nullopt);
  EXPECT_TRUE(system->taps().at(0).excludedProcesses.empty());
  EXPECT_TRUE(system->units().at(0).channelMap.empty());
  // No input channels of its own: the aggregate's first two channels are the tap's.
  system->addStereoSource(system->processID(), 0, [](float* l, float* r, UInt32 n, Float64) {
    std::fill(l, l + n, 0.5f);
    std::fill(r, r + n, -0.1f);
  });
  system->pump(480);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FLOAT_EQ(got[0]->floatChannelData(0)[0], 0.2f);
}

// The cases follow the order of the steps in start(), so a later one leaves more to take down.
// Codes 11 to 18 are injected and must come back both as the code and inside the message; -1 and
// -2 are set by start() itself.
TEST_F(SystemAudioTapTest, EveryFailingStepLeavesNothingBehind) {
  const struct Case {
    const char* what;
    std::function<void(pa::SimAudioSystem&, uint32_t)> inject;
    AudioError error;
  } cases[] = {
      {"tap", [](auto& s, uint32_t) { s.failCall(Call::createTap, 11); }, {11, "无法创建系统音频 Tap（11）"}},
      {"no output", [](auto& s, uint32_t) { s.setDefaultOutput(0); }, {-1, "找不到默认输出设备"}},
      {"aggregate", [](auto& s, uint32_t) { s.failCall(Call::createAggregate, 12); }, {12, "无法创建音频聚合设备（12）"}},
      {"component", [](auto& s, uint32_t) { s.removeComponent(pa::kAudioUnitSubType_HALOutput); }, {-2, "找不到 HAL 音频组件"}},
      {"unit", [](auto& s, uint32_t) { s.failCall(Call::newUnit, 13); }, {13, "无法创建音频单元（13）"}},
      {"device", [](auto& s, uint32_t) { s.failUnitProperty(pa::kAudioOutputUnitProperty_CurrentDevice, 0, 0, 14); },
       {14, "无法连接音频聚合设备（14）"}},
      {"format", [](auto& s, uint32_t) { s.failUnitProperty(pa::kAudioUnitProperty_StreamFormat, pa::kAudioUnitScope_Output, 1, 15); },
       {15, "无法设置音频格式（15）"}},
      {"callback", [](auto& s, uint32_t) { s.failUnitProperty(pa::kAudioOutputUnitProperty_SetInputCallback, 0, 0, 16); },
       {16, "无法设置音频回调（16）"}},
      {"initialize", [](auto& s, uint32_t) { s.failCall(Call::unitInitialize, 17); }, {17, "无法初始化音频单元（17）"}},
      {"start", [](auto& s, uint32_t) { s.failCall(Call::unitStart, 18); }, {18, "无法启动音频采集（18）"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    system->clearFaults();
    // The case without an output sets the default to 0, so it is restored for the next one.
    system->setDefaultOutput(headset);
    c.inject(*system, headset);
    SystemAudioTap tap;
    EXPECT_EQ(tap.start(), c.error);
    EXPECT_FALSE(tap.isRunning());
    // Checked while the tap object still exists, which shows that the failed start cleaned up and
    // not the destructor.
    expectNothingLeft();
  }
}

TEST_F(SystemAudioTapTest, StartingTwiceKeepsOneOfEachAndARateChangeIsReported) {
  SystemAudioTap tap;
  int changes = 0;
  tap.onRateChange = [&] { ++changes; };
  ASSERT_EQ(tap.start(), std::nullopt);
  // The second start goes through stop(), so the counts stay at one.
  ASSERT_EQ(tap.start(), std::nullopt);
  EXPECT_EQ(system->tapCount(), 1u);
  EXPECT_EQ(system->aggregateCount(), 1u);
  EXPECT_EQ(system->listenerCount(), 1u);
  // Setting the rate it already has must not be reported.
  system->setNominalRate(headset, 48000);
  runUntilIdle();
  EXPECT_EQ(changes, 0);
  system->setNominalRate(headset, 44100);
  // The listener is called through the main queue, so the loop has to run before the count is
  // read.
  runUntilIdle();
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(log.contains("audio tap: output rate 48000 \u2192 44100 Hz, starting again"));
  tap.stop();
  tap.stop();
  expectNothingLeft();
}

TEST_F(SystemAudioTapTest, ARenderErrorDeliversNothingAndALongCycleGrowsTheRenderBuffer) {
  SystemAudioTap tap;
  std::vector<PCMBufferPtr> got;
  tap.onAudio = [&](PCMBufferPtr b) { got.push_back(std::move(b)); };
  ASSERT_EQ(tap.start(), std::nullopt);
  // A failing render returns its status before the mono buffer is made, so onAudio is not called.
  system->failCall(Call::unitRender, -20);
  system->pump(480);
  EXPECT_TRUE(got.empty());
  system->clearFaults();
  system->pump(9600);  // more than the first 4096 frames
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->frameLength(), 9600u);
}

TEST_F(SystemAudioTapTest, AnUnreadableInitialRateReportsTheFirstPositiveRate) {
  // Reading the rate fails but adding a listener still works, so start() succeeds with 0 as the
  // remembered rate.
  system->failProperty(headset, kAudioDevicePropertyNominalSampleRate, -1, pa::SimAudioSystem::Op::get);
  SystemAudioTap tap;
  int changes = 0;
  tap.onRateChange = [&] { ++changes; };
  ASSERT_EQ(tap.start(), std::nullopt);
  // Cleared before the change because the listener reads the rate again itself. 48000 then differs
  // from the remembered 0 and is reported.
  system->clearFaults();
  system->setNominalRate(headset, 48000);
  runUntilIdle();
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(log.contains("audio tap: output rate 0 \u2192 48000 Hz, starting again")) << log.text();
}

TEST_F(SystemAudioTapTest, MutingOthersSilencesTheOutputWhileTheTapStillHearsIt) {
  // The same level on both sides keeps the mix at 0.25, so the tap hears the source unchanged
  // although the headset plays zeros.
  system->addSource(777, 0, [](float* o, UInt32 n, Float64) { std::fill(o, o + n, 0.25f); });
  SystemAudioTap tap;
  tap.mutesOthers = true;
  std::vector<PCMBufferPtr> got;
  tap.onAudio = [&](PCMBufferPtr b) { got.push_back(std::move(b)); };
  ASSERT_EQ(tap.start(), std::nullopt);
  EXPECT_EQ(system->taps().at(0).muteBehavior, 2);
  system->pump(480);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FLOAT_EQ(got[0]->floatChannelData(0)[0], 0.25f);
  const auto played = system->played(headset);
  EXPECT_TRUE(std::all_of(played.begin(), played.end(), [](float v) { return v == 0.f; }));
  // The flag is read at start only.
  tap.mutesOthers = false;
  EXPECT_EQ(system->taps().at(0).muteBehavior, 2);
  // Starting again makes a new tap, and that one takes the changed flag.
  ASSERT_EQ(tap.start(), std::nullopt);
  EXPECT_EQ(system->taps().at(0).muteBehavior, 0);
}

TEST_F(SystemAudioTapTest, AnUnreadableUnitRateRunsTheClientAt48kAndMarksTheAggregateRate) {
  system->setNominalRate(headset, 44100);
  // Just the unit's format is unreadable, so its rate falls back to 48000, while the aggregate
  // still reports the 44100 set above.
  system->failUnitProperty(pa::kAudioUnitProperty_StreamFormat, pa::kAudioUnitScope_Input, 1, -50);
  SystemAudioTap tap;
  ASSERT_EQ(tap.start(), std::nullopt);
  EXPECT_TRUE(log.contains("audio tap: unit at 48000 Hz, samples at 44100 Hz")) << log.text();
}

TEST(SystemAudioPermissionTest, TheDesktopNeedsNoPermissionAndASimulatedStoreAnswersAsItIs) {
  using Status = SystemAudioPermission::Status;
  EXPECT_EQ(SystemAudioPermission::status(), Status::granted);
  // Denied, unknown and none must each pass through without being turned into the desktop's
  // default answer.
  for (std::optional<Status> answer : {std::optional<Status>(Status::denied), std::optional<Status>(Status::unknown),
                                       std::optional<Status>()}) {
    SystemAudioPermission::simulate([answer] { return answer; });
    EXPECT_EQ(SystemAudioPermission::status(), answer);
  }
  // An empty function removes the simulated store. The store is static, so leaving it set would
  // affect later tests.
  SystemAudioPermission::simulate(nullptr);
  EXPECT_EQ(SystemAudioPermission::status(), Status::granted);
  EXPECT_EQ(SystemAudioPermission::fromPreflight(0), SystemAudioPermission::Status::granted);
  EXPECT_EQ(SystemAudioPermission::fromPreflight(1), SystemAudioPermission::Status::denied);
  EXPECT_EQ(SystemAudioPermission::fromPreflight(7), SystemAudioPermission::Status::unknown);
}

}  // namespace
}  // namespace ondrel
