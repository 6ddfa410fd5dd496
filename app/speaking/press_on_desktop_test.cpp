// Push-to-talk on a real sound server, over PulseAudio and PipeWire: the shared echo-cancelling voice
// microphone records a sentence played into the default input, the AI stand-in (a provider that hears audio)
// interprets the press's WAV over loopback, and the system voice speaks the translation into "Ondrel
// Microphone", recorded from its source as a meeting program would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/ai/ai_key.h"
#include "app/ai/rivo_zuvizo.h"
#include "app/audio/audio_devices.h"
#include "app/audio/desktop_audio.h"
#include "app/audio/system_mic.h"
#include "app/audio/voice_mic.h"
#include "app/settings/app_settings.h"
#include "app/settings/captured_log.h"
#include "app/speaking/speak_engine.h"
#include "platform/audio/audio_file.h"
#include "platform/audio/audio_system.h"
#include "platform/audio/pipewire_daemon_fixture.h"
#include "platform/net/http_client.h"
#include "platform/runtime/run_loop.h"
#include "platform/storage/base64.h"
#include "platform/storage/defaults.h"
#include "platform/system/keychain.h"
#include "testing/ai_service/ai_service.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
namespace pa = platform::audio;
namespace rt = platform::runtime;
using namespace std::chrono_literals;
using pa::testing::SoundServerKind;
using Phase = SpeakEngine::Phase;

const char* kOriginal = "in being comparatively modern";
const char* kTranslation = "比较现代";

fs::path speechFile() {
  const char* dir = std::getenv("ONDREL_SOURCE_DIR");
  return (dir ? fs::path(dir) : fs::current_path()) / "app/speakers/testdata/lj-0.flac";
}

std::vector<float> mono(const std::vector<PCMBufferPtr>& buffers) {
  std::vector<float> out;
  for (const auto& b : buffers) {
    const auto samples = b->channelSamples(0);
    out.insert(out.end(), samples.begin(), samples.end());
  }
  return out;
}

// The level of speech: the RMS of its loudest tenth of 20 ms blocks, so pauses do not count.
double speechLevel(const std::vector<float>& x, double rate) {
  const auto block = static_cast<size_t>(rate / 50);
  std::vector<double> levels;
  for (size_t at = 0; at + block <= x.size(); at += block) {
    double sum = 0;
    for (size_t i = at; i < at + block; ++i) sum += double(x[i]) * x[i];
    levels.push_back(std::sqrt(sum / double(block)));
  }
  if (levels.empty()) return 0;
  const auto at = levels.begin() + static_cast<std::ptrdiff_t>(levels.size() * 9 / 10);
  std::nth_element(levels.begin(), at, levels.end());
  return *at;
}

// Seconds from the first to the last sample above `floor`.
double soundingSeconds(const std::vector<float>& x, double rate, float floor = 0.02f) {
  size_t first = x.size(), last = 0;
  for (size_t i = 0; i < x.size(); ++i)
    if (std::fabs(x[i]) > floor) {
      first = std::min(first, i);
      last = i;
    }
  return first < x.size() ? double(last - first) / rate : 0;
}

// 16-bit mono samples of a WAV file's data chunk (the press WAV's plain 44-byte layout).
std::vector<float> wavSamples(const std::string& wav) {
  std::vector<float> out;
  for (size_t at = 44; at + 1 < wav.size(); at += 2) {
    const auto v = static_cast<int16_t>(static_cast<uint8_t>(wav[at]) | (static_cast<uint8_t>(wav[at + 1]) << 8));
    out.push_back(float(v) / 32768.f);
  }
  return out;
}

class PressOnDesktopTest : public ::testing::TestWithParam<SoundServerKind> {
 protected:
  PressOnDesktopTest() { previous_ = rt::RunLoop::setMain(&loop); }
  ~PressOnDesktopTest() override {
    engine.reset();
    loop.runUntil([] { return false; }, 100ms);
    voiceMic.reset();
    pa::AudioSystem::setShared(nullptr);
    AIKey::setKeychain(nullptr);
    AIKey::resetCacheForTesting();
    rt::RunLoop::setMain(previous_);
  }

