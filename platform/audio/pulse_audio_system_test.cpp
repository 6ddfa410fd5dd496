/*
 * Runs the Pulse backend against a real sound server started by the fixture and judges it by the
 * sound that comes out: a known signal goes into one device, and its level, pitch or frame order
 * is measured at another. What is played into "Room Feed" comes back at "Test Microphone", and
 * many stream tests use that loop. Audio callbacks run on other threads and fill a Recording,
 * which the test thread polls with take(), first until the signal has arrived and then for the
 * stretch to measure. IO procs and units must stop before the locals they write into go away and
 * before the fixture drops its connection.
 */
#include "platform/audio/pulse_audio_system.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>
#include <numbers>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "platform/audio/app_identity.h"
#include "platform/audio/pipewire_daemon_fixture.h"
#include "platform/audio/pulse_virtual_devices.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel::platform::audio {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::makeSoundServer;
using testing::PulseDaemon;
using testing::SoundServer;
using testing::SoundServerKind;

// ---- signals ----

double rms(const std::vector<float>& x) {
  double sum = 0;
  for (float v : x) sum += static_cast<double>(v) * v;
  // An empty block counts as silence. The polling loops call this on whatever take() returned,
  // often nothing yet, and 0 keeps them waiting where 0/0 would give a NaN.
  return x.empty() ? 0 : std::sqrt(sum / static_cast<double>(x.size()));
}

// The largest magnitude of either sign. Tests that expect silence use it rather than rms(), since
// a single stray sample shows in a peak but is averaged away over a second.
float peak(const std::vector<float>& x) {
  float out = 0;
  for (float v : x) out = std::max(out, std::fabs(v));
  return out;
}

// The tone's pitch and level, from the median period between rising zero crossings and the median RMS of
// 10 ms blocks: a dropout of a loaded machine moves neither.
double frequency(const std::vector<float>& x, double rate) {
  std::vector<size_t> periods;
  size_t last = 0;
  for (size_t i = 1; i < x.size(); ++i)
    if (x[i - 1] < 0 && x[i] >= 0) {
      // The first rising crossing only starts the count, because the stretch before it is a
      // partial period. 0 can stand for "none yet" as the loop starts at 1, so no crossing is ever
      // recorded at index 0.
      if (last) periods.push_back(i - last);
      last = i;
    }
  // Silence, or fewer than two crossings, has no period to measure. Returning 0 here also keeps
  // the median below from reading an empty vector.
  if (periods.empty()) return 0;
  std::vector<double> exact;
  // Periods are whole samples; average those within one sample of the median for a sub-sample estimate.
  std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
  const auto median = periods[periods.size() / 2];
  // Written as p + 1 >= median so that nothing is subtracted from an unsigned value. At 48 kHz a
  // 440 Hz tone has periods of 109 and sometimes 110 samples: ten of 109 and one of 110 average
  // 1200 / 11 = 109.09, which gives 440 Hz, where the median alone would give 440.4.
  for (auto p : periods)
    if (p + 1 >= median && p <= median + 1) exact.push_back(static_cast<double>(p));
  double sum = 0;
  for (auto p : exact) sum += p;
  // The median itself passes the filter above, so exact holds at least one period and the division
  // is defined.
  return rate / (sum / static_cast<double>(exact.size()));
}

// The steady level of a tone heard: what the loudest tenth of its 10 ms blocks reach. A loaded machine
// starves the daemon's clients, and the silence it then plays can leave most blocks short of the tone.
double level(const std::vector<float>& x, size_t block = 480) {
  std::vector<double> levels;
  // Whole blocks only; a shorter rest at the end is left out, since its RMS would not compare with
  // the others. The default of 480 samples is 10 ms at 48 kHz, so a caller with another rate
  // passes its own block, such as 160 at 16 kHz.
  for (size_t at = 0; at + block <= x.size(); at += block)
    levels.push_back(rms(std::vector<float>(x.begin() + static_cast<std::ptrdiff_t>(at),
                                            x.begin() + static_cast<std::ptrdiff_t>(at + block))));
  if (levels.empty()) return 0;
  // The index is below the size for every non-empty list: one block gives 0, and 50 blocks give
  // 45, the lowest of the five loudest. nth_element then puts the right value there without
  // sorting the rest.
  const auto at = levels.begin() + static_cast<std::ptrdiff_t>(levels.size() * 9 / 10);
  std::nth_element(levels.begin(), at, levels.end());
  return *at;
}

void writeWav(const std::filesystem::path& path, const std::vector<float>& mono, uint32_t rate) {
  // Integers are written as they lie in memory, which is the order RIFF wants on a little-endian
  // machine.
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<uint32_t>(mono.size() * 2);
  out << "RIFF";
  // RIFF counts what follows its first 8 bytes: 4 for "WAVE", 24 for the format chunk with its
  // header and 8 for the data header make 36. Eight seconds of mono at 48 kHz are 768000 bytes of
  // samples, so 768036 is written.
  u32(36 + bytes);
  out << "WAVEfmt ";
  // The format chunk in its fixed order: its length, PCM, one channel, the rate, bytes per second,
  // bytes per frame and bits per sample. The two byte counts follow from one channel of 16 bits,
  // so they change together with either.
  u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
  out << "data";
  u32(bytes);
  // Samples have to lie within -1 to 1, or the narrowing to 16 bits wraps. 0.5 becomes 16384.
  for (float v : mono) u16(static_cast<uint16_t>(static_cast<int16_t>(std::lround(v * 32767))));
}

std::vector<float> tone(double hz, double seconds, double amplitude, uint32_t rate) {
  // play() repeats its samples without a pause, so a looped tone should hold a whole number of
  // periods: one second of 440 Hz ends where it began. A fraction of a period would click at each
  // wrap and disturb the pitch measured.
  std::vector<float> out(static_cast<size_t>(seconds * rate));
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * i / rate));
  return out;
}

// Collected samples, from any thread.
struct Recording {
  // Guards samples between the audio callback that adds and the test thread that takes.
  std::mutex mutex;
  std::vector<float> samples;
  // Copies n frames, taking one sample from each group of stride. With the channel count as stride
  // this keeps the first channel of interleaved audio: for two channels it reads data[0], data[2],
  // data[4].
  void add(const float* data, size_t n, size_t stride = 1) {
    std::lock_guard guard(mutex);
    for (size_t i = 0; i < n; ++i) samples.push_back(data[i * stride]);
  }
  size_t size() {
    std::lock_guard guard(mutex);
    return samples.size();
  }
  std::vector<float> take() {
    std::lock_guard guard(mutex);
    // Hands out what was collected and leaves the list empty, so two calls never return the same
    // sample. Tests call it and drop the result to start a measurement from now.
    return std::exchange(samples, {});
  }
};

struct DeviceRow {
  AudioObjectID id = 0;
  std::string uid, name;
  // Channel counts by direction; 0 means the device has no such side.
  UInt32 in = 0, out = 0;
};

class PulseAudioSystemTest : public ::testing::Test {
 protected:
  // The server is an argument of the delegated constructor, so it is made before mainLoop, dirs
  // and the other members exist.
  explicit PulseAudioSystemTest(SoundServerKind kind = SoundServerKind::pulseaudio)
      : PulseAudioSystemTest(makeSoundServer(kind)) {}
  explicit PulseAudioSystemTest(std::unique_ptr<SoundServer> started) : server(std::move(started)), daemon(*server) {}

  void SetUp() override {
    // A machine without the server's programs skips the test, while a server that was started and
    // is not ready fails it with its log.
    SKIP_WITHOUT_SOUND_SERVER(daemon);
    ASSERT_TRUE(daemon.ready()) << daemon.log();
    std::string error;
    system = PulseAudioSystem::connect("Ondrel Test", &error);
    ASSERT_TRUE(system) << error;
  }
  // Runs after the test body's locals are gone, so a Running in it has already used system to stop
  // its IO proc, and before the queues and the server are destroyed. Disconnecting here keeps that
  // order whatever the members' order is.
  void TearDown() override { system.reset(); }

