/*
 * Loads one record's audio into a media player and mirrors its position, state and length into
 * published values that views read. Loading drops whatever was there, picks the file and registers
 * an observer whose ticks copy the media player's state. When a file fails, the tick logs it once
 * and, if no duration was read, lets the media player go on a later turn of the loop.
 */
#include "app/sidebar/recording_player.h"

#include <chrono>
#include <cmath>

#include "app/settings/debug_log.h"
#include "platform/runtime/run_loop.h"

namespace ondrel {

namespace audio = platform::audio;
using namespace std::chrono_literals;

RecordingPlayer::~RecordingPlayer() { unload(); }

void RecordingPlayer::load(const std::optional<Session>& session, const std::optional<std::filesystem::path>& recording) {
    load(session ? &*session : nullptr, recording);
}

void RecordingPlayer::load(const Session* session, const std::optional<std::filesystem::path>& recording) {
    if (!session) {
        unload();
        return;
    }
    // Loading a settled record again leaves its playback alone. With no media player and neither
    // flag set, as for a recording still being written, the file is looked for again.
    if (sessionID.peek() == session->id && (player || missing.peek() || unplayable.peek())) return;
    unload();
    std::optional<std::filesystem::path> file;
    if (session->sourcePath) file = std::filesystem::path(*session->sourcePath);
    else file = recording;
    if (!file) return;
    sessionID.set(session->id);
    own.set(!session->sourcePath);
    // A record without an end is measured up to now; a tick replaces this once the file's own
    // duration is known.
    const auto end = session->endedAt.value_or(platform::runtime::RunLoop::main().date());
    length.set(std::chrono::duration<double>(end - session->startedAt).count());
    std::error_code ec;
    if (std::filesystem::exists(*file, ec)) {
        player = std::make_unique<audio::MediaPlayer>(*file);
        reported_ = false;
        observer_ = player->addPeriodicTimeObserver(250ms, [this](double) { tick(); });
        return;
    }
    if (own.peek()) {
        // A recording still being written exists as its ".aac" form: not missing, only not ready yet.
        auto writing = *file;
        writing.replace_extension("aac");
        missing.set(!std::filesystem::exists(writing, ec));
    } else {
        missing.set(true);
    }
}

void RecordingPlayer::tick() {
    if (!player) return;
    time.setIfChanged(std::max(0.0, player->currentTime()));
    playing.setIfChanged(player->rate() > 0);
    if (auto d = player->duration(); d && std::isfinite(*d) && *d > 0) length.setIfChanged(*d);
    if (player->failed() && !reported_) {
        reported_ = true;
        debugLog("playback: cannot play the audio of " + sessionID.peek().value_or("?"));
        // Nothing of it could be read: no player is offered for it. Let go after this call of its observer,
        // before the views hear of it.
        if (player->duration()) unplayable.set(true);
        else
            platform::runtime::RunLoop::main().post([this, alive = std::weak_ptr<bool>(alive_), file = player.get()] {
                // The weak pointer covers this object's destruction. A load in between resets
                // `reported_`, which also catches a new media player at the old address.
                if (alive.expired() || player.get() != file || !reported_) return;
                dropPlayer();
                unplayable.set(true);
            });
    }
}

void RecordingPlayer::dropPlayer() {
    // The observer calls into this object, so it is removed while the media player still exists.
    if (observer_ && player) player->removeTimeObserver(*observer_);
    if (player) player->pause();
    observer_.reset();
    player.reset();
    playing.set(false);
}

void RecordingPlayer::unload() {
    dropPlayer();
    sessionID.set(std::nullopt);
    missing.set(false);
    unplayable.set(false);
    own.set(false);
    time.set(0);
}

std::optional<std::string> RecordingPlayer::lineID(const Session& session) const {
    if (sessionID.get() != session.id || !player) return std::nullopt;
    if (!playing.get() && !(time.get() > 0)) return std::nullopt;
    // Searched from the end, so the lines must be in order of time. The 0.2 s lets a line at 5.0
    // count from 4.8 on.
    for (auto it = session.lines.rbegin(); it != session.lines.rend(); ++it)
        if (it->t <= time.get() + 0.2) return it->id;
    return std::nullopt;
}

void RecordingPlayer::play(double from) {
    if (!player) return;
    time.set(from);
    player->seek(std::round(from * 600) / 600);
    player->play(rate.peek());
    playing.set(true);
}

void RecordingPlayer::nextRate() {
    // Goes 1, 1.5, 2 and back to 1; while paused, the new speed waits for the next start.
    rate.set(rate.peek() >= 2 ? 1.f : rate.peek() + 0.5f);
    if (playing.peek() && player) player->setRate(rate.peek());
}

}  // namespace ondrel
