/*
 * Tests the shared voice microphone, and the room microphone that rides on it, against a simulated
 * audio system where frames move when a test calls pump. A test first prepares a unit for an
 * input, which is answered through a callback, then attaches named consumers; attaching is refused
 * unless the unit was built for that input and the present default output. Results are read back
 * from the log text, the buffers consumers received and the simulator's count of units.
 */
#include "app/audio/voice_mic.h"

#include <atomic>
#include <future>

#include "app/audio/sim_system_fixture_test.h"

namespace ondrel {
namespace {

using audio_test::SimSystemTest;

class VoiceMicTest : public SimSystemTest {
 protected:
  // Member initialisers run before this body, so the device ids below already exist here. The
  // default output has to be set before a test prepares, because it is half of the pair a unit is
  // built for.
  VoiceMicTest() {
    system->setDefaultOutput(speakers);
    system->setInputSignal(micA, [](uint64_t, uint32_t) { return 0.5f; });
  }
  // Makes prepare a blocking call. The callback writes to a promise on this stack frame, which
  // works because get() keeps the frame alive until the answer comes.
  bool prepared(uint32_t input) {
    std::promise<bool> answer;
    mic.prepare(input, [&](bool ok) { answer.set_value(ok); });
    return answer.get_future().get();
  }
  size_t count(const std::string& needle) {
    const auto text = log.text();
    size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  uint32_t speakers = output("spk", "Speakers");
  uint32_t micA = input("a", "Mic A");
  uint32_t micB = input("b", "Mic B");
  std::shared_ptr<VoiceMic> micOwner = std::make_shared<VoiceMic>();
  VoiceMic& mic = *micOwner;
};

TEST_F(VoiceMicTest, AttachNeedsAPreparedUnitAndDeliversOneBufferToEveryConsumer) {
  EXPECT_FALSE(mic.attach("interpreter", micA, [](PCMBufferPtr) {}));
  ASSERT_TRUE(prepared(micA));
  EXPECT_TRUE(log.contains("voice mic: ready in ")) << log.text();
  EXPECT_TRUE(log.contains(" s (input " + std::to_string(micA) + ", output " + std::to_string(speakers) + ")")) << log.text();
  std::vector<PCMBufferPtr> first, second;
  ASSERT_TRUE(mic.attach("interpreter", micA, [&](PCMBufferPtr b) { first.push_back(b); }));
  ASSERT_TRUE(mic.attach("press", micA, [&](PCMBufferPtr b) { second.push_back(b); }));
  EXPECT_TRUE(log.contains("voice mic: started for interpreter"));
  // 480 frames become 160 at 16 kHz, a ratio of three, so one pump of this size gives one small
  // buffer per consumer.
  system->pump(480);
  ASSERT_EQ(first.size(), 1u);
  // Both hold the same buffer, not equal copies, so a consumer that changed samples in place would
  // change them for the other.
  EXPECT_EQ(first[0], second[0]);
  EXPECT_EQ(first[0]->format(), VoiceMic::format());
  EXPECT_EQ(first[0]->frameLength(), 160u);
  EXPECT_FLOAT_EQ(first[0]->floatChannelData(0)[5], 0.5f);

  mic.detach("interpreter");
  EXPECT_TRUE(mic.inUse());
  system->pump(480);
  EXPECT_EQ(second.size(), 2u);
  mic.detach("press");
  EXPECT_TRUE(log.contains("voice mic: stopped (press was the last)"));
  EXPECT_FALSE(mic.inUse());
}

TEST_F(VoiceMicTest, BuildStepFailures) {
  namespace pa = platform::audio;
  using Call = pa::SimAudioSystem::Call;
  // The two voice processing settings, gain control and ducking, may fail and the unit is still
  // ready; a failed device, format, callback or initialise step, or a missing component, ends the
  // build. The ready flag also says whether attach must work afterwards.
  const struct Case {
    const char* what;
    std::function<void()> inject;
    bool ready;
    const char* line;  // nullptr: no property line
  } cases[] = {
      {"agc", [&] { system->failUnitProperty(pa::kAUVoiceIOProperty_VoiceProcessingEnableAGC, 0, 0, -5); }, true,
       "voice mic: property 2101 failed -5"},
      {"ducking", [&] { system->failUnitProperty(pa::kAUVoiceIOProperty_OtherAudioDuckingConfiguration, 0, 0, -6); }, true,
       "voice mic: property 2108 failed -6"},
      {"input device", [&] { system->failUnitProperty(pa::kAudioOutputUnitProperty_CurrentDevice, 0, 1, -7); }, false,
       "voice mic: property 2000 failed -7"},
      {"output format", [&] { system->failUnitProperty(pa::kAudioUnitProperty_StreamFormat, pa::kAudioUnitScope_Output, 1, -8); },
       false, "voice mic: property 8 failed -8"},
      {"callback", [&] { system->failUnitProperty(pa::kAudioOutputUnitProperty_SetInputCallback, 0, 0, -9); }, false,
       "voice mic: property 2005 failed -9"},
      {"initialize", [&] { system->failCall(Call::unitInitialize, -10); }, false, nullptr},
      {"no component", [&] { system->removeComponent(pa::kAudioUnitSubType_VoiceProcessingIO); }, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    system->clearFaults();
    VoiceMic fresh;
    c.inject();
    // The log keeps growing over the cases, so only the text past this offset belongs to the
    // present one.
    const auto before = log.text().size();
    std::promise<bool> answer;
    fresh.prepare(micA, [&](bool ok) { answer.set_value(ok); });
    EXPECT_EQ(answer.get_future().get(), c.ready);
    const auto lines = log.text().substr(before);
    EXPECT_NE(lines.find(c.ready ? "voice mic: ready in " : "voice mic: failed in "), std::string::npos) << lines;
    if (c.line) EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
    else EXPECT_EQ(lines.find("voice mic: property"), std::string::npos) << lines;
    // A failed build has to leave no unit behind. The count can be exactly 1 after a good one
    // because the previous case's microphone was destroyed at the end of its pass.
    EXPECT_EQ(system->unitCount(), c.ready ? 1u : 0u);
    EXPECT_EQ(fresh.attach("debug", micA, [](PCMBufferPtr) {}), c.ready);
  }
}

TEST_F(VoiceMicTest, AStartFailureDropsEveryConsumerUntilTheNextPrepare) {
  ASSERT_TRUE(prepared(micA));
  system->failCall(platform::audio::SimAudioSystem::Call::unitStart, 7);
  EXPECT_FALSE(mic.attach("interpreter", micA, [](PCMBufferPtr) {}));
  EXPECT_TRUE(log.contains("voice mic: start failed 7"));
  EXPECT_FALSE(mic.inUse());
  EXPECT_EQ(mic.builtFor(), std::nullopt);
  system->clearFaults();
  // Clearing the fault is not enough: the start failure emptied builtFor, so attach is refused
  // until a new prepare.
  EXPECT_FALSE(mic.attach("interpreter", micA, [](PCMBufferPtr) {}));
  ASSERT_TRUE(prepared(micA));
  EXPECT_TRUE(mic.attach("interpreter", micA, [](PCMBufferPtr) {}));
  EXPECT_EQ(system->unitCount(), 1u);
}

TEST_F(VoiceMicTest, WithoutADefaultOutputNothingIsBuilt) {
  system->setDefaultOutput(0);
  bool answered = false, ok = true;
  mic.prepare(micA, [&](bool value) {
    answered = true;
    ok = value;
  });
  EXPECT_TRUE(answered);  // at once, on this thread
  EXPECT_FALSE(ok);
  EXPECT_FALSE(mic.attach("interpreter", micA, [](PCMBufferPtr) {}));
  EXPECT_EQ(system->unitCount(), 0u);
}

TEST_F(VoiceMicTest, ARoomMicFallsBackWhenEchoCancellationIsUnavailable) {
  system->removeComponent(platform::audio::kAudioUnitSubType_VoiceProcessingIO);
  std::promise<void> failed;
  EchoCancelledRoomMic roomMic(micOwner, {micA, "a", "Mic A"});
  roomMic.onFailed = [&] { failed.set_value(); };
  // start() reports no error even so; the failure comes through onFailed, which is waited for
  // below.
  EXPECT_EQ(roomMic.start(), std::nullopt);
  failed.get_future().get();
  EXPECT_TRUE(log.contains("room mic: echo cancellation unavailable, plain mic instead"));
  EXPECT_FALSE(mic.inUse());
}

TEST_F(VoiceMicTest, AnOversizedRenderDeliversNothing) {
  ASSERT_TRUE(prepared(micA));
  int got = 0;
  ASSERT_TRUE(mic.attach("debug", micA, [&](PCMBufferPtr) { ++got; }));
  // That is more than the 8192 samples VoiceMic's scratch_ is created with, and the render is
  // dropped whole rather than cut short.
  system->pump(30000);  // 10000 frames at 16 kHz
  EXPECT_EQ(got, 0);
  system->pump(480);
  EXPECT_EQ(got, 1);
}

TEST_F(VoiceMicTest, WaitersAreAnsweredByABuildOfTheirOwnPair) {
  std::promise<bool> a, b, a2;
  mic.prepare(micA, [&](bool ok) { a.set_value(ok); });
  mic.prepare(micA, [&](bool ok) { a2.set_value(ok); });
  mic.prepare(micB, [&](bool ok) {
    // Answered for its own device: the unit is built for B by now.
    b.set_value(ok && mic.builtFor() && mic.builtFor()->first == micB);
  });
  EXPECT_TRUE(a.get_future().get());
  EXPECT_TRUE(a2.get_future().get());
  EXPECT_TRUE(b.get_future().get());
  // Three requests but two pairs: both requests for micA are met by one build, and micB gets its
  // own.
  EXPECT_EQ(count("voice mic: ready"), 2u);
}

TEST_F(VoiceMicTest, ARunningUnitIsNeverReplaced) {
  ASSERT_TRUE(prepared(micA));
  ASSERT_TRUE(mic.attach("interpreter", micA, [](PCMBufferPtr) {}));
  EXPECT_FALSE(prepared(micB));
  EXPECT_EQ(mic.builtFor()->first, micA);
  EXPECT_TRUE(log.contains("voice mic: failed"));
  mic.release();
  EXPECT_FALSE(log.contains("voice mic: released"));
}

TEST_F(VoiceMicTest, ANewDefaultOutputNeedsANewBuildAndReleaseDisposesAnIdleUnit) {
  ASSERT_TRUE(prepared(micA));
  const auto other = output("hp", "Headphones");
  system->setDefaultOutput(other);
  // Same input, but the unit was built for the old output, so the pair no longer matches.
  EXPECT_FALSE(mic.attach("interpreter", micA, [](PCMBufferPtr) {}));
  ASSERT_TRUE(prepared(micA));
  EXPECT_TRUE(mic.attach("interpreter", micA, [](PCMBufferPtr) {}));
  mic.detach("interpreter");
  std::atomic<int> changed = 0;
  // Set after both builds, so the count of 1 below comes from release alone.
  mic.onUnitChanged = [&] { ++changed; };
  mic.release();
  EXPECT_TRUE(log.contains("voice mic: released"));
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(system->unitCount(), 0u);
}

TEST_F(VoiceMicTest, AMutedRoomMicSilencesOnlyItsOwnCopy) {
  ASSERT_TRUE(prepared(micA));
  std::vector<PCMBufferPtr> interpreter, room;
  ASSERT_TRUE(mic.attach("interpreter", micA, [&](PCMBufferPtr b) { interpreter.push_back(b); }));
  EchoCancelledRoomMic roomMic(micOwner, {micA, "a", "Mic A"});
  roomMic.onAudio = [&](PCMBufferPtr b) { room.push_back(b); };
  roomMic.setMuted(true);
  roomMic.start();  // already built: answered at once
  EXPECT_TRUE(log.contains("room mic started with echo cancellation: Mic A"));
  system->pump(480);
  ASSERT_EQ(room.size(), 1u);
  ASSERT_EQ(interpreter.size(), 1u);
  // The muted copy is still delivered, filled with zeros. The interpreter's 0.5 shows that muting
  // did not write into the shared buffer.
  EXPECT_EQ(room[0]->floatChannelData(0)[3], 0.f);
  EXPECT_FLOAT_EQ(interpreter[0]->floatChannelData(0)[3], 0.5f);
  roomMic.stop();
}

TEST_F(VoiceMicTest, ARoomMicThatGoesAwayLeavesNoConsumerBehind) {
  ASSERT_TRUE(prepared(micA));
  {
    // No stop() is called here: leaving the scope must detach the consumer through the destructor.
    EchoCancelledRoomMic roomMic(micOwner, {micA, "a", "Mic A"});
    roomMic.start();
    EXPECT_TRUE(mic.inUse());
  }
  EXPECT_FALSE(mic.inUse());
  EXPECT_TRUE(log.contains("voice mic: stopped (room was the last)"));
}

TEST_F(VoiceMicTest, ARoomMicStoppedBeforeTheAnswerAttachesNothing) {
  std::atomic<bool> failed = false;
  EchoCancelledRoomMic roomMic(micOwner, {micB, "b", "Mic B"});
  roomMic.onFailed = [&] { failed = true; };
  roomMic.start();
  roomMic.stop();
  // Waits for a build of the same pair, so the checks below meet a finished unit, to which a room
  // microphone that ignored its stop could have attached.
  EXPECT_TRUE(prepared(micB));
  EXPECT_FALSE(mic.inUse());
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace ondrel