  // Reads the channel count from the stream configuration of one direction. The list on the stack
  // has room for one buffer, which is where a device with interleaved channels reports them. A
  // failed read and a missing side both give 0.
  UInt32 channels(AudioObjectID id, UInt32 scope) {
    AudioBufferList list{};
    UInt32 size = sizeof list;
    if (system->getPropertyData(id, propertyAddress(kAudioDevicePropertyStreamConfiguration, scope), 0, nullptr, &size,
                                &list) != 0)
      return 0;
    return list.mNumberBuffers ? list.mBuffers[0].mNumberChannels : 0;
  }
  std::vector<DeviceRow> devices() {
    std::vector<DeviceRow> out;
    for (auto id : readObjectList(*system, kAudioObjectSystemObject, propertyAddress(kAudioHardwarePropertyDevices)))
      out.push_back({id, readString(*system, id, kAudioDevicePropertyDeviceUID).value_or(""),
                     readString(*system, id, kAudioObjectPropertyName).value_or(""),
                     channels(id, kAudioObjectPropertyScopeInput), channels(id, kAudioObjectPropertyScopeOutput)});
    return out;
  }
  // Asks the backend anew on each call and gives 0 when no device has the name, so it can be
  // polled for a device that is to appear or to vanish. Names are compared, not UIDs; the first
  // match wins.
  AudioObjectID device(const std::string& name) {
    for (const auto& d : devices())
      if (d.name == name) return d.id;
    return 0;
  }
  UInt32 defaultDevice(UInt32 selector) {
    UInt32 id = 0;
    readUInt32(*system, kAudioObjectSystemObject, propertyAddress(selector), id);
    return id;
  }

  // A started IO proc, stopped and destroyed at the latest when it goes out of scope: a test that stops
  // early must not leave it writing into the test's locals.
  class Running {
   public:
    Running(PulseAudioSystemTest& test, AudioObjectID device, IOProcID proc) : test_(test), device_(device), proc_(proc) {}
    // A copy would stop and destroy the same IO proc a second time. play() and record() can still
    // return one by value, since the object is built directly in the caller's variable.
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() { stop(); }
    // Can be called early and again by the destructor: proc_ turns 0 once the IO proc is gone, and
    // a second call does nothing. The device has to be stopped before its proc is destroyed.
    void stop() {
      if (!proc_) return;
      EXPECT_EQ(test_.system->deviceStop(device_, proc_), 0);
      EXPECT_EQ(test_.system->destroyIOProc(device_, proc_), 0);
      proc_ = 0;
    }

   private:
    PulseAudioSystemTest& test_;
    AudioObjectID device_;
    IOProcID proc_;
  };

  // Plays `samples` (mono, repeated) into a device's output through an IO proc on a queue of its own, so a
  // test thread busy between main-loop turns never starves the playback.
  Running play(AudioObjectID device, std::vector<float> samples) {
    // The place in samples lives behind a shared pointer because the lambda is not mutable and may
    // be copied into the backend; each copy then advances the same position and the sound
    // continues from call to call.
    auto at = std::make_shared<size_t>(0);
    IOProcID proc = 0;
    EXPECT_EQ(system->createIOProc(device, Dispatch{&playQueue},
                                   [samples = std::move(samples), at](const AudioTimeStamp*, const AudioBufferList*,
                                                                      const AudioTimeStamp*, AudioBufferList* out,
                                                                      const AudioTimeStamp*) {
                                     if (!out) return;
                                     auto& b = out->mBuffers[0];
                                     const UInt32 ch = b.mNumberChannels;
                                     auto* data = static_cast<float*>(b.mData);
                                     // Bytes to frames: 4 bytes a float, ch floats a frame. 3840
                                     // bytes with two channels are 480 frames.
                                     const UInt32 frames = b.mDataByteSize / 4 / ch;
                                     // The position moves once a frame, not once a sample, so each
                                     // channel carries the same signal. It wraps by the size of
                                     // samples, which therefore must not be empty.
                                     for (UInt32 i = 0; i < frames; ++i, *at = (*at + 1) % samples.size())
                                       for (UInt32 c = 0; c < ch; ++c) data[i * ch + c] = samples[*at];
                                   },
                                   &proc),
              0);
    EXPECT_EQ(system->deviceStart(device, proc), 0);
    return Running(*this, device, proc);
  }
  // Records a device's input (first channel) into `into` through an IO proc on a queue.
  Running record(AudioObjectID device, Recording& into) {
    // The block keeps a reference to the Recording, so a test declares that one before the Running
    // returned here: locals are destroyed in reverse, and the IO proc is stopped while its target
    // still exists.
    IOProcID proc = 0;
    EXPECT_EQ(system->createIOProc(device, Dispatch{&queue},
                                   [&into](const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                                           AudioBufferList*, const AudioTimeStamp*) {
                                     if (!in) return;
                                     const auto& b = in->mBuffers[0];
                                     // The stride is the channel count, so a stereo device is
                                     // recorded as its left channel alone and the number of
                                     // samples equals the number of frames.
                                     into.add(static_cast<const float*>(b.mData), b.mDataByteSize / 4 / b.mNumberChannels,
                                              b.mNumberChannels);
                                   },
                                   &proc),
              0);
    EXPECT_EQ(system->deviceStart(device, proc), 0);
    return Running(*this, device, proc);
  }

  // An output unit reading its input element in mono into `heard`, started unless told otherwise;
  // `inputDevice` is element 1's device for units that have one. Each call's sample time is checked against
  // where the last one ended (`gaps`), and a call after `stopped` was set counts as `late`.
  struct Capture {
    std::unique_ptr<AudioUnitInstance> unit;
    Recording heard;
    std::mutex mutex;
    std::optional<uint64_t> next;  // the sample time the next call must carry
    int gaps = 0, late = 0;
    // Atomic because the test thread sets it without the mutex while a callback may be reading it.
    // The counters above are plain and need the lock.
    std::atomic<bool> stopped{false};
  };
  std::unique_ptr<Capture> startCapture(UInt32 subtype, const AudioStreamBasicDescription& client, AudioObjectID device,
                                        AudioObjectID inputDevice = 0, bool start = true) {
    // Lives on the heap because the callback is given its address before the caller has it;
    // returning a Capture by value could move it away from under the unit.
    auto c = std::make_unique<Capture>();
    const auto set = [&](UInt32 id, UInt32 scope, UInt32 element, const void* data, UInt32 size) {
      return c->unit->setProperty(id, scope, element, data, size) == 0;
    };
    const AURenderCallbackStruct callback{
        [](void* refCon, UInt32* flags, const AudioTimeStamp* ts, UInt32 bus, UInt32 frames, AudioBufferList*) -> OSStatus {
          auto* c = static_cast<Capture*>(refCon);
          std::vector<float> block(frames);
          // An input callback brings no audio with it: it has to call render() with a buffer of
          // its own. This one describes a single mono buffer of 4 bytes a frame.
          AudioBufferList list{1, {{1, frames * 4, block.data()}}};
          const auto status = c->unit->render(flags, ts, bus, frames, &list);
          {
            std::lock_guard guard(c->mutex);
            if (c->stopped) ++c->late;
            const auto at = static_cast<uint64_t>(ts->mSampleTime);
            // After a call at time 480 with 480 frames the next must come at 960; one at 1440
            // counts a gap. The expected time is then taken from the call just seen, so one loss
            // is counted once and not again for each later call.
            if (c->next && *c->next != at) ++c->gaps;
            c->next = at + frames;
          }
          c->heard.add(block.data(), frames);
          return status;
        },
        c.get()};
    // The chain stops at the first step that fails and the caller gets null. Device, client format
    // and callback are set before initialize(), and start() comes last, so the first block already
    // has the format asked for. Element 1 in output scope is where the unit hands its input to the
    // client.
    if (system->newAudioUnit(kAudioUnitType_Output, subtype, kAudioUnitManufacturer_Apple, &c->unit) != 0 ||
        !set(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &device, 4) ||
        (inputDevice && !set(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 1, &inputDevice, 4)) ||
        !set(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &client, sizeof client) ||
        !set(kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0, &callback, sizeof callback) ||
        c->unit->initialize() != 0 || (start && c->unit->start() != 0))
      return nullptr;
    return c;
  }

  ondrel::testing::ScopedMainLoop mainLoop;
  ondrel::testing::ScopedTempDirs dirs;
  // Comes before daemon, which refers to the object it owns, and before system, so the server
  // outlives the connection even without TearDown.
  std::unique_ptr<SoundServer> server;
  SoundServer& daemon;
  // Recording and playback have a serial queue each, so a block that sleeps on purpose in one does
  // not hold back the other.
  runtime::SerialQueue queue{"test.pulse.io"}, playQueue{"test.pulse.play"};
  std::shared_ptr<PulseAudioSystem> system;
};

// ---- devices --------------------------------------------------------------------------------------------

