#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "platform/runtime/clock.h"
#include "platform/runtime/serial_queue.h"
#include "platform/runtime/timer.h"

namespace ondrel::platform::runtime {
class RunLoop;
}

namespace ondrel::platform::audio {

class AudioSystem;

// Plays one media file (any file the audio reader decodes: M4A, ADTS, WAV, MP3, a video's audio) through
// the audio system's default output. The file is opened and decoded on the player's own thread; seeks
// land on the exact sample; faster speeds keep the pitch (time stretching, not resampling). The playhead
// counts the frames the output device took. At the end playback stops, its rate back to 0. Main thread.
class MediaPlayer {
public:
    using Token = std::uint64_t;

    explicit MediaPlayer(std::filesystem::path file);
    MediaPlayer(std::filesystem::path file, std::shared_ptr<AudioSystem> system, runtime::RunLoop& loop);
    ~MediaPlayer();
    MediaPlayer(const MediaPlayer&) = delete;
    MediaPlayer& operator=(const MediaPlayer&) = delete;

    // Starts playing at once at `rate` (above 0) from the playhead; a rate of 0 or less pauses.
    void play(float rate);
    void pause();
    // 0 while paused, after the end and when the file cannot be played.
    float rate() const;
    // While playing: plays on at `rate` from where it is; paused: starts playing.
    void setRate(float rate) { play(rate); }
    // Moves the playhead to `seconds` exactly, playing or not.
    void seek(double seconds);
    // The playhead in seconds from the file's start.
    double currentTime() const;
    // The file's length, once the opening thread knows it and it is finite and above 0.
    std::optional<double> duration() const;
    // The file could not be opened, holds no audio or broke off while decoding.
    bool failed() const;
    // At least `seconds` of sound from the playhead on are decoded, or the file ends before: the output's
    // next cycles play without a gap.
    bool ready(double seconds = 0) const;
    // Waits (on the decoding thread's progress, at most `limit`) until ready(seconds); for tests and
    // benchmarks that drive the output themselves.
    bool waitUntilReady(double seconds, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // Calls `block` with the playhead every `interval` on the run loop's clock.
    Token addPeriodicTimeObserver(runtime::Duration interval, std::function<void(double)> block);
    void removeTimeObserver(Token token);

    struct Engine;

private:
    void startOutput();
    void stopOutput();

    std::shared_ptr<Engine> engine_;
    std::shared_ptr<AudioSystem> system_;
    runtime::RunLoop& loop_;
    std::map<Token, runtime::Timer> observers_;
    Token nextToken_ = 1;
    // The output's IO proc while playing, called on a queue of its own so a busy main thread never starves it.
    runtime::SerialQueue output_{"app.ondrel.desktop.playback"};
    std::uint32_t device_ = 0;
    std::uint64_t proc_ = 0;
    bool running_ = false;
};

}  // namespace ondrel::platform::audio
