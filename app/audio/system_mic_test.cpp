/*
 * Checks the choice of the input to restore on plain data, then runs SystemMic against a simulated
 * audio system with two real inputs and a virtual one. The tests set the saved input and the
 * default, call engage, refresh, release or recordingDevice, and compare the resulting default,
 * saved setting, state and log lines. Several create a new SystemMic over existing settings, which
 * stands for a later run of the application.
 */
#include "app/audio/system_mic.h"

#include "app/audio/audio_devices.h"
#include "app/audio/sim_system_fixture_test.h"
#include "app/settings/app_settings.h"
#include "platform/storage/defaults.h"

#include <sstream>

namespace ondrel {
namespace {

using audio_test::SimSystemTest;
using State = SystemMic::State;

TEST(SystemMicPlanTest, OriginalPrefersSavedThenCurrentThenFirstReal) {
  const std::vector<SystemMicPlan::Device> inputs = {{"v", true}, {"a", false}, {"b", false}};
  EXPECT_EQ(SystemMicPlan::original("b", "a", inputs), "b");
  // The saved UID is not in the list, so the current one wins, although "a" comes earlier among
  // the real inputs.
  EXPECT_EQ(SystemMicPlan::original("gone", "b", inputs), "b");
  // "v" is present but virtual, so it is passed over and the first real input is used.
  EXPECT_EQ(SystemMicPlan::original("gone", "v", inputs), "a");
  EXPECT_EQ(SystemMicPlan::original("v", std::nullopt, inputs), "a");
  // With nothing but a virtual input there is no answer, rather than the virtual one.
  EXPECT_EQ(SystemMicPlan::original("x", std::nullopt, {{"v", true}}), std::nullopt);
}

class SystemMicTest : public SimSystemTest {
 protected:
  platform::storage::MemoryDefaults defaults;
  AppSettings settings{defaults, false, [] { return std::vector<std::string>{"en"}; }};
  // Members are initialised in declaration order, so this input is created before the USB one.
  // Tests that fall back to the first real input expect "bi" for that reason.
  uint32_t builtIn = input("bi", "MacBook Microphone", platform::audio::kAudioDeviceTransportTypeBuiltIn);
  uint32_t usb = input("usb", "USB Mic");
  uint32_t virt = input("vm", "Ondrel Microphone");
  // An empty string stands for no default input, the same convention as in the scenario table
  // below.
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
  // The default is still virtual here, so refresh reports the input without restoring it and keeps
  // the saved UID, which the release below needs.
  EXPECT_EQ(mic.refresh(false), State::notRestored("MacBook Microphone"));
  mic.release();
  EXPECT_EQ(defaultUID(), "bi");
  EXPECT_EQ(settings.savedSystemInput.peek(), "");
  EXPECT_TRUE(log.contains("system mic: restored MacBook Microphone"));
  EXPECT_EQ(mic.state(), State::off());
}

TEST_F(SystemMicTest, RefreshStates) {
  // One object serves all the rows, since refresh works from the settings and the current default
  // and not from its previous state.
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
  // In the "gone" row the name falls back to the first real input while the saved UID stays as it
  // was: replacing it is left to engage. The saved UID is emptied in the row where the default is
  // real and no switch is wanted.
  for (const auto& c : cases) {
    settings.savedSystemInput.set(c.saved);
    system->setDefaultInput(c.current);
    EXPECT_EQ(mic.refresh(c.wanted), c.expected) << c.saved << " " << c.wanted;
    EXPECT_EQ(settings.savedSystemInput.peek(), c.savedAfter);
  }
}

// Each row sets a saved and a current input, engages once and checks everything engage may change.
// When the virtual microphone is already the default there is no switch and so no log line, yet an
// unplugged saved UID is still replaced: "unplugged" becomes "bi", the first real input.
TEST_F(SystemMicTest, EngageScenarios) {
  namespace pa = platform::audio;
  const struct Case {
    const char* what;
    std::string saved;
    std::string current;  // "" = no default input
    std::function<void()> setup;
    std::string savedAfter;
    std::string defaultAfter;
    State state;
    std::vector<std::string> lines;  // the "system mic: " lines, in order
  } cases[] = {
      {"from the built-in mic", "", "bi", nullptr, "bi", "vm", State::switched("MacBook Microphone"),
       {"system mic: MacBook Microphone \u2192 Ondrel Microphone, will restore MacBook Microphone"}},
      {"an unplugged saved mic, real default", "unplugged", "usb", nullptr, "usb", "vm", State::switched("USB Mic"),
       {"system mic: USB Mic \u2192 Ondrel Microphone, will restore USB Mic"}},
      {"an unplugged saved mic, virtual default", "unplugged", "vm", nullptr, "bi", "vm", State::switched("MacBook Microphone"), {}},
      {"a present saved mic is kept", "usb", "bi", nullptr, "usb", "vm", State::switched("USB Mic"),
       {"system mic: MacBook Microphone \u2192 Ondrel Microphone, will restore USB Mic"}},
      {"a present virtual saved input is kept too", "vm", "bi", nullptr, "vm", "vm", State::switched("MacBook Microphone"),
       {"system mic: MacBook Microphone \u2192 Ondrel Microphone, will restore Ondrel Microphone"}},
      {"no real input at all", "", "",
       [this] {
         system->removeDevice(builtIn);
         system->removeDevice(usb);
       },
       "", "vm", State::off(), {"system mic: - \u2192 Ondrel Microphone, will restore -"}},
      {"the switch fails", "", "bi",
       [this] { system->failProperty(0, pa::kAudioHardwarePropertyDefaultInputDevice, -9, pa::SimAudioSystem::Op::set); },
       "bi", "bi", State::moved("MacBook Microphone"),
       {"system mic: set default input Ondrel Microphone failed -9",
        "system mic: MacBook Microphone \u2192 Ondrel Microphone, will restore MacBook Microphone"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Faults and removed devices outlast a row, so each row first undoes them. Recreated inputs
    // are stored back in builtIn and usb because the setups use those ids.
    system->clearFaults();
    if (!system->deviceWithUID("bi")) builtIn = input("bi", "MacBook Microphone", pa::kAudioDeviceTransportTypeBuiltIn);
    if (!system->deviceWithUID("usb")) usb = input("usb", "USB Mic");
    settings.savedSystemInput.set(c.saved);
    system->setDefaultInput(c.current.empty() ? 0 : system->deviceWithUID(c.current));
    // Setup runs after the default has been chosen, so its removals or its fault apply to a
    // starting point that is already in place.
    if (c.setup) c.setup();
    // The log grows over all the rows; this offset limits the comparison to what this row writes.
    const auto before = log.text().size();
    SystemMic mic(settings);
    mic.engage(true);
    EXPECT_EQ(settings.savedSystemInput.peek(), c.savedAfter);
    EXPECT_EQ(defaultUID(), c.defaultAfter);
    EXPECT_EQ(mic.state(), c.state);
    std::vector<std::string> lines;
    std::istringstream text(log.text().substr(before));
    // Whatever precedes "system mic: " on a line is cut off, and lines without it are ignored.
    for (std::string line; std::getline(text, line);)
      if (auto at = line.find("system mic: "); at != std::string::npos) lines.push_back(line.substr(at));
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(SystemMicTest, ReleaseAfterAnEarlierRunWithAnUnpluggedSavedMicSelectsTheFirstRealInput) {
  settings.savedSystemInput.set("unplugged");
  system->setDefaultInput(virt);
  SystemMic mic(settings);
  // Nothing was engaged through this object: release goes by the saved setting and the current
  // default, not by its own state.
  mic.release();
  EXPECT_EQ(defaultUID(), "bi");
  EXPECT_EQ(settings.savedSystemInput.peek(), "");
  EXPECT_TRUE(log.contains("system mic: restored MacBook Microphone"));
}

TEST_F(SystemMicTest, AnUnpluggedSavedInputIsReplacedByTheCurrentRealOne) {
  settings.savedSystemInput.set("unplugged");
  system->setDefaultInput(usb);
  SystemMic mic(settings);
  mic.engage(true);
  // The current real input is preferred to the first real one, so this is "usb" and not "bi".
  EXPECT_EQ(settings.savedSystemInput.peek(), "usb");
  EXPECT_EQ(defaultUID(), "vm");
}

TEST_F(SystemMicTest, AVirtualMicTheUserChoseGetsARealInputBackAtRelease) {
  // The user picked the virtual microphone themselves: engaging makes no switch and writes no line, but
  // fills the saved input; releasing (at exit) still puts a real input back, in this run or a later one.
  struct Case {
    const char* name;
    bool laterRun;
    bool engaged;
  };
  for (const Case c : {Case{"same run", false, true}, Case{"a later run", true, true}, Case{"never engaged", false, false}}) {
    SCOPED_TRACE(c.name);
    const size_t from = log.text().size();
    auto since = [&] { return log.text().substr(from); };
    settings.savedSystemInput.set("");
    system->setDefaultInput(virt);
    auto mic = std::make_unique<SystemMic>(settings);
    if (c.engaged) {
      mic->engage(true);
      EXPECT_EQ(settings.savedSystemInput.peek(), "bi");
      EXPECT_EQ(since().find("system mic: "), std::string::npos);
    }
    // The new object starts with no state of its own; only the saved setting tells it what to
    // restore.
    if (c.laterRun) mic = std::make_unique<SystemMic>(settings);  // the application ended without releasing
    // Without engage the saved input is empty, so refresh reports off although the default is
    // virtual. The release that follows restores a real input all the same.
    if (c.engaged) EXPECT_EQ(mic->refresh(false), State::notRestored("MacBook Microphone"));
    else EXPECT_EQ(mic->refresh(false), State::off());
    mic->release();
    EXPECT_EQ(defaultUID(), "bi");
    EXPECT_EQ(settings.savedSystemInput.peek(), "");
    EXPECT_NE(since().find("system mic: restored MacBook Microphone"), std::string::npos);
    EXPECT_EQ(mic->state(), State::off());
  }
}

TEST_F(SystemMicTest, ASwitchLeftByAnEarlierRunIsRestored) {
  settings.savedSystemInput.set("usb");
  system->setDefaultInput(virt);
  SystemMic mic(settings);
  // The saved "usb" is still connected, so it is chosen over "bi", the first real input.
  EXPECT_EQ(mic.refresh(false), State::notRestored("USB Mic"));
  mic.release();
  EXPECT_EQ(defaultUID(), "usb");
}

TEST_F(SystemMicTest, RecordingDeviceIgnoresAVirtualSpeakMic) {
  system->setDefaultInput(usb);
  SystemMic mic(settings);
  settings.speakMic.set("bi");
  EXPECT_EQ(mic.recordingDevice()->uid, "bi");
  // A virtual speakMic is skipped, and the empty saved input matches no device, so the current
  // default answers.
  settings.speakMic.set("vm");
  EXPECT_EQ(mic.recordingDevice()->uid, "usb");
  // Once a saved input exists it goes before the default: "bi" is returned while the default is
  // still "usb".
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
  // Engage returns before it saves anything when there is no virtual device, and an empty saved
  // input makes the state off.
  EXPECT_EQ(settings.savedSystemInput.peek(), "");
  EXPECT_EQ(mic.state(), State::off());
}

}  // namespace
}  // namespace ondrel
