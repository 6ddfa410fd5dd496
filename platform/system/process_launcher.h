#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::platform::system {

// A child process started from an argument vector (never a shell string). Main thread.
class Process {
public:
    virtual ~Process() = default;
    virtual int pid() const = 0;
    // Still running; a child that ended is reaped here.
    virtual bool isRunning() = 0;
    // Asks it to end (SIGTERM, then SIGKILL when it lingers) and reaps it.
    virtual void terminate() = 0;
};

class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;
    // Starts argv[0] (an absolute path) with the rest as its arguments; none when it cannot start.
    virtual std::shared_ptr<Process> launch(const std::vector<std::string>& argv) = 0;

    // The launcher processes are started through (the system's unless a test set another).
    static ProcessLauncher& shared();
    static void setShared(std::shared_ptr<ProcessLauncher> launcher);
    static std::shared_ptr<ProcessLauncher> system();

    // The first executable file named `name` in the folders of $PATH (`path` when given).
    static std::optional<std::string> findExecutable(const std::string& name, std::optional<std::string> path = std::nullopt);
};

// Launches nothing real: records every argument vector and what was terminated. `onLaunch` stands in for
// the program (a test plays its file on the simulated audio system); answering false makes the start fail.
class RecordingProcessLauncher final : public ProcessLauncher {
public:
    class Fake final : public Process {
    public:
        explicit Fake(int pid) : pid_(pid) {}
        int pid() const override { return pid_; }
        bool isRunning() override { return running; }
        void terminate() override {
            if (running && onTerminate) onTerminate();
            running = false;
            terminated = true;
        }
        bool running = true;
        bool terminated = false;
        std::function<void()> onTerminate;

    private:
        int pid_;
    };

    std::shared_ptr<Process> launch(const std::vector<std::string>& argv) override;

    std::function<bool(const std::vector<std::string>& argv, Fake& process)> onLaunch;
    std::vector<std::vector<std::string>> launches;
    std::vector<std::shared_ptr<Fake>> processes;

private:
    int nextPID_ = 40000;
};

}  // namespace ondrel::platform::system
