/*
 * Drives the audio driver through its plug-in function table and checks the returned status, the
 * buffers and the counters in gMicDevice (device 2) and gSpeakerDevice (device 5). Ring behaviour
 * is written as data: scripts() holds named step sequences, and IOScript replays each one, so a
 * step's result depends on the steps before it. Streams 3 and 6 are read and streams 4 and 7
 * written, 3 and 4 on device 2, 6 and 7 on device 5. The tests count on starting with zero counts,
 * a write head at 0 and silent rings, and they move clock_ by hand wherever host time matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver_fixture.h"

namespace ondrel::driver {
namespace {

using testing::DriverTest;

constexpr UInt32 kRead = kAudioServerPlugInIOOperationReadInput;
constexpr UInt32 kWrite = kAudioServerPlugInIOOperationWriteMix;
constexpr UInt32 kMix = kAudioServerPlugInIOOperationMixOutput;
constexpr UInt32 kProcessOut = kAudioServerPlugInIOOperationProcessOutput;
constexpr UInt32 kProcessIn = kAudioServerPlugInIOOperationProcessInput;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One DoIOOperation: the buffer goes in as `frames`; afterwards it must equal `expected` (empty: equal to
// what went in). No times means no cycle info at all.
struct Step {
  UInt32 operation;
  AudioObjectID device;
  AudioObjectID stream;
  // Places a write, while inputTime places a read. VerifierRows gives both as 1000 and 512 to tell
  // them apart: the write lands at frame 1000, and a read with the same pair looks at 512 and
  // finds silence.
  std::optional<double> outputTime;
  std::optional<double> inputTime;
  std::vector<float> frames;
  std::vector<float> expected;
};

struct Script {
  const char* name;
  std::vector<Step> steps;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name for a failing
// parameter instead of a dump of the struct's bytes.
void PrintTo(const Script& script, std::ostream* os) { *os << script.name; }

// Both times are equal, so the step does not depend on which one the driver picks. The empty
// expectation makes the runner check that a write leaves the caller's buffer as it was.
Step write(AudioObjectID stream, double time, std::vector<float> frames, AudioObjectID device = 2) {
  return {kWrite, device, stream, time, time, std::move(frames), {}};
}
// The expected frames also set the length of the read. The buffer starts as zeros, so where
// silence itself must be shown to be written, use readInto.
Step read(AudioObjectID stream, double time, std::vector<float> expected, AudioObjectID device = 2) {
  std::vector<float> zeros(expected.size(), 0.0f);
  return {kRead, device, stream, time, time, zeros, std::move(expected)};
}
// A read whose buffer starts non-zero, to show it is overwritten (or left).
Step readInto(AudioObjectID stream, double time, std::vector<float> initial, std::vector<float> expected) {
  return {kRead, 2, stream, time, time, std::move(initial), std::move(expected)};
}
// Lands at the write head and moves it on: two calls with two frames each fill frames 0 to 3 and
// leave the head at 4.
Step writeNoCycle(std::vector<float> frames) { return {kWrite, 2, 4, std::nullopt, std::nullopt, std::move(frames), {}}; }
// Reads the frames that end at the write head, without starting below frame 0. With the head at 4,
// two frames come from 2 and 3; eight frames start at 0 and end in four silent ones.
Step readNoCycle(std::vector<float> expected) {
  std::vector<float> zeros(expected.size(), 0.0f);
  return {kRead, 2, 3, std::nullopt, std::nullopt, zeros, std::move(expected)};
}

// W and X share no value and hold no zero. In VerifierRows only W is written and X goes into the
// mix and process steps, so an X coming back from a read would show that one of those had touched
// the ring.
const std::vector<float> W = {0.1f, -0.2f, 0.3f, -0.4f};
const std::vector<float> X = {0.9f, 0.8f, 0.7f, 0.6f};
const std::vector<float> nines = {9, 9, 9, 9};
const std::vector<float> silence4 = {0, 0, 0, 0};

// Frames 1000 and 97000 are one lap of 96000 apart and share a slot, yet each reads as silence
// while the slot holds the other: a sample counts only for the frame it was written at. Halves
// round up, so 1000.5 reads from 1001 and 999.5 from 1000. Negative, NaN and huge times act as if
// no time were given: after a write at 10, three such writes land at 11, 12 and 13. Stream 0, or
// the device's own id as stream, leaves the choice to the device; otherwise the stream decides,
// even against the device argument.
const std::vector<Script>& scripts() {
  static const std::vector<Script> all = {
      {"VerifierRows",
       {
           {kMix, 2, 4, 1000, 512, X, {}},
           {kWrite, 2, 4, 1000, 512, W, {}},
           {kWrite, 2, 4, 1000, 512, W, {}},
           {kProcessOut, 2, 4, 1000, 512, X, {}},
           {kRead, 2, 3, 1000, 512, nines, silence4},
           read(3, 1000, W),
           read(3, 1000, W),
           {kProcessIn, 2, 3, 1000, 1000, {7, 7}, {7, 7}},
           readInto(3, 97000, nines, silence4),
           write(0, 5000, {0.11f, -0.12f}),
           read(0, 5000, {0.11f, -0.12f}),
           write(2, 6000, {0.21f, -0.22f}),
           read(2, 6000, {0.21f, -0.22f}),
       }},
      {"ReadBeforeWriteIsSilence", {read(3, 512, silence4), write(4, 1000, W), read(3, 1000, W), read(3, 998, {0, 0, 0.1f, -0.2f})}},
      {"PartlyWrittenRangeHasSilentEdges", {write(4, 10, {1, 2}), read(3, 9, {0, 1, 2, 0})}},
      {"OneLapLaterIsSilence",
       {write(4, 1000, W), read(3, 97000, silence4), write(4, 97000, X), read(3, 1000, silence4), read(3, 97000, X)}},
      {"WritesReplaceAndTheLastWins", {write(4, 100, {1, 1}), write(4, 100, {2, 3}), read(3, 100, {2, 3})}},
      {"NoCycleInfoUsesTheWriteHead",
       {writeNoCycle({1, 2}), writeNoCycle({3, 4}), readNoCycle({3, 4}), readNoCycle({1, 2, 3, 4, 0, 0, 0, 0})}},
      {"NoCycleInfoReadJustBelowALaterWrite", {write(4, 500, {5, 6, 7}), readNoCycle({6, 7})}},
      {"InputTimesRoundToTheNearestFrame",
       {write(4, 1000, {1, 2, 3}), read(3, 1000.4, {1, 2, 3}), read(3, 1000.5, {2, 3}), read(3, 999.5, {1, 2})}},
      {"OutputTimeRoundsToo", {write(4, 99.6, {4, 5}), read(3, 100, {4, 5})}},
      {"InvalidTimesFallBackToTheWriteHead",
       {write(4, 10, {1}), write(4, -1, {2}), write(4, kNaN, {3}), write(4, 9.5e15, {4}), read(3, 10, {1, 2, 3, 4}),
        read(3, kNaN, {3, 4}), read(3, -3, {3, 4})}},
      {"StreamsOfTheOtherDirectionDoNothing",
       {write(3, 200, {1, 1}), read(3, 200, {0, 0}), write(4, 200, {2, 2}), readInto(4, 200, {8, 8}, {8, 8})}},
      {"DevicesHaveTheirOwnRings",
       {write(4, 300, {1, 2}), read(6, 300, {0, 0}, 5), write(0, 300, {3, 4}, 5), read(6, 300, {3, 4}, 5),
        read(3, 300, {1, 2})}},
      {"TheStreamDecidesTheDevice", {write(7, 400, {5, 6}, 2), read(6, 400, {5, 6}, 2), read(3, 400, {0, 0})}},
      {"OtherOperationsLeaveBufferAndRing",
       {{kMix, 2, 4, 50, 50, X, {}}, {kProcessOut, 2, 4, 50, 50, X, {}},
        {kAudioServerPlugInIOOperationConvertMix, 2, 4, 50, 50, X, {}}, read(3, 50, silence4)}},
  };
  return all;
}

// Joins the driver fixture with a Script parameter, so each script runs as a test of its own with
// a fixture of its own.
class IOScript : public DriverTest, public ::testing::WithParamInterface<Script> {};

TEST_P(IOScript, ProducesTheExpectedFrames) {
  const Script& script = GetParam();
  AudioServerPlugInIOCycleInfo cycle{};
  for (size_t i = 0; i < script.steps.size(); ++i) {
    const Step& step = script.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    // Stays null when a step has neither time, which is the case that sends the driver to its
    // write head.
    const AudioServerPlugInIOCycleInfo* info = nullptr;
    if (step.outputTime || step.inputTime) {
      cycle.mIOCycleCounter = i + 1;
      cycle.mOutputTime.mSampleTime = step.outputTime.value_or(0);
      cycle.mInputTime.mSampleTime = step.inputTime.value_or(0);
      info = &cycle;
    }
    // The operation works in place, so it gets a copy; step.frames must survive for the comparison
    // below.
    std::vector<float> buffer = step.frames;
    // The frame count is the vector's size, as the streams carry one float per frame. A failed
    // status ends the script, since later steps build on what this one left in the ring.
    ASSERT_EQ(api().DoIOOperation(driver(), step.device, step.stream, 7, step.operation,
                                  static_cast<UInt32>(buffer.size()), info, buffer.data(), nullptr),
              0);
    // Exact float comparison is right here: samples are expected back unscaled and unmixed.
    EXPECT_EQ(buffer, step.expected.empty() ? step.frames : step.expected);
  }
}

// The script name becomes part of the test name, so it must be unique and use only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Ring, IOScript, ::testing::ValuesIn(scripts()),
                         [](const ::testing::TestParamInfo<Script>& info) { return std::string(info.param.name); });

TEST_F(DriverTest, IOWithoutBufferOrFramesIsANoOp) {
  AudioServerPlugInIOCycleInfo cycle{};
  float frame = 1;
  EXPECT_EQ(api().DoIOOperation(driver(), 2, 4, 1, kWrite, 1, &cycle, nullptr, nullptr), 0);
  EXPECT_EQ(api().DoIOOperation(driver(), 2, 4, 1, kWrite, 0, &cycle, &frame, nullptr), 0);
  // Had the null-buffer write counted, its single frame at time 0 would have moved the head to 1.
  EXPECT_EQ(gMicDevice.writeHead.load(), 0u);
}

TEST_F(DriverTest, UnknownObjectsAreBadObjects) {
  AudioServerPlugInClientInfo client{};
  Float64 sample;
  UInt64 host, seed;
  float frame = 1;
  // The tests use ids 2 to 7 for devices and streams, so 1 and 8 probe both edges of that range.
  for (AudioObjectID id : {0u, 1u, 8u, 1000u}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(api().AddDeviceClient(driver(), id, &client), kAudioHardwareBadObjectError);
    EXPECT_EQ(api().RemoveDeviceClient(driver(), id, &client), kAudioHardwareBadObjectError);
    EXPECT_EQ(api().StartIO(driver(), id, 1), kAudioHardwareBadObjectError);
    EXPECT_EQ(api().StopIO(driver(), id, 1), kAudioHardwareBadObjectError);
    EXPECT_EQ(api().GetZeroTimeStamp(driver(), id, 1, &sample, &host, &seed), kAudioHardwareBadObjectError);
    // Stream 0 leaves the lookup to the bad device id. For device 0 the unknown stream 9 is passed
    // instead, so that a bad stream is tried as well.
    EXPECT_EQ(api().DoIOOperation(driver(), id, id == 0 ? 9 : 0, 1, kWrite, 1, nullptr, &frame, nullptr),
              kAudioHardwareBadObjectError);
  }
  // A refused call must leave no trace in the counts, or a device could seem busy with no client
  // to release it.
  EXPECT_EQ(gMicDevice.clientCount.load() + gSpeakerDevice.clientCount.load(), 0u);
  EXPECT_EQ(gMicDevice.ioRunningCount.load() + gSpeakerDevice.ioRunningCount.load(), 0u);
}

TEST_F(DriverTest, WillDoOnlyReadInputAndWriteMixInPlace) {
  struct Case {
    UInt32 operation;
    bool willDo;
  };
  const Case cases[] = {{kRead, true}, {kWrite, true}, {kMix, false}, {kProcessIn, false}, {kProcessOut, false},
                        {kAudioServerPlugInIOOperationCycle, false}};
  for (const Case& c : cases) {
    // 9 is neither 0 nor 1, so finding 1 in inPlace proves that it was set, for declined
    // operations too.
    Boolean willDo = 9, inPlace = 9;
    // Device 99 is answered with success: the reply depends on the operation alone.
    ASSERT_EQ(api().WillDoIOOperation(driver(), 99, 1, c.operation, &willDo, &inPlace), 0);
    EXPECT_EQ(willDo != 0, c.willDo) << testing::fourCC(c.operation);
    EXPECT_EQ(inPlace, 1);
  }
  Boolean flag;
  EXPECT_EQ(api().WillDoIOOperation(driver(), 2, 1, kRead, nullptr, &flag), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(api().WillDoIOOperation(driver(), 2, 1, kRead, &flag, nullptr), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(api().BeginIOOperation(driver(), 2, 1, kRead, 512, nullptr), 0);
  EXPECT_EQ(api().EndIOOperation(driver(), 2, 1, kRead, 512, nullptr), 0);
}

TEST_F(DriverTest, RunningFlagFollowsTheStartCount) {
  ASSERT_EQ(api().StartIO(driver(), 2, 1), 0);
  ASSERT_EQ(api().StartIO(driver(), 3, 2), 0);  // a stream id names its device
  EXPECT_EQ(gMicDevice.ioRunningCount.load(), 2u);
  // The count goes from 2 to 1, so the device keeps running; the stop through stream 4 takes it to
  // 0 and clears the flag.
  ASSERT_EQ(api().StopIO(driver(), 2, 1), 0);
  EXPECT_TRUE(gMicDevice.isRunning.load());
  ASSERT_EQ(api().StopIO(driver(), 4, 2), 0);
  EXPECT_FALSE(gMicDevice.isRunning.load());
  // One stop too many still succeeds, and the count stays at 0 instead of wrapping below it.
  ASSERT_EQ(api().StopIO(driver(), 2, 1), 0);
  EXPECT_EQ(gMicDevice.ioRunningCount.load(), 0u);
  EXPECT_FALSE(gSpeakerDevice.isRunning.load());
}

TEST_F(DriverTest, ZeroTimeStampsCountWholePeriodsFromTheFirstStart) {
  // Moves the clock before the start, so the anchor has to come from the start itself and not from
  // the clock's first value.
  clock_.advanceNanos(700'000'000);
  ASSERT_EQ(api().StartIO(driver(), 2, 1), 0);
  const UInt64 anchor = clock_.now();
  ASSERT_EQ(gMicDevice.anchorHostTime.load(), anchor);
  // One period is 48000 frames, one second on this clock, where a tick equals a nanosecond.
  const Float64 ticksPerPeriod = gHostTicksPerFrame * 48000.0;

  struct Case {
    UInt64 nanosAfterStart;
    Float64 sampleTime;
    UInt64 periods;
  };
  // Only whole periods count: 2.5 s gives 2 periods, so sample time 96000 and a host time 2 s
  // after the anchor. One nanosecond short of a second is still period 0. The step from 2 to 61
  // shows that one call can cross many periods.
  const Case cases[] = {{0, 0, 0}, {999'999'999, 0, 0}, {1'000'000'000, 48000, 1}, {2'500'000'000, 96000, 2},
                        {61'000'000'000, 61 * 48000.0, 61}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nanosAfterStart);
    clock_.set(anchor + c.nanosAfterStart);
    Float64 sample = -1;
    UInt64 host = 0, seed = 0;
    ASSERT_EQ(api().GetZeroTimeStamp(driver(), 2, 1, &sample, &host, &seed), 0);
    EXPECT_EQ(sample, c.sampleTime);
    EXPECT_EQ(host, anchor + static_cast<UInt64>(static_cast<Float64>(c.periods) * ticksPerPeriod));
    EXPECT_EQ(seed, 2u);
  }

  // A second start while running moves nothing; a start from idle begins a new timeline and seed.
  clock_.set(anchor + 3'000'000'000);
  ASSERT_EQ(api().StartIO(driver(), 2, 2), 0);
  EXPECT_EQ(gMicDevice.anchorHostTime.load(), anchor);
  // Both stops are needed to reach idle, as the count goes 2, 1, 0. The start that follows anchors
  // at the current clock and raises the seed from 2 to 3, which tells the host that the timeline
  // is new.
  ASSERT_EQ(api().StopIO(driver(), 2, 2), 0);
  ASSERT_EQ(api().StopIO(driver(), 2, 1), 0);
  ASSERT_EQ(api().StartIO(driver(), 2, 1), 0);
  Float64 sample = -1;
  UInt64 host = 0, seed = 0;
  ASSERT_EQ(api().GetZeroTimeStamp(driver(), 2, 1, &sample, &host, &seed), 0);
  EXPECT_EQ(sample, 0.0);
  EXPECT_EQ(host, anchor + 3'000'000'000);
  EXPECT_EQ(seed, 3u);
  // Null outputs are skipped.
  EXPECT_EQ(api().GetZeroTimeStamp(driver(), 2, 1, nullptr, nullptr, nullptr), 0);
}

TEST_F(DriverTest, ZeroTimeStampReanchorsWhenTheClockIsBehindTheAnchor) {
  ASSERT_EQ(api().StartIO(driver(), 5, 1), 0);
  const UInt64 anchor = clock_.now();
  // With unsigned host times, now minus anchor would wrap to a huge number here. The driver is
  // expected to move the anchor back to now and report sample time 0.
  clock_.set(anchor - 10);
  Float64 sample = -1;
  UInt64 host = 0;
  ASSERT_EQ(api().GetZeroTimeStamp(driver(), 5, 1, &sample, &host, nullptr), 0);
  EXPECT_EQ(sample, 0.0);
  EXPECT_EQ(host, anchor - 10);
  EXPECT_EQ(gSpeakerDevice.anchorHostTime.load(), anchor - 10);
}

TEST_F(DriverTest, ClientsAreCountedAndGetSlots) {
  auto client = [](UInt32 id) {
    AudioServerPlugInClientInfo info{};
    info.mClientID = id;
    return info;
  };
  AudioServerPlugInClientInfo zero = client(0);
  ASSERT_EQ(api().AddDeviceClient(driver(), 2, &zero), 0);
  // A slot holding 0 is free, so client id 0 is stored as 0xFFFFFFFF to keep its slot taken.
  EXPECT_EQ(gMicDevice.clients[0].clientID.load(), 0xFFFFFFFFu);

  float frames[3] = {1, 2, 3};
  // Without cycle info the three frames go to 0, 1 and 2 and leave the head at 3, which is where
  // the next client's position must start.
  ASSERT_EQ(api().DoIOOperation(driver(), 2, 4, 1, kWrite, 3, nullptr, frames, nullptr), 0);
  AudioServerPlugInClientInfo seven = client(7);
  ASSERT_EQ(api().AddDeviceClient(driver(), 3, &seven), 0);
  EXPECT_EQ(gMicDevice.clients[1].clientID.load(), 7u);
  EXPECT_EQ(gMicDevice.clients[1].position.load(), 3u);
  ASSERT_EQ(api().AddDeviceClient(driver(), 2, &seven), 0);  // already tracked: same slot
  EXPECT_EQ(gMicDevice.clients[2].clientID.load(), 0u);
  ASSERT_EQ(api().AddDeviceClient(driver(), 2, nullptr), 0);  // counted, not tracked
  // Every successful add counts: client 0, client 7 twice and the null one make 4, though only two
  // slots are in use.
  EXPECT_EQ(gMicDevice.clientCount.load(), 4u);

  // Filling every slot leaves later clients untracked without failing.
  for (UInt32 id = 100; id < 140; ++id) {
    AudioServerPlugInClientInfo info = client(id);
    ASSERT_EQ(api().AddDeviceClient(driver(), 2, &info), 0);
  }
  EXPECT_EQ(gMicDevice.clients[31].clientID.load(), 129u);
  EXPECT_EQ(CursorForClient(gMicDevice, 130, false), nullptr);
  // Client 150 has no slot, and starting IO must work without one.
  ASSERT_EQ(api().StartIO(driver(), 2, 150), 0);

  // Removing frees the slot for the next client.
  ASSERT_EQ(api().RemoveDeviceClient(driver(), 2, &seven), 0);
  // One removal frees the slot although client 7 was added twice, and the position is cleared so
  // that the next owner does not inherit it.
  EXPECT_EQ(gMicDevice.clients[1].clientID.load(), 0u);
  EXPECT_EQ(gMicDevice.clients[1].position.load(), 0u);
  AudioServerPlugInClientInfo late = client(200);
  ASSERT_EQ(api().AddDeviceClient(driver(), 2, &late), 0);
  EXPECT_EQ(gMicDevice.clients[1].clientID.load(), 200u);
}

TEST_F(DriverTest, RemovingAClientAtZeroStaysAtZero) {
  AudioServerPlugInClientInfo info{};
  info.mClientID = 3;
  EXPECT_EQ(api().RemoveDeviceClient(driver(), 5, &info), 0);
  EXPECT_EQ(gSpeakerDevice.clientCount.load(), 0u);
  ASSERT_EQ(api().AddDeviceClient(driver(), 5, &info), 0);
  EXPECT_EQ(api().RemoveDeviceClient(driver(), 5, &info), 0);
  // The add made the count 1 and the first removal 0; this one must succeed and leave it there.
  EXPECT_EQ(api().RemoveDeviceClient(driver(), 5, &info), 0);
  EXPECT_EQ(gSpeakerDevice.clientCount.load(), 0u);
}

// After IO stops and starts again the timeline restarts at 0: what the earlier run wrote must not come
// back out of the virtual microphone.
TEST_F(DriverTest, RestartedIODoesNotReplayTheEarlierRun) {
  AudioServerPlugInIOCycleInfo cycle{};
  // Returns void because ASSERT_EQ leaves its function with a bare return; a failure in here ends
  // this call, not the whole test.
  auto doIO = [&](UInt32 operation, AudioObjectID stream, double time, std::vector<float>& frames) {
    cycle.mOutputTime.mSampleTime = time;
    cycle.mInputTime.mSampleTime = time;
    ASSERT_EQ(api().DoIOOperation(driver(), 2, stream, 1, operation, static_cast<UInt32>(frames.size()), &cycle,
                                  frames.data(), nullptr),
              0);
  };
  ASSERT_EQ(api().StartIO(driver(), 2, 1), 0);
  std::vector<float> first = {0.5f, 0.25f};
  doIO(kWrite, 4, 1000, first);
  std::vector<float> got(2);
  doIO(kRead, 3, 1000, got);
  // Proves that the first run's samples were really in the ring; otherwise the silence checked
  // after the restart would mean nothing.
  ASSERT_EQ(got, first);
  ASSERT_EQ(api().StopIO(driver(), 2, 1), 0);

  ASSERT_EQ(api().StartIO(driver(), 2, 1), 0);
  for (double time : {1000.0, 0.0, 95000.0}) {
    // Starts at 9 so that silence has to be written, not just left over.
    std::vector<float> after(2, 9.0f);
    doIO(kRead, 3, time, after);
    EXPECT_EQ(after, std::vector<float>({0, 0})) << time;
  }
  std::vector<float> nothing(2, 9.0f);
  // Also checks that the head was reset: with the old head of 1002 this two-frame read would start
  // at 1000 and return the first run's samples.
  ASSERT_EQ(api().DoIOOperation(driver(), 2, 3, 1, kRead, 2, nullptr, nothing.data(), nullptr), 0);
  EXPECT_EQ(nothing, std::vector<float>({0, 0}));

  std::vector<float> second = {-0.5f, -0.75f};
  doIO(kWrite, 4, 1000, second);
  doIO(kRead, 3, 1000, got);
  EXPECT_EQ(got, second);
  // A write without cycle info continues at the new run's head.
  std::vector<float> third = {0.125f};
  // The second run wrote frames 1000 and 1001, so its head is 1002 and this frame must be found
  // there.
  ASSERT_EQ(api().DoIOOperation(driver(), 2, 4, 1, kWrite, 1, nullptr, third.data(), nullptr), 0);
  std::vector<float> next(1);
  doIO(kRead, 3, 1002, next);
  EXPECT_EQ(next, third);
}

// One writer laps the ring many times while two readers read near the head: every frame read is either
// silence or exactly the sample written for that frame.
TEST_F(DriverTest, ConcurrentReadersSeeSilenceOrTheExactSample) {
  constexpr UInt32 kFrames = 512;
  constexpr UInt64 kCycles = 1200;  // about six laps
  // Never 0, so silence stays distinct. The test writes 614400 frames, fewer than 1000003, so each
  // has its own value, and all stay below 2^24, where a float holds integers exactly.
  auto sampleFor = [](UInt64 t) { return static_cast<float>(t % 1000003 + 1); };
  std::atomic<bool> done{false};
  std::atomic<UInt64> published{0};

  std::thread writer([&] {
    std::vector<float> frames(kFrames);
    AudioServerPlugInIOCycleInfo cycle{};
    for (UInt64 c = 0; c < kCycles; ++c) {
      UInt64 start = c * kFrames;
      for (UInt32 i = 0; i < kFrames; ++i) frames[i] = sampleFor(start + i);
      cycle.mOutputTime.mSampleTime = static_cast<Float64>(start);
      api().DoIOOperation(driver(), 2, 4, 1, kWrite, kFrames, &cycle, frames.data(), nullptr);
      // Stored only after the write has returned, so readers take as head a frame count that is
      // already in the ring.
      published.store(start + kFrames);
    }
    done.store(true);
  });

  std::atomic<UInt64> badFrames{0}, matchedFrames{0};
  auto readerLoop = [&](UInt64 lag) {
    std::vector<float> frames(kFrames);
    AudioServerPlugInIOCycleInfo cycle{};
    UInt64 round = 0;
    // Keep going for one round of each offset after the writer finished, however the threads were scheduled.
    for (int roundsAfterDone = 0; roundsAfterDone < 4; roundsAfterDone += done.load() ? 1 : 0) {
      UInt64 head = published.load();
      // Read at, just behind and a lap behind the head, so reads race the writer's overwrites.
      UInt64 offsets[] = {0, lag, kRingFrames - kFrames, kRingFrames + lag};
      UInt64 back = offsets[round++ % 4];
      // Early on the head is smaller than the offset; clamping to 0 avoids unsigned wrap-around.
      UInt64 start = head > back ? head - back : 0;
      cycle.mInputTime.mSampleTime = static_cast<Float64>(start);
      api().DoIOOperation(driver(), 2, 3, 2, kRead, kFrames, &cycle, frames.data(), nullptr);
      for (UInt32 i = 0; i < kFrames; ++i) {
        if (frames[i] == 0.0f) continue;
        // Compared with the value for the frame asked for, so a sample left from an earlier lap
        // counts as bad even though it was once written correctly.
        if (frames[i] == sampleFor(start + i)) {
          // Relaxed order is enough, as the totals are read only after both readers are joined.
          matchedFrames.fetch_add(1, std::memory_order_relaxed);
        } else {
          badFrames.fetch_add(1, std::memory_order_relaxed);
        }
      }
    }
  };
  std::thread readerA(readerLoop, 256);
  std::thread readerB(readerLoop, 1024);
  writer.join();
  readerA.join();
  readerB.join();
  EXPECT_EQ(badFrames.load(), 0u);
  // Guards against an empty pass: a ring that returned nothing but silence would have no bad
  // frames either.
  EXPECT_GT(matchedFrames.load(), 0u);
}

}  // namespace
}  // namespace ondrel::driver