TEST_F(PulseAudioSystemTest, SinksAndSourcesAreDevicesAndMonitorsAreNot) {
  const auto list = devices();
  // Two sinks and one source. The server also has a monitor source for each sink, so listing those
  // as devices would raise the count.
  ASSERT_EQ(list.size(), 3u);
  std::map<std::string, DeviceRow> byName;
  // Looking up a missing name in this map adds an empty row, so a device that is absent shows as a
  // failed comparison of its UID and not as a crash.
  for (const auto& d : list) byName[d.name] = d;
  EXPECT_EQ(byName["Test Speakers"].uid, "speakers");
  EXPECT_EQ(byName["Test Speakers"].out, 2u);
  EXPECT_EQ(byName["Test Speakers"].in, 0u);
  EXPECT_EQ(byName["Room Feed"].out, 1u);
  EXPECT_EQ(byName["Test Microphone"].uid, "test_mic");
  EXPECT_EQ(byName["Test Microphone"].in, 1u);
  EXPECT_EQ(byName["Test Microphone"].out, 0u);
  Float64 rate = 0;
  EXPECT_EQ(readFloat64(*system, byName["Test Speakers"].id, propertyAddress(kAudioDevicePropertyNominalSampleRate), rate), 0);
  EXPECT_EQ(rate, 48000);
  UInt32 alive = 0;
  EXPECT_EQ(readUInt32(*system, byName["Test Microphone"].id, propertyAddress(kAudioDevicePropertyDeviceIsAlive), alive), 0);
  EXPECT_EQ(alive, 1u);
  EXPECT_EQ(defaultDevice(kAudioHardwarePropertyDefaultOutputDevice), byName["Test Speakers"].id);
  EXPECT_EQ(defaultDevice(kAudioHardwarePropertyDefaultInputDevice), byName["Test Microphone"].id);
}

TEST_F(PulseAudioSystemTest, ChangesByAnotherProgramRaiseTheListenersOnTheMainLoop) {
  std::atomic<int> deviceEvents{0}, inputEvents{0};
  ListenerID a = 0, b = 0;
  ASSERT_EQ(system->addPropertyListener(kAudioObjectSystemObject, propertyAddress(kAudioHardwarePropertyDevices),
                                        Dispatch::main(), [&](const auto&) { ++deviceEvents; }, &a),
            0);
  ASSERT_EQ(system->addPropertyListener(kAudioObjectSystemObject,
                                        propertyAddress(kAudioHardwarePropertyDefaultInputDevice), Dispatch::main(),
                                        [&](const auto&) { ++inputEvents; }, &b),
            0);
  // pactl prints the index of the module it loaded, so empty output means that loading failed.
  ASSERT_FALSE(daemon.output({"pactl", "load-module", "module-remap-source", "source_name=other_mic",
                              "master=speakers.monitor", "source_properties=device.description=Other"})
                   .empty());
  // The listeners were registered for the main loop, so the test has to run it; only waiting would
  // never let them in.
  EXPECT_TRUE(ondrel::testing::runUntil([&] { return deviceEvents > 0; }));
  const auto other = device("Other");
  ASSERT_NE(other, 0u);
  ASSERT_EQ(daemon.wait(daemon.run({"pactl", "set-default-source", "other_mic"})), 0);
  EXPECT_TRUE(ondrel::testing::runUntil([&] { return inputEvents > 0; }));
  // The listener says only that something changed. The new value is read back here to show that
  // the backend had it by the time the listener was called.
  EXPECT_EQ(defaultDevice(kAudioHardwarePropertyDefaultInputDevice), other);
  EXPECT_EQ(system->removePropertyListener(kAudioObjectSystemObject, propertyAddress(kAudioHardwarePropertyDevices), a), 0);
}

TEST_F(PulseAudioSystemTest, SettingTheDefaultsReachesTheServerAndRejectsDevicesWithoutThatSide) {
  const AudioObjectID feed = device("Room Feed"), mic = device("Test Microphone");
  const auto output = propertyAddress(kAudioHardwarePropertyDefaultOutputDevice);
  const auto input = propertyAddress(kAudioHardwarePropertyDefaultInputDevice);
  EXPECT_EQ(system->setPropertyData(kAudioObjectSystemObject, output, 0, nullptr, 4, &feed), 0);
  // Read at once, with no polling: setPropertyData() returns only when the backend itself reports
  // the new default and, as the next line shows, the server does too.
  EXPECT_EQ(defaultDevice(kAudioHardwarePropertyDefaultOutputDevice), feed);
  EXPECT_EQ(daemon.output({"pactl", "get-default-sink"}), "room_feed\n");
  // A device with only an output cannot become the default input, nor the microphone the default
  // output below. Both are refused with an error.
  EXPECT_EQ(system->setPropertyData(kAudioObjectSystemObject, input, 0, nullptr, 4, &feed),
            static_cast<OSStatus>(kAudioHardwareIllegalOperationError));
  EXPECT_EQ(system->setPropertyData(kAudioObjectSystemObject, output, 0, nullptr, 4, &mic),
            static_cast<OSStatus>(kAudioHardwareIllegalOperationError));
}

// ---- streams --------------------------------------------------------------------------------------------

TEST_F(PulseAudioSystemTest, AToneSentThroughAnOutputProcIsRecordedAtLevelAndPitch) {
  const auto feed = device("Room Feed"), mic = device("Test Microphone");
  Recording heard;
  // Recording starts before playback, so the wait below can see the tone arrive.
  auto recorder = record(mic, heard);
  auto player = play(feed, tone(440, 1, 0.5, 48000));
  // Each poll takes away what was heard so far, so the silence before the tone is thrown out with
  // it. The 24000 samples collected next, half a second, then hold the tone alone.
  ASSERT_TRUE(eventually([&] {
    auto s = heard.take();
    return rms(s) > 0.3;  // the tone has arrived
  }));
  ASSERT_TRUE(eventually([&] { return heard.size() >= 24000; }));
  const auto samples = heard.take();
  player.stop();
  recorder.stop();
  // A sine of amplitude 0.5 has an RMS of 0.5 / 1.414 = 0.354.
  EXPECT_NEAR(level(samples), 0.5 / std::sqrt(2.0), 0.02);
  EXPECT_NEAR(frequency(samples, 48000), 440, 2);
}

// The output proc is called on the server's own thread as it makes room: a late call must delay the sound,
// never drop, repeat or reorder a frame of it. Each frame carries its place in a cycle of 400 steps, exact in
// the server's 16-bit samples; silence (the wait after a late block) carries none.
struct OutputStall {
  const char* name;
  int every;  // the calls between stalls (0: none)
  std::chrono::milliseconds length;
};
// The fixture starts a new server for each kind of stall, so a late block in one case cannot leave
// silence or queued frames for the next.
class PulseOutputStallTest : public PulseAudioSystemTest, public ::testing::WithParamInterface<OutputStall> {};

TEST_P(PulseOutputStallTest, EveryFrameArrivesOnceAndInOrder) {
  constexpr int kSteps = 400;
  const auto feed = device("Room Feed"), mic = device("Test Microphone");
  Recording heard;
  auto recorder = record(mic, heard);
  const auto stall = GetParam();
  auto frame = std::make_shared<uint64_t>(0);
  auto calls = std::make_shared<int>(0);
  IOProcID proc = 0;
  ASSERT_EQ(system->createIOProc(feed, Dispatch{&playQueue},
                                 [frame, calls, stall](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                                                       AudioBufferList* out, const AudioTimeStamp*) {
                                   if (!out) return;
                                   // The calls are counted only when stalls are wanted. With every
                                   // = 5 the 5th, 10th and 15th call sleep before they write, and
                                   // the other calls run at once.
                                   if (stall.every && ++*calls % stall.every == 0) std::this_thread::sleep_for(stall.length);
                                   auto& b = out->mBuffers[0];
                                   auto* data = static_cast<float*>(b.mData);
                                   const UInt32 frames = b.mDataByteSize / 4 / b.mNumberChannels;
                                   // The counter goes up once a frame and carries over between
                                   // calls. Steps run from 1 to 400, as 0 has to stay free for
                                   // silence; times 64 they reach 25600, inside the 16-bit range.
                                   // Neighbouring steps lie 64 sample values apart, so rounding
                                   // recovers them after the way through the server.
                                   for (UInt32 i = 0; i < frames; ++i, ++*frame)
                                     for (UInt32 c = 0; c < b.mNumberChannels; ++c)
                                       data[i * b.mNumberChannels + c] = float(1 + *frame % kSteps) * 64 / 32768;
                                 },
                                 &proc),
            0);
  ASSERT_EQ(system->deviceStart(feed, proc), 0);
  Running player(*this, feed, proc);
  std::vector<int> steps;
  // Waits for a second of sounding frames rather than of time, because a stall stretches the
  // playback with silence that is skipped here. The limit is longer for the same reason.
  ASSERT_TRUE(eventually([&] {
    for (float v : heard.take())
      if (const auto step = static_cast<int>(std::lround(v * 32768 / 64)); step != 0) steps.push_back(step);
    return steps.size() >= 48000;
  }, std::chrono::seconds(10)));
  player.stop();
  recorder.stop();
  size_t breaks = 0;
  // The successor of a step is step % 400 + 1: 17 leads to 18 and 400 to 1. A dropped frame (17,
  // 19) and a repeated one (17, 17) each count as one break, and so does a swap at each place
  // where the order is wrong.
  for (size_t i = 1; i < steps.size(); ++i) breaks += steps[i] != steps[i - 1] % kSteps + 1;
  EXPECT_EQ(breaks, 0u) << "of " << steps.size() << " frames";
}

