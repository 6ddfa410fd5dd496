// The audio system on a real sound server, in one run against a private pulseaudio daemon:
// - "virtual mic latency": an impulse played into "Ondrel Microphone" until it is read at its source (goal <= 30 ms);
// - "tap latency": an impulse played by another process until the process tap delivers it;
// - "tap cpu" and "voice cpu": CPU seconds of this process per second of audio, for the tap (another process
//   playing) and for the echo-cancelled microphone (the desktop playing noise);
// - "meeting cpu": the streams of a meeting at once (the echo-cancelled microphone, the tap, and while
//   speaking the translation played into the virtual microphone), silent and speaking, as a share of one
//   core (the anchor: one core is 1.0), and the idle share once a self-test's streams are closed.
// One benchmark per figure, each run once, its figures as counters.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/pulse_audio_system.h"
#include "platform/audio/pulse_daemon_fixture.h"
#include "platform/runtime/serial_queue.h"

namespace {

namespace pa = ondrel::platform::audio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double nowSeconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

AudioObjectID deviceNamed(pa::AudioSystem& system, const std::string& name) {
  for (auto id : pa::readObjectList(system, pa::kAudioObjectSystemObject, pa::propertyAddress(pa::kAudioHardwarePropertyDevices)))
    if (pa::readString(system, id, kAudioObjectPropertyName) == name) return id;
  return 0;
}

// Plays silence with an impulse every `period` into `device`; the time each impulse went to the server.
struct ImpulsePlayer {
  pa::AudioSystem& system;
  AudioObjectID device;
  pa::IOProcID proc = 0;
  std::mutex mutex;
  std::vector<double> sent;
  uint64_t frame = 0;
  uint64_t period;
  int count;

