/*
 * Checks how a virtual microphone is installed, picked up by the audio server and proved by a
 * self-test, against a simulated audio system and a clock that the tests move by hand. A run sends
 * a request to the shared privileged runner, polls for the device, and once it appears plays a
 * phrase into it and records it back. Tests read the outcome from the installer's state, its
 * generation count, the runner's requests and the log. Many assertions sit just before and just
 * after a pause ends, so a changed delay breaks them. The later tests drive the recorder and the
 * loopback test directly.
 */
#include "app/audio/virtual_mic_installer.h"

#include <stdlib.h>

#include <fstream>

#include "app/audio/audio_devices.h"
#include "app/audio/sim_system_fixture_test.h"
#include "app/settings/dev_build.h"
#include "app/settings/localization.h"
#include "platform/system/privileged_runner.h"

namespace ondrel {
namespace {

using namespace std::chrono_literals;
using audio_test::SimSystemTest;
using Kind = VirtualMicInstaller::State::Kind;
using platform::runtime::Task;
using platform::system::PrivilegedOutcome;
using platform::system::PrivilegedRequest;
using platform::system::SimulatedPrivilegedRunner;

// Replaces whatever the file held, so a test can rewrite a manifest or record halfway through. The
// temporary stream closes at the end of its statement, so the text is on disk before the caller
// goes on.
void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Starting point for the installer tests: a package and a manifest of version 2.0 exist, but no
// driver files and no device. The runner is shared process-wide, so the destructor clears it to
// keep one test's runner out of the next.
class InstallerTest : public SimSystemTest {
 protected:
  InstallerTest() {
    platform::system::PrivilegedRunner::setShared(runner);
    writeFile(paths.package(), "pkg");
    writeFile(paths.manifest(), R"({"version": "2.0"})");
  }
  ~InstallerTest() override { platform::system::PrivilegedRunner::setShared(nullptr); }

  // Puts only files in place. The simulated server is not restarted and gains no device, which is
  // how tests reach the "installed but not recognised" case.
  void installDriverFiles(const std::string& version) {
    std::filesystem::create_directories(paths.driver());
    writeFile(paths.installRecord(), R"({"manifestVersion": ")" + version + R"("})");
  }
  // Plays a tone of `amplitude` into the device for half a second.
  void speakTone(float amplitude) {
    // 24000 samples at 48000 per second make the half second, and the sleep keeps the coroutine
    // alive just as long, so the phrase ends when the tone does.
    installer.speakThrough = [this, amplitude](std::string, std::string, OutputDevice device) -> Task<void> {
      std::vector<float> tone(24000);
      for (size_t i = 0; i < tone.size(); ++i) tone[i] = amplitude * static_cast<float>(std::sin(i * 2 * 3.14159265 * 440 / 48000));
      system->play(system->processID(), device.id, tone);
      co_await platform::runtime::sleepFor(500ms);
    };
  }
  // Copying the bundle is not enough: the restart is what makes the simulated server load it.
  // False means the bundle could not be put in place, so callers assert on the result.
  bool hostDriver() {
    if (!platform::audio::testing::installBuiltDriver(*system)) return false;
    system->restartServer();
    return true;
  }

