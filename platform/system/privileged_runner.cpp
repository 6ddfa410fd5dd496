/*
 * Runs actions that need administrator rights by starting a launcher with an argument vector and
 * translating its exit status into an outcome. One process-wide runner, guarded by a mutex, is
 * created on first use or set by setShared.
 */
#include "platform/system/privileged_runner.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>

extern char** environ;

namespace ondrel::platform::system {

namespace {
std::mutex gMutex;
std::shared_ptr<PrivilegedRunner>& slot() {
  static std::shared_ptr<PrivilegedRunner> runner;
  return runner;
}
}  // namespace

// The lock covers only the lookup. The reference stays valid while that runner remains in the
// slot, so replace it only when nobody is still using it. Setting null makes the next call build
// the default again.
PrivilegedRunner& PrivilegedRunner::shared() {
  std::lock_guard lock(gMutex);
  if (!slot()) slot() = std::make_shared<PkexecRunner>("/Library/Audio/Plug-Ins/HAL", [] {});
  return *slot();
}

void PrivilegedRunner::setShared(std::shared_ptr<PrivilegedRunner> runner) {
  std::lock_guard lock(gMutex);
  slot() = std::move(runner);
}

PrivilegedOutcome SimulatedPrivilegedRunner::run(const PrivilegedRequest& request) {
  requests.push_back(request);
  if (answer.kind == PrivilegedOutcome::Kind::success && onRun) onRun(request);
  return answer;
}

PkexecRunner::PkexecRunner(std::filesystem::path plugInFolder, std::function<void()> restartAudioServer, std::string launcher)
    : plugInFolder_(std::move(plugInFolder)), restart_(std::move(restartAudioServer)), launcher_(std::move(launcher)) {}

std::vector<std::string> PkexecRunner::argv(const PrivilegedRequest& request) const {
  if (request.action != PrivilegedRequest::Action::installPackage) return {};
  // Each path is an argument of its own, and "--" keeps cp from reading one as an option.
  return {launcher_, "/bin/cp", "-R", "--", (request.packagePath / "OndrelAudio.driver").string(), plugInFolder_.string() + "/"};
}

PrivilegedOutcome PkexecRunner::run(const PrivilegedRequest& request) {
  const auto args = argv(request);
  if (!args.empty()) {
    std::vector<char*> raw;
    // The pointers refer into args, which must stay unchanged until the spawn returns.
    for (const auto& a : args) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, raw[0], nullptr, nullptr, raw.data(), environ) != 0)
      return {PrivilegedOutcome::Kind::notCreated, std::nullopt, "pkexec could not be started"};
    int status = 0;
    pid_t waited;
    do waited = waitpid(pid, &status, 0);
    while (waited < 0 && errno == EINTR);
    if (waited < 0) return {PrivilegedOutcome::Kind::failed, 1, "wait failed"};
    // A launcher ended by a signal has no exit code and counts as 1.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    // pkexec: 126 when the dialog was dismissed, 127 when not authorised.
    if (code == 126) return PrivilegedOutcome::cancelled();
    if (code != 0) return {PrivilegedOutcome::Kind::failed, code, "exit status " + std::to_string(code)};
  }
  if (restart_) restart_();
  return PrivilegedOutcome::success();
}

}  // namespace ondrel::platform::system