  ImpulsePlayer(pa::AudioSystem& s, AudioObjectID d, uint64_t periodFrames, int impulses)
      : system(s), device(d), period(periodFrames), count(impulses) {
    system.createIOProc(device, pa::Dispatch::main(),
                        [this](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList* out,
                               const AudioTimeStamp*) {
                          if (!out) return;
                          auto& b = out->mBuffers[0];
                          const UInt32 ch = b.mNumberChannels;
                          auto* data = static_cast<float*>(b.mData);
                          const UInt32 frames = b.mDataByteSize / 4 / ch;
                          for (UInt32 i = 0; i < frames; ++i, ++frame) {
                            const bool impulse = frame % period == period / 2 && static_cast<int>(frame / period) < count;
                            for (UInt32 c = 0; c < ch; ++c) data[i * ch + c] = impulse ? 0.9f : 0.f;
                            if (impulse) {
                              std::lock_guard guard(mutex);
                              // The block goes to the server as this call returns; the impulse plays i frames in.
                              sent.push_back(nowSeconds() + i / 48000.0);
                            }
                          }
                        },
                        &proc);
    system.deviceStart(device, proc);
  }
  ~ImpulsePlayer() {
    system.deviceStop(device, proc);
    system.destroyIOProc(device, proc);
  }
};

// Arrival times of samples above a threshold (one per impulse: a dead time after each).
struct ImpulseDetector {
  std::mutex mutex;
  std::vector<double> arrived;
  double quietUntil = 0;
  uint64_t frames = 0;
  void feed(const float* data, UInt32 n, UInt32 stride, double rate) {
    const double t = nowSeconds();
    std::lock_guard guard(mutex);
    for (UInt32 i = 0; i < n; ++i) {
      const double at = t - (n - i) / rate;
      if (std::fabs(data[i * stride]) > 0.3f && at > quietUntil) {
        arrived.push_back(t);  // read now: the latency counts until the reader holds it
        quietUntil = at + 0.2;
      }
    }
    frames += n;
  }
};

struct Summary {
  double median = 0, worst = 0;
  size_t count = 0, lost = 0;
};

// Pairs each impulse sent with the first arrival after it, within half the impulses' period (a lost
// impulse is counted as lost, not paired with the next one).
Summary latencies(const std::vector<double>& sent, const std::vector<double>& arrived, double period) {
  std::vector<double> ms;
  size_t j = 0;
  for (double s : sent) {
    while (j < arrived.size() && arrived[j] < s) ++j;
    if (j < arrived.size() && arrived[j] - s < period / 2) ms.push_back((arrived[j++] - s) * 1000);
  }
  Summary out;
  out.count = ms.size();
  out.lost = sent.size() - ms.size();
  if (ms.empty()) return out;
  std::sort(ms.begin(), ms.end());
  out.median = ms[ms.size() / 2];
  out.worst = ms.back();
  return out;
}

// The tap of everything but this process, read through an aggregate and a HAL unit as the app's tap does.
struct TapReader {
  pa::AudioSystem& system;
  AudioObjectID tap = 0, aggregate = 0;
  std::unique_ptr<pa::AudioUnitInstance> unit;
  ImpulseDetector detector;
  explicit TapReader(pa::AudioSystem& s, const std::string& outputUID) : system(s) {
    AudioObjectID own = 0;
    const int32_t pid = system.processID();
    UInt32 size = 4;
    system.getPropertyData(pa::kAudioObjectSystemObject, pa::propertyAddress(pa::kAudioHardwarePropertyTranslatePIDToProcessObject),
                           4, &pid, &size, &own);
    pa::TapDescription description;
    description.excludedProcesses = {own};
    description.uuid = "B3E1C0DE-0000-4000-8000-000000000001";
    system.createProcessTap(description, &tap);
    system.createAggregateDevice({{"uid", "app.ondrel.desktop.bench-tap"},
                                  {"master", outputUID},
                                  {"taps", nlohmann::json::array({{{"uid", description.uuid}}})}},
                                 &aggregate);
    system.newAudioUnit(pa::kAudioUnitType_Output, pa::kAudioUnitSubType_HALOutput, pa::kAudioUnitManufacturer_Apple, &unit);
    AudioStreamBasicDescription client{};
    client.mSampleRate = 48000;
    client.mChannelsPerFrame = 2;
    unit->setProperty(pa::kAudioOutputUnitProperty_CurrentDevice, pa::kAudioUnitScope_Global, 0, &aggregate, 4);
    unit->setProperty(pa::kAudioUnitProperty_StreamFormat, pa::kAudioUnitScope_Output, 1, &client, sizeof client);
    const pa::AURenderCallbackStruct callback{
        [](void* refCon, UInt32* flags, const AudioTimeStamp* ts, UInt32 bus, UInt32 frames, AudioBufferList*) -> OSStatus {
          auto* self = static_cast<TapReader*>(refCon);
          std::vector<float> left(frames), right(frames);
          struct {
            UInt32 count;
            AudioBuffer buffers[2];
          } list{2, {{1, frames * 4, left.data()}, {1, frames * 4, right.data()}}};
          self->unit->render(flags, ts, bus, frames, reinterpret_cast<AudioBufferList*>(&list));
          self->detector.feed(left.data(), frames, 1, 48000);
          return 0;
        },
        this};
    unit->setProperty(pa::kAudioOutputUnitProperty_SetInputCallback, pa::kAudioUnitScope_Global, 0, &callback, sizeof callback);
    unit->initialize();
    unit->start();
  }
  ~TapReader() {
    unit->stop();
    unit.reset();
    system.destroyAggregateDevice(aggregate);
    system.destroyProcessTap(tap);
  }
};

// The other process: plays impulses on the default output and prints when each went to the server.
int playImpulses(int count) {
  auto system = pa::PulseAudioSystem::connect("Ondrel bench player");
  if (!system) return 1;
  UInt32 output = 0;
  pa::readUInt32(*system, pa::kAudioObjectSystemObject, pa::propertyAddress(pa::kAudioHardwarePropertyDefaultOutputDevice), output);
  {
    ImpulsePlayer player(*system, output, 24000, count);
    std::this_thread::sleep_for(std::chrono::milliseconds(500 * count + 800));
    std::lock_guard guard(player.mutex);
    for (double t : player.sent) std::printf("%.6f\n", t);
  }
  return 0;
}

void counters(benchmark::State& state, const Summary& s) {
  state.counters["medianMs"] = s.median;
  state.counters["worstMs"] = s.worst;
  state.counters["impulses"] = double(s.count);
  state.counters["lost"] = double(s.lost);
}

constexpr int kImpulses = 20;

// The private daemon, the connection and the virtual devices, made by the first benchmark that runs and
// taken down at the end of main.
struct Server {
  struct ConfigHome {
    std::string path = (std::filesystem::temp_directory_path() / "ondrel-bench-config-XXXXXX").string();
    ConfigHome() {
      if (mkdtemp(path.data())) setenv("XDG_CONFIG_HOME", path.c_str(), 1);  // the persistence file goes here
    }
    ~ConfigHome() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } configHome;
  pa::testing::PulseDaemon daemon;
  std::shared_ptr<pa::PulseAudioSystem> system;
  std::string error;
  std::filesystem::path noiseFile;

