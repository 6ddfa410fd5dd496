// Runs the few actions that need administrator rights. The request carries the script text the user is
// asked to authorise (kept for the log and tests) and the action itself; runners never hand a string built
// from input to a shell.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::platform::system {

struct PrivilegedRequest {
  enum class Action { installPackage, restartAudioServer };
  Action action = Action::restartAudioServer;
  std::string script;  // the authorised command as text
  std::string prompt;
  std::filesystem::path packagePath;  // installPackage
};

struct PrivilegedOutcome {
  enum class Kind { success, failed, notCreated };
  Kind kind = Kind::success;
  std::optional<int> errorNumber;  // -128: the user cancelled
  std::string description;
  static PrivilegedOutcome success() { return {}; }
  static PrivilegedOutcome cancelled() { return {Kind::failed, -128, "User canceled."}; }
};

class PrivilegedRunner {
 public:
  virtual ~PrivilegedRunner() = default;
  // Blocks until the user answered and the action finished.
  virtual PrivilegedOutcome run(const PrivilegedRequest& request) = 0;

  static PrivilegedRunner& shared();
  static void setShared(std::shared_ptr<PrivilegedRunner> runner);
};

// Records every request and answers with a scripted outcome; `onRun` lets a test perform the action.
class SimulatedPrivilegedRunner : public PrivilegedRunner {
 public:
  PrivilegedOutcome run(const PrivilegedRequest& request) override;
  std::vector<PrivilegedRequest> requests;
  PrivilegedOutcome answer;
  std::function<void(const PrivilegedRequest&)> onRun;
};

// Linux: pkexec with an argument vector. The package is a folder holding "OndrelAudio.driver"; installing
// copies that bundle into the plug-in folder and, only when the copy succeeded, restarts the audio server
// by calling `restartAudioServer` (the in-process audio system stand-in needs no rights). `launcher` is
// the program that gains the rights (tests name a stand-in).
class PkexecRunner : public PrivilegedRunner {
 public:
  PkexecRunner(std::filesystem::path plugInFolder, std::function<void()> restartAudioServer,
               std::string launcher = "pkexec");
  PrivilegedOutcome run(const PrivilegedRequest& request) override;

  // The argument vector for a request (empty when no program is needed).
  std::vector<std::string> argv(const PrivilegedRequest& request) const;

 private:
  std::filesystem::path plugInFolder_;
  std::function<void()> restart_;
  std::string launcher_;
};

}  // namespace ondrel::platform::system