  void SetUp() override {
    SKIP_WITHOUT_SOUND_SERVER(*server);
    ASSERT_TRUE(server->ready()) << server->log();
    system = installDesktopAudio();
    std::string error;
    ASSERT_TRUE(system->virtualDevices() && system->virtualDevices()->install("1.0", &error)) << error;

    // Dora, its address moved to the stand-in.
    AIKey::resetCacheForTesting();
    AIKey::setKeychain(std::make_shared<platform::system::SimulatedKeychain>());
    AISettingsValues values;
    values.aiProvider = std::string(AIProvider::rawValue(AIProvider::Kind::dora));
    config = AIConfig::from(values);
    ASSERT_TRUE(config.provider.hearsAudio);
    config.base = Url::parse(ai.url("/v1/"));
    client = RivoZuvizo::create(&http);
    client->config = [this] { return config; };
    AIKey::cache(AIProvider::rawValue(AIProvider::Kind::dora), std::string("k-dora"));
    service = std::make_shared<TranslationService>(client);
    ai.setDefault("POST", "/v1/chat/completions",
                  testing::ScriptedReply::chatCompletion(std::string("ORIGINAL: ") + kOriginal + "\nTRANSLATION: " + kTranslation));

    // The engine as the coordinator wires it, with a new user's settings on an English desktop: the
    // speak-from language is the desktop's, the target the room's (none outside a meeting).
    settings.speakEnabled.set(true);
    auto parts = SpeakEngine::realParts();
    parts.render = [this, render = parts.render](std::string text, std::optional<std::string> voice,
                                                 std::string language) -> rt::Task<std::vector<PCMBufferPtr>> {
      auto buffers = co_await render(text, voice, language);
      if (!buffers.empty()) rendered = soundingSeconds(mono(buffers), buffers.front()->format().sampleRate());
      co_return buffers;
    };
    engine = SpeakEngine::create(settings, voiceMic, parts);
    engine->inputDevice = [this] { return systemMic.recordingDevice(); };
    engine->interpret = [this](std::string wav, std::string from, std::string to, SpeakEngine::Trace trace) {
      return service->interpret(std::move(wav), std::move(from), std::move(to), std::move(trace));
    };
    engine->onLive = [this](Phase phase, const std::string& text, const std::string& translation) {
      ended = phase == Phase::idle;
      spoken = ended && text == kOriginal && translation == kTranslation;
    };
    bool prepared = false;
    rt::spawn([](std::shared_ptr<SpeakEngine> e, bool& done) -> rt::Task<void> {
      co_await e->prepare();
      done = true;
    }(engine, prepared));
    ASSERT_TRUE(runUntil([&] { return prepared; }));
    // Readying the engine has the voice microphone build its unit, on a queue of its own.
    ASSERT_TRUE(pa::testing::eventually([&] { return voiceMic->builtFor().has_value(); })) << log.text();
  }

  // Runs the main loop until `done`, looking again at least every 20 ms: the server's side of things
  // wakes no main loop.
  bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      loop.runUntil(done, 20ms);
    }
    return true;
  }
  // A program started on the server run to its end; its exit status.
  int awaitProgram(pid_t pid) {
    int status = -1;
    runUntil([&] {
      if (status == -1) status = server->wait(pid, 1ms);
      return status != -1;
    });
    return status;
  }

  ondrel::testing::ScopedTempDirs dirs;
  CapturedLog log{dirs.tmp() / "debug.log"};
  ondrel::testing::ScopedEnv backend{"ONDREL_AUDIO", nullptr};
  std::unique_ptr<pa::testing::SoundServer> server = pa::testing::makeSoundServer(GetParam());
  rt::RunLoop loop;
  rt::RunLoop* previous_ = nullptr;
  std::shared_ptr<pa::AudioSystem> system;
  testing::AIServiceStandIn ai;
  platform::net::HttpClient http{[](std::function<void()> fn) { rt::RunLoop::main().post(std::move(fn)); },
                                 platform::net::ProxySettings{}};
  std::shared_ptr<RivoZuvizo> client;
  AIConfig config;
  std::shared_ptr<TranslationService> service;
  platform::storage::MemoryDefaults defaults;
  AppSettings settings{defaults, false, [] { return std::vector<std::string>{"en-US"}; }};
  SystemMic systemMic{settings};
  std::shared_ptr<VoiceMic> voiceMic = std::make_shared<VoiceMic>();
  std::shared_ptr<SpeakEngine> engine;
  bool ended = false, spoken = false;
  double rendered = 0;
};

