#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/published.h"
#include "platform/runtime/timer.h"

namespace ondrel::platform::system {
class Process;
}

namespace ondrel {

// Plays the sample call through the desktop's command-line player in a process of its own, so the capture
// of the system output hears it as another application's sound. Keeps the play time and knows who talks
// when. Main thread only.
class SamplePlayer {
public:
    struct Turn {
        int speaker;
        double start, end;  // seconds; the start counts, the end does not
    };
    static constexpr std::array<Turn, 3> turns{{{0, 0.25, 2.34}, {1, 2.56, 6.97}, {0, 7.17, 8.45}}};
    static constexpr double kLength = 8.8;
    static constexpr platform::runtime::Duration kTick = std::chrono::milliseconds(100);

    // The sample among the application's resources.
    SamplePlayer();
    explicit SamplePlayer(std::filesystem::path resources);
    ~SamplePlayer();
    SamplePlayer(const SamplePlayer&) = delete;
    SamplePlayer& operator=(const SamplePlayer&) = delete;

    platform::runtime::Published<bool> playing{false};
    platform::runtime::Published<bool> played{false};
    platform::runtime::Published<double> elapsed{0};

    // Who talks now (0 Emma, 1 George), none while not playing or between turns.
    std::optional<int> speaker() const;
    // The speaker of the turn that holds `at` seconds.
    static std::optional<int> speakerAt(double at);

    void play();
    void stop();

    // The resource "sample" (a WAV file: neither player reads AAC); none when it is missing.
    std::optional<std::filesystem::path> resource() const;
    // The player's argument vector: paplay (PipeWire's Pulse server has it too), else pw-play; none without
    // either on $PATH.
    static std::optional<std::vector<std::string>> playerCommand(const std::filesystem::path& file);

private:
    void tick();

    std::filesystem::path resources_;
    std::shared_ptr<platform::system::Process> audio_;
    platform::runtime::Timer timer_;
    platform::runtime::MonoTime started_;
};

}  // namespace ondrel
