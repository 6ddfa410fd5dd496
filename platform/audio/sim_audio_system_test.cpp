/*
 * Checks the simulated audio system through its public calls, both with simulated devices and with
 * an installed driver. Most tests add devices, sources or taps, call pump() for one IO cycle at a
 * time, and compare what an IO proc received or what played() recorded with exact sample values.
 * Listeners and configuration handlers are posted to the main loop, so a test must run the loop
 * before it counts them. The fixture gives each test a system of its own, rooted in a temporary
 * folder.
 */
#include "platform/audio/sim_audio_system.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/audio/sim_audio_fixture.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel::platform::audio {
namespace {

class SimAudioSystemTest : public ondrel::testing::MainLoopTest {
 protected:
  // Declared before the system, which takes its root from here; members are destroyed in reverse
  // order, so the system goes before the folders.
  ondrel::testing::ScopedTempDirs dirs;
  std::shared_ptr<SimAudioSystem> system = std::make_shared<SimAudioSystem>(dirs.root() / "root");

  std::vector<std::string> deviceNames() {
    std::vector<std::string> names;
    for (auto id : readObjectList(*system, kAudioObjectSystemObject, propertyAddress(kAudioHardwarePropertyDevices)))
      names.push_back(readString(*system, id, kAudioObjectPropertyName).value_or("?"));
    return names;
  }
};

TEST_F(SimAudioSystemTest, HostsTheInstalledDriverAndLoopsItsOutputBackToItsInput) {
  EXPECT_TRUE(deviceNames().empty());
  ASSERT_TRUE(testing::installBuiltDriver(*system));
  system->restartServer();
  ASSERT_TRUE(system->hostsDriver());
  EXPECT_EQ(deviceNames(), (std::vector<std::string>{"Ondrel Microphone", "Ondrel Speaker"}));
  const auto mic = system->deviceWithUID("app.ondrel.audio.meeting-microphone");
  ASSERT_NE(mic, 0u);
  EXPECT_EQ(readObjectList(*system, mic, propertyAddress(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput)).size(), 1u);
  Float64 rate = 0;
  EXPECT_EQ(readFloat64(*system, mic, propertyAddress(kAudioDevicePropertyNominalSampleRate), rate), 0);
  EXPECT_EQ(rate, 48000);

  std::vector<float> heard;
  IOProcID proc = 0;
  ASSERT_EQ(system->createIOProc(mic, Dispatch::main(), [&](const AudioTimeStamp*, const AudioBufferList* in,
                                                             const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*) {
    if (!in) return;  // the output pass
    auto* f = static_cast<const float*>(in->mBuffers[0].mData);
    heard.insert(heard.end(), f, f + in->mBuffers[0].mDataByteSize / 4);
  }, &proc), 0);
  ASSERT_EQ(system->deviceStart(mic, proc), 0);
  std::vector<float> tone(960);
  // A square wave with a period of 48 samples: indexes 0 to 23 give 0.5, 24 to 47 give -0.5. The
  // 960 samples fill two cycles of 480.
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * static_cast<float>((i % 48) < 24 ? 1 : -1);
  system->play(1234, mic, tone);
  system->pump(480);
  system->pump(480);
  // The third cycle runs after the tone is used up. No loop runs before the check below, so the
  // input must have reached the block by the time pump() returns.
  system->pump(480);
  ASSERT_EQ(heard.size(), 1440u);
  // Equality at the same index means the loopback adds no delay: what is played in a cycle is
  // heard in that cycle.
  for (size_t i = 0; i < tone.size(); ++i) ASSERT_FLOAT_EQ(heard[i], tone[i]) << i;
  // Index 1000 falls in the third cycle (960 to 1439), where silence is due.
  EXPECT_FLOAT_EQ(heard[1000], 0.f);
  EXPECT_EQ(system->deviceStop(mic, proc), 0);
  EXPECT_EQ(system->destroyIOProc(mic, proc), 0);

  // Taking the bundle away and restarting the server removes its devices.
  std::filesystem::remove(system->plugInFolder() / "OndrelAudio.driver");
  system->restartServer();
  EXPECT_TRUE(deviceNames().empty());
}

TEST_F(SimAudioSystemTest, FaultsHitOnlyTheirSelectorObjectAndOperation) {
  const auto a = system->addDevice({"uid-a", "A", 1, 0});
  const auto b = system->addDevice({"uid-b", "B", 1, 0});
  system->failProperty(a, kAudioDevicePropertyDeviceUID, -77, SimAudioSystem::Op::get);
  EXPECT_FALSE(readString(*system, a, kAudioDevicePropertyDeviceUID));
  EXPECT_EQ(readString(*system, a, kAudioObjectPropertyName), "A");
  EXPECT_EQ(readString(*system, b, kAudioDevicePropertyDeviceUID), "uid-b");
  // Registered for object 0, the fault still hits the system object, whose id is 1. Failing the
  // size query is enough to make the list read come back empty.
  system->failProperty(0, kAudioHardwarePropertyDevices, -77, SimAudioSystem::Op::size);
  EXPECT_TRUE(readObjectList(*system, kAudioObjectSystemObject, propertyAddress(kAudioHardwarePropertyDevices)).empty());
  system->clearFaults();
  EXPECT_EQ(readObjectList(*system, kAudioObjectSystemObject, propertyAddress(kAudioHardwarePropertyDevices)).size(), 2u);
}

TEST_F(SimAudioSystemTest, AnAggregateListsItsMainDevicesInputsThenTheTapsTwoChannels) {
  const auto headset = system->addDevice({"uid-h", "Headset", 2, 2});
  system->setDefaultOutput(headset);
  system->setInputSignal(headset, [](uint64_t, UInt32 channel) { return channel == 0 ? 0.1f : 0.2f; });
  AudioObjectID tap = 0;
  // The tap lists this process as the one to leave out, and its UID is what the aggregate
  // description refers to below.
  ASSERT_EQ(system->createProcessTap({{system->ownProcessObject()}, "t", true, 0, "TAP-1"}, &tap), 0);
  nlohmann::json description = {{"uid", "app.ondrel.desktop.X"}, {"name", "Agg"}, {"master", "uid-h"},
                                {"taps", {{{"uid", "TAP-1"}, {"drift", true}}}}};
  AudioObjectID aggregate = 0;
  ASSERT_EQ(system->createAggregateDevice(description, &aggregate), 0);
  // The struct has room for one buffer, so this read suits only a configuration with a single
  // stream.
  AudioBufferList config{};
  UInt32 size = sizeof config;
  ASSERT_EQ(system->getPropertyData(aggregate, propertyAddress(kAudioDevicePropertyStreamConfiguration,
                                                               kAudioObjectPropertyScopeInput), 0, nullptr, &size, &config), 0);
  // Two headset inputs plus two tap channels, interleaved in one buffer.
  EXPECT_EQ(config.mBuffers[0].mNumberChannels, 4u);

  std::vector<float> frame;
  IOProcID proc = 0;
  ASSERT_EQ(system->createIOProc(aggregate, Dispatch::main(), [&](const AudioTimeStamp*, const AudioBufferList* in,
                                                                   const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*) {
    if (!in) return;
    auto* f = static_cast<const float*>(in->mBuffers[0].mData);
    // Overwritten on each input pass, so it holds the first frame of the latest cycle.
    frame.assign(f, f + 4);
  }, &proc), 0);
  ASSERT_EQ(system->deviceStart(aggregate, proc), 0);
  // Device 0 follows the default output, here the headset. If this source leaked into the tap, the
  // tap's channels would read 1.0 and not 0.3.
  system->addSource(system->processID(), 0, [](float* out, UInt32 n, Float64) { std::fill(out, out + n, 0.7f); });
  system->addSource(4242, 0, [](float* out, UInt32 n, Float64) { std::fill(out, out + n, 0.3f); });
  system->pump(480);
  // Own playback is excluded from the tap; the other process's reaches both tap channels.
  EXPECT_EQ(frame, (std::vector<float>{0.1f, 0.2f, 0.3f, 0.3f}));
  system->deviceStop(aggregate, proc);
}

TEST_F(SimAudioSystemTest, ListenersRunOnTheMainLoopAndStopWhenRemoved) {
  const auto out = system->addDevice({"uid-o", "Out", 0, 2});
  int calls = 0;
  ListenerID id = 0;
  ASSERT_EQ(system->addPropertyListener(kAudioObjectSystemObject, propertyAddress(kAudioHardwarePropertyDefaultOutputDevice),
                                        Dispatch::main(), [&](const auto&) { ++calls; }, &id), 0);
  system->setDefaultOutput(out);
  // The listener is posted, not called from inside setDefaultOutput(), so nothing has been counted
  // yet.
  EXPECT_EQ(calls, 0);
  runUntilIdle();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(system->removePropertyListener(kAudioObjectSystemObject, propertyAddress(kAudioHardwarePropertyDefaultOutputDevice), id), 0);
  system->setDefaultOutput(out);
  runUntilIdle();
  EXPECT_EQ(calls, 1);
}

TEST_F(SimAudioSystemTest, AConfigurationChangeReachesTheUnitsOnThatDeviceOnly) {
  const auto a = system->addDevice({"a", "Mic A", 1, 0});
  const auto b = system->addDevice({"b", "Mic B", 1, 0});
  auto unitOn = [&](AudioObjectID device, int& calls) {
    std::unique_ptr<AudioUnitInstance> unit;
    EXPECT_EQ(system->newAudioUnit(kAudioUnitType_Output, kAudioUnitSubType_HALOutput, kAudioUnitManufacturer_Apple, &unit), 0);
    unit->setProperty(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &device, sizeof device);
    unit->setConfigurationChangeHandler(Dispatch::main(), [&calls] { ++calls; });
    return unit;
  };
  // Declared before the units, whose handlers hold references to these counters, so the counters
  // outlive them.
  int onA = 0, onB = 0;
  auto unitA = unitOn(a, onA);
  auto unitB = unitOn(b, onB);
  system->raiseConfigurationChange(a);
  runUntilIdle();
  EXPECT_EQ(onA, 1);
  EXPECT_EQ(onB, 0);
  // Without a device the change goes to both units: A's count rises from 1 to 2, B's from 0 to 1.
  system->raiseConfigurationChange();
  runUntilIdle();
  EXPECT_EQ(onA, 2);
  EXPECT_EQ(onB, 1);
  // A handler removed, or a unit gone before the posted call runs, is not called.
  unitA->setConfigurationChangeHandler(Dispatch::main(), nullptr);
  system->raiseConfigurationChange();
  // Has to come after the change is raised and before the loop runs, so that a call for B is
  // pending when B goes away.
  unitB.reset();
  runUntilIdle();
  EXPECT_EQ(onA, 2);
  EXPECT_EQ(onB, 1);
}

TEST_F(SimAudioSystemTest, AStereoSourcePlaysItsMeanOnTheDevice) {
  const auto speakers = system->addDevice({"spk", "Speakers", 0, 2});
  system->setDefaultOutput(speakers);
  system->addStereoSource(4242, 0, [](float* l, float* r, UInt32 n, Float64) {
    std::fill(l, l + n, 0.2f);
    std::fill(r, r + n, 0.6f);
  });
  system->pump(480);
  const auto played = system->played(speakers);
  ASSERT_EQ(played.size(), 480u);
  // (0.2 + 0.6) / 2 = 0.4, where a sum would give 0.8.
  EXPECT_FLOAT_EQ(played[0], 0.4f);
}

TEST_F(SimAudioSystemTest, AMutingTapSilencesTheProcessesItTapsAndNotTheOnesItExcludes) {
  const auto speakers = system->addDevice({"spk", "Speakers", 0, 2});
  system->setDefaultOutput(speakers);
  AudioObjectID tap = 0;
  // No aggregate or IO proc reads this tap: its existence alone has to mute.
  ASSERT_EQ(system->createProcessTap({{system->ownProcessObject()}, "t", true, 2, "TAP-M"}, &tap), 0);
  system->addSource(system->processID(), 0, [](float* out, UInt32 n, Float64) { std::fill(out, out + n, 0.5f); });
  system->addSource(4242, 0, [](float* out, UInt32 n, Float64) { std::fill(out, out + n, 0.3f); });
  system->pump(480);
  auto played = system->played(speakers);
  ASSERT_EQ(played.size(), 480u);
  // Only the excluded process is heard: 0.5, not 0.5 + 0.3.
  EXPECT_FLOAT_EQ(played[0], 0.5f);
  ASSERT_EQ(system->destroyProcessTap(tap), 0);
  // Without this, index 0 would still be the first cycle's 0.5.
  system->clearPlayed();
  system->pump(480);
  EXPECT_FLOAT_EQ(system->played(speakers)[0], 0.8f);
}

}  // namespace
}  // namespace ondrel::platform::audio
