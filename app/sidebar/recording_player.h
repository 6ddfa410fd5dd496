#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/records/session.h"
#include "platform/audio/media_player.h"
#include "platform/runtime/published.h"

namespace ondrel {

// Plays back one record's audio in the main window: the imported source file, else the meeting's own
// recording. Publishes the playhead every quarter second. Main thread.
class RecordingPlayer {
public:
    template <class T>
    using Published = platform::runtime::Published<T>;

    RecordingPlayer() = default;
    ~RecordingPlayer();
    RecordingPlayer(const RecordingPlayer&) = delete;
    RecordingPlayer& operator=(const RecordingPlayer&) = delete;

    Published<std::optional<std::string>> sessionID;
    Published<bool> playing{false};
    Published<double> time{0};
    Published<double> length{0};
    Published<bool> missing{false};
    // The loaded file holds no audio that can be played (unreadable, damaged, no sound track); once known
    // at opening, the file's player is let go.
    Published<bool> unplayable{false};
    Published<bool> own{false};
    Published<float> rate{1};
    // The loaded file's media player; the player bar drives it too.
    std::unique_ptr<platform::audio::MediaPlayer> player;

    // `recording`: the record's own "system.m4a" when it has audio.
    void load(const std::optional<Session>& session, const std::optional<std::filesystem::path>& recording);
    // The same, reading the record where it is (null for none).
    void load(const Session* session, const std::optional<std::filesystem::path>& recording);
    void unload();
    std::optional<std::string> lineID(const Session& session) const;
    void play(double from);
    void nextRate();

private:
    void tick();
    void dropPlayer();
    std::optional<platform::audio::MediaPlayer::Token> observer_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool reported_ = false;  // the failure of the loaded file is logged once
};

}  // namespace ondrel
