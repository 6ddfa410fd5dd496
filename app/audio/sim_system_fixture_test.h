/*
 * Gives audio tests a base class that replaces the shared audio system before a derived fixture's
 * members are built and clears it after they are destroyed, with helpers that add one-channel
 * inputs and two-channel outputs.
 */
#pragma once
// A simulated audio system installed as the shared one for a test, and the diagnostic log captured.

#include <gtest/gtest.h>

#include "app/audio/audio_test_support.h"
#include "platform/audio/sim_audio_fixture.h"
#include "platform/audio/sim_audio_system.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel::audio_test {

using platform::audio::SimAudioSystem;

class SimSystemTest : public ondrel::testing::MainLoopTest {
 protected:
  SimSystemTest() { platform::audio::AudioSystem::setShared(system); }
  ~SimSystemTest() override { platform::audio::AudioSystem::setShared(nullptr); }

  uint32_t input(const std::string& uid, const std::string& name, uint32_t transport = platform::audio::kAudioDeviceTransportTypeUSB) {
    return system->addDevice({uid, name, 1, 0, 48000, transport});
  }
  uint32_t output(const std::string& uid, const std::string& name, uint32_t inputs = 0) {
    return system->addDevice({uid, name, inputs, 2, 48000, platform::audio::kAudioDeviceTransportTypeUSB});
  }

  // Declared before the log and the system because both take their paths from it; members are
  // built in this order and destroyed in reverse.
  ondrel::testing::ScopedTempDirs dirs;
  CapturedLog log{dirs.tmp() / "debug.log"};
  std::shared_ptr<SimAudioSystem> system = std::make_shared<SimAudioSystem>(dirs.root() / "root");
};

}  // namespace ondrel::audio_test
