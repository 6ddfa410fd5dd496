/*
 * Drives RoomMic against a simulated audio system and checks what reaches onAudio, the log and the
 * silence callback. The fixture makes a two-channel microphone the default input and pumps audio
 * every 100 ms of test-clock time, so advance() moves sound and timers together and no test waits
 * in real time for them. Restarts are observed through log text, since they happen inside the mic.
 * One test cancels the clock pump and pumps from a second thread instead.
 */
#include "app/audio/room_mic.h"

#include <atomic>
#include <thread>

#include "app/audio/sim_system_fixture_test.h"

namespace ondrel {
namespace {

using namespace std::chrono_literals;
using audio_test::SimSystemTest;

class RoomMicTest : public SimSystemTest {
 protected:
  // Both initialisers use the base class's `system`, which is already built and installed as the
  // shared one when these members are made.
  uint32_t stereo = system->addDevice({"st", "Stereo Mic", 2, 0, 48000});
  platform::runtime::Timer pump = system->runOnClock(100ms, loop());
  RoomMicTest() { system->setDefaultInput(stereo); }
};

TEST_F(RoomMicTest, DeliversTheAverageOfAllChannelsAndZerosWhileMuted) {
  // Different levels per channel tell an average from a single picked channel: (0.2 + 0.4) / 2 =
  // 0.3.
  system->setInputSignal(stereo, [](uint64_t, uint32_t c) { return c == 0 ? 0.2f : 0.4f; });
  RoomMic mic(std::nullopt);
  std::vector<PCMBufferPtr> got;
  mic.onAudio = [&](PCMBufferPtr b) { got.push_back(std::move(b)); };
  ASSERT_EQ(mic.start(), std::nullopt);
  advance(100ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FLOAT_EQ(got[0]->floatChannelData(0)[7], 0.3f);
  mic.setMuted(true);
  advance(100ms);
  // The first buffer held 0.3, so a zero in the last one also shows that buffers keep coming while
  // muted.
  EXPECT_EQ(got.back()->floatChannelData(0)[7], 0.f);
  mic.stop();
}

TEST_F(RoomMicTest, TheEchoGateSilencesTheRoomWhileItHoldsAndHearsItsLevels) {
  system->setInputSignal(stereo, [](uint64_t, uint32_t) { return 0.2f; });
  RoomMic mic(std::nullopt);
  mic.echoGate = std::make_shared<EchoGate>();
  std::vector<PCMBufferPtr> got;
  mic.onAudio = [&](PCMBufferPtr b) { got.push_back(std::move(b)); };
  ASSERT_EQ(mic.start(), std::nullopt);
  // The gate is given seconds as a double, taken from the loop's simulated clock so that the hold
  // lines up with advance().
  const double now = std::chrono::duration<double>(loop().date().time_since_epoch()).count();
  mic.echoGate->hold(now);  // the computer played something loud: 0.4 s of silence
  // 300 ms lies inside the 0.4 s hold, so the last buffer is zero; the further 200 ms reach 500
  // ms, past its end.
  advance(300ms);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back()->floatChannelData(0)[0], 0.f);
  advance(200ms);
  EXPECT_FLOAT_EQ(got.back()->floatChannelData(0)[0], 0.2f);
  EXPECT_TRUE(mic.echoGate->summary().starts_with("during=0.1s p80=0.2000")) << mic.echoGate->summary();
  // The flag is static and outlives this mic, so it is put back straight after the one pumped
  // interval that needs it.
  RoomMic::simulateSilence = true;
  advance(100ms);
  RoomMic::simulateSilence = false;
  EXPECT_EQ(got.back()->floatChannelData(0)[0], 0.f);
  mic.stop();
}

TEST_F(RoomMicTest, PersistentSilenceRestartsOnceThenReportsSilent) {
  // No input signal is set here, which leaves the microphone silent from the start.
  RoomMic mic(OutputDevice{stereo, "st", "Stereo Mic"});
  int silent = 0;
  mic.onSilent = [&] { ++silent; };
  ASSERT_EQ(mic.start(), std::nullopt);
  advance(5200ms);
  EXPECT_TRUE(log.contains("room mic: silent since it started, restarting")) << log.text();
  EXPECT_EQ(silent, 0);
  // The reopened mic gets a second silent stretch of the same length; the callback fires once
  // after that, not at the restart.
  advance(5200ms);
  EXPECT_TRUE(log.contains("room mic: still silent after opening it again"));
  EXPECT_EQ(silent, 1);
}

TEST_F(RoomMicTest, AConfigurationOrInputChangeRestartsOnlyARunningMicOpenForMoreThanASecond) {
  const uint32_t usb = input("usb", "USB Mic");
  const struct Case {
    const char* what;
    std::function<void()> change;
    const char* reason;
  } triggers[] = {
      {"configuration", [&] { system->raiseConfigurationChange(stereo); }, "audio configuration changed"},
      {"default input", [&] { system->setDefaultInput(usb); }, "system input changed"},
  };
  for (const auto& trigger : triggers) {
    // Too young to restart, old enough but stopped, and old enough and running: just the last
    // restarts. With two triggers this makes six runs.
    const struct {
      platform::runtime::Duration after;
      bool stopFirst;
      bool restarts;
    } cases[] = {{500ms, false, false}, {1500ms, true, false}, {1500ms, false, true}};
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(trigger.what) + " after " + std::to_string(c.after.count()) + (c.stopFirst ? " stopped" : ""));
      // An earlier run may have left the USB microphone as default, and choosing it again would
      // then be no change.
      system->setDefaultInput(stereo);
      RoomMic mic(OutputDevice{stereo, "st", "Stereo Mic"});
      system->setInputSignal(stereo, [](uint64_t, uint32_t) { return 0.1f; });
      int buffers = 0;
      mic.onAudio = [&](PCMBufferPtr) { ++buffers; };
      ASSERT_EQ(mic.start(), std::nullopt);
      runUntilIdle();
      advance(c.after);
      if (c.stopFirst) mic.stop();
      // The log grows across the runs, so the text up to here is cut off below and a restart from
      // an earlier run cannot count. Taking it after stop() also leaves out whatever stopping
      // writes.
      const auto before = log.text();
      trigger.change();
      runUntilIdle();
      const bool restarted = log.text().size() > before.size() &&
                             log.text().substr(before.size()).find(std::string("room mic: ") + trigger.reason + ", restarting") !=
                                 std::string::npos;
      EXPECT_EQ(restarted, c.restarts) << log.text();
      if (c.restarts) {
        // The new unit is watched again and delivers.
        EXPECT_EQ(system->unitCount(), 1u);
        // Counting starts afresh so that buffers from before the restart cannot satisfy the check.
        buffers = 0;
        advance(200ms);
        EXPECT_GT(buffers, 0);
      }
      mic.stop();
    }
  }
}

