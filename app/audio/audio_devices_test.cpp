/*
 * Checks how audio devices are listed, chosen and pinned. The first tests call the plain rules
 * with hand-made values: which names count as a virtual microphone and which device is picked from
 * a list. The rest run on the fixture's simulated audio system: they add devices, set defaults or
 * make single property calls fail, then compare what the queries return. A query reads the system
 * again on every call, so a fault set in the middle of a test shows in the next one.
 */
#include "app/audio/audio_devices.h"

#include "app/audio/sim_system_fixture_test.h"

namespace ondrel {
namespace {

namespace pa = platform::audio;
using audio_test::SimSystemTest;
using platform::audio::SimAudioSystem;

// Case does not matter, and "Ondrel Speaker" is no microphone even where "loopback" follows it,
// although "loopback" elsewhere makes one.
TEST(OutputDeviceTest, VirtualMicNameRule) {
  const struct {
    const char* name;
    bool isVirtual;
  } cases[] = {
      {"Ondrel Microphone", true}, {"ONDREL MICROPHONE", true}, {"Ondrel Speaker", false},
      {"Ondrel Speaker loopback", false}, {"BlackHole 2ch", true}, {"My LOOPBACK", true},
      {"MacBook Pro Microphone", false}, {"Ondrel Aggregate", false},
  };
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  for (const auto& c : cases) EXPECT_EQ((OutputDevice{1, "u", c.name}.isVirtualMic()), c.isVirtual) << c.name;
}

TEST(AudioDevicesPlanTest, PreferredVirtualPicksOndrelFirstElseTheFirstVirtual) {
  const OutputDevice blackhole{1, "b", "BlackHole 2ch"}, ondrelMic{2, "o", "Ondrel Microphone"},
      loop{3, "l", "Loopback Audio"}, speaker{4, "s", "Ondrel Speaker"}, built{5, "m", "Built-in"};
  // The Ondrel device wins from second place, ahead of a virtual device listed before it.
  EXPECT_EQ(AudioDevices::preferredVirtual({blackhole, ondrelMic}), ondrelMic);
  EXPECT_EQ(AudioDevices::preferredVirtual({built, loop}), loop);
  EXPECT_EQ(AudioDevices::preferredVirtual({built, speaker}), std::nullopt);
  EXPECT_EQ(AudioDevices::preferredVirtual({}), std::nullopt);
}

TEST(AudioDevicesPlanTest, RoomMicPlanOrder) {
  using In = RoomMicPlan::Input;
  const In headset{"bt", false, true, false}, builtIn{"bi", true, false, false}, usb{"usb", false, false, false},
      blackhole{"bh", false, false, true};
  // A Bluetooth default gives way to the built-in microphone, while a default that is neither
  // Bluetooth nor virtual stays chosen, though the built-in one is listed first.
  EXPECT_EQ(RoomMicPlan::pick("bt", {headset, builtIn}), "bi");
  EXPECT_EQ(RoomMicPlan::pick("usb", {builtIn, usb}), "usb");
  // A virtual default is passed over for a real input, here even a Bluetooth one; where the only
  // input is virtual, nothing is picked.
  EXPECT_EQ(RoomMicPlan::pick("bh", {blackhole, headset}), "bt");
  EXPECT_EQ(RoomMicPlan::pick(std::nullopt, {blackhole}), std::nullopt);
}

TEST_F(SimSystemTest, DevicesPerScopeLeaveOutPrivateAndUnreadableDevices) {
  const auto mic = input("mic", "Built-in Microphone");
  const auto speakers = output("spk", "Speakers");
  system->addDevice({"app.ondrel.desktop.ABC", "Ondrel Tap", 2, 2});
  const auto broken = input("broken", "Broken");
  // The device still has its streams and UID; the unreadable name alone drops it from the list.
  system->failProperty(broken, kAudioObjectPropertyName, -1, SimAudioSystem::Op::get);
  EXPECT_EQ(AudioDevices::devices(kAudioObjectPropertyScopeInput), (std::vector<OutputDevice>{{mic, "mic", "Built-in Microphone"}}));
  EXPECT_EQ(AudioDevices::devices(kAudioObjectPropertyScopeOutput), (std::vector<OutputDevice>{{speakers, "spk", "Speakers"}}));
  system->failProperty(0, pa::kAudioHardwarePropertyDevices, -1, SimAudioSystem::Op::size);
  EXPECT_TRUE(AudioDevices::devices(kAudioObjectPropertyScopeInput).empty());
}

// Each row breaks one read of one device, or of the list itself on object 0, and names the devices
// that must remain: a fault on "usb" leaves the microphone, a fault on the list leaves nothing.
TEST_F(SimSystemTest, EachUnreadablePropertyDropsItsDeviceOrTheList) {
  const auto mic = input("mic", "Built-in Microphone");
  const auto usb = input("usb", "USB Mic");
  const OutputDevice micDevice{mic, "mic", "Built-in Microphone"}, usbDevice{usb, "usb", "USB Mic"};
  const struct Case {
    const char* what;
    AudioObjectID object;
    UInt32 selector;
    SimAudioSystem::Op op;
    std::vector<OutputDevice> listed;
  } cases[] = {
      {"streams", usb, kAudioDevicePropertyStreams, SimAudioSystem::Op::size, {micDevice}},
      {"uid", usb, kAudioDevicePropertyDeviceUID, SimAudioSystem::Op::get, {micDevice}},
      {"name", mic, kAudioObjectPropertyName, SimAudioSystem::Op::get, {usbDevice}},
      {"list size", 0, pa::kAudioHardwarePropertyDevices, SimAudioSystem::Op::size, {}},
      {"list data", 0, pa::kAudioHardwarePropertyDevices, SimAudioSystem::Op::get, {}},
  };
  // Without faults both are listed, so a shorter list below comes from the row's fault.
  EXPECT_EQ(AudioDevices::devices(kAudioObjectPropertyScopeInput), (std::vector<OutputDevice>{micDevice, usbDevice}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // No row may inherit a fault: the "uid" fault on one device, kept into the "name" row, would
    // drop both devices.
    system->clearFaults();
    system->failProperty(c.object, c.selector, -1, c.op);
    EXPECT_EQ(AudioDevices::devices(kAudioObjectPropertyScopeInput), c.listed);
  }
}

TEST_F(SimSystemTest, WithoutInputStreamsThereAreNoInputsAndNoDefaultInput) {
  const auto speakers = output("spk", "Speakers");
  // The default names a device without input streams, so it is not among the inputs and counts as
  // no default.
  system->setDefaultInput(speakers);
  EXPECT_TRUE(AudioDevices::devices(kAudioObjectPropertyScopeInput).empty());
  EXPECT_EQ(AudioDevices::defaultInput(), std::nullopt);
  EXPECT_EQ(AudioDevices::roomMic({}), std::nullopt);
}

TEST_F(SimSystemTest, DefaultsAreLookedUpInTheirScopeAndOwnAggregatesDoNotCount) {
  output("spk", "Speakers");
  EXPECT_EQ(AudioDevices::defaultInput(), std::nullopt);
  const auto own = system->addDevice({"app.ondrel.desktop.X", "Ondrel Tap", 0, 2});
  // The default output exists, but as the application's own device it is left out of the outputs,
  // so none is reported.
  system->setDefaultOutput(own);
  EXPECT_EQ(AudioDevices::defaultOutput(), std::nullopt);
  system->failProperty(0, pa::kAudioHardwarePropertyDefaultOutputDevice, -1);
  EXPECT_EQ(AudioDevices::defaultOutput(), std::nullopt);
}

TEST_F(SimSystemTest, SetDefaultInputLogsAFailure) {
  const auto mic = input("mic", "Mic");
  EXPECT_TRUE(AudioDevices::setDefaultInput({mic, "mic", "Mic"}));
  EXPECT_EQ(AudioDevices::defaultInput()->uid, "mic");
  // Only the write fails, and its status -9 must reach the log together with the device's name.
  system->failProperty(0, pa::kAudioHardwarePropertyDefaultInputDevice, -9, SimAudioSystem::Op::set);
  EXPECT_FALSE(AudioDevices::setDefaultInput({mic, "mic", "Mic"}));
  EXPECT_TRUE(log.contains("system mic: set default input Mic failed -9")) << log.text();
}

TEST_F(SimSystemTest, PinInputLogsOnlyAChangeAndInputDeviceNamesIt) {
  const auto a = input("a", "Mic A");
  std::unique_ptr<pa::AudioUnitInstance> unit;
  ASSERT_EQ(system->newAudioUnit(pa::kAudioUnitType_Output, pa::kAudioUnitSubType_HALOutput, pa::kAudioUnitManufacturer_Apple, &unit), 0);
  EXPECT_EQ(AudioDevices::inputDevice(nullptr), "-");
  AudioDevices::pinInput(unit.get(), OutputDevice{a, "a", "Mic A"});
  EXPECT_TRUE(log.contains("mic: recording from Mic A status=0"));
  EXPECT_EQ(AudioDevices::inputDevice(unit.get()), "Mic A");
  // Pinning the device already in use and pinning no device must both leave the log as it is here.
  const auto before = log.text();
  AudioDevices::pinInput(unit.get(), OutputDevice{a, "a", "Mic A"});
  AudioDevices::pinInput(unit.get(), std::nullopt);
  EXPECT_EQ(log.text(), before);
  // With the name unreadable, the device's numeric id takes its place.
  system->failProperty(a, kAudioObjectPropertyName, -1, SimAudioSystem::Op::get);
  EXPECT_EQ(AudioDevices::inputDevice(unit.get()), std::to_string(a));
}

TEST_F(SimSystemTest, RoomMicSkipsExcludedAndReadsTransport) {
  input("bt", "AirPods", pa::kAudioDeviceTransportTypeBluetooth);
  input("bi", "MacBook Microphone", pa::kAudioDeviceTransportTypeBuiltIn);
  // The default is a Bluetooth device, so the built-in one is preferred by its transport type;
  // with that one excluded, the Bluetooth device is still better than none.
  system->setDefaultInput(system->deviceWithUID("bt"));
  EXPECT_EQ(AudioDevices::roomMic({})->uid, "bi");
  EXPECT_EQ(AudioDevices::roomMic({"bi"})->uid, "bt");
}

}  // namespace
}  // namespace ondrel
