// System voice: rendering a sentence with the espeak-ng synthesiser in this process (counter
// "speechSecondsPerSecond": seconds of speech rendered per second), beside the `espeak-ng -w` command
// rendering the same sentence to a WAV file in the same run.
// KeyUpToFirstSample: a push-to-talk press on the simulated audio system's microphone, interpreted by the AI
// stand-in answering at once and spoken by espeak-ng into the hosted driver's "Ondrel Microphone"; the time
// from key up to the first sound at that device's input, on the real clock (counters in milliseconds:
// "keyUpToFirstSampleMs", the median, and "afterTailMs", the same less the engine's designed 0.25 s tail).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ai/ai_key.h"
#include "app/ai/rivo_zuvizo.h"
#include "app/audio/audio_devices.h"
#include "app/audio/voice_mic.h"
#include "app/settings/app_settings.h"
#include "app/settings/debug_log.h"
#include "app/speaking/speak_engine.h"
#include "platform/audio/sim_audio_fixture.h"
#include "platform/audio/sim_audio_system.h"
#include "platform/audio/speech_synthesizer.h"
#include "platform/net/http_client.h"
#include "platform/runtime/run_loop.h"
#include "platform/storage/defaults.h"
#include "platform/storage/paths.h"
#include "platform/system/keychain.h"
#include "testing/ai_service/ai_service.h"
#include "testing/support/run_program.h"

namespace {

namespace audio = ondrel::platform::audio;
namespace rt = ondrel::platform::runtime;
using namespace ondrel;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Both rendering rows speak this text, so their rates compare like with like.
const std::string kSentence =
    "Thanks everyone. Let's look at the launch timeline and decide who owns the microphone tests.";
// The part after the colon is the voice EspeakCommandRendering passes to `-v`. Change both
// together, since that row takes its speech length from this voice.
constexpr const char* kVoice = "espeak-ng:gmw/en-US+f3";

// Adds up the durations of the rendered buffers: the length of the speech, not the time spent
// rendering it.
double renderedSeconds() {
  double seconds = 0;
  for (const auto& buffer : audio::SpeechSynthesizer::shared().render(kSentence, std::string(kVoice), "en-US")) {
    seconds += buffer->duration();
  }
  return seconds;
}

// kIsRate divides the summed speech by the elapsed real time: 50 s of speech rendered in 0.5 s
// reads 100.
void SystemVoiceRendering(benchmark::State& state) {
  double speech = 0;
  for (auto _ : state) speech += renderedSeconds();
  state.counters["speechSecondsPerSecond"] = benchmark::Counter(speech, benchmark::Counter::kIsRate);
}
BENCHMARK(SystemVoiceRendering)->Unit(benchmark::kMillisecond)->UseRealTime();

// The command's speech length comes from one in-process rendering before the timed loop, not from
// the WAV file. Each timed run includes starting the process and writing the file.
void EspeakCommandRendering(benchmark::State& state) {
  // The process id keeps two runs at once from writing the same file.
  const auto wav = ondrel::platform::storage::temporaryFolder() /
                   ("bench-speaking-" + std::to_string(::getpid()) + ".wav");
  const double speech = renderedSeconds();
  double total = 0;
  for (auto _ : state) {
    if (!ondrel::testing::runProgram({"espeak-ng", "-v", "gmw/en-US+f3", "-w", wav.string(), kSentence})) {
      state.SkipWithError("espeak-ng failed");
      break;
    }
    total += speech;
  }
  std::filesystem::remove(wav);
  state.counters["speechSecondsPerSecond"] = benchmark::Counter(total, benchmark::Counter::kIsRate);
}
BENCHMARK(EspeakCommandRendering)->Unit(benchmark::kMillisecond)->UseRealTime();

// Made on the first call and the same folder from then on; main() removes it. mkdtemp writes the
// chosen name into `pattern` itself, so the string has to be writable.
std::filesystem::path folder() {
  static const std::filesystem::path made = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "ondrel-bench-speaking-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    return std::filesystem::path(pattern);
  }();
  return made;
}

testing::ScriptedReply interpretation() {
  return testing::ScriptedReply::chatCompletion("ORIGINAL: 谢谢大家，我们开始吧\nTRANSLATION: Thank you all, let's begin.");
}

