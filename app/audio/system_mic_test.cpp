#include "app/audio/system_mic.h"

#include "app/audio/audio_devices.h"
#include "app/audio/sim_system_fixture_test.h"
#include "app/settings/app_settings.h"
#include "platform/storage/defaults.h"

namespace ondrel {
namespace {

using audio_test::SimSystemTest;
using State = SystemMic::State;

TEST(SystemMicPlanTest, OriginalPrefersSavedThenCurrentThenFirstReal) {
  const std::vector<SystemMicPlan::Device> inputs = {{"v", true}, {"a", false}, {"b", false}};
  EXPECT_EQ(SystemMicPlan::original("b", "a", inputs), "b");
  EXPECT_EQ(SystemMicPlan::original("gone", "b", inputs), "b");
  EXPECT_EQ(SystemMicPlan::original("gone", "v", inputs), "a");
  EXPECT_EQ(SystemMicPlan::original("v", std::nullopt, inputs), "a");
  EXPECT_EQ(SystemMicPlan::original("x", std::nullopt, {{"v", true}}), std::nullopt);
}

class SystemMicTest : public SimSystemTest {
 protected:
  platform::storage::MemoryDefaults defaults;
  AppSettings settings{defaults, false, [] { return std::vector<std::string>{"en"}; }};
  uint32_t builtIn = input("bi", "MacBook Microphone", platform::audio::kAudioDeviceTransportTypeBuiltIn);
  uint32_t usb = input("usb", "USB Mic");
  uint32_t virt = input("vm", "Ondrel Microphone");
  std::string defaultUID() { return AudioDevices::defaultInput() ? AudioDevices::defaultInput()->uid : ""; }
};

TEST_F(SystemMicTest, EngageSwitchesRemembersAndLogsThenReleaseRestores) {
  system->setDefaultInput(builtIn);
  SystemMic mic(settings);
  mic.engage(true);
  EXPECT_EQ(defaultUID(), "vm");
  EXPECT_EQ(settings.savedSystemInput.peek(), "bi");
  EXPECT_EQ(mic.state(), State::switched("MacBook Microphone"));
  EXPECT_TRUE(log.contains("system mic: MacBook Microphone \u2192 Ondrel Microphone, will restore MacBook Microphone"))
      << log.text();
  EXPECT_EQ(mic.refresh(false), State::notRestored("MacBook Microphone"));
  mic.release();
  EXPECT_EQ(defaultUID(), "bi");
  EXPECT_EQ(settings.savedSystemInput.peek(), "");
  EXPECT_TRUE(log.contains("system mic: restored MacBook Microphone"));
  EXPECT_EQ(mic.state(), State::off());
}

TEST_F(SystemMicTest, RefreshStates) {
  SystemMic mic(settings);
  struct Case {
    std::string saved;
    uint32_t current;
    bool wanted;
    State expected;
    std::string savedAfter;
  } cases[] = {
      {"", virt, true, State::off(), ""},
      {"usb", virt, true, State::switched("USB Mic"), "usb"},
      {"usb", virt, false, State::notRestored("USB Mic"), "usb"},
      {"usb", builtIn, true, State::moved("MacBook Microphone"), "usb"},
      {"usb", builtIn, false, State::off(), ""},
      {"gone", virt, true, State::switched("MacBook Microphone"), "gone"},
  };
  for (const auto& c : cases) {
    settings.savedSystemInput.set(c.saved);
    system->setDefaultInput(c.current);
    EXPECT_EQ(mic.refresh(c.wanted), c.expected) << c.saved << " " << c.wanted;
    EXPECT_EQ(settings.savedSystemInput.peek(), c.savedAfter);
  }
}

TEST_F(SystemMicTest, AnUnpluggedSavedInputIsReplacedByTheCurrentRealOne) {
  settings.savedSystemInput.set("unplugged");
  system->setDefaultInput(usb);
  SystemMic mic(settings);
  mic.engage(true);
  EXPECT_EQ(settings.savedSystemInput.peek(), "usb");
  EXPECT_EQ(defaultUID(), "vm");
}

TEST_F(SystemMicTest, AVirtualMicTheUserChoseIsLeftAlone) {
  // The user picked the virtual microphone themselves: engaging makes no switch and writes no line,
  // and releasing does not move the default away from their choice.
  system->setDefaultInput(virt);
  SystemMic mic(settings);
  mic.engage(true);
  EXPECT_EQ(settings.savedSystemInput.peek(), "bi");
  EXPECT_FALSE(log.contains("system mic: "));
  mic.release();
  EXPECT_EQ(defaultUID(), "vm");
  EXPECT_EQ(settings.savedSystemInput.peek(), "");
  EXPECT_FALSE(log.contains("restored"));
}

TEST_F(SystemMicTest, ASwitchLeftByAnEarlierRunIsRestored) {
  settings.savedSystemInput.set("usb");
  system->setDefaultInput(virt);
  SystemMic mic(settings);
  EXPECT_EQ(mic.refresh(false), State::notRestored("USB Mic"));
  mic.release();
  EXPECT_EQ(defaultUID(), "usb");
}

TEST_F(SystemMicTest, RecordingDeviceIgnoresAVirtualSpeakMic) {
  system->setDefaultInput(usb);
  SystemMic mic(settings);
  settings.speakMic.set("bi");
  EXPECT_EQ(mic.recordingDevice()->uid, "bi");
  settings.speakMic.set("vm");
  EXPECT_EQ(mic.recordingDevice()->uid, "usb");
  settings.savedSystemInput.set("bi");
  EXPECT_EQ(mic.recordingDevice()->uid, "bi");
  EXPECT_EQ(mic.realInputs().size(), 2u);
}

TEST_F(SystemMicTest, NoVirtualMicChangesNothing) {
  system->removeDevice(virt);
  system->setDefaultInput(builtIn);
  SystemMic mic(settings);
  mic.engage(true);
  EXPECT_EQ(defaultUID(), "bi");
  EXPECT_EQ(settings.savedSystemInput.peek(), "");
  EXPECT_EQ(mic.state(), State::off());
}

}  // namespace
}  // namespace ondrel