INSTANTIATE_TEST_SUITE_P(Stalls, PulseOutputStallTest,
                         ::testing::Values(OutputStall{"none", 0, 0ms}, OutputStall{"shorterThanTheBuffer", 5, 8ms},
                                           OutputStall{"longerThanTheBuffer", 7, 150ms},
                                           OutputStall{"aLongOne", 40, 250ms}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PulseAudioSystemTest, TheHALUnitDeliversItsClientFormat) {
  const auto feed = device("Room Feed"), mic = device("Test Microphone");
  AudioStreamBasicDescription client{};
  // The devices run at 48 kHz and the client asks for 16 kHz, so the unit has to convert the rate
  // between them.
  client.mSampleRate = 16000;
  client.mFormatID = kAudioFormatLinearPCM;
  client.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
  // Non-interleaved formats count bytes for one channel, so this stays 4 whatever the number of
  // channels.
  client.mBytesPerPacket = client.mBytesPerFrame = 4;
  client.mFramesPerPacket = 1;
  client.mChannelsPerFrame = 1;
  client.mBitsPerChannel = 32;
  const auto capture = startCapture(kAudioUnitSubType_HALOutput, client, mic);
  ASSERT_TRUE(capture);
  auto& unit = capture->unit;
  auto& context = *capture;
  auto player = play(feed, tone(1000, 1, 0.4, 48000));
  ASSERT_TRUE(eventually([&] { return rms(context.heard.take()) > 0.2; }));
  ASSERT_TRUE(eventually([&] { return context.heard.size() >= 8000; }));
  const auto samples = context.heard.take();
  EXPECT_EQ(unit->stop(), 0);
  player.stop();
  // A 1000 Hz tone has a period of 16 samples at 16 kHz. Frames handed on at 48 kHz would have 48
  // samples to the period and be measured as 333 Hz.
  EXPECT_NEAR(frequency(samples, 16000), 1000, 5);  // at 16 kHz: the unit converted
  EXPECT_NEAR(level(samples, 160), 0.4 / std::sqrt(2.0), 0.03);
}

// A unit reading a source is called on the server's thread as fragments arrive: each call continues the one
// before it (no frame lost or repeated), and none comes once stop() returned, round after round. The HAL
// unit's frames carry their place in a cycle of 400 steps, exact in the server's 16-bit samples, as in the
// output stall test; the voice unit's are changed by its canceller, so only their times are checked.
struct SourceUnit {
  const char* name;
  UInt32 subtype;
  Float64 rate;
};
class PulseSourceUnitTest : public PulseAudioSystemTest, public ::testing::WithParamInterface<SourceUnit> {};

TEST_P(PulseSourceUnitTest, EachCallContinuesTheLastAndNoneComesAfterStop) {
  constexpr int kSteps = 400;
  const auto speakers = device("Test Speakers"), feed = device("Room Feed"), mic = device("Test Microphone");
  const auto param = GetParam();
  const bool voice = param.subtype == kAudioUnitSubType_VoiceProcessingIO;
  // Whole cycles, so that the ramp continues across play()'s wrap: the last value is step 400 and
  // the first is step 1. Any other length would show as a break at each repeat.
  std::vector<float> ramp(kSteps * 30);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(1 + i % kSteps) * 64 / 32768;
  auto player = play(feed, ramp);
  AudioStreamBasicDescription client{};
  // The HAL unit is run at 48 kHz, the devices' own rate, because resampling would blend
  // neighbouring steps and the numbers could not be read back.
  client.mSampleRate = param.rate;
  client.mChannelsPerFrame = 1;
  // The HAL unit reads the microphone as its one device. The voice unit has the speakers as its
  // main device and the microphone on element 1. It is not started here, since each round below
  // does so itself.
  const auto capture = startCapture(param.subtype, client, voice ? speakers : mic, voice ? mic : 0, false);
  ASSERT_TRUE(capture);
  auto& calls = *capture;
  const auto wanted = static_cast<size_t>(param.rate / 2);
  for (int round = 0; round < 3; ++round) {
    {
      std::lock_guard guard(calls.mutex);
      // A new start may begin at a new sample time, so the expected one is forgotten; otherwise
      // the first call of a round could count as a gap.
      calls.next.reset();
    }
    // Cleared before start(), or the first calls of the round would count as late.
    calls.stopped = false;
    ASSERT_EQ(calls.unit->start(), 0) << "round " << round;
    std::vector<float> heard;
    ASSERT_TRUE(eventually([&] {
      const auto more = calls.heard.take();
      heard.insert(heard.end(), more.begin(), more.end());
      return heard.size() >= wanted;
    })) << "round " << round;
    ASSERT_EQ(calls.unit->stop(), 0);
    // Set only after stop() has returned: a callback that runs while stop() is still waiting is
    // allowed, one after it is not.
    calls.stopped = true;
    // Another program asking the server: time for a late call to show.
    daemon.output({"pactl", "list", "short", "sinks"});
    if (voice) continue;
    std::vector<int> steps;
    for (float v : heard)
      if (const auto step = static_cast<int>(std::lround(v * 32768 / 64)); step != 0) steps.push_back(step);
    size_t breaks = 0;
    for (size_t i = 1; i < steps.size(); ++i) breaks += steps[i] != steps[i - 1] % kSteps + 1;
    EXPECT_EQ(breaks, 0u) << "round " << round << ", of " << steps.size() << " frames";
  }
  player.stop();
  // gaps and late are written under this mutex by the callback, so they are read under it too.
  std::lock_guard guard(calls.mutex);
  EXPECT_EQ(calls.gaps, 0);
  EXPECT_EQ(calls.late, 0);
}

INSTANTIATE_TEST_SUITE_P(Units, PulseSourceUnitTest,
                         ::testing::Values(SourceUnit{"hal", kAudioUnitSubType_HALOutput, 48000},
                                           SourceUnit{"voice", kAudioUnitSubType_VoiceProcessingIO, 16000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PulseAudioSystemTest, TheVoiceUnitCancelsWhatTheDesktopPlaysFromTheMicrophone) {
  const auto speakers = device("Test Speakers"), feed = device("Room Feed"), mic = device("Test Microphone");
  AudioStreamBasicDescription client{};
  client.mSampleRate = 16000;
  client.mChannelsPerFrame = 1;
  // The speakers are the main device, whose sound is to be removed, and the microphone on element
  // 1 is where it is removed from.
  const auto capture = startCapture(kAudioUnitSubType_VoiceProcessingIO, client, speakers, mic);
  ASSERT_TRUE(capture);
  auto& unit = capture->unit;
  auto& context = *capture;
  // Noise on the desktop output, and the room carrying it back into the microphone at half its level.
  std::mt19937 random(5);
  // Noise with an RMS of about 0.1, so the echo made from it below has about 0.05. The generator
  // has a fixed seed, which gives the same signal in each run.
  std::normal_distribution<float> noise(0.f, 0.1f);
  std::vector<float> far(96000);
  for (auto& v : far) v = noise(random);
  std::vector<float> echo(far.size());
  for (size_t i = 0; i < far.size(); ++i) echo[i] = 0.5f * far[i];
  Recording raw;
  auto rawRecorder = record(mic, raw);
  auto desktop = play(speakers, far);
  auto room = play(feed, echo);
  // Six seconds of output at 16 kHz go by before anything is measured, so that the canceller's
  // beginning does not enter the result.
  ASSERT_TRUE(eventually([&] { return context.heard.size() >= 16000 * 6; }, 20s));
  // Measure only once the echo reaches the microphone: a busy server may take a while to wake the sinks.
  ASSERT_TRUE(eventually([&] { return raw.size() >= 4800 && level(raw.take()) > 0.01; }, 20s));
  context.heard.take();
  raw.take();
  // A loaded machine delays the room's blocks, and the silence in their place carries no echo: the window
  // measured grows until the microphone carried a second of it.
  std::vector<float> in, out;
  // counted remembers how far into the growing recording the blocks were judged, so each block is
  // looked at once across the polls.
  size_t echoBlocks = 0, counted = 0;
  ASSERT_TRUE(eventually([&] {
    const auto heard = raw.take();
    in.insert(in.end(), heard.begin(), heard.end());
    // Over what was heard so far: a quick poll takes less than a block at a time.
    for (; counted + 480 <= in.size(); counted += 480)
      echoBlocks += rms(std::vector<float>(in.begin() + static_cast<std::ptrdiff_t>(counted),
                                           in.begin() + static_cast<std::ptrdiff_t>(counted + 480))) > 0.02;
    const auto processed = context.heard.take();
    out.insert(out.end(), processed.begin(), processed.end());
    // A hundred blocks of 10 ms make the second of echo. A block counts above 0.02, well under the
    // echo's 0.05 and well over silence. Both recordings must also span two seconds: 96000 samples
    // at 48 kHz and 32000 at 16 kHz.
    return echoBlocks >= 100 && in.size() >= 48000 * 2 && out.size() >= 16000 * 2;
  }, 20s)) << echoBlocks << " blocks of echo in " << in.size() / 48000.0 << " s";
  desktop.stop();
  room.stop();
  rawRecorder.stop();
  EXPECT_EQ(unit->stop(), 0);
  // The two rates do not matter here, since RMS is an average over samples. Half the amplitude is
  // 20 * log10(0.5), about -6 dB.
  EXPECT_LT(rms(out), 0.5 * rms(in));  // at least 6 dB of the echo gone
}

TEST_F(PulseAudioSystemTest, AUnitWhoseDeviceGoesAwayToldOnItsDispatch) {
  ASSERT_FALSE(daemon.output({"pactl", "load-module", "module-remap-source", "source_name=headset",
                              "master=room_feed.monitor", "source_properties=device.description=Headset"})
                   .empty());
  ASSERT_TRUE(eventually([&] { return device("Headset") != 0; }));
  const auto headset = device("Headset");
  std::unique_ptr<AudioUnitInstance> unit;
  ASSERT_EQ(system->newAudioUnit(kAudioUnitType_Output, kAudioUnitSubType_HALOutput, kAudioUnitManufacturer_Apple, &unit), 0);
  ASSERT_EQ(unit->setProperty(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &headset, 4), 0);
  std::atomic<int> changes{0};
  // Set before start(), so a change cannot come while nobody is told of it.
  unit->setConfigurationChangeHandler(Dispatch::main(), [&] { ++changes; });
  ASSERT_EQ(unit->initialize(), 0);
  ASSERT_EQ(unit->start(), 0);
  // pactl takes the module's name in place of an index and unloads the modules that have it, which
  // removes the source under the running unit.
  ASSERT_EQ(daemon.wait(daemon.run({"pactl", "unload-module", "module-remap-source"})), 0);
  EXPECT_TRUE(ondrel::testing::runUntil([&] { return changes > 0; }));
  EXPECT_EQ(device("Headset"), 0u);
  unit->stop();
}

// ---- the process tap ------------------------------------------------------------------------------------

class PulseTapTest : public PulseAudioSystemTest {
 protected:
  struct Tap {
    AudioObjectID tap = 0, aggregate = 0;
    std::unique_ptr<AudioUnitInstance> unit;
    Recording heard;
    std::atomic<bool> stopped{false};  // callbacks while set are counted in `late`
    std::atomic<int> late{0};
    std::atomic<int> slowMs{0};  // how long each callback takes
  };
  // A tap of everything but this process, read through an aggregate and a HAL unit as the app's tap does.
  std::unique_ptr<Tap> startTap(int muteBehavior) {
    auto t = std::make_unique<Tap>();
    AudioObjectID own = 0;
    // The tap excludes processes by object, not by PID, so this process first looks up its own
    // object. Without that exclusion the tap would also pick up what the test itself plays.
    const int32_t pid = system->processID();
    UInt32 size = sizeof own;
    EXPECT_EQ(system->getPropertyData(kAudioObjectSystemObject,
                                      propertyAddress(kAudioHardwarePropertyTranslatePIDToProcessObject), 4, &pid, &size, &own),
              0);
    EXPECT_NE(own, 0u);
    TapDescription description;
    description.excludedProcesses = {own};
    description.muteBehavior = muteBehavior;
    description.uuid = "5E8F0000-0000-4000-8000-000000000001";
    EXPECT_EQ(system->createProcessTap(description, &t->tap), 0);
    // The aggregate finds the tap by the UUID given in its description, so the tap has to exist
    // first. The unit then reads the aggregate like a device with an input.
    const nlohmann::json aggregate = {{"name", "Tap"},
                                      {"uid", "app.ondrel.desktop.test-tap"},
                                      {"master", "speakers"},
                                      {"taps", nlohmann::json::array({{{"uid", description.uuid}}})}};
    EXPECT_EQ(system->createAggregateDevice(aggregate, &t->aggregate), 0);
    EXPECT_EQ(system->newAudioUnit(kAudioUnitType_Output, kAudioUnitSubType_HALOutput, kAudioUnitManufacturer_Apple, &t->unit), 0);
    AudioStreamBasicDescription client{};
    client.mSampleRate = 48000;
    client.mChannelsPerFrame = 2;
    EXPECT_EQ(t->unit->setProperty(kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, &t->aggregate, 4), 0);
    EXPECT_EQ(t->unit->setProperty(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &client, sizeof client), 0);
    const AURenderCallbackStruct callback{
        [](void* refCon, UInt32* flags, const AudioTimeStamp* ts, UInt32 bus, UInt32 frames, AudioBufferList*) -> OSStatus {
          auto* tap = static_cast<Tap*>(refCon);
          if (const int ms = tap->slowMs) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          // Looked at after the sleep, so a callback that was already inside when stop() returned
          // counts as late, not just one that began afterwards. stop() therefore has to wait for a
          // running callback.
          if (tap->stopped) ++tap->late;
          std::vector<float> left(frames), right(frames);
          // AudioBufferList declares room for one buffer, and stereo in separate channels needs
          // two. This struct has the same layout with a second one behind it.
          struct {
            UInt32 count;
            AudioBuffer buffers[2];
          } list{2, {{1, frames * 4, left.data()}, {1, frames * 4, right.data()}}};
          const auto status = tap->unit->render(flags, ts, bus, frames, reinterpret_cast<AudioBufferList*>(&list));
          // The mean of both channels, so a signal equal on left and right keeps its level and the
          // thresholds in the tests fit the amplitude that was played.
          for (UInt32 i = 0; i < frames; ++i) left[i] = (left[i] + right[i]) / 2;
          tap->heard.add(left.data(), frames);
          return status;
        },
        t.get()};
    EXPECT_EQ(t->unit->setProperty(kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0, &callback, sizeof callback), 0);
    EXPECT_EQ(t->unit->initialize(), 0);
    EXPECT_EQ(t->unit->start(), 0);
    return t;
  }
  // Undoes startTap() from the outside in: the unit reads the aggregate and the aggregate names
  // the tap, so each is let go before what it depends on.
  void stopTap(Tap& t) {
    t.unit->stop();
    t.unit.reset();
    system->destroyAggregateDevice(t.aggregate);
    system->destroyProcessTap(t.tap);
  }
  std::filesystem::path speech() {
    const auto file = daemon.folder() / "speech.wav";
    EXPECT_EQ(daemon.wait(daemon.run({"espeak-ng", "-w", file.string(), "Good morning, can everyone hear me well today?"})), 0);
    return file;
  }
  // The index of a process's stream ("" while it has none).
  std::string sinkInputOf(pid_t pid) {
    std::istringstream inputs(daemon.output({"pactl", "list", "sink-inputs"}));
    std::string line, index;
    for (; std::getline(inputs, line);) {
      // A stream's number stands in its heading, before its properties, so the last heading seen
      // belongs to the process ID found below. The prefix has 12 characters: "Sink Input #7"
      // leaves "7".
      if (line.starts_with("Sink Input #")) index = line.substr(12);
      // The closing quote is part of the text searched for, so process 12 does not match 123.
      if (line.find("application.process.id = \"" + std::to_string(pid) + "\"") != std::string::npos) return index;
    }
    return "";
  }
  // The sink a process's stream plays on, by name ("" while it has none).
  std::string sinkOfStreamsOf(pid_t pid) {
    std::map<std::string, std::string> sinks;
    std::istringstream sinkList(daemon.output({"pactl", "list", "short", "sinks"}));
    // The short list has index and name first; getline() swallows the rest of the line so that the
    // next read starts at an index again. The map is needed because the stream list gives its sink
    // by index only.
    for (std::string index, name, rest; sinkList >> index >> name && std::getline(sinkList, rest);) sinks[index] = name;
    std::istringstream inputs(daemon.output({"pactl", "list", "sink-inputs"}));
    std::string line, sink;
    for (; std::getline(inputs, line);) {
      // Remembers the sink of the stream being read until its process ID appears. An index that is
      // not in the map gives an empty name, the same as having no stream.
      if (line.find("Sink: ") != std::string::npos) sink = sinks[line.substr(line.find("Sink: ") + 6)];
      if (line.find("application.process.id = \"" + std::to_string(pid) + "\"") != std::string::npos) return sink;
    }
    return "";
  }
};

// The tap's blocks reach the unit's callback from the mixer's own thread, or a muting tap's from the server
// thread as its monitor delivers: once stop() returns none may come, and they flow again after each start. A
// slow callback keeps the thread inside one most of the time.
class PulseTapStopTest : public PulseTapTest, public ::testing::WithParamInterface<int> {};

TEST_P(PulseTapStopTest, AStoppedTapUnitCallsItsCallbackNoMore) {
  auto tap = startTap(GetParam());
  tap->slowMs = 8;
  for (int round = 0; round < 5; ++round) {
    // 4800 samples are 100 ms at 48 kHz.
    ASSERT_TRUE(eventually([&] { return tap->heard.size() >= 4800; })) << "round " << round;
    ASSERT_EQ(tap->unit->stop(), 0);
    // Stays set during the pactl call, so any callback ending in that time is counted, and is
    // cleared again before start() so that the next round's own blocks are not.
    tap->stopped = true;
    // Another program asking the server: time for a late block to show.
    daemon.output({"pactl", "list", "short", "sinks"});
    tap->stopped = false;
    // Drops what the stopped round left, so the next wait can be met only by blocks that come
    // after the new start.
    tap->heard.take();
    ASSERT_EQ(tap->unit->start(), 0);
  }
  stopTap(*tap);
  EXPECT_EQ(tap->late.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(MuteBehaviors, PulseTapStopTest, ::testing::Values(0, 2),
                         [](const auto& info) { return info.param ? std::string("muting") : std::string("unmuted"); });

// While the server is held up a muting tap's monitor delivers nothing, and its blocks still come on the clock.
TEST_F(PulseTapTest, AMutingTapsBlocksFlowWhileTheServerIsHeldUp) {
  auto tap = startTap(2);
  ASSERT_TRUE(eventually([&] { return tap->heard.size() >= 4800; }));
  // SIGSTOP freezes the server process without closing its connections: to the backend it is
  // silent, not gone.
  ASSERT_EQ(::kill(daemon.pid(), SIGSTOP), 0);
  struct Resumed {
    pid_t pid;
    // Wakes the server on each way out of the test, so a failed check does not leave the fixture
    // to shut down a frozen process. A second SIGCONT after the one below does nothing.
    ~Resumed() { ::kill(pid, SIGCONT); }
  } resumed{daemon.pid()};
  tap->heard.take();
  // 14400 samples are 0.3 s of sound, to arrive within two seconds while the server stands still.
  // What was queued before was dropped by take(), after the server had been stopped.
  EXPECT_TRUE(eventually([&] { return tap->heard.size() >= 3 * 4800; }, std::chrono::seconds(2)));
  ::kill(daemon.pid(), SIGCONT);
  // Comes after the server was woken, because giving the muted programs back to their output is
  // work the server has to do.
  stopTap(*tap);
}

TEST_F(PulseTapTest, HearsAnotherProgramsSpeechButNotOurOwnPlayback) {
  const auto file = speech();
  auto tap = startTap(0);
  const auto speakers = device("Test Speakers");
  auto ours = play(speakers, tone(700, 1, 0.5, 48000));
  // A second of our own playback on the desktop output: the tap stays silent.
  ASSERT_TRUE(eventually([&] { return tap->heard.size() >= 48000; }));
  // Our tone has an amplitude of 0.5 on the very output the other program uses next, so even a
  // small leak would pass 0.001.
  EXPECT_LT(peak(tap->heard.take()), 1e-3f);
  const auto other = daemon.run({"paplay", "--latency-msec=20", "-d", "speakers", file.string()});
  ASSERT_GT(other, 0);
  EXPECT_TRUE(eventually([&] { return peak(tap->heard.take()) > 0.05f; })) << daemon.log();
  EXPECT_EQ(daemon.wait(other), 0);
  ours.stop();
  stopTap(*tap);
}

TEST_F(PulseTapTest, AStreamMovedToAnotherOutputIsStillTapped) {
  const auto file = daemon.folder() / "long.wav";
  writeWav(file, tone(440, 8, 0.5, 48000), 48000);
  auto tap = startTap(0);
  const auto other = daemon.run({"paplay", "--latency-msec=20", "-d", "speakers", file.string()});
  ASSERT_TRUE(eventually([&] { return peak(tap->heard.take()) > 0.3f; }));
  ASSERT_EQ(daemon.wait(daemon.run({"pactl", "move-sink-input", sinkInputOf(other), "room_feed"})), 0);
  ASSERT_TRUE(eventually([&] { return sinkOfStreamsOf(other) == "room_feed"; }));
  // Drops the sound from before the move, so the check below passes only on audio tapped from the
  // stream's new output.
  tap->heard.take();
  EXPECT_TRUE(eventually([&] { return peak(tap->heard.take()) > 0.3f; }));
  daemon.terminate(other);
  stopTap(*tap);
}

TEST_F(PulseTapTest, AMutingTapTakesOtherProgramsOffTheOutputAndGivesThemBack) {
  const auto file = daemon.folder() / "long.wav";
  writeWav(file, tone(440, 6, 0.5, 48000), 48000);
  // Starts before the tap, so the tap has to take over a stream that is already playing and not
  // only ones that appear later.
  const auto other = daemon.run({"paplay", "--latency-msec=20", "-d", "speakers", file.string()});
  ASSERT_TRUE(eventually([&] { return sinkOfStreamsOf(other) == "speakers"; }));
  auto tap = startTap(2);
  // The muted stream is moved to a sink of the tap's own, where the desktop does not play it and
  // the tap can still read it.
  EXPECT_TRUE(eventually([&] { return sinkOfStreamsOf(other) == "app.ondrel.desktop.tap"; }));
  EXPECT_TRUE(eventually([&] { return peak(tap->heard.take()) > 0.3f; }));  // muted for the desktop, not for the tap
  stopTap(*tap);
  EXPECT_TRUE(eventually([&] { return sinkOfStreamsOf(other) == "speakers"; }));
  // That sink shows as a device while the tap exists. The three standard devices being left again
  // proves that it was removed and that nothing else stayed behind.
  EXPECT_TRUE(eventually([&] { return device("Ondrel-Tap") == 0 && devices().size() == 3; }));
  daemon.terminate(other);
}

// ---- processes ------------------------------------------------------------------------------------------

TEST_F(PulseAudioSystemTest, AProgramRecordingAMicrophoneIsAProcessRunningInputOnThatDevice) {
  const auto mic = device("Test Microphone");
  const auto recorder = daemon.run({"parecord", "-d", "test_mic", (daemon.folder() / "rec.wav").string()});
  ASSERT_GT(recorder, 0);
  AudioObjectID process = 0;
  // The server learns of the recorder some time after it was launched, so the lookup is repeated
  // until the process has an object and that object says it is recording. size is set anew in each
  // try because the call writes to it.
  ASSERT_TRUE(eventually([&] {
    UInt32 size = 4;
    const int32_t pid = recorder;
    system->getPropertyData(kAudioObjectSystemObject, propertyAddress(kAudioHardwarePropertyTranslatePIDToProcessObject),
                            4, &pid, &size, &process);
    UInt32 running = 0;
    return process != 0 &&
           readUInt32(*system, process, propertyAddress(kAudioProcessPropertyIsRunningInput), running) == 0 && running == 1;
  }));
  EXPECT_EQ(readString(*system, process, kAudioProcessPropertyBundleID), "pacat");  // parecord is pacat
  EXPECT_EQ(readObjectList(*system, process, propertyAddress(kAudioProcessPropertyDevices, kAudioObjectPropertyScopeInput)),
            std::vector<AudioObjectID>{mic});
  const auto list = readObjectList(*system, kAudioObjectSystemObject, propertyAddress(kAudioHardwarePropertyProcessObjectList));
  EXPECT_NE(std::find(list.begin(), list.end(), process), list.end());
  daemon.terminate(recorder);
  // A process object lasts as long as the program's client on the server, so it leaves the list
  // some time after the program was ended.
  EXPECT_TRUE(eventually([&] {
    const auto now = readObjectList(*system, kAudioObjectSystemObject, propertyAddress(kAudioHardwarePropertyProcessObjectList));
    return std::find(now.begin(), now.end(), process) == now.end();
  }));
}

// The binary, the announced name or the application ID can each be enough to find the bundle ID.
// Where none is known the result is empty and not a guess, as the last row expects.
TEST(AppIdentityTest, LinuxIdentitiesMapToTheApplicationsBundleIDs) {
  struct Case {
    const char *binary, *name, *appID, *bundle;
  } cases[] = {
      {"zoom", "ZOOM VoiceEngine", "", "us.zoom.xos"},
      {"", "", "us.zoom.Zoom", "us.zoom.xos"},
      {"teams-for-linux", "", "", "com.microsoft.teams2"},
      {"slack", "Slack", "", "com.tinyspeck.slackmacgap"},
      {"chrome", "Google Chrome", "", "com.google.Chrome"},
      {"firefox", "Firefox", "", "org.mozilla.firefox"},
      {"wemeetapp", "", "", "com.tencent.meeting"},
      {"", "", "com.alibabainc.dingtalk", "com.alibaba.DingTalkMac"},
      {"python3", "Zoom", "", "us.zoom.xos"},  // only the announced name is known
      {"parecord", "parecord", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(bundleIDForLinuxProcess(c.binary, c.name, c.appID), c.bundle) << c.binary << c.appID;
}

// ---- the virtual microphone and speaker -----------------------------------------------------------------

// The virtual devices and a server's restart, on each kind of sound server.
class PulseServersTest : public PulseAudioSystemTest, public ::testing::WithParamInterface<SoundServerKind> {
 protected:
  // GetParam() is static, so it can be used here although the parameter base class is not
  // constructed yet.
  PulseServersTest() : PulseAudioSystemTest(GetParam()) {}
};

TEST_P(PulseServersTest, InstallingLoadsTheLoopbackPairAndPersistsItsVersionUninstallingRemovesBoth) {
  auto* host = system->virtualDevices();
  ASSERT_NE(host, nullptr);
  const bool pipewire = GetParam() == SoundServerKind::pipewire;
  EXPECT_EQ(host->persistenceFile(),
            dirs.configHome() /
                (pipewire ? "pipewire/pipewire-pulse.conf.d/ondrel-virtual-devices.conf" : "pulse/default.pa"));
  EXPECT_EQ(host->installedVersion(), std::nullopt);
  std::string error;
  ASSERT_TRUE(host->install("2.4.0", &error)) << error;
  // The second install has to find the loaded pair and change only the recorded version. The
  // device count of five below, three standard ones and the pair, fails if it loads them again.
  ASSERT_TRUE(host->install("2.5.0", &error)) << error;  // an update loads nothing twice
  std::map<std::string, DeviceRow> byName;
  for (const auto& d : devices()) byName[d.name] = d;
  ASSERT_TRUE(byName.count("Ondrel Microphone"));
  EXPECT_EQ(byName["Ondrel Microphone"].in, 1u);
  EXPECT_EQ(byName["Ondrel Microphone"].out, 1u);
  EXPECT_EQ(byName["Ondrel Speaker"].in, 2u);
  std::string names;
  for (const auto& d : devices()) names += " " + d.uid + "/" + d.name + "/" + std::to_string(d.in) + "/" + std::to_string(d.out);
  EXPECT_EQ(devices().size(), 5u) << names;
  EXPECT_EQ(host->installedVersion(), "2.5.0");
  std::ifstream in(host->persistenceFile());
  const std::string text(std::istreambuf_iterator<char>(in), {});
  // A user's default.pa replaces the system's, so a new one has to include that file or the usual
  // devices would be missing at the next login. PipeWire reads a fragment in addition to its own
  // configuration and needs no include.
  EXPECT_TRUE(text.starts_with(std::string("# Ondrel virtual devices: begin, version 2.5.0\n") +
                               (pipewire ? "pulse.cmd = [\n" : ".include /etc/pulse/default.pa\n")))
      << text;

  // Playing into the microphone's sink is heard at its source.
  Recording heard;
  const auto mic = byName["Ondrel Microphone"].id;
  auto recorder = record(mic, heard);
  auto player = play(mic, tone(440, 1, 0.5, 48000));
  EXPECT_TRUE(eventually([&] { return rms(heard.take()) > 0.3; }));
  player.stop();
  recorder.stop();

  ASSERT_TRUE(host->uninstall(&error)) << error;
  EXPECT_EQ(devices().size(), 3u);
  // The file held nothing but our block, so uninstalling removes it altogether. A file with lines
  // of the user's own is kept, as a later test shows.
  EXPECT_FALSE(std::filesystem::exists(host->persistenceFile()));
  EXPECT_EQ(host->installedVersion(), std::nullopt);
}

TEST_P(PulseServersTest, AServerThatRestartsIsFoundAgainWithTheVirtualMicrophoneAndTheRunningStreams) {
  std::mutex mutex;
  std::string lines;
  system->setLog([&](const std::string& line) {
    // Lines come from the backend's reconnecting thread while the test thread searches them in
    // logged().
    std::lock_guard guard(mutex);
    lines += line + "\n";
  });
  auto logged = [&](const std::string& text) {
    std::lock_guard guard(mutex);
    return lines.find(text) != std::string::npos;
  };
  std::string error;
  ASSERT_TRUE(system->virtualDevices()->install("2.5.0", &error)) << error;
  const auto virtualMic = device("Ondrel Microphone"), feed = device("Room Feed"), mic = device("Test Microphone");
  ASSERT_NE(virtualMic, 0u);
  // What a meeting runs: speech played into the virtual microphone and recorded from it, and a unit on the
  // user's microphone.
  Recording heard;
  auto recorder = record(virtualMic, heard);
  auto player = play(virtualMic, tone(440, 1, 0.5, 48000));
  AudioStreamBasicDescription client{};
  client.mSampleRate = 16000;
  client.mFormatID = kAudioFormatLinearPCM;
  client.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
  client.mBytesPerPacket = client.mBytesPerFrame = 4;
  client.mFramesPerPacket = 1;
  client.mChannelsPerFrame = 1;
  client.mBitsPerChannel = 32;
  const auto capture = startCapture(kAudioUnitSubType_HALOutput, client, mic);
  ASSERT_TRUE(capture);
  auto room = play(feed, tone(1000, 1, 0.4, 48000));
  // Both streams have to be loud in the same poll, so the restart happens while speech and
  // microphone are known to run.
  ASSERT_TRUE(eventually([&] { return rms(heard.take()) > 0.3 && rms(capture->heard.take()) > 0.2; }));
  // The virtual microphone is the default input, as in a meeting: the defaults the server holds after the
  // restart are the ones this connection tells (PipeWire's session manager keeps it; a restarted
  // pulseaudio goes back to its configured one).
  const auto defaultInput = propertyAddress(kAudioHardwarePropertyDefaultInputDevice);
  ASSERT_EQ(system->setPropertyData(kAudioObjectSystemObject, defaultInput, 0, nullptr, 4, &virtualMic), 0);
  ASSERT_EQ(daemon.output({"pactl", "get-default-source"}), "ondrel_microphone_input\n");
  std::atomic<int> listChanges{0};
  ListenerID listener = 0;
  ASSERT_EQ(system->addPropertyListener(kAudioObjectSystemObject, propertyAddress(kAudioHardwarePropertyDevices),
                                        Dispatch{&queue}, [&](const auto&) { ++listChanges; }, &listener),
            0);

  ASSERT_TRUE(daemon.restart()) << daemon.log();
  ASSERT_TRUE(eventually([&] { return logged("audio: streams opened again"); }, std::chrono::seconds(10))) << lines;
  // Drops what was recorded before the restart; otherwise old sound could pass for the reopened
  // streams.
  heard.take();
  capture->heard.take();
  EXPECT_TRUE(eventually([&] { return rms(heard.take()) > 0.3; }, std::chrono::seconds(5)));
  EXPECT_TRUE(eventually([&] { return rms(capture->heard.take()) > 0.2; }, std::chrono::seconds(5)));
  // The same objects as before: nobody holding an id has to look again.
  EXPECT_EQ(device("Ondrel Microphone"), virtualMic);
  EXPECT_EQ(device("Test Microphone"), mic);
  EXPECT_EQ(devices().size(), 5u);
  const std::map<std::string, AudioObjectID> sources{{"ondrel_microphone_input\n", virtualMic}, {"test_mic\n", mic}};
  std::string held;
  // Either source may be the default after a restart, so the test asks for agreement: the device
  // this backend reports must be the one pactl names at that moment. Polled because the two are
  // read one after the other and may differ while the server settles.
  EXPECT_TRUE(eventually(
      [&] {
        held = daemon.output({"pactl", "get-default-source"});
        return sources.contains(held) && defaultDevice(kAudioHardwarePropertyDefaultInputDevice) == sources.at(held);
      },
      std::chrono::seconds(5)))
      << "the server holds " << held << "this connection tells " << defaultDevice(kAudioHardwarePropertyDefaultInputDevice);
  // The listeners hear of changes on the new connection.
  const int before = listChanges.load();
  // Adds a sink after the reconnect, so a rise above the count just taken comes from the new
  // connection's events and not from the restart itself.
  ASSERT_EQ(daemon.wait(daemon.run({"pactl", "load-module", "module-null-sink", "sink_name=later"})), 0);
  EXPECT_TRUE(eventually([&] { return listChanges.load() > before; }));
  EXPECT_EQ(system->virtualDevices()->installedVersion(), "2.5.0");
  // The counts follow from what was left running: recorder, player and room are the three IO procs
  // and the capture is the one unit.
  for (const auto* line : {"audio: sound server lost, connecting again\n", "audio: sound server back (",
                           "audio: virtual devices made again\n", "audio: streams opened again (3 of 3 io procs, 1 units)\n"})
    EXPECT_TRUE(logged(line)) << line << "\n" << lines;
  EXPECT_EQ(system->removePropertyListener(kAudioObjectSystemObject, propertyAddress(kAudioHardwarePropertyDevices), listener), 0);
  EXPECT_EQ(capture->unit->stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseServersTest, ::testing::Values(SoundServerKind::pulseaudio, SoundServerKind::pipewire),
                         [](const auto& info) { return testing::soundServerName(info.param); });

TEST_F(PulseAudioSystemTest, UninstallingKeepsTheUsersOwnDefaultPa) {
  auto* host = system->virtualDevices();
  std::filesystem::create_directories(host->persistenceFile().parent_path());
  const std::string own = ".include /etc/pulse/default.pa\nload-module module-null-sink sink_name=mine\n";
  // The stream is a temporary, closed at the end of this statement, so the text is on disk before
  // install() reads the file.
  std::ofstream(host->persistenceFile()) << own;
  std::string error;
  ASSERT_TRUE(host->install("1.0", &error)) << error;
  ASSERT_TRUE(host->uninstall(&error)) << error;
  std::ifstream in(host->persistenceFile());
  // The text has to come back byte for byte, which also shows that the file itself was not
  // deleted.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), own);
}

TEST(PulseVirtualDevicesTest, APulseAudioServerLoadsThePersistedBlockAtStart) {
  ondrel::testing::ScopedTempDirs dirs;
  // The block as a user file without the system include: what a login's server reads from it.
  std::vector<std::string> lines;
  std::istringstream text(PulseVirtualDevices::persistenceText(PulseVirtualDevices::Server::pulseaudio, "", "3.0"));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  // The lines become the configuration of a new server. No backend connects here, so what pactl
  // lists was made by the persisted text alone.
  PulseDaemon daemon(lines);
  SKIP_WITHOUT_SOUND_SERVER(daemon);
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  const auto sources = daemon.output({"pactl", "list", "short", "sources"});
  EXPECT_NE(sources.find("ondrel_microphone_input"), std::string::npos) << daemon.log();
  EXPECT_NE(sources.find("ondrel_speaker_input"), std::string::npos);
}

// A login's PipeWire: its Pulse server loads the persisted fragment at its start, and what it makes is
// one output and input each, as what the installer loads.
class PipeWireLoginTest : public PulseAudioSystemTest {
 protected:
  PipeWireLoginTest()
      : PulseAudioSystemTest(std::make_unique<testing::PipeWireDaemon>(
            SoundServer::standardDevices(),
            PulseVirtualDevices::persistenceText(PulseVirtualDevices::Server::pipewire, std::nullopt, "3.0"))) {}
};

TEST_F(PipeWireLoginTest, ThePersistedFragmentMakesTheVirtualDevicesAtTheServersStart) {
  std::map<std::string, DeviceRow> byName;
  EXPECT_TRUE(eventually([&] {
    // Rows from an earlier poll would hide a device that has gone since, so each try starts empty.
    // The size is compared before the lookups, which could add rows themselves.
    byName.clear();
    for (const auto& d : devices()) byName[d.name] = d;
    return byName.size() == 5 && byName["Ondrel Microphone"].in == 1 && byName["Ondrel Microphone"].out == 1 &&
           byName["Ondrel Speaker"].in == 2 && byName["Ondrel Speaker"].out == 2;
  })) << daemon.log();
}

TEST(PulseVirtualDevicesTest, PipeWireReadsAFragmentOfPulseCommands) {
  EXPECT_EQ(PulseVirtualDevices::serverKind("PulseAudio (on PipeWire 1.0.5)"), PulseVirtualDevices::Server::pipewire);
  EXPECT_EQ(PulseVirtualDevices::serverKind("pulseaudio"), PulseVirtualDevices::Server::pulseaudio);
  EXPECT_EQ(PulseVirtualDevices::persistenceFile(PulseVirtualDevices::Server::pipewire, "/h/.config"),
            "/h/.config/pipewire/pipewire-pulse.conf.d/ondrel-virtual-devices.conf");
  const auto text = PulseVirtualDevices::persistenceText(PulseVirtualDevices::Server::pipewire, std::nullopt, "1.2\n.include x");
  // The line break and the space are dropped and the rest is joined. A version that kept its line
  // break could start a line of its own in the configuration, which the check for "\n.include"
  // below rules out.
  EXPECT_EQ(PulseVirtualDevices::recordedVersion(text), "1.2.includex");  // one line of plain characters
  EXPECT_NE(text.find("pulse.cmd = [\n"), std::string::npos);
  EXPECT_NE(text.find("{ cmd = \"load-module\" args = \"module-null-sink sink_name=ondrel_microphone channels=1 "
                      "channel_map=mono rate=48000 sink_properties=\\\"device.description='Ondrel Microphone'\\\"\" flags = "
                      "[ \"nofail\" ] }"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("\n.include"), std::string::npos);
  // Nothing is left without the block, which is told apart from a remaining text: there is then no
  // file to keep.
  EXPECT_EQ(PulseVirtualDevices::withoutBlock(text), std::nullopt);
}

TEST(PulseVirtualDevicesTest, ReinstallingReplacesTheBlockAndKeepsTheRest) {
  const std::string mine = "load-module module-null-sink sink_name=mine\n";
  const auto once = PulseVirtualDevices::persistenceText(PulseVirtualDevices::Server::pulseaudio, mine, "1");
  // The output of the first install is the input of the second, as when an update finds the file
  // it wrote before. The old block must be replaced in place of a second one being added.
  const auto twice = PulseVirtualDevices::persistenceText(PulseVirtualDevices::Server::pulseaudio, once, "2");
  EXPECT_TRUE(twice.starts_with(mine));
  EXPECT_EQ(twice.find("version 1\n"), std::string::npos);
  EXPECT_EQ(PulseVirtualDevices::recordedVersion(twice), "2");
  EXPECT_EQ(twice.find(".include"), std::string::npos);  // the user's file decides what it includes
  EXPECT_EQ(PulseVirtualDevices::withoutBlock(twice), mine);
}

// ---- choosing the backend -------------------------------------------------------------------------------

TEST_F(PulseAudioSystemTest, TheBackendIsPulseWhenAServerAnswersUnlessSimIsAsked) {
  std::vector<std::string> lines;
  auto log = [&](const std::string& line) { lines.push_back(line); };
  // The system lives only until the end of this statement, so the pointer is compared with null
  // and not kept.
  EXPECT_NE(dynamic_cast<PulseAudioSystem*>(chooseAudioSystem(nullptr, "Ondrel", log).get()), nullptr);
  EXPECT_NE(dynamic_cast<PulseAudioSystem*>(chooseAudioSystem("pulse", "Ondrel", log).get()), nullptr);
  EXPECT_EQ(dynamic_cast<PulseAudioSystem*>(chooseAudioSystem("sim", "Ondrel", log).get()), nullptr);
  // One line for each of the three choices, so the last entry belongs to the forced simulation.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "audio: simulated audio system (ONDREL_AUDIO=sim)");
}

TEST(PulseBackendChoiceTest, WithoutAServerTheSimulationIsUsedWithOneLogLine) {
  ondrel::testing::ScopedTempDirs dirs;
  const auto missing = "unix:" + (dirs.root() / "no-server").string();
  // Names a socket in a new temporary folder where nothing listens, so connecting fails even on a
  // machine whose user has a sound server running.
  ondrel::testing::ScopedEnv server("PULSE_SERVER", missing.c_str());
  std::vector<std::string> lines;
  auto system = chooseAudioSystem(nullptr, "Ondrel", [&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(dynamic_cast<PulseAudioSystem*>(system.get()), nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("audio: no sound server (")) << lines[0];
}

}  // namespace
}  // namespace ondrel::platform::audio
