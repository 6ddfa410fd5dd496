/*
 * Runs one playback of the sample: play() starts an external player process, notes the start time
 * and sets a repeating timer, whose ticks publish the elapsed time until the length is reached and
 * stop() ends it. The timer, not the process, decides when playback is over, so the published
 * state runs the same course without sound.
 */
#include "app/onboarding/sample_player.h"

#include "app/settings/debug_log.h"
#include "platform/runtime/run_loop.h"
#include "platform/storage/paths.h"
#include "platform/system/process_launcher.h"

namespace ondrel {

using platform::runtime::RunLoop;
using platform::system::ProcessLauncher;

SamplePlayer::SamplePlayer() : SamplePlayer(platform::storage::resourcesFolder()) {}

SamplePlayer::SamplePlayer(std::filesystem::path resources)
    : resources_(std::move(resources)), started_(RunLoop::main().now()) {}

// Ends a player process that is still running.
SamplePlayer::~SamplePlayer() { stop(); }

std::optional<int> SamplePlayer::speakerAt(double at) {
    // At 2.34 the first turn is already over and the next starts at 2.56, so the result is empty.
    // NaN fails both comparisons and matches no turn.
    for (const Turn& turn : turns)
        if (turn.start <= at && at < turn.end) return turn.speaker;
    return std::nullopt;
}

std::optional<int> SamplePlayer::speaker() const {
    if (!playing.get()) return std::nullopt;
    return speakerAt(elapsed.get());
}

std::optional<std::filesystem::path> SamplePlayer::resource() const {
    std::error_code ec;
    auto file = resources_ / "sample.wav";
    // The error code overload reports a missing or unreadable path as false instead of throwing.
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    return file;
}

std::optional<std::vector<std::string>> SamplePlayer::playerCommand(const std::filesystem::path& file) {
    for (const char* name : {"paplay", "pw-play"})
        if (auto program = ProcessLauncher::findExecutable(name)) return std::vector<std::string>{*program, file.string()};
    return std::nullopt;
}

void SamplePlayer::play() {
    // A second call during a run must not start another process or reset the clock.
    if (playing.peek()) return;
    auto file = resource();
    if (!file) {
        debugLog("sample: no sample in " + resources_.string());
        return;
    }
    // Without a player the playback runs its course in silence.
    if (auto command = playerCommand(*file)) {
        audio_ = ProcessLauncher::shared().launch(*command);
        if (!audio_) debugLog("sample: " + (*command)[0] + " did not start");
    } else {
        debugLog("sample: no player (paplay, pw-play)");
    }
    started_ = RunLoop::main().now();
    playing.set(true);
    played.set(true);
    elapsed.set(0);
    // The timer lives with the player, so a tick never outlives it.
    timer_ = platform::runtime::Timer::every(kTick, [this] { tick(); });
}

void SamplePlayer::tick() {
    // Measured from the start time and not summed over ticks, so late ticks add no drift.
    elapsed.set(std::chrono::duration<double>(RunLoop::main().now() - started_).count());
    if (elapsed.peek() >= kLength) stop();
}

// Can be called at any time, also twice. played and elapsed keep their values.
void SamplePlayer::stop() {
    timer_.cancel();
    if (audio_) {
        if (audio_->isRunning()) audio_->terminate();
        audio_.reset();
    }
    playing.set(false);
}

}  // namespace ondrel