void KeyUpToFirstSample(benchmark::State& state) {
  auto& loop = rt::RunLoop::main();
  auto system = std::make_shared<audio::SimAudioSystem>(folder() / "root");
  if (!audio::testing::installBuiltDriver(*system)) {
    state.SkipWithError("driver bundle not built");
    return;
  }
  system->restartServer();
  audio::AudioSystem::setShared(system);
  const auto mic = system->addDevice({"usb-mic", "USB Mic", 1, 0, 48000, audio::kAudioDeviceTransportTypeUSB});
  system->setDefaultInput(mic);
  // A steady tone at 0.3 of full scale: 0.0576 radians a frame at 48,000 frames a second is about
  // 440 Hz.
  system->setInputSignal(mic, [](uint64_t frame, UInt32) { return 0.3f * static_cast<float>(std::sin(frame * 0.0576)); });
  // Chosen among the output devices, because speech is played into the device's output side; the
  // callback below listens at the input side of the same device.
  const auto virtualMic = AudioDevices::preferredVirtual(AudioDevices::devices(kAudioObjectPropertyScopeOutput));
  if (!virtualMic) {
    state.SkipWithError("no virtual microphone");
    return;
  }
  {
    // Declared first in this block and so destroyed last, after the HTTP client and the engine
    // that depend on it.
    testing::AIServiceStandIn server;
    server.setDefault("POST", "/v1/chat/completions", interpretation());
    AIKey::setKeychain(std::make_shared<platform::system::SimulatedKeychain>());
    platform::net::HttpClient http([&loop](std::function<void()> fn) { loop.post(std::move(fn)); }, platform::net::ProxySettings{});
    auto client = RivoZuvizo::create(&http);
    AISettingsValues values;
    values.aiProvider = std::string(AIProvider::rawValue(AIProvider::Kind::dora));
    AIConfig config = AIConfig::from(values);
    config.base = Url::parse(server.url("/v1/"));
    client->config = [config] { return config; };
    AIKey::cache(AIProvider::rawValue(AIProvider::Kind::dora), std::string("k-bench"));
    auto service = std::make_shared<TranslationService>(client);

    platform::storage::MemoryDefaults defaults;
    AppSettings settings{defaults, false, [] { return std::vector<std::string>{"zh-CN"}; }};
    settings.speakEnabled.set(true);
    settings.speakFrom.set("zh-CN");
    settings.speakTo.set("en");
    auto engine = SpeakEngine::create(settings, std::make_shared<VoiceMic>());
    engine->interpret = [service](std::string wav, std::string from, std::string to, SpeakEngine::Trace trace) {
      return service->interpret(std::move(wav), std::move(from), std::move(to), std::move(trace));
    };
    // Set once the engine is idle again with a text to show; idle with an empty text does not
    // count as a finished utterance.
    bool spoken = false;
    engine->onLive = [&spoken](SpeakEngine::Phase phase, const std::string& text, const std::string&) {
      if (phase == SpeakEngine::Phase::idle && !text.empty()) spoken = true;
    };
    rt::spawn(engine->prepare());
    loop.runUntil([&] { return engine->isPrepared(); }, 10s);

    // The first sound at the driver's input after key up.
    std::atomic<int64_t> keyUp{0}, heard{0};
    audio::IOProcID proc = 0;
    system->createIOProc(
        virtualMic->id, audio::Dispatch::main(),
        [&](const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*, AudioBufferList*, const AudioTimeStamp*) {
          // Zero in `keyUp` means the key is not yet released, and non-zero in `heard` that the
          // first sound is already found, so only the first loud buffer after key up is recorded.
          if (!keyUp || heard || !input || input->mNumberBuffers == 0 || !input->mBuffers[0].mData) return;
          const auto* data = static_cast<const float*>(input->mBuffers[0].mData);
          // Samples are 4-byte floats: 1,024 bytes hold 256 of them.
          const UInt32 count = input->mBuffers[0].mDataByteSize / 4;
          if (std::any_of(data, data + count, [](float v) { return std::fabs(v) > 0.01f; }))
            heard = Steady::now().time_since_epoch().count();
        },
        &proc);
    system->deviceStart(virtualMic->id, proc);
    auto pump = system->runOnClock(10ms, loop);

    std::vector<double> delays;
    for (auto _ : state) {
      spoken = false;
      // Cleared before `heard`, so the callback is never armed with the previous press's key-up
      // time.
      keyUp = 0;
      heard = 0;
      engine->pressBegan();
      // The condition never holds, so this keeps the key down for 600 ms while the loop goes on
      // running.
      loop.runUntil([] { return false; }, 600ms);
      // Taken before pressEnded(), so the engine's own work on release counts towards the delay.
      keyUp = Steady::now().time_since_epoch().count();
      engine->pressEnded();
      if (!loop.runUntil([&] { return heard.load() != 0; }, 10s)) {
        state.SkipWithError("nothing reached the virtual microphone");
        break;
      }
      // Both values are steady-clock ticks, so their difference becomes a duration again before
      // the conversion to milliseconds.
      delays.push_back(std::chrono::duration<double, std::milli>(Steady::duration(heard - keyUp)).count());
      // The rest of the utterance plays out untimed, so that its sound does not run into the next
      // press.
      state.PauseTiming();
      loop.runUntil([&] { return spoken; }, 10s);
      state.ResumeTiming();
    }
    // The clock handle goes first, then the device stops and the callback is destroyed, all before
    // the locals the callback captures by reference go out of scope.
    pump = {};
    system->deviceStop(virtualMic->id, proc);
    system->destroyIOProc(virtualMic->id, proc);
    if (!delays.empty()) {
      std::sort(delays.begin(), delays.end());
      // With ten delays this is index 5, the sixth smallest.
      const double median = delays[delays.size() / 2];
      state.counters["keyUpToFirstSampleMs"] = median;
      // A median of 430 ms gives 180 ms here.
      state.counters["afterTailMs"] = median - 250;
    }
    engine.reset();
    loop.runUntilIdle();
    AIKey::setKeychain(nullptr);
  }
  // Outside the block, so the engine and its voice microphone are gone before the shared audio
  // system is.
  audio::AudioSystem::setShared(nullptr);
}
BENCHMARK(KeyUpToFirstSample)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  // Set before a benchmark runs, so the debug log lands in the temporary folder and is removed
  // with it.
  ondrel::setDebugLogPathOverride((folder() / "debug.log").string());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(folder());
  return 0;
}