  Server() {
    if (!daemon.ready()) {
      error = "the private daemon did not start\n" + daemon.log();
      return;
    }
    system = pa::PulseAudioSystem::connect("Ondrel bench");
    if (!system) {
      error = "no connection to the private daemon";
      return;
    }
    if (!system->virtualDevices()->install("bench", &error)) system.reset();
  }
  ~Server() {
    if (!system) return;
    std::string ignored;
    system->virtualDevices()->uninstall(&ignored);
    system.reset();
  }

  // Twelve seconds of speech-like noise, mono 16-bit at 48 kHz.
  const std::filesystem::path& noise() {
    if (!noiseFile.empty()) return noiseFile;
    noiseFile = daemon.folder() / "noise.wav";
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.f, 0.1f);
    std::ofstream wav(noiseFile, std::ios::binary);
    const uint32_t rate = 48000, frames = rate * 12;
    auto u32 = [&](uint32_t v) { wav.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { wav.write(reinterpret_cast<const char*>(&v), 2); };
    wav << "RIFF";
    u32(36 + frames * 2);
    wav << "WAVEfmt ";
    u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
    wav << "data";
    u32(frames * 2);
    for (uint32_t i = 0; i < frames; ++i) u16(static_cast<uint16_t>(static_cast<int16_t>(std::clamp(noise(random), -1.f, 1.f) * 32767)));
    return noiseFile;
  }
};

std::unique_ptr<Server> server;

Server* serverFor(benchmark::State& state) {
  if (!server) server = std::make_unique<Server>();
  if (server->system) return server.get();
  state.SkipWithError(server->error.c_str());
  return nullptr;
}

// Virtual microphone: played into its sink, read at its source (goal <= 30 ms).
void BM_VirtualMicLatency(benchmark::State& state) {
  Server* s = serverFor(state);
  if (!s) return;
  auto& system = *s->system;
  for (auto _ : state) {
    const auto mic = deviceNamed(system, "Ondrel Microphone");
    ondrel::platform::runtime::SerialQueue queue("bench.reader");
    ImpulseDetector detector;
    pa::IOProcID reader = 0;
    system.createIOProc(mic, pa::Dispatch{&queue},
                        [&detector](const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*, AudioBufferList*,
                                    const AudioTimeStamp*) {
                          if (!in) return;
                          const auto& b = in->mBuffers[0];
                          detector.feed(static_cast<const float*>(b.mData), b.mDataByteSize / 4 / b.mNumberChannels,
                                        b.mNumberChannels, 48000);
                        },
                        &reader);
    system.deviceStart(mic, reader);
    std::this_thread::sleep_for(300ms);
    {
      ImpulsePlayer player(system, mic, 12000, kImpulses);
      std::this_thread::sleep_for(std::chrono::milliseconds(250 * kImpulses + 500));
      std::lock_guard a(player.mutex), b(detector.mutex);
      counters(state, latencies(player.sent, detector.arrived, 0.25));
    }
    system.deviceStop(mic, reader);
    system.destroyIOProc(mic, reader);
  }
}
BENCHMARK(BM_VirtualMicLatency)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The tap: impulses from another process on the desktop output.
void BM_TapLatency(benchmark::State& state) {
  Server* s = serverFor(state);
  if (!s) return;
  for (auto _ : state) {
    TapReader tap(*s->system, "speakers");
    std::this_thread::sleep_for(300ms);
    const auto out = s->daemon.folder() / "player.txt";
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    const pid_t player = s->daemon.run({self.string(), "--play-impulses", std::to_string(kImpulses)}, out);
    s->daemon.wait(player, std::chrono::milliseconds(500 * kImpulses + 10000));
    std::vector<double> sent;
    std::ifstream in(out);
    for (double t; in >> t;) sent.push_back(t);
    std::lock_guard guard(tap.detector.mutex);
    counters(state, latencies(sent, tap.detector.arrived, 0.5));
  }
}
BENCHMARK(BM_TapLatency)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void perAudioSecond(benchmark::State& state, double cpu, double audio) {
  state.counters["cpuSecondsPerAudioSecond"] = audio > 0 ? cpu / audio : 0;
  state.counters["audioSeconds"] = audio;
}

// CPU of this process per second of audio for the tap, while another process plays speech-like noise.
void BM_TapCpu(benchmark::State& state) {
  Server* s = serverFor(state);
  if (!s) return;
  for (auto _ : state) {
    const pid_t player = s->daemon.run({"paplay", "-d", "speakers", s->noise().string()});
    TapReader tap(*s->system, "speakers");
    std::this_thread::sleep_for(1s);
    uint64_t frames0;
    {
      std::lock_guard guard(tap.detector.mutex);
      frames0 = tap.detector.frames;
    }
    const double cpu0 = cpuSeconds();
    std::this_thread::sleep_for(8s);
    const double cpu = cpuSeconds() - cpu0;
    {
      std::lock_guard guard(tap.detector.mutex);
      perAudioSecond(state, cpu, static_cast<double>(tap.detector.frames - frames0) / 48000);
    }
    s->daemon.terminate(player);
  }
}
BENCHMARK(BM_TapCpu)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The same for the echo-cancelled microphone while the desktop plays noise and the room hears it.
void BM_VoiceCpu(benchmark::State& state) {
  Server* s = serverFor(state);
  if (!s) return;
  auto& system = *s->system;
  for (auto _ : state) {
    const auto speakers = deviceNamed(system, "Test Speakers"), mic = deviceNamed(system, "Test Microphone");
    const pid_t player = s->daemon.run({"paplay", "-d", "speakers", s->noise().string()});
    const pid_t echo = s->daemon.run({"paplay", "-d", "room_feed", "--volume=32768", s->noise().string()});
    std::unique_ptr<pa::AudioUnitInstance> unit;
    system.newAudioUnit(pa::kAudioUnitType_Output, pa::kAudioUnitSubType_VoiceProcessingIO, pa::kAudioUnitManufacturer_Apple, &unit);
    struct Context {
      pa::AudioUnitInstance* unit;
      std::atomic<uint64_t> frames{0};
    } context{unit.get()};
    AudioStreamBasicDescription client{};
    client.mSampleRate = 16000;
    client.mChannelsPerFrame = 1;
    unit->setProperty(pa::kAudioOutputUnitProperty_CurrentDevice, pa::kAudioUnitScope_Global, 0, &speakers, 4);
    unit->setProperty(pa::kAudioOutputUnitProperty_CurrentDevice, pa::kAudioUnitScope_Global, 1, &mic, 4);
    unit->setProperty(pa::kAudioUnitProperty_StreamFormat, pa::kAudioUnitScope_Output, 1, &client, sizeof client);
    const pa::AURenderCallbackStruct callback{
        [](void* refCon, UInt32* flags, const AudioTimeStamp* ts, UInt32 bus, UInt32 frames, AudioBufferList*) -> OSStatus {
          auto* c = static_cast<Context*>(refCon);
          std::vector<float> block(frames);
          AudioBufferList list{1, {{1, frames * 4, block.data()}}};
          c->unit->render(flags, ts, bus, frames, &list);
          c->frames += frames;
          return 0;
        },
        &context};
    unit->setProperty(pa::kAudioOutputUnitProperty_SetInputCallback, pa::kAudioUnitScope_Global, 0, &callback, sizeof callback);
    unit->initialize();
    unit->start();
    std::this_thread::sleep_for(1s);
    const uint64_t frames0 = context.frames;
    const double cpu0 = cpuSeconds();
    std::this_thread::sleep_for(8s);
    const double cpu = cpuSeconds() - cpu0;
    perAudioSecond(state, cpu, static_cast<double>(context.frames - frames0) / 16000);
    unit->stop();
    s->daemon.terminate(player);
    s->daemon.terminate(echo);
  }
}
BENCHMARK(BM_VoiceCpu)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The echo-cancelled microphone as a meeting opens it (16 kHz mono, the desktop output as the far end).
struct VoiceReader {
  std::unique_ptr<pa::AudioUnitInstance> unit;
  std::atomic<uint64_t> frames{0};
  VoiceReader(pa::AudioSystem& system, AudioObjectID speakers, AudioObjectID mic) {
    system.newAudioUnit(pa::kAudioUnitType_Output, pa::kAudioUnitSubType_VoiceProcessingIO, pa::kAudioUnitManufacturer_Apple, &unit);
    AudioStreamBasicDescription client{};
    client.mSampleRate = 16000;
    client.mChannelsPerFrame = 1;
    unit->setProperty(pa::kAudioOutputUnitProperty_CurrentDevice, pa::kAudioUnitScope_Global, 0, &speakers, 4);
    unit->setProperty(pa::kAudioOutputUnitProperty_CurrentDevice, pa::kAudioUnitScope_Global, 1, &mic, 4);
    unit->setProperty(pa::kAudioUnitProperty_StreamFormat, pa::kAudioUnitScope_Output, 1, &client, sizeof client);
    const pa::AURenderCallbackStruct callback{
        [](void* refCon, UInt32* flags, const AudioTimeStamp* ts, UInt32 bus, UInt32 n, AudioBufferList*) -> OSStatus {
          auto* self = static_cast<VoiceReader*>(refCon);
          std::vector<float> block(n);
          AudioBufferList list{1, {{1, n * 4, block.data()}}};
          self->unit->render(flags, ts, bus, n, &list);
          self->frames += n;
          return 0;
        },
        this};
    unit->setProperty(pa::kAudioOutputUnitProperty_SetInputCallback, pa::kAudioUnitScope_Global, 0, &callback, sizeof callback);
    unit->initialize();
    unit->start();
  }
  ~VoiceReader() { unit->stop(); }
};

// Noise played through an IO proc, as the speech player plays a translation.
struct NoisePlayer {
  pa::AudioSystem& system;
  AudioObjectID device;
  pa::IOProcID proc = 0;
  std::mt19937 random{5};
  std::normal_distribution<float> noise{0.f, 0.1f};
  NoisePlayer(pa::AudioSystem& s, AudioObjectID d) : system(s), device(d) {
    system.createIOProc(device, pa::Dispatch::main(),
                        [this](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList* out,
                               const AudioTimeStamp*) {
                          if (!out) return;
                          auto* data = static_cast<float*>(out->mBuffers[0].mData);
                          for (UInt32 i = 0; i < out->mBuffers[0].mDataByteSize / 4; ++i) data[i] = noise(random);
                        },
                        &proc);
    // Only the output side, as the speech player opens it.
    pa::setIOProcStreamUsage(system, device, proc, kAudioObjectPropertyScopeInput, false);
    system.deviceStart(device, proc);
  }
  ~NoisePlayer() {
    system.deviceStop(device, proc);
    system.destroyIOProc(device, proc);
  }
};

void shareOfOneCore(benchmark::State& state, std::chrono::seconds span) {
  const double cpu0 = cpuSeconds(), wall0 = nowSeconds();
  std::this_thread::sleep_for(span);
  state.counters["coreShare"] = (cpuSeconds() - cpu0) / (nowSeconds() - wall0);
}

// A meeting's streams, silent (arg 0) or with both sides speaking and the translation spoken (arg 1).
void BM_MeetingCpu(benchmark::State& state) {
  Server* s = serverFor(state);
  if (!s) return;
  auto& system = *s->system;
  const bool speaking = state.range(0) == 1;
  for (auto _ : state) {
    const auto speakers = deviceNamed(system, "Test Speakers"), mic = deviceNamed(system, "Test Microphone"),
               virtualMic = deviceNamed(system, "Ondrel Microphone");
    std::vector<pid_t> others;
    if (speaking) {
      others.push_back(s->daemon.run({"paplay", "-d", "speakers", s->noise().string()}));
      others.push_back(s->daemon.run({"paplay", "-d", "room_feed", s->noise().string()}));
    }
    {
      VoiceReader voice(system, speakers, mic);
      TapReader tap(system, "speakers");
      std::unique_ptr<NoisePlayer> translation;
      if (speaking) translation = std::make_unique<NoisePlayer>(system, virtualMic);
      std::this_thread::sleep_for(1s);
      shareOfOneCore(state, 8s);
    }
    for (auto pid : others) s->daemon.terminate(pid);
  }
}
BENCHMARK(BM_MeetingCpu)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Idle once a self-test recorded and played the virtual microphone and closed its streams.
void BM_IdleAfterSelfTestCpu(benchmark::State& state) {
  Server* s = serverFor(state);
  if (!s) return;
  auto& system = *s->system;
  for (auto _ : state) {
    const auto virtualMic = deviceNamed(system, "Ondrel Microphone");
    {
      ondrel::platform::runtime::SerialQueue queue("bench.loopback");
      pa::IOProcID recorder = 0;
      system.createIOProc(virtualMic, pa::Dispatch{&queue},
                          [](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList*,
                             const AudioTimeStamp*) {},
                          &recorder);
      system.deviceStart(virtualMic, recorder);
      {
        NoisePlayer phrase(system, virtualMic);
        std::this_thread::sleep_for(1s);
      }
      system.deviceStop(virtualMic, recorder);
      system.destroyIOProc(virtualMic, recorder);
    }
    std::this_thread::sleep_for(1s);
    shareOfOneCore(state, 5s);
  }
}
BENCHMARK(BM_IdleAfterSelfTestCpu)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--play-impulses") return playImpulses(std::atoi(argv[2]));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  server.reset();
  return 0;
}
