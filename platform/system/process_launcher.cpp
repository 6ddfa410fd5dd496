/*
 * Starts programs with posix_spawn and follows them by pid until they are reaped. A launcher turns
 * an argument vector into a Process: the system one returns a ChildProcess that polls with
 * waitpid, the recording one hands out fakes for tests. Callers reach either through shared(),
 * which takes the override slot when it is filled. findExecutable can supply the absolute path
 * that the system launch demands.
 */
#include "platform/system/process_launcher.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

extern char** environ;

namespace ondrel::platform::system {

namespace {

class ChildProcess final : public Process {
public:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ~ChildProcess() override {
        // Never leave a zombie behind: a child still running is ended with us.
        if (!reaped_) terminate();
    }
    int pid() const override { return pid_; }
    bool isRunning() override {
        // Once the child is reaped, its pid may be given to an unrelated process, so neither
        // waitpid nor kill may use it again.
        if (reaped_) return false;
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == 0) return true;
        // An error such as ECHILD lands here too: with no child left to wait for, it counts as
        // ended.
        reaped_ = true;
        return false;
    }
    void terminate() override {
        if (!isRunning()) return;
        kill(pid_, SIGTERM);
        // A player ends within milliseconds of SIGTERM; one that does not is killed after half a second.
        for (int i = 0; i < 50 && isRunning(); ++i) {
            timespec pause{0, 10'000'000};
            nanosleep(&pause, nullptr);
        }
        if (isRunning()) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
            reaped_ = true;
        }
    }

private:
    pid_t pid_;
    bool reaped_ = false;
};

class SystemLauncher final : public ProcessLauncher {
public:
    std::shared_ptr<Process> launch(const std::vector<std::string>& argv) override {
        if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return nullptr;
        std::vector<char*> raw;
        // The pointers borrow argv's own characters, so argv must stay unchanged until posix_spawn
        // returns; the list has to end in a null pointer.
        for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
        raw.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ) != 0) return nullptr;
        return std::make_shared<ChildProcess>(pid);
    }
};

std::shared_ptr<ProcessLauncher>& launcherOverride() {
    static std::shared_ptr<ProcessLauncher> launcher;
    return launcher;
}

}  // namespace

std::shared_ptr<ProcessLauncher> ProcessLauncher::system() {
    static auto launcher = std::make_shared<SystemLauncher>();
    return launcher;
}

// setShared(nullptr) empties the slot, which brings the system launcher back.
ProcessLauncher& ProcessLauncher::shared() { return launcherOverride() ? *launcherOverride() : *system(); }

void ProcessLauncher::setShared(std::shared_ptr<ProcessLauncher> launcher) { launcherOverride() = std::move(launcher); }

std::optional<std::string> ProcessLauncher::findExecutable(const std::string& name, std::optional<std::string> path) {
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    if (!path) {
        const char* env = std::getenv("PATH");
        path = env ? env : "/usr/bin:/bin";
    }
    std::istringstream folders(*path);
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (folder.empty() || folder[0] != '/') continue;  // relative entries would depend on the working folder
        const std::string candidate = folder + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

std::shared_ptr<Process> RecordingProcessLauncher::launch(const std::vector<std::string>& argv) {
    // Recorded before onLaunch decides, so a refused start shows in launches but not in processes,
    // and it still uses up a pid.
    launches.push_back(argv);
    auto process = std::make_shared<Fake>(nextPID_++);
    if (onLaunch && !onLaunch(argv, *process)) return nullptr;
    processes.push_back(process);
    return process;
}

}  // namespace ondrel::platform::system