  std::shared_ptr<SimulatedPrivilegedRunner> runner = std::make_shared<SimulatedPrivilegedRunner>();
  VirtualMicInstaller::Paths paths{dirs.root() / "root", dirs.root() / "resources"};
  VirtualMicInstaller installer{paths};
  // Moves audio through the simulated system every 10 ms of test time; playing and recording
  // depend on it. As the last member it is destroyed first, before the installer and the runner.
  platform::runtime::Timer pump = system->runOnClock(10ms, loop());
};

TEST(VirtualMicInstallerTextTest, CommandAndScriptQuoting) {
  // A single quote can't be escaped inside single quotes in a shell, so the path closes the quote,
  // adds an escaped one and opens it again.
  EXPECT_EQ(VirtualMicInstaller::installCommand("/Apps/It's/OndrelAudio.pkg"),
            "/usr/sbin/installer -pkg '/Apps/It'\\''s/OndrelAudio.pkg' -target / && (/bin/launchctl kickstart -k "
            "system/com.apple.audio.coreaudiod || /usr/bin/killall coreaudiod)");
  // The command and the prompt both become AppleScript string literals, so backslashes and double
  // quotes in either need a backslash of their own: a\b turns into a\\b.
  EXPECT_EQ(VirtualMicInstaller::scriptSource("echo \"a\\b\"", "say \"hi\""),
            "do shell script \"echo \\\"a\\\\b\\\"\" with prompt \"say \\\"hi\\\"\" with administrator privileges");
}

TEST(VirtualMicInstallerTextTest, ThePackageOverrideCountsOnlyInDevelopmentBuilds) {
  EXPECT_EQ(VirtualMicInstaller::packageOverride("/tmp/Other.pkg", true), std::filesystem::path("/tmp/Other.pkg"));
  EXPECT_EQ(VirtualMicInstaller::packageOverride("/tmp/Other.pkg", false), std::nullopt);
  EXPECT_EQ(VirtualMicInstaller::packageOverride(nullptr, true), std::nullopt);
}

TEST_F(InstallerTest, ThisDevelopmentBuildInstallsThePackageNamedInTheEnvironment) {
  ASSERT_TRUE(DevBuild::isDevelopment());
  const auto other = dirs.root() / "elsewhere/OndrelAudio.pkg";
  writeFile(other, "pkg");
  // With the bundled package gone, only the override can lead to a request.
  std::filesystem::remove(paths.package());
  ::setenv("ONDREL_AUDIO_PKG", other.c_str(), 1);
  // The variable stays set until the request has been recorded, and is then cleared so that later
  // tests in this process don't inherit it.
  installer.install(false, nullptr);
  advance(300ms);
  ::unsetenv("ONDREL_AUDIO_PKG");
  ASSERT_EQ(runner->requests.size(), 1u);
  EXPECT_EQ(runner->requests[0].packagePath, other);
  EXPECT_NE(runner->requests[0].script.find(other.string()), std::string::npos);
  // The version still comes from the application's own manifest.
  EXPECT_EQ(installer.bundledVersion(), "2.0");
}

TEST_F(InstallerTest, TheInstallRequestCarriesTheAuthorisedScript) {
  installer.install(false, nullptr);
  advance(300ms);
  ASSERT_EQ(runner->requests.size(), 1u);
  const auto& request = runner->requests[0];
  const auto prompt = appDisplayName() + "要安装虚拟麦克风，让会议里的人听到你的翻译。";
  EXPECT_EQ(request.action, PrivilegedRequest::Action::installPackage);
  EXPECT_EQ(request.prompt, prompt);
  EXPECT_EQ(request.script, VirtualMicInstaller::scriptSource(VirtualMicInstaller::installCommand(paths.package().string()), prompt));
  // The check above builds its expected text with the installer's own functions and would follow
  // any change in them. This one spells the start of the script out by hand.
  EXPECT_TRUE(request.script.starts_with("do shell script \"/usr/sbin/installer -pkg '" + paths.package().string() + "' -target / && ("))
      << request.script;
}

TEST_F(InstallerTest, OnLinuxThePackageFolderIsCopiedIntoThePlugInFolderAndTheServerRestarted) {
  const auto bundle = platform::audio::testing::builtDriverBundle();
  ASSERT_FALSE(bundle.empty());
  // The package path is a file in the other tests. Here a folder takes its place, holding the
  // driver bundle to copy.
  std::filesystem::remove(paths.package());
  std::filesystem::create_directories(paths.package());
  std::filesystem::create_directory_symlink(bundle, paths.package() / "OndrelAudio.driver");
  std::filesystem::create_directories(system->plugInFolder());
  // Stands in for pkexec: runs the argument vector as it is.
  const auto launcher = dirs.root() / "launcher";
  std::ofstream(launcher) << "#!/bin/sh\nexec \"$@\"\n";
  // The launcher is executed directly, so it needs the execute bit.
  std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
  // Replaces the simulated runner from the fixture, so the copy really happens on disk. The
  // callback restarts the simulated server, without which the copied driver would not be hosted.
  platform::system::PrivilegedRunner::setShared(
      std::make_shared<platform::system::PkexecRunner>(system->plugInFolder(), [this] { system->restartServer(); }, launcher.string()));
  int loaded = 0;
  installer.onLoaded = [&] { ++loaded; };
  installer.install(false, nullptr);
  // onLoaded fires as soon as a poll finds the device. The state is still idle at that point
  // because the self-test follows only after a further pause.
  ASSERT_TRUE(advanceUntil([&] { return loaded > 0; }, 2s));
  EXPECT_TRUE(system->hostsDriver());
  EXPECT_EQ(AudioDevices::preferredVirtual(AudioDevices::devices(kAudioObjectPropertyScopeOutput))->name, "Ondrel Microphone");
  EXPECT_EQ(installer.state.peek().kind, Kind::idle);
}

TEST_F(InstallerTest, NextPicksTheDueStep) {
  // No driver, no device: install.
  installer.next();
  advance(300ms);
  ASSERT_EQ(runner->requests.size(), 1u);
  EXPECT_EQ(runner->requests[0].action, PrivilegedRequest::Action::installPackage);
  EXPECT_EQ(installer.state.peek().kind, Kind::reloading);
  installer.next();  // busy: nothing
  // Longer than the 15.2 s that the request's pause and the polls take together, so the wait has
  // surely run out.
  advance(16s);
  EXPECT_EQ(runner->requests.size(), 1u);
  EXPECT_EQ(installer.state.peek(), VirtualMicInstaller::State::failed("安装未完成，请再试一次"));

  // Driver present, device absent, versions equal: restart the audio server.
  installDriverFiles("2.0");
  // The record says 2.0 and so does the manifest. No update is due, so the step is a server
  // restart instead of another install.
  installer.next();
  advance(300ms);
  ASSERT_EQ(runner->requests.size(), 2u);
  EXPECT_EQ(runner->requests[1].action, PrivilegedRequest::Action::restartAudioServer);
  advance(16s);
  EXPECT_EQ(installer.state.peek(), VirtualMicInstaller::State::failed("系统还没认出它，点“让系统认出它”再试一次"));
  // Two runs moved the count by two, though neither of them found the device.
  EXPECT_EQ(installer.generation.peek(), 2);
}

// Cancelling the task must not shorten its sleeps. If it did, the request would go out at once and
// the polls would run through in no time, reporting a failure before the server had a chance to
// load the driver.
TEST_F(InstallerTest, ACancelledTaskStillWaitsItsFullPausesAndPolls) {
  const struct {
    const char* what;
    std::function<void()> start;
  } cases[] = {
      {"install", [&] { installer.install(false, nullptr); }},
      {"reload", [&] { installer.reload(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    runner->requests.clear();
    // Both cases need a matching driver in place, and the requests are cleared so that the count
    // below belongs to this case alone.
    installDriverFiles("2.0");
    c.start();
    installer.currentTask().cancel();
    // The request is due after a pause of 200 ms: at 150 ms there is none, at 250 ms there is one.
    advance(150ms);
    EXPECT_TRUE(runner->requests.empty());
    advance(100ms);
    EXPECT_EQ(runner->requests.size(), 1u);
    // 30 polls of 0.5 s: the wait ends at 15.2 s, not at once.
    advance(14900ms);
    EXPECT_EQ(installer.state.peek().kind, Kind::reloading);
    // This moves the time from 15.15 s to 15.25 s, across the end of the last poll at 15.2 s.
    advance(100ms);
    EXPECT_EQ(installer.state.peek().kind, Kind::failed);
  }
}

TEST_F(InstallerTest, ACancelledSelfTestRecordsTheWholePhrase) {
  ASSERT_TRUE(hostDriver());
  std::optional<platform::runtime::Duration> playedAt;
  const auto began = clock().now();
  // Returns at once instead of waiting for its 0.1 s of sound, so the remaining recording time
  // comes from the test itself and not from the phrase.
  installer.speakThrough = [&](std::string, std::string, OutputDevice device) -> Task<void> {
    playedAt = clock().now() - began;
    system->play(system->processID(), device.id, std::vector<float>(4800, 0.5f));
    co_return;
  };
  installer.runTest();
  installer.currentTask().cancel();
  // Playing starts 150 ms into the test, which gives the recorder a head start. The checks at 140
  // ms and 160 ms enclose that moment.
  advance(140ms);
  EXPECT_FALSE(playedAt);
  advance(20ms);
  ASSERT_TRUE(playedAt);
  EXPECT_EQ(*playedAt, 150ms);
  // Now at 540 ms with no result yet; the next step, to 570 ms, brings it. A recording cut short
  // by the cancel would have ended earlier.
  advance(380ms);
  EXPECT_FALSE(installer.test.peek());
  advance(30ms);
  ASSERT_TRUE(installer.test.peek());
  EXPECT_TRUE(installer.test.peek()->heard);
}

TEST_F(InstallerTest, AnUpdateIsInstalledOnlyWhileTheTestHasNotPassed) {
  installDriverFiles("1.0");
  // A loopback device is present, so a missing device can't be the reason for the install. The
  // outdated record, 1.0 against 2.0, is what decides.
  input("bh", "BlackHole 2ch");
  output("bh-out", "BlackHole 2ch");
  EXPECT_TRUE(installer.updateAvailable());
  installer.next();
  advance(300ms);
  ASSERT_EQ(runner->requests.size(), 1u);
  EXPECT_EQ(runner->requests[0].action, PrivilegedRequest::Action::installPackage);
}

TEST_F(InstallerTest, APassedTestKeepsAnOutdatedDriverAndBusyStepsDoNothing) {
  ASSERT_TRUE(hostDriver());  // the driver bundle is present
  // Overwrites the record after the driver is hosted, so a working device and a due update exist
  // together.
  writeFile(paths.installRecord(), R"({"manifestVersion": "1.0"})");
  speakTone(0.5f);
  installer.runTest();
  runUntilIdle();
  ASSERT_EQ(installer.state.peek().kind, Kind::testing);
  installer.next();  // busy: nothing, though an update is due and no test has passed yet
  ASSERT_TRUE(advanceUntil([&] { return installer.test.peek().has_value(); }, 5s));
  ASSERT_TRUE(installer.passed());
  EXPECT_TRUE(installer.updateAvailable());
  // With a passed test, next() tests again and sends no request, although updateAvailable() is
  // still true. A driver that works is not replaced on this path.
  installer.next();
  runUntilIdle();
  EXPECT_EQ(installer.state.peek().kind, Kind::testing);
  EXPECT_TRUE(runner->requests.empty());
}

TEST_F(InstallerTest, AnotherLoopbackDeviceIsTestedInsteadOfInstalling) {
  output("bh", "BlackHole 2ch");
  installer.next();
  // next() returns before its task has run, so the state changes only once the loop gets a turn.
  EXPECT_EQ(installer.state.peek().kind, Kind::idle);
  runUntilIdle();
  EXPECT_EQ(installer.state.peek().kind, Kind::testing);
  EXPECT_TRUE(runner->requests.empty());
}

TEST_F(InstallerTest, VersionRules) {
  installDriverFiles("1.0");
  writeFile(paths.installRecord(), R"({"manifestVersion": 3, "driverVersion": "1.0"})");
  // A manifestVersion of the wrong type gives no version at all; it does not fall back to
  // driverVersion. With no installed version there is nothing to compare, so no update is offered.
  EXPECT_EQ(installer.installedVersion(), std::nullopt);
  EXPECT_FALSE(installer.updateAvailable());
  writeFile(paths.installRecord(), R"({"driverVersion": "1.0"})");
  // The fallback to driverVersion applies when manifestVersion is absent.
  EXPECT_EQ(installer.installedVersion(), "1.0");
  EXPECT_TRUE(installer.updateAvailable());
  // Without the driver folder no update is offered, since the step due is then a first install.
  std::filesystem::remove_all(paths.driver());
  EXPECT_FALSE(installer.updateAvailable());
}

// A cancelled prompt returns the installer to its default state, while a failed or uncreated
// command leaves a message to show. Cancelling still logs the same line as a failure.
TEST_F(InstallerTest, PrivilegedOutcomes) {
  const struct {
    PrivilegedOutcome outcome;
    VirtualMicInstaller::State state;
    const char* line;
  } cases[] = {
      {PrivilegedOutcome::cancelled(), {}, "virtual mic: privileged command error"},
      {{PrivilegedOutcome::Kind::failed, 1, "installer failed"}, VirtualMicInstaller::State::failed("安装未完成，请再试一次"),
       "virtual mic: privileged command error"},
      {{PrivilegedOutcome::Kind::notCreated, std::nullopt, ""}, VirtualMicInstaller::State::failed("安装未完成，请再试一次"),
       "virtual mic: privileged command could not be created"},
  };
  for (const auto& c : cases) {
    runner->answer = c.outcome;
    // One installer serves all the cases, so this also shows that install() can start again from a
    // failed state.
    installer.install(false, nullptr);
    advance(300ms);
    EXPECT_EQ(installer.state.peek(), c.state);
    EXPECT_TRUE(log.contains(c.line)) << c.line;
  }
}

TEST_F(InstallerTest, AMissingPackageFailsAndVerifyOnlyInstallsNothing) {
  // With true as the first argument, install() stops after checking that the package exists: the
  // state stays idle and no request is sent. The second call shows that the check itself can still
  // fail.
  installer.install(true, nullptr);
  runUntilIdle();
  EXPECT_EQ(installer.state.peek().kind, Kind::idle);
  std::filesystem::remove(paths.package());
  installer.install(true, nullptr);
  runUntilIdle();
  EXPECT_EQ(installer.state.peek(), VirtualMicInstaller::State::failed("这个版本没有附带 Ondrel Audio，请从 ondrel.app 重新下载"));
  EXPECT_TRUE(log.contains("virtual mic: no bundled OndrelAudio.pkg"));
  EXPECT_TRUE(runner->requests.empty());
}

TEST_F(InstallerTest, TheDeviceAppearsAtTheThirdPollAndTheSelfTestHearsTheTone) {
  speakTone(0.5f);
  int loaded = 0;
  installer.onLoaded = [&] { ++loaded; };
  platform::runtime::Timer restart;
  // Runs when the request is made, at 200 ms, so the restart falls at 1100 ms. The polls are at
  // 200, 700 and 1200 ms, and the third is the first to see the device.
  runner->onRun = [&](const PrivilegedRequest&) {
    ASSERT_TRUE(platform::audio::testing::installBuiltDriver(*system));
    // The server picks the bundle up between the second and the third poll.
    restart = platform::runtime::Timer::after(900ms, [&] { system->restartServer(); });
  };
  installer.install(false, nullptr);
  advance(1100ms);
  EXPECT_EQ(loaded, 0);
  advance(100ms);
  EXPECT_EQ(loaded, 1);
  EXPECT_EQ(installer.generation.peek(), 1);
  EXPECT_TRUE(log.contains("virtual mic: loaded"));
  // The self-test begins 800 ms after loading, at 2000 ms. This stops at 1990 ms and the next step
  // goes to 2010 ms.
  advance(790ms);
  EXPECT_EQ(installer.state.peek().kind, Kind::idle);
  advance(20ms);
  EXPECT_EQ(installer.state.peek().kind, Kind::testing);
  ASSERT_TRUE(advanceUntil([&] { return installer.state.peek().kind == Kind::idle; }, 5s));
  ASSERT_TRUE(installer.test.peek());
  EXPECT_TRUE(installer.test.peek()->heard);
  EXPECT_TRUE(installer.passed());
  EXPECT_EQ(installer.test.peek()->levels.size(), 12u);
  // 0.02 is the level that a recording must exceed to count as heard.
  EXPECT_GT(*std::max_element(installer.test.peek()->levels.begin(), installer.test.peek()->levels.end()), 0.02f);
  // The self-test leaves the count alone; only the install run moved it.
  EXPECT_EQ(installer.generation.peek(), 1);
  EXPECT_TRUE(log.contains("virtual mic test: mic=3 heard=true peak=0.")) << log.text();
}

TEST_F(InstallerTest, TheSelfTestHearsNothingWhenSilenceIsPlayed) {
  ASSERT_TRUE(hostDriver());
  speakTone(0.f);
  EXPECT_FALSE(installer.passed());
  installer.runTest();
  ASSERT_TRUE(advanceUntil([&] { return installer.test.peek().has_value(); }, 5s));
  EXPECT_FALSE(installer.test.peek()->heard);
  // A silent recording is a valid result, not an error: heard is false and there is no problem
  // text.
  EXPECT_EQ(installer.test.peek()->problem, std::nullopt);
  EXPECT_TRUE(log.contains("virtual mic test: mic=3 heard=false peak=0.0 speech=3 text=")) << log.text();
}

TEST_F(InstallerTest, AMissingMicPermissionEndsTheTestWithItsProblem) {
  ASSERT_TRUE(hostDriver());
  // With status 2 the test ends before any timed wait, so running the loop until it is idle is
  // enough to get the result.
  installer.micPermission = [] { return 2; };
  installer.runTest();
  runUntilIdle();
  ASSERT_TRUE(installer.test.peek());
  EXPECT_TRUE(installer.test.peek()->problem->starts_with("试音要用麦克风权限，请在系统设置里允许"));
  EXPECT_EQ(installer.state.peek().kind, Kind::idle);
}

TEST_F(InstallerTest, AnUndecidedMicPermissionIsAskedOnceAndTheTestGoesOn) {
  output("bh", "BlackHole 2ch", 2);
  int status = 0, asked = 0;
  installer.micPermission = [&] { return status; };
  // The request changes the status only after a second. The mic=3 in the log therefore shows that
  // the status is read again after the dialog, not kept from before it.
  installer.requestMicPermission = [&]() -> Task<void> {
    ++asked;
    co_await platform::runtime::sleepFor(1s);  // the system's dialog
    status = 3;
  };
  installer.runTest();
  ASSERT_TRUE(advanceUntil([&] { return installer.test.peek().has_value(); }, 5s));
  EXPECT_EQ(asked, 1);
  // Silence was recorded: not heard, with no problem text.
  EXPECT_FALSE(installer.test.peek()->heard);
  EXPECT_EQ(installer.test.peek()->problem, std::nullopt);
  EXPECT_FALSE(installer.test.peek()->levels.empty());
  EXPECT_TRUE(log.contains("virtual mic test: mic=3 heard=false"));
}

class LoopbackTestRun : public SimSystemTest {
 protected:
  // Drives the loop until the coroutine is done, for at most 2 s, and gives an empty result if it
  // is not. The null last argument means that nothing is played; what gets recorded is the signal
  // set on the device.
  std::optional<TestResult> run(uint32_t device) {
    std::optional<TestResult> result;
    auto handle = platform::runtime::spawn([&, device]() -> Task<void> {
      auto running = LoopbackTest::run({device, "loop", "Loop"}, "Hi, can you hear me?", nullptr);
      result = co_await std::move(running);
    });
    advanceUntil([&] { return handle.isDone(); }, 2s);
    return result;
  }
  platform::runtime::Timer pump = system->runOnClock(10ms, loop());
};

TEST_F(LoopbackTestRun, OutcomesByWhatTheDeviceRecords) {
  const struct Case {
    const char* what;
    // The comparison is strict: a peak of exactly 0.02 is not heard, 0.0201 is.
    float level;  // the device's constant input; < 0: a device without input
    bool failProc;
    bool heard;
    std::optional<std::string> problem;
  } cases[] = {
      {"at the threshold", 0.02f, false, false, std::nullopt},
      {"just above it", 0.0201f, false, true, std::nullopt},
      {"nothing recorded", -1, false, false, "虚拟麦克风未收到声音，请再试一次"},
      {"no io proc", 0.5f, true, false, "打不开虚拟麦克风，点“让系统认出它”后再试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Faults stay set on the simulated system, so they are cleared before each case. Devices stay
    // too, which is why each gets an identifier of its own.
    system->clearFaults();
    const auto device = system->addDevice({std::string("loop-") + c.what, "Loop", c.level < 0 ? 0u : 1u, 2, 48000});
    system->setInputSignal(device, [level = c.level](uint64_t, uint32_t) { return level; });
    if (c.failProc) system->failCall(platform::audio::SimAudioSystem::Call::createIOProc, 3);
    const auto result = run(device);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->heard, c.heard);
    EXPECT_EQ(result->problem, c.problem);
    EXPECT_EQ(result->text, "");
    // Levels exist exactly when something was recorded, even if it was too quiet to count as
    // heard.
    EXPECT_EQ(result->levels.empty(), c.level < 0 || c.failProc);
  }
}

TEST_F(SimSystemTest, AnUnreadableRateRecordsAt48k) {
  const auto device = system->addDevice({"odd", "Odd Rate", 1, 0, 44100});
  // The device runs at 44100, but reading its rate fails. The recorder goes on with 48000 instead
  // of refusing to start.
  system->failProperty(device, kAudioDevicePropertyNominalSampleRate, -1, platform::audio::SimAudioSystem::Op::get);
  auto recorder = LoopbackRecorder::make();
  ASSERT_TRUE(recorder->start(device));
  system->pump(480);
  const auto buffers = recorder->stop();
  ASSERT_EQ(buffers.size(), 1u);
  EXPECT_EQ(buffers[0]->format().sampleRate(), 48000);
  EXPECT_EQ(recorder->sampleRate(), 48000);
  EXPECT_TRUE(log.contains("at 48000.0 Hz, start=0"));
}

TEST_F(SimSystemTest, TheRecordingIsStampedWithItsFirstBufferNotItsStart) {
  const auto device = system->addDevice({"loop", "Loop", 1, 0, 48000});
  system->setInputSignal(device, [](uint64_t, uint32_t) { return 0.5f; });
  auto recorder = LoopbackRecorder::make();
  ASSERT_TRUE(recorder->start(device));
  // The server takes 80 ms to deliver the first 10 ms.
  advance(80ms);
  const auto firstCallback = loop().date();
  system->pump(480);
  ASSERT_TRUE(ondrel::testing::runUntil([&] {
    std::lock_guard guard(recorder->lock);
    return recorder->firstAt.has_value();
  }));
  // A second buffer arrives later and must not move the stamp.
  advance(10ms);
  system->pump(480);
  recorder->stop();
  std::lock_guard guard(recorder->lock);
  // The callback arrives when its 480 samples, 10 ms at 48000, have already been captured. The
  // recording therefore began 10 ms before the callback.
  EXPECT_EQ(recorder->firstAt, firstCallback - 10ms);
}

TEST(LoopbackRecorderTest, LevelsChunking) {
  auto buffer = [](size_t n, float peakAt) {
    std::vector<float> s(n, 0.01f);
    s[0] = peakAt;
    return PCMBuffer::fromFloats(48000, s);
  };
  EXPECT_TRUE(LoopbackRecorder::levels({}, 12).empty());
  // 30 / 12 rounds down to 2 samples a bar.
  EXPECT_EQ(LoopbackRecorder::levels({buffer(30, 2.0f)}, 12).size(), 12u);
  // Levels are capped at 1, so the 2.0 peak comes out as 1.0.
  EXPECT_EQ(LoopbackRecorder::levels({buffer(30, 2.0f)}, 12)[0], 1.0f);
  // With fewer samples than bars, each sample gets a bar and the result is shorter than asked for.
  EXPECT_EQ(LoopbackRecorder::levels({buffer(5, 0.5f)}, 12).size(), 5u);
  // 30 samples in 12 bars of 2: the last 6 are not looked at.
  std::vector<float> thirty(30, 0.f);
  // Twelve bars of 2 cover the indices 0 to 23, so 24 is the first one left out.
  thirty[24] = 0.7f;
  const auto twelve = LoopbackRecorder::levels({PCMBuffer::fromFloats(48000, thirty)}, 12);
  EXPECT_EQ(twelve.size(), 12u);
  EXPECT_EQ(*std::max_element(twelve.begin(), twelve.end()), 0.f);
  // 100 samples in 12 bars of 8: the last 4 samples are not looked at.
  std::vector<float> s(100, 0.f);
  s[99] = 0.9f;
  const auto levels = LoopbackRecorder::levels({PCMBuffer::fromFloats(48000, s)}, 12);
  EXPECT_EQ(levels.size(), 12u);
  EXPECT_EQ(*std::max_element(levels.begin(), levels.end()), 0.f);
}

TEST_F(SimSystemTest, LoopbackRecorderTakesTheLeftSamplesAtTheDeviceRate) {
  const auto stereo = system->addDevice({"st", "Stereo In", 2, 0, 44100});
  // The channels differ in size and sign, so taking the right one or mixing both would show in the
  // sample checked below.
  system->setInputSignal(stereo, [](uint64_t, uint32_t c) { return c == 0 ? 0.25f : -0.75f; });
  auto recorder = LoopbackRecorder::make();
  ASSERT_TRUE(recorder->start(stereo));
  system->pump(480);
  auto buffers = recorder->stop();
  ASSERT_EQ(buffers.size(), 1u);
  EXPECT_EQ(buffers[0]->format(), AudioFormat::float32Mono(44100));
  // The pump counts frames at 48000: 480 of them are 10 ms, which is 441 frames at 44100.
  EXPECT_EQ(buffers[0]->frameLength(), 441u);
  EXPECT_FLOAT_EQ(buffers[0]->floatChannelData(0)[0], 0.25f);
  // Stopping twice is allowed, and the second call still returns the recording.
  EXPECT_EQ(recorder->stop().size(), 1u);
  EXPECT_TRUE(log.contains("loopback: recording device " + std::to_string(stereo) + " at 44100.0 Hz, start=0"));
  system->failCall(platform::audio::SimAudioSystem::Call::createIOProc, 5);
  EXPECT_FALSE(LoopbackRecorder::make()->start(stereo));
  EXPECT_TRUE(log.contains("loopback: io proc failed 5"));
}

}  // namespace
}  // namespace ondrel
