// The application's audio paths on a real sound server: a private pulseaudio daemon per test, or a private
// PipeWire for the virtual microphone's tests.
#include "app/audio/desktop_audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/audio/audio_devices.h"
#include "app/audio/audio_test_support.h"
#include "app/audio/device_player_output.h"
#include "app/audio/mic_users.h"
#include "app/audio/pcm_player.h"
#include "app/audio/steady_sleep.h"
#include "app/audio/system_audio_tap.h"
#include "app/audio/system_mic.h"
#include "app/audio/virtual_mic_installer.h"
#include "app/settings/app_settings.h"
#include "platform/audio/pulse_audio_system.h"
#include "platform/audio/pipewire_daemon_fixture.h"
#include "platform/runtime/run_loop.h"
#include "platform/storage/defaults.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel {
namespace {

using namespace std::chrono_literals;
namespace pa = platform::audio;
using pa::testing::eventually;
using pa::testing::SoundServer;
using pa::testing::SoundServerKind;
using platform::runtime::Task;

// The sound is real, so the main loop runs on the real clock here: the installer's and the self-test's
// pauses give the server its time as they do in the application.
class DesktopAudioTest : public ::testing::Test {
 protected:
  explicit DesktopAudioTest(SoundServerKind kind = SoundServerKind::pulseaudio)
      : server(pa::testing::makeSoundServer(kind)), daemon(*server) {
    previous_ = platform::runtime::RunLoop::setMain(&loop);
  }
  ~DesktopAudioTest() override {
    pa::AudioSystem::setShared(nullptr);
    MicUsers::setRunningApplicationsSource(nullptr);
    platform::runtime::RunLoop::setMain(previous_);
  }
  void SetUp() override {
    SKIP_WITHOUT_SOUND_SERVER(daemon);
    ASSERT_TRUE(daemon.ready()) << daemon.log();
    system = installDesktopAudio();
    ASSERT_NE(dynamic_cast<pa::PulseAudioSystem*>(system.get()), nullptr) << log.text();
  }
  // A new connection, as a new run of the application makes.
  void restart() {
    pa::AudioSystem::setShared(nullptr);
    system.reset();
    system = installDesktopAudio();
  }
  std::string defaultSource() { return daemon.output({"pactl", "get-default-source"}); }
  // The record and playback streams of clients (only this process makes any here; the remapping modules'
  // own have no client), one line each.
  std::string streams(bool record = true, bool playback = true) {
    std::istringstream all((record ? daemon.output({"pactl", "list", "short", "source-outputs"}) : "") +
                           (playback ? daemon.output({"pactl", "list", "short", "sink-inputs"}) : ""));
    std::string out;
    for (std::string line; std::getline(all, line);) {
      std::istringstream fields(line);
      std::string index, device, client;
      if (fields >> index >> device >> client && client != "-") out += line + "\n";
    }
    return out;
  }
  bool install() {
    std::string error;
    const bool ok = system->virtualDevices()->install("1.0", &error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }

  ondrel::testing::ScopedTempDirs dirs;
  audio_test::CapturedLog log{dirs.tmp() / "debug.log"};
  ondrel::testing::ScopedEnv backend{"ONDREL_AUDIO", nullptr};
  std::unique_ptr<SoundServer> server;
  SoundServer& daemon;
  platform::runtime::RunLoop loop;
  platform::runtime::RunLoop* previous_ = nullptr;
  std::shared_ptr<pa::AudioSystem> system;
};

// The virtual microphone's self-test and the default input's switch, on each kind of server.
class DesktopAudioServersTest : public DesktopAudioTest, public ::testing::WithParamInterface<SoundServerKind> {
 protected:
  DesktopAudioServersTest() : DesktopAudioTest(GetParam()) {}
};

TEST_F(DesktopAudioTest, TheStartPicksTheServerAndSaysSo) {
  EXPECT_TRUE(log.contains("audio: sound server pulseaudio ")) << log.text();
}

TEST_P(DesktopAudioServersTest, ASelfTestThroughTheRealPairIsHeard) {
  VirtualMicInstaller::Paths paths{dirs.root() / "root", dirs.root() / "resources"};
  std::filesystem::create_directories(paths.manifest().parent_path());
  std::ofstream(paths.manifest()) << R"({"version": "3.1"})";
  VirtualMicInstaller installer{paths};
  installer.speakThrough = [](std::string, std::string, OutputDevice device) -> Task<void> {
    // Half a second of a tone into the device's output, through the audio system as the speech player does.
    auto at = std::make_shared<size_t>(0);
    auto& sys = pa::AudioSystem::shared();
    pa::IOProcID proc = 0;
    sys.createIOProc(device.id, pa::Dispatch::main(),
                     [at](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList* out,
                          const AudioTimeStamp*) {
                       if (!out) return;
                       auto& b = out->mBuffers[0];
                       auto* data = static_cast<float*>(b.mData);
                       for (UInt32 i = 0; i < b.mDataByteSize / 4; ++i, ++*at)
                         data[i] = 0.3f * static_cast<float>(std::sin(2 * 3.14159265 * 440 * *at / 48000.0));
                     },
                     &proc);
    sys.deviceStart(device.id, proc);
    co_await sleepThrough(500ms);
    sys.deviceStop(device.id, proc);
    sys.destroyIOProc(device.id, proc);
  };
  EXPECT_FALSE(installer.updateAvailable());
  installer.next();  // nothing installed: the installation step
  ASSERT_TRUE(loop.runUntil([&] { return installer.test.peek().has_value(); }, 30s)) << log.text();
  EXPECT_TRUE(installer.passed()) << log.text();
  EXPECT_EQ(installer.state.peek(), VirtualMicInstaller::State{});
  EXPECT_EQ(installer.installedVersion(), "3.1");
  EXPECT_TRUE(log.contains("virtual mic: loaded"));
  EXPECT_TRUE(AudioDevices::preferredVirtual(AudioDevices::devices(kAudioObjectPropertyScopeOutput)).has_value());
}

TEST_P(DesktopAudioServersTest, NoStreamIsLeftOnceTheSelfTestHasSpokenThroughTheVirtualMicrophone) {
  VirtualMicInstaller::Paths paths{dirs.root() / "root", dirs.root() / "resources"};
  std::filesystem::create_directories(paths.manifest().parent_path());
  std::ofstream(paths.manifest()) << R"({"version": "3.1"})";
  VirtualMicInstaller installer{paths};
  // The speech player as the speaking engine keeps it: started on the device and left started.
  PCMPlayer player([] { return std::make_unique<DevicePlayerOutput>(); });
  installer.speakThrough = [&player](std::string, std::string, OutputDevice device) -> Task<void> {
    EXPECT_EQ(player.start(device), std::nullopt);
    auto tone = audio_test::sine(player.format, 0.5);
    player.enqueue(tone->channelSamples(0));
    co_await sleepThrough(700ms);
  };
  installer.next();
  ASSERT_TRUE(loop.runUntil([&] { return installer.test.peek().has_value(); }, 30s)) << log.text();
  EXPECT_TRUE(installer.passed()) << log.text();
  ASSERT_TRUE(player.output()->isRunning());
  std::string left;
  EXPECT_TRUE(loop.runUntil([&] { return (left = streams()).empty(); }, 5s)) << left;
  // Speaking again opens the output again, and only the output: nothing records the pair for it.
  player.enqueue(audio_test::sine(player.format, 0.3)->channelSamples(0));
  EXPECT_TRUE(loop.runUntil([&] { return streams(false, true).find("float32le") != std::string::npos; }, 5s));
  EXPECT_EQ(streams(true, false), "");
  EXPECT_TRUE(loop.runUntil([&] { return (left = streams()).empty(); }, 5s)) << left;
}

// Releasing at exit (here after a restart) puts a real input back, also when the user had chosen the
// virtual microphone: then the first input that is real by the name rule.
TEST_P(DesktopAudioServersTest, AVirtualDefaultInputIsUndoneAfterARestartWhoeverChoseIt) {
  struct Case {
    const char* name;
    bool userPicksVirtual;
    const char* afterRelease;
    const char* saved;  // the input a restore would pick: the default then, else the first by the name rule
    const char* savedName;
  } cases[] = {
      {"ours", false, "test_mic\n", "test_mic", "Test Microphone"},
      {"the user's", true, "ondrel_speaker_input\n", "ondrel_speaker", "Ondrel Speaker"},
  };
  ASSERT_EQ(defaultSource(), "test_mic\n");
  ASSERT_TRUE(install());
  EXPECT_EQ(defaultSource(), "test_mic\n");  // installing leaves the user's microphone the default
  platform::storage::MemoryDefaults store;  // what outlives the process
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(daemon.wait(daemon.run({"pactl", "set-default-source", c.userPicksVirtual ? "ondrel_microphone_input" : "test_mic"})), 0);
    const std::string picked = c.userPicksVirtual ? "ondrel_microphone_input" : "test_mic";
    ASSERT_TRUE(eventually([&] {
      auto d = AudioDevices::defaultInput();
      return d && d->uid == (c.userPicksVirtual ? "ondrel_microphone" : picked);
    }));
    {
      AppSettings settings{store, false, [] { return std::vector<std::string>{"en"}; }};
      SystemMic mic(settings);
      mic.engage(true);
      EXPECT_EQ(defaultSource(), "ondrel_microphone_input\n");
      EXPECT_EQ(settings.savedSystemInput.peek(), c.saved);
    }  // the application ends without releasing
    restart();
    AppSettings settings{store, false, [] { return std::vector<std::string>{"en"}; }};
    SystemMic mic(settings);
    EXPECT_EQ(mic.refresh(false), SystemMic::State::notRestored(c.savedName));
    mic.release();
    EXPECT_EQ(defaultSource(), c.afterRelease);
    EXPECT_EQ(settings.savedSystemInput.peek(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, DesktopAudioServersTest,
                         ::testing::Values(SoundServerKind::pulseaudio, SoundServerKind::pipewire),
                         [](const auto& info) { return pa::testing::soundServerName(info.param); });

TEST_F(DesktopAudioTest, ProgramsRecordingAMicrophoneAreItsUsers) {
  ASSERT_TRUE(install());
  const auto virtualMic = AudioDevices::preferredVirtual(AudioDevices::devices(kAudioObjectPropertyScopeInput));
  ASSERT_TRUE(virtualMic);
  std::vector<MicUser> users;
  auto usersAre = [&](const std::vector<MicUser>& wanted) {
    return eventually([&] {
      users = MicUsers::current(virtualMic->id);
      return users == wanted;
    });
  };
  const auto recorder = daemon.run({"parecord", "-d", "test_mic", (daemon.folder() / "rec.wav").string()});
  EXPECT_TRUE(usersAre({{"pacat", "parecord", MicUser::State::otherMic("Test Microphone")}}))
      << (users.empty() ? "none" : users[0].bundleID);
  // The same program (parecord is pacat) also reading the virtual microphone: it hears the translation.
  const auto virtualRecorder =
      daemon.run({"parecord", "-d", "ondrel_microphone_input", (daemon.folder() / "virtual.wav").string()});
  EXPECT_TRUE(usersAre({{"pacat", "parecord", MicUser::State::virtualMic()}}));
  daemon.terminate(recorder);
  daemon.terminate(virtualRecorder);
  EXPECT_TRUE(usersAre({}));
}

TEST_F(DesktopAudioTest, TheSystemAudioTapHearsAnotherProgramButNeverOurOwnSpeech) {
  const auto speech = daemon.folder() / "speech.wav";
  ASSERT_EQ(daemon.wait(daemon.run({"espeak-ng", "-w", speech.string(), "Shall we start the meeting now?"})), 0);
  std::mutex mutex;
  std::vector<float> heard;
  SystemAudioTap tap;
  tap.onAudio = [&](PCMBufferPtr buffer) {
    std::lock_guard guard(mutex);
    heard.insert(heard.end(), buffer->floatChannelData(0), buffer->floatChannelData(0) + buffer->frameLength());
  };
  ASSERT_EQ(tap.start(), std::nullopt) << log.text();
  auto take = [&] {
    std::lock_guard guard(mutex);
    return std::exchange(heard, {});
  };
  auto peak = [](const std::vector<float>& x) {
    float p = 0;
    for (float v : x) p = std::max(p, std::fabs(v));
    return p;
  };
  // Our own translated speech on the desktop output: not in the tap.
  auto& sys = pa::AudioSystem::shared();
  const auto output = AudioDevices::defaultOutput();
  ASSERT_TRUE(output);
  pa::IOProcID ours = 0;
  auto phase = std::make_shared<uint64_t>(0);
  sys.createIOProc(output->id, pa::Dispatch::main(),
                   [phase](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList* out,
                           const AudioTimeStamp*) {
                     if (!out) return;
                     auto* data = static_cast<float*>(out->mBuffers[0].mData);
                     for (UInt32 i = 0; i < out->mBuffers[0].mDataByteSize / 4; ++i)
                       data[i] = 0.4f * static_cast<float>(std::sin(2 * 3.14159265 * 500 * (*phase)++ / 96000.0));
                   },
                   &ours);
  sys.deviceStart(output->id, ours);
  size_t frames = 0;
  float quiet = 0;
  ASSERT_TRUE(eventually([&] {
    auto block = take();
    frames += block.size();
    quiet = std::max(quiet, peak(block));
    return frames >= 48000;
  }));
  EXPECT_LT(quiet, 1e-3f);
  const auto other = daemon.run({"paplay", "--latency-msec=20", speech.string()});
  EXPECT_TRUE(eventually([&] { return peak(take()) > 0.05f; }));
  EXPECT_EQ(daemon.wait(other), 0);
  sys.deviceStop(output->id, ours);
  sys.destroyIOProc(output->id, ours);
  tap.stop();
}

}  // namespace
}  // namespace ondrel
