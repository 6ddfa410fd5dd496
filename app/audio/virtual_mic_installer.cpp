/*
 * Installs a virtual audio driver, gets the sound system to load it and tests it by playing a
 * phrase through the device. next() picks the step from the installed driver, the devices present
 * and the last test; install, reload and runTest do nothing while state is busy and otherwise
 * spawn a coroutine kept in task_. Installing and reloading both end in waitForDevice, which
 * publishes the outcome and on success leads to the test. Coroutines check a weak pointer to
 * alive_ after suspending, as the installer may be gone by then. A virtual device host, where
 * there is one, replaces the package and the privileged commands.
 */
#include "app/audio/virtual_mic_installer.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/audio/audio_devices.h"
#include "app/audio/steady_sleep.h"
#include "app/settings/debug_log.h"
#include "app/settings/dev_build.h"
#include "app/settings/localization.h"
#include "platform/storage/json_coding.h"
#include "platform/system/privileged_runner.h"
#include "platform/text/localization.h"
#include "platform/text/number_text.h"

namespace ondrel {

using namespace std::chrono_literals;
using platform::runtime::Task;
using platform::system::PrivilegedOutcome;
using platform::system::PrivilegedRequest;
using platform::text::localized;

namespace {

// A file that cannot be opened, a failed decode and JSON that is not an object all give nullopt,
// so callers can look up keys without checking the type first.
std::optional<nlohmann::json> readJSONObject(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = platform::storage::decodeJson(text.str());
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

// Escapes backslashes and double quotes, the two characters that would end or alter an AppleScript
// string literal: say "hi" becomes "say \"hi\"".
std::string appleScriptQuoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  return out + "\"";
}

using platform::text::decimalText;

}  // namespace

std::filesystem::path VirtualMicInstaller::Paths::driver() const { return root / "Library/Audio/Plug-Ins/HAL/OndrelAudio.driver"; }
std::filesystem::path VirtualMicInstaller::Paths::installRecord() const {
  return root / "Library/Application Support/Ondrel/AudioDriver/installed.json";
}
std::filesystem::path VirtualMicInstaller::Paths::package() const { return resources / "audio/OndrelAudio.pkg"; }
std::filesystem::path VirtualMicInstaller::Paths::manifest() const { return resources / "audio/manifest.json"; }

VirtualMicInstaller::VirtualMicInstaller(Paths paths) : paths_(std::move(paths)) {}
VirtualMicInstaller::~VirtualMicInstaller() { *alive_ = false; }

// kickstart -k kills the running service and starts it again; killall runs only if that command
// fails.
const char* VirtualMicInstaller::restartCommand() {
  return "/bin/launchctl kickstart -k system/com.apple.audio.coreaudiod || /usr/bin/killall coreaudiod";
}

// The path goes into single quotes for the shell, where a quote inside has to close the string,
// add an escaped quote and open it again: it's.pkg becomes 'it'\''s.pkg'.
std::string VirtualMicInstaller::installCommand(const std::string& packagePath) {
  std::string quoted = "'";
  for (char c : packagePath) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  quoted += "'";
  // The parentheses tie the killall fallback to a successful install. Without them the shell would
  // group this as (installer && kickstart) || killall, so a failed install would still restart the
  // audio server and could be reported as a success.
  return "/usr/sbin/installer -pkg " + quoted + " -target / && (" + restartCommand() + ")";
}

// The command arrives already quoted for the shell and is quoted again for AppleScript, which
// removes its own layer before the shell sees the text. The '\'' from installCommand therefore
// appears as '\\'' in the script.
std::string VirtualMicInstaller::scriptSource(const std::string& command, const std::string& prompt) {
  return "do shell script " + appleScriptQuoted(command) + " with prompt " + appleScriptQuoted(prompt) +
         " with administrator privileges";
}

platform::audio::VirtualDeviceHost* VirtualMicInstaller::desktopDevices() {
  return platform::audio::AudioSystem::shared().virtualDevices();
}

bool VirtualMicInstaller::driverPresent() const {
  // On a desktop sound server the installed form is the persistence file with our devices in it.
  if (auto* host = desktopDevices()) return host->installedVersion().has_value();
  std::error_code ec;
  return std::filesystem::exists(paths_.driver(), ec);
}

std::optional<OutputDevice> VirtualMicInstaller::virtualMic() const {
  // The output scope is searched because the test plays speech into this device.
  return AudioDevices::preferredVirtual(AudioDevices::devices(kAudioObjectPropertyScopeOutput));
}

std::optional<std::filesystem::path> VirtualMicInstaller::packageOverride(const char* value, bool development) {
  // The override picks what is installed with administrator rights, so only development builds honour it.
  if (!value || !development) return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> VirtualMicInstaller::bundledPackage() const {
  // An override is returned even when the resources path is empty. Whether the file exists is
  // checked by installTask.
  if (auto path = packageOverride(std::getenv("ONDREL_AUDIO_PKG"), DevBuild::isDevelopment())) return path;
  if (paths_.resources.empty()) return std::nullopt;
  return paths_.package();
}

std::optional<std::string> VirtualMicInstaller::installedVersion() const {
  if (auto* host = desktopDevices()) return host->installedVersion();
  auto record = readJSONObject(paths_.installRecord());
  if (!record) return std::nullopt;
  // manifestVersion wins whenever the key exists: if its value is not a string the result is
  // nullopt, without trying driverVersion.
  const auto& value = record->contains("manifestVersion") ? (*record)["manifestVersion"] : record->value("driverVersion", nlohmann::json());
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::optional<std::string> VirtualMicInstaller::manifestVersion(const std::optional<std::filesystem::path>& url) {
  if (!url) return std::nullopt;
  auto manifest = readJSONObject(*url);
  if (!manifest || !manifest->contains("version") || !(*manifest)["version"].is_string()) return std::nullopt;
  return (*manifest)["version"].get<std::string>();
}

std::optional<std::string> VirtualMicInstaller::bundledVersion() const {
  if (paths_.resources.empty()) return std::nullopt;
  return manifestVersion(paths_.manifest());
}

bool VirtualMicInstaller::updateAvailable() const {
  if (!driverPresent()) return false;
  auto installed = installedVersion();
  auto bundled = bundledVersion();
  // Any difference counts, with no ordering: installed 1.3 and bundled 1.2 also give true. If
  // either version is unknown the answer is false.
  return installed && bundled && *installed != *bundled;
}

void VirtualMicInstaller::next() {
  if (state.peek().isBusy()) return;
  const bool present = driverPresent();
  if (!present && !virtualMic()) return install(false, nullptr);
  // While the last test result is a pass, a differing version does not trigger an install, and
  // next() goes on to the test.
  if (updateAvailable() && !passed()) return install(false, nullptr);
  if (virtualMic()) return runTest();
  // Reached when the driver is installed but no virtual device shows up, so what remains is to
  // have it loaded again.
  reload();
}

void VirtualMicInstaller::install(bool verifyOnly, std::function<void()> onInstalled) {
  if (state.peek().isBusy()) return;
  task_ = platform::runtime::spawn(installTask(verifyOnly, std::move(onInstalled)));
}

void VirtualMicInstaller::reload() {
  if (state.peek().isBusy()) return;
  task_ = platform::runtime::spawn(reloadTask());
}

void VirtualMicInstaller::runTest() {
  if (state.peek().isBusy()) return;
  if (auto device = virtualMic()) startTest(*device);
}

void VirtualMicInstaller::startTest(const OutputDevice& device) { task_ = platform::runtime::spawn(testTask(device)); }

// Returns true on success. On the other outcomes state has already been set here, so callers
// simply return.
bool VirtualMicInstaller::runPrivileged(int action, const std::string& command, const std::string& prompt,
                                        const std::string& package) {
  PrivilegedRequest request;
  // Callers pass the raw enum value: 0 for the install, 1 for the restart of the audio server.
  request.action = static_cast<PrivilegedRequest::Action>(action);
  request.script = scriptSource(command, prompt);
  request.prompt = prompt;
  request.packagePath = package;
  const auto outcome = platform::system::PrivilegedRunner::shared().run(request);
  if (outcome.kind == PrivilegedOutcome::Kind::success) return true;
  if (outcome.kind == PrivilegedOutcome::Kind::notCreated) {
    // Nothing ran, so nothing was installed.
    debugLog("virtual mic: privileged command could not be created");
    state.set(State::failed(localized("安装未完成，请再试一次")));
    return false;
  }
  debugLog("virtual mic: privileged command error {NSAppleScriptErrorNumber = " +
           (outcome.errorNumber ? std::to_string(*outcome.errorNumber) : std::string("-")) + "; NSAppleScriptErrorMessage = \"" +
           outcome.description + "\"}");
  // AppleScript reports -128 when the user cancels, so the state goes back to idle with no error
  // message.
  if (outcome.errorNumber == -128)
    state.set(State{});
  else
    state.set(State::failed(localized("安装未完成，请再试一次")));
  return false;
}

Task<void> VirtualMicInstaller::installTask(bool verifyOnly, std::function<void()> onInstalled) {
  std::weak_ptr<bool> alive = alive_;
  if (desktopDevices()) {
    auto install = installOnDesktop(verifyOnly, std::move(onInstalled));
    co_await std::move(install);
    co_return;
  }
  auto package = bundledPackage();
  std::error_code ec;
  // With an error_code, exists returns false instead of throwing, so a path that cannot be
  // examined is also reported as a missing package.
  if (!package || !std::filesystem::exists(*package, ec)) {
    debugLog("virtual mic: no bundled OndrelAudio.pkg");
    state.set(State::failed(localized("这个版本没有附带 Ondrel Audio，请从 ") + webDomain + localized(" 重新下载")));
    co_return;
  }
  // A verification ends once the package is known to exist: nothing is installed and onInstalled
  // is not called.
  if (verifyOnly) {
    state.set(State{});
    co_return;
  }
  // Published before the pause because the privileged command below runs without suspending this
  // coroutine; the pause is when the main thread can react to the new state.
  state.set(State{State::Kind::installing, {}});
  {
    auto pause = sleepThrough(200ms);
    co_await std::move(pause);
  }
  // lock() gives null once the installer and its alive_ are destroyed, and from then on no member
  // may be touched.
  if (!alive.lock()) co_return;
  const auto command = installCommand(package->string());
  const auto prompt = appDisplayName() + localized("要安装虚拟麦克风，让会议里的人听到你的翻译。");
  if (!runPrivileged(0, command, prompt, package->string())) co_return;
  state.set(State{State::Kind::reloading, {}});
  auto wait = waitForDevice(std::move(onInstalled));
  co_await std::move(wait);
}

// The user-level form: the devices load into the sound server at once and persist for later logins, with
// no password and no package; the version recorded is the shipped manifest's.
Task<void> VirtualMicInstaller::installOnDesktop(bool verifyOnly, std::function<void()> onInstalled) {
  std::weak_ptr<bool> alive = alive_;
  // This form needs no package, so there is nothing to look for and the state goes straight to
  // idle.
  if (verifyOnly) {
    state.set(State{});
    co_return;
  }
  state.set(State{State::Kind::installing, {}});
  {
    auto pause = sleepThrough(200ms);
    co_await std::move(pause);
  }
  if (!alive.lock()) co_return;
  auto* host = desktopDevices();
  std::string error;
  if (!host || !host->install(bundledVersion().value_or(""), &error)) {
    debugLog("virtual mic: install failed: " + error);
    state.set(State::failed(localized("安装未完成，请再试一次")));
    co_return;
  }
  debugLog("virtual mic: installed " + host->persistenceFile().string());
  state.set(State{State::Kind::reloading, {}});
  auto wait = waitForDevice(std::move(onInstalled));
  co_await std::move(wait);
}

Task<void> VirtualMicInstaller::reloadTask() {
  std::weak_ptr<bool> alive = alive_;
  state.set(State{State::Kind::reloading, {}});
  {
    auto pause = sleepThrough(200ms);
    co_await std::move(pause);
  }
  if (!alive.lock()) co_return;
  if (auto* host = desktopDevices()) {
    std::string error;
    if (!host->reload(&error)) {
      debugLog("virtual mic: reload failed: " + error);
      state.set(State::failed(localized("安装未完成，请再试一次")));
      co_return;
    }
  } else {
    const auto prompt = appDisplayName() + localized("要让系统认出虚拟麦克风，声音会断约 1 秒。");
    if (!runPrivileged(1, restartCommand(), prompt, "")) co_return;
  }
  auto wait = waitForDevice(nullptr);
  co_await std::move(wait);
}

Task<void> VirtualMicInstaller::waitForDevice(std::function<void()> loaded) {
  std::weak_ptr<bool> alive = alive_;
  for (int poll = 0; poll < 30; ++poll) {
    if (virtualMic()) continue;
    auto pause = sleepThrough(500ms);
    co_await std::move(pause);
    if (!alive.lock()) co_return;
  }
  // Raised whether or not the device appeared, and before state changes, so an observer of state
  // already finds the new number.
  generation.set(generation.peek() + 1);
  if (virtualMic()) {
    debugLog("virtual mic: loaded");
    // The state must be idle before the callbacks run, otherwise a next() or runTest() called from
    // them would return at once as busy.
    state.set(State{});
    if (onLoaded) onLoaded();
    if (loaded) loaded();
    auto pause = sleepThrough(800ms);
    co_await std::move(pause);
    if (!alive.lock()) co_return;
    // A callback may have started another action, or the device may have disappeared during the
    // pause, so both are checked again before the test.
    if (!state.peek().isBusy())
      if (auto device = virtualMic()) startTest(*device);
    co_return;
  }
  // With the driver present the message suggests loading it again; without it the installation
  // itself did not finish.
  state.set(State::failed(driverPresent() ? localized("系统还没认出它，点“让系统认出它”再试一次")
                                          : localized("安装未完成，请再试一次")));
}

Task<void> VirtualMicInstaller::testTask(OutputDevice device) {
  std::weak_ptr<bool> alive = alive_;
  state.set(State{State::Kind::testing, {}});
  // Without a micPermission callback the value is taken as 3, authorised, and the test goes ahead.
  int mic = micPermission ? micPermission() : 3;
  if (mic == 0 && requestMicPermission) {
    co_await requestMicPermission();
    if (!alive.lock()) co_return;
    // The request returns no answer of its own, so the permission is read a second time.
    mic = micPermission ? micPermission() : 3;
  }
  if (mic != 3) {
    // A missing permission is published as a test result with its message, while state returns to
    // idle and not to failed.
    test.set(TestResult{false, "", {}, localized("试音要用麦克风权限，请在系统设置里允许") + appDisplayName()});
    state.set(State{});
    co_return;
  }
  // Named locals: temporaries inside a co_await expression are not safe with this compiler.
  std::function<Task<void>()> play = [this, alive, device]() -> Task<void> {
    if (!alive.lock() || !speakThrough) co_return;
    auto speaking = speakThrough("Hi, can you hear me?", "en", device);
    co_await std::move(speaking);
  };
  auto run = LoopbackTest::run(device, "Hi, can you hear me?", play);
  auto result = co_await std::move(run);
  if (!alive.lock()) co_return;
  test.set(result);
  // max_element returns the end iterator for an empty range, which must not be dereferenced, so a
  // result without levels counts as a peak of 0.
  const float peak = result.levels.empty() ? 0.f : *std::max_element(result.levels.begin(), result.levels.end());
  debugLog("virtual mic test: mic=" + std::to_string(mic) + " heard=" + (result.heard ? "true" : "false") +
           " peak=" + decimalText(peak) + " speech=" + std::to_string(speechPermission ? speechPermission() : 0) +
           " text=" + result.text);
  state.set(State{});
}

}  // namespace ondrel
