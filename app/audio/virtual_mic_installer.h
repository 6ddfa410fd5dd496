#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/audio/loopback_recorder.h"
#include "app/audio/output_device.h"
#include "platform/audio/audio_system.h"
#include "platform/runtime/published.h"
#include "platform/runtime/task.h"
#include "platform/system/speech_recognition_access.h"

namespace ondrel {

// Gets the virtual audio driver installed and loaded, and tests its loopback. Main thread only. On a
// desktop sound server (an audio system with virtual devices) the devices are made at user level instead.
class VirtualMicInstaller {
 public:
  struct State {
    enum class Kind { idle, downloading, installing, reloading, testing, failed };
    Kind kind = Kind::idle;
    std::string message;  // failed only
    static State failed(std::string message) { return {Kind::failed, std::move(message)}; }
    bool isBusy() const { return kind != Kind::idle && kind != Kind::failed; }
    bool operator==(const State&) const = default;
  };
  using TestResult = ondrel::TestResult;

  // Where the system's files live: `root` stands for "/", resources for the application's resources.
  struct Paths {
    std::filesystem::path root = "/";
    std::filesystem::path resources;
    std::filesystem::path driver() const;
    std::filesystem::path installRecord() const;
    std::filesystem::path package() const;
    std::filesystem::path manifest() const;
  };

  explicit VirtualMicInstaller(Paths paths);
  ~VirtualMicInstaller();

  platform::runtime::Published<State> state{State{}};
  platform::runtime::Published<std::optional<TestResult>> test{std::nullopt};
  platform::runtime::Published<int> generation{0};

  std::function<platform::runtime::Task<void>(std::string text, std::string language, OutputDevice device)> speakThrough;
  std::function<void()> onLoaded;
  // Microphone permission (raw values: 0 not determined, 3 authorised) and its request; speech permission
  // (the same raw values), which the test only logs.
  std::function<int()> micPermission = [] { return 3; };
  std::function<platform::runtime::Task<void>()> requestMicPermission;
  std::function<int()> speechPermission = [] { return static_cast<int>(platform::system::speechRecognitionStatus()); };
  std::string webDomain = "ondrel.app";

  void next();
  void install(bool verifyOnly, std::function<void()> onInstalled);
  void reload();
  void runTest();
  bool passed() const { return test.peek() && test.peek()->heard; }
  // The task started last (installation, restart or self-test).
  const platform::runtime::TaskHandle& currentTask() const { return task_; }
  bool updateAvailable() const;
  // How the driver is installed: a driver bundle under the root (administrator rights, the audio server
  // restarted) or the desktop sound server's user-level devices (no password, no interruption).
  enum class Form { bundle, desktop };
  Form form() const { return desktopDevices() ? Form::desktop : Form::bundle; }
  // The installed form exists: the bundle on disk, or the desktop's persisted devices.
  bool driverPresent() const;

  std::optional<std::filesystem::path> bundledPackage() const;
  // The package named by ONDREL_AUDIO_PKG (`value`), honoured in development builds only.
  static std::optional<std::filesystem::path> packageOverride(const char* value, bool development);
  std::optional<std::string> installedVersion() const;
  std::optional<std::string> bundledVersion() const;
  static std::optional<std::string> manifestVersion(const std::optional<std::filesystem::path>& url);
  static const char* restartCommand();
  // The privileged install command for a package path.
  static std::string installCommand(const std::string& packagePath);
  // The script text authorised by the user.
  static std::string scriptSource(const std::string& command, const std::string& prompt);

 private:
  static platform::audio::VirtualDeviceHost* desktopDevices();
  std::optional<OutputDevice> virtualMic() const;
  platform::runtime::Task<void> installTask(bool verifyOnly, std::function<void()> onInstalled);
  platform::runtime::Task<void> installOnDesktop(bool verifyOnly, std::function<void()> onInstalled);
  platform::runtime::Task<void> reloadTask();
  platform::runtime::Task<void> testTask(OutputDevice device);
  platform::runtime::Task<void> waitForDevice(std::function<void()> onLoaded);
  bool runPrivileged(int action, const std::string& command, const std::string& prompt, const std::string& package);
  void startTest(const OutputDevice& device);

  Paths paths_;
  platform::runtime::TaskHandle task_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ondrel