TEST_F(RoomMicTest, AFailedRestartIsLogged) {
  RoomMic mic(std::nullopt);
  ASSERT_EQ(mic.start(), std::nullopt);
  // Long enough open for a change to cause a restart, as the cases above show.
  advance(1500ms);
  // The microphone goes before the change is raised, so the restart is attempted and finds nothing
  // to open.
  system->removeDevice(stereo);
  system->raiseConfigurationChange();
  runUntilIdle();
  EXPECT_TRUE(log.contains("room mic: audio configuration changed, restarting"));
  EXPECT_TRUE(log.contains("room mic restart failed: 没有可用的麦克风")) << log.text();
}

TEST_F(RoomMicTest, TheIOThreadAndTheMainThreadShareNoUnguardedState) {
  // The device delivers on a thread of its own (as the desktop backend does) while the main thread restarts
  // and mutes; run under ThreadSanitizer this shows any field the two touch unguarded.
  system->setInputSignal(stereo, [](uint64_t, uint32_t) { return 0.f; });
  RoomMic mic(std::nullopt);
  std::atomic<int> buffers{0};
  mic.onAudio = [&](PCMBufferPtr) { ++buffers; };
  // From here the thread below is the one source of pumped audio.
  pump.cancel();
  ASSERT_EQ(mic.start(), std::nullopt);
  std::atomic<bool> done{false};
  std::thread device([&] {
    while (!done) system->pump(480);
  });
  for (int k = 0; k < 50; ++k) {
    // Even rounds mute and odd ones unmute, and start() runs on a mic that is already open, so
    // units are replaced while the device thread delivers.
    mic.setMuted(k % 2 == 0);
    ASSERT_EQ(mic.start(), std::nullopt);
  }
  while (buffers == 0) std::this_thread::yield();
  // Set after at least one buffer has arrived, so the run cannot pass without a delivery. The join
  // comes before stop() and before the locals the thread refers to go away.
  done = true;
  device.join();
  mic.stop();
}

TEST_F(RoomMicTest, NoInputDeviceIsAnError) {
  system->removeDevice(stereo);
  RoomMic mic(std::nullopt);
  const auto error = mic.start();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, -1);
  EXPECT_EQ(error->message, "没有可用的麦克风");
}

}  // namespace
}  // namespace ondrel