TEST_P(PressOnDesktopTest, ASentenceSaidIntoTheMicrophoneIsInterpretedAndSpokenIntoTheVirtualMicrophone) {
  auto speech = pa::AudioFileReader::open(speechFile());
  ASSERT_TRUE(speech);
  const double speechRate = speech->processingFormat().sampleRate();
  const auto said = speech->readAll()->channelSamples(0);

  // What a meeting program hears from Ondrel Microphone, throughout.
  const fs::path heardFile = server->folder() / "ondrel-microphone.raw";
  const pid_t recorder = server->run(
      {"parec", "--raw", "--device=ondrel_microphone_input", "--format=float32le", "--channels=1", "--rate=48000", "--latency-msec=20"},
      heardFile);
  ASSERT_GT(recorder, 0);

  engine->pressBegan();
  const auto down = std::chrono::steady_clock::now();
  ASSERT_EQ(engine->phase(), Phase::listening);
  // The user speaks once the microphone records: what is said before is no press's.
  ASSERT_TRUE(runUntil([&] { return server->recordsFrom("test_mic"); })) << log.text();
  const pid_t voice = server->playIntoMicrophone(speechFile());
  ASSERT_EQ(awaitProgram(voice), 0);
  engine->pressEnded();
  // The press records while the key is held and a quarter of a second after.
  const double pressed = std::chrono::duration<double>(std::chrono::steady_clock::now() - down).count() + 0.25;
  ASSERT_TRUE(runUntil([&] { return ended; })) << log.text();
  ASSERT_TRUE(spoken) << log.text();
  // The spoken sound has reached the source by the time the output returned; a moment more for parec.
  runUntil([] { return false; }, 1s);
  server->terminate(recorder);

  // The press went to the service as one interpretation request carrying the speech as said.
  const auto requests = ai.requests();
  ASSERT_EQ(requests.size(), 1u) << log.text();
  const auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body.value("model", ""), "Varo-3.0-rodud-erere");
  EXPECT_NE(requests[0].body.find("You are an interpreter from English into Simplified Chinese."), std::string::npos)
      << requests[0].body.substr(0, 400);
  std::string url;
  for (const auto& message : body["messages"])
    if (message["content"].is_array())
      for (const auto& part : message["content"])
        if (part.value("type", "") == "audio_url") url = part["audio_url"]["url"];
  const std::string prefix = "data:audio/wav;base64,";
  ASSERT_TRUE(url.starts_with(prefix)) << requests[0].body.substr(0, 400);
  const auto wav = platform::storage::base64Decode(url.substr(prefix.size()));
  ASSERT_TRUE(wav);
  const auto sent = wavSamples(*wav);
  EXPECT_NEAR(double(sent.size()) / 16000, pressed, 0.2 * pressed) << log.text();
  const double spokenSeconds = soundingSeconds(said, speechRate);
  EXPECT_NEAR(soundingSeconds(sent, 16000), spokenSeconds, 0.2 * spokenSeconds);
  const double saidLevel = speechLevel(said, speechRate), sentLevel = speechLevel(sent, 16000);
  EXPECT_GT(sentLevel, 0.5 * saidLevel) << "said " << saidLevel << ", sent " << sentLevel;
  EXPECT_LT(sentLevel, 2 * saidLevel) << "said " << saidLevel << ", sent " << sentLevel;

  // Its translation was spoken into Ondrel Microphone, and that is what the microphone carried.
  ASSERT_TRUE(engine->lastDevice());
  EXPECT_EQ(engine->lastDevice()->name, "Ondrel Microphone");
  std::ifstream in(heardFile, std::ios::binary);
  std::vector<float> heard;
  for (float v; in.read(reinterpret_cast<char*>(&v), sizeof v);) heard.push_back(v);
  ASSERT_GT(rendered, 0.3);
  EXPECT_NEAR(soundingSeconds(heard, 48000), rendered, 0.1) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Servers, PressOnDesktopTest,
                         ::testing::Values(SoundServerKind::pulseaudio, SoundServerKind::pipewire),
                         [](const auto& info) { return pa::testing::soundServerName(info.param); });

}  // namespace
}  // namespace ondrel
