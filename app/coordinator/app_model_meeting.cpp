/*
 * Carries a meeting from start to end and publishes its state for the windows. Interpreter lines
 * and the listening engines' segments become lines in the session store, while maps from caption
 * and segment ids let later translations, refined texts and voices find them. Running texts take a
 * shorter path through liveMain to the published strings and the subtitle bar, copying only what
 * changed. Words on either path feed the end watch, which watchEnd() ticks and which may stop the
 * meeting. startInterpreting() resets the meeting's state before the interpreter starts; stop()
 * lets engines and waiting lines write before the record closes.
 */
#include <chrono>
#include <cmath>

#include "app/ai/ai_settings.h"
#include "app/aisettings/ai_page_state.h"
#include "app/audio/audio_devices.h"
#include "app/audio/mic_users.h"
#include "app/audio/system_audio_tap.h"
#include "app/coordinator/app_model.h"
#include "app/diagnostics/diagnostics.h"
#include "app/listening/heard_text.h"
#include "app/records/history_import.h"
#include "app/records/session_store.h"
#include "app/records/transcript_export.h"
#include "app/relay/relay_client.h"
#include "app/settings/app_settings.h"
#include "app/settings/debug_log.h"
#include "app/settings/dev_build.h"
#include "app/settings/ondrel_languages.h"
#include "app/settings/ondrel_settings.h"
#include "app/speakers/speaker_naming.h"
#include "app/speakers/speaker_tagger.h"
#include "app/updates/updates.h"
#include "platform/audio/audio_system.h"
#include "platform/runtime/weak_hook.h"
#include "platform/storage/defaults.h"
#include "platform/storage/paths.h"
#include "platform/text/localization.h"
#include "platform/text/unicode.h"
#include "platform/ui/application.h"
#include "platform/ui/window.h"

namespace ondrel {

namespace runtime = platform::runtime;
using platform::text::localized;
using runtime::Task;
using runtime::weakHook;

namespace {

// Signed: negative when `to` lies before `from`. Callers that need a place in a record raise it to
// 0 themselves.
double secondsBetween(runtime::Date from, runtime::Date to) { return std::chrono::duration<double>(to - from).count(); }

// Counts code points, not bytes: "好" takes three bytes in UTF-8 but is one letter, which is too
// few for recordHeard() to ask for a voice.
int lettersIn(const std::string& text) {
    int n = 0;
    for (char32_t c : platform::text::toCodepoints(text)) n += platform::text::isLetter(c) ? 1 : 0;
    return n;
}

// Segments whose lines are remembered for their translation and refined text.
constexpr size_t heardLinesKept = 200;

// Negative seconds move the time back; autoEnd() uses that to subtract the grace period.
runtime::Date offset(runtime::Date at, double seconds) {
    return at + std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(seconds));
}

bool blank(const std::string& text) { return platform::text::trimWhitespaceAndNewlines(text).empty(); }

// Brings `to` to `prefix` + `text`, whose first `kept` bytes are those it had when this writer last wrote
// `to` and left it at revision `mine`: while nobody else wrote it since, only the rest is copied. Tells
// its subscribers as set() does.
void follow(runtime::Published<std::string>& to, std::string_view prefix, std::string_view text, std::size_t kept,
            std::uint64_t& mine) {
    // Someone else wrote the value, so its bytes cannot be relied on and the whole text is copied.
    if (to.revision() != mine) kept = 0;
    // Counts the coming modify() as one step. It is taken beforehand, so a write made by a
    // subscriber during the call shows up as a mismatch next time instead of passing for this
    // writer's own.
    mine = to.revision() + 1;
    to.modify([&](std::string& value) {
        // With "Hello" in place, kept at 5 and a new text of "Hello there", only " there" is
        // appended. With kept at 0 the value is emptied, and the prefix and the text are both
        // written again.
        value.resize(std::min(kept, value.size()));
        if (value.size() < prefix.size()) value.append(prefix.substr(value.size()));
        value.append(text.substr(value.size() - prefix.size()));
    });
}

}  // namespace

// ---- the interpreter watch ---------------------------------------------------------------------------------

void AppModel::watchInterpreter() {
    // The callbacks hold the model weakly, so being hooked into the interpreter does not keep it
    // alive.
    auto weak = weak_from_this();
    auto& interp = interpreter();
    interp.onLine = weakHook(weak, [](AppModel& m, const Interpreter::Line& line) { m.interpreterLine(line); });
    interp.onLineTranslation = weakHook(weak, [](AppModel& m, const std::string& caption, const std::string& text) {
        // Captions are listed only for lines written without a translation. One that came
        // complete, was already answered or belongs to a stopped meeting is not found, and its
        // text is dropped.
        auto it = m.captionLineIDs.find(caption);
        if (it == m.captionLineIDs.end()) return;
        // Copied out before the erase, which destroys the entry it comes from.
        const auto lineID = it->second;
        m.captionLineIDs.erase(it);
        m.store_->setTranslation(lineID, text);
    });
    interp.onWords = weakHook(weak, [](AppModel& m) {
        // Tells stop() that the record had speech. speechHeard below is a separate flag that
        // limits the reveal to the first words of a meeting.
        m.interpretedSpeech = true;
        if (!m.speechHeard && m.interpreter().isRunning()) {
            m.speechHeard = true;
            m.revealLiveMeeting(false);
        }
        m.heardWords();
    });
    interpreterWatch_.push_back(interp.liveThem.sink(weakHook(weak, [](AppModel& m, const Interpreter::LiveText& pair) {
        // A text that arrives after the interpreter has stopped must not replace what is shown.
        if (!m.interpreter().isRunning()) return;
        m.followThem(pair);
    })));
    interpreterWatch_.push_back(interp.liveMe.sink(weakHook(weak, [](AppModel& m, const Interpreter::LiveText& pair) {
        // An empty pair is skipped, so the last words stay in view. Its revision is not noted
        // either, and the next pair is therefore copied in full.
        if (!m.interpreter().isRunning() || (pair.src.empty() && pair.dst.empty())) return;
        m.followMe(pair);
        if (m.settings_->displayMode.peek() != "bar") return;
        if (!m.overlay_->isShown()) m.overlay_->show();
        m.overlay_->setSpeaking(OverlaySpeaking{SpeakPhase::speaking, pair.src, pair.dst});
    })));
    interpreterWatch_.push_back(interp.phase.sink([weak](const Interpreter::Phase& phase) {
        // Posted to the main loop instead of handled inside the sink: a failure leads to stop(),
        // which stops the very interpreter that is publishing the phase. The phase is captured by
        // value for the same delay.
        runtime::RunLoop::main().post([weak, phase] {
            if (auto m = weak.lock()) m->phaseChanged(phase);
        });
    }));
}

void AppModel::interpreterLine(const Interpreter::Line& turn) {
    // A turn that arrives with no live record is dropped.
    const auto started = store_->liveStart();
    if (!started) return;
    ++interpretLineCounter;
    TranscriptLine line;
    // Both sides share one counter, giving ids such as "m7-g" and "h8-g". The ending keeps them
    // apart from the "h8" that heardLine() makes from a segment id.
    line.id = (turn.side == "me" ? "m" : "h") + std::to_string(interpretLineCounter) + "-g";
    // A turn that already has its translation waits for nothing, so only untranslated captions are
    // noted for onLineTranslation.
    if (turn.captionID && !turn.dst) captionLineIDs[*turn.captionID] = line.id;
    // A turn that began before the record did is placed at 0.
    line.t = std::max(0.0, secondsBetween(*started, turn.startedAt));
    line.speaker = turn.side;
    line.src = HeardText::clean(turn.src);
    line.dst = turn.dst;
    line.srcLang = turn.srcLang;
    line.dstLang = turn.dstLang;
    store_->append(line);
    heardWords();
}

// ---- the listening engine's finished lines -----------------------------------------------------------------

void AppModel::heardOnline(const Segment& segment, double duration) { recordHeard(segment, duration); }

void AppModel::heardDraft(ListenEngine::Role side, const std::string& source, const std::string& translation) {
    auto& engine = side == ListenEngine::Role::main ? listen() : roomListen();
    // Words in a language the meeting is not in are not shown as said.
    const std::string said = engine.mismatch && !engine.recordable() ? std::string() : source;
    (side == ListenEngine::Role::main ? liveMain : liveRoom) = {said, translation, now()};
    // liveMain was just replaced, so the bytes the interpreter's text had there are gone. The mark
    // makes followThem() copy its next text whole.
    if (side == ListenEngine::Role::main) liveCopies_.them = LiveCopies::none;
    // Nothing counts as kept, so the published texts are copied whole. For a room draft they still
    // come from liveMain; the room's words only count as speech.
    showLive(said, LiveKept{});
}

void AppModel::heardInRoom(const Segment& segment, double duration) {
    const auto record = store_->liveID.peek();
    const auto started = store_->liveStart();
    // heardLine() appends without checking, so the record has to be known to exist before it is
    // called.
    if (!record || !started || !store_->session(record)) return;
    const double back = std::isfinite(duration) && duration > 0 ? duration : 0;
    // The time may be negative here, as heardLine() raises it to 0. The room's lines carry "room"
    // as their origin and never ask for a voice.
    heardLine(*record, segment, secondsBetween(*started, now()) - back, segment.translation, std::nullopt, "room");
}

void AppModel::recordHeard(const Segment& segment, double duration) {
    const auto record = store_->liveID.peek();
    const auto started = store_->liveStart();
    if (!record || !started) return;
    const double back = std::isfinite(duration) && duration > 0 ? duration : 0;
    // A line finished 10 seconds into the record with a duration of 4 is placed at 6; with a
    // duration of 30 it is placed at 0.
    const double t = std::max(0.0, secondsBetween(*started, now()) - back);
    // With voices off, no samples or fewer than two letters there is no voice to wait for, so the
    // line is written at once.
    if (!settings_->speakerVoices.peek() || !segment.voiceSamples || lettersIn(segment.text) < 2) {
        appendHeard(segment, t, segment.translation, true);
        return;
    }
    // The line waits for its voice; what arrives for it meanwhile is kept, and it lands in the record it
    // was heard in even when that one has ended by then.
    heardLines_[segment.id] = HeardLine{*record};
    // Used by stop() when the meeting ends before the voice is found. Capturing `this` is enough
    // because the function lives in the model's own map; the record id is copied because another
    // record may be live later.
    heardLines_[segment.id].writeWithoutVoice = [this, segment, t, record = *record] {
        heardLine(record, segment, t, segment.translation, std::nullopt);
    };
    // The answer may come after the model is gone, hence the weak pointer. The time and record are
    // those of the moment of hearing, so a slow answer neither moves the line nor puts it in a
    // later record.
    speakers_->voice(*segment.voiceSamples, [weak = weak_from_this(), segment, t, record = *record](
                                                std::optional<int64_t> voice) {
        if (auto m = weak.lock()) m->voiceFound(record, segment, t, voice);
    });
}

void AppModel::voiceFound(const std::string& record, const Segment& segment, double t, std::optional<int64_t> voice) {
    auto it = heardLines_.find(segment.id);
    if (it != heardLines_.end() && it->second.line) {
        // Written at the meeting's end while its voice was still being found.
        if (voice) store_->setLineVoices(record, {*it->second.line}, *voice);
        // Returns even without a voice, since writing the line again would put it in the record
        // twice.
        return;
    }
    // Also reached when no voice was found: the line is then written without one. An entry already
    // pushed out of the map is made anew by heardLine(), without the answers that had been kept in
    // it.
    heardLine(record, segment, t, segment.translation, voice);
}

void AppModel::appendHeard(const Segment& segment, double t, std::optional<std::string> translation, bool tag) {
    const auto record = store_->liveID.peek();
    // Without a live record that the store still knows, nothing is written and nothing is tagged.
    if (!record || !store_->session(record)) return;
    const auto lineID = heardLine(*record, segment, t, std::move(translation), std::nullopt);
    // Tagging needs the id of a written line, so it comes after heardLine(). The voice then
    // reaches a line that is already in the record.
    if (tag && settings_->speakerVoices.peek() && segment.voiceSamples && lettersIn(segment.text) >= 2)
        speakers_->tag(lineID, *segment.voiceSamples);
}

std::string AppModel::heardLine(const std::string& record, const Segment& segment, double t,
                                std::optional<std::string> translation, std::optional<int64_t> voice,
                                std::optional<std::string> via) {
    // Finds the entry recordHeard() made, with any answers kept meanwhile, or creates one for a
    // line written directly.
    auto& heard = heardLines_[segment.id];
    // The lowest segment id is taken as the oldest. The segment being written is passed over even
    // when it is the lowest, because `heard` refers to its entry. Later answers for a dropped
    // segment are ignored.
    while (heardLines_.size() > heardLinesKept) {
        auto oldest = heardLines_.begin();
        heardLines_.erase(oldest->first == segment.id ? std::next(oldest) : oldest);
    }
    heard.record = record;
    TranscriptLine line;
    line.id = "h" + std::to_string(segment.id);
    // The last guard for all callers: a time that is not finite becomes 0, and so does a negative
    // one.
    line.t = std::isfinite(t) ? std::max(0.0, t) : 0;
    line.speaker = "them";
    // A refined text that arrived while the line waited for its voice replaces the first one, and
    // the same goes for the translation below.
    line.src = heard.text.value_or(segment.text);
    line.dst = heard.translation ? heard.translation : std::move(translation);
    line.srcLang = segment.sourceCode;
    line.dstLang = settings_->resolvedTarget(segment.sourceCode);
    line.voice = voice;
    line.via = std::move(via);
    // From here on translated() and refined() write to the store instead of keeping their answers.
    heard.line = line.id;
    // If the refined text came before the line was written, no further answer will take the line
    // out of settling, so it must not be put in.
    if (segment.refining && !heard.refinedAlready) {
        auto waiting = settling.peek();
        waiting.insert(line.id);
        settling.set(std::move(waiting));
    }
    // Both are now part of the line and are not needed again.
    heard.translation.reset();
    heard.text.reset();
    store_->append(line, record);
    // A late voice can write into a record that has ended. Such a line must not restart the
    // silence clock of the meeting now running.
    if (store_->liveID.peek() == record) heardWords();
    return line.id;
}

void AppModel::translated(int segmentID, const std::string& text) {
    auto it = heardLines_.find(segmentID);
    // Segments without an entry, never heard here or long pushed out, have no line to change.
    if (it == heardLines_.end()) return;
    auto& heard = it->second;
    if (heard.line)
        store_->setTranslation(heard.record, *heard.line, text);
    else
        heard.translation = text;
}

void AppModel::refined(int segmentID, const std::string& text) {
    auto it = heardLines_.find(segmentID);
    if (it == heardLines_.end()) return;
    auto& heard = it->second;
    // The refiner answers an empty text where its second pass heard nothing: the first text stays.
    const bool keep = blank(text);
    // The answer counts as given even when it is blank; otherwise heardLine() would mark the line
    // as settling with nothing left to clear it.
    if (!heard.line) {
        heard.refinedAlready = true;
        if (!keep) heard.text = text;
        return;
    }
    // Publishes only when the line was in the set, so an answer for a line that was not settling
    // leaves subscribers undisturbed.
    if (settling.peek().contains(*heard.line)) {
        auto waiting = settling.peek();
        waiting.erase(*heard.line);
        settling.set(std::move(waiting));
    }
    if (!keep) store_->setSource(heard.record, *heard.line, text);
}

void AppModel::phaseChanged(const Interpreter::Phase& phase) {
    using Kind = Interpreter::Phase::Kind;
    switch (phase.kind) {
        // The status keeps its last text, which is passed on to the bar again below.
        case Kind::idle: break;
        case Kind::connecting: status.set(localized("正在连接翻译…")); break;
        case Kind::live:
            status.set(localized("正在同传"));
            // Clears the bar's status line. The early return keeps the status text from being put
            // back there by the common ending.
            overlay_->setStatus("");
            refresh();
            return;
        case Kind::reconnecting: status.set(localized("网络波动，正在重新连接…")); break;
        case Kind::failed:
            interpreterProblem.set(phase.message);
            status.set(phase.message);
            // Without a live record there is nothing to stop, and only the message is shown.
            if (store_->liveID.peek()) {
                stop(std::nullopt);
                // The stopped listening engines report their pause; the failure is what stays in view.
                status.set(phase.message);
                // The meeting ended on its own: its failure is told on the panel's idle page, which no
                // window shows otherwise.
                if (openPanel) openPanel();
            }
            break;
    }
    overlay_->setStatus(status.peek());
    refresh();
}

// ---- start -------------------------------------------------------------------------------------------------

void AppModel::start(bool byUser) {
    // A meeting already running, a missing sign-in or a call that does not come from the user each
    // end here without a message.
    if (interpreter().isRunning()) return;
    if (!relay_->auth.peek()) return;
    if (!byUser) return;
    startInterpreting(true);
}

void AppModel::startInterpreting(bool byUser) {
    auto weak = weak_from_this();
    interpreterProblem.set(std::nullopt);
    // Comes before the interpreter starts, because interpreterLine() drops turns while no record
    // is live.
    store_->begin();
    diagnostics_->begin();
    liveSource.set("");
    liveTranslation.set("");
    liveRoom = {};
    speechHeard = false;
    interpretedSpeech = false;
    // Lines of the last meeting whose refined text never came would otherwise still count as
    // waiting.
    settling.set({});
    meetingSubtitles.set(std::nullopt);
    autoEnded.set(false);
    // A fresh watch with no pending end; silence is counted from this moment.
    endWatch = MeetingEndWatch{endConfig(), std::nullopt, now(), {}};
    setEnding(std::nullopt);
    auto& interp = interpreter();
    interp.micDevice = weakHook(weak, [](AppModel& m) { return m.systemMic().recordingDevice(); });
    // A key still noted as down from earlier would otherwise count as held in this meeting.
    talkKeyDown.set(false);
    // Without push-to-talk the hook has to be cleared, or one left by an earlier meeting would go
    // on asking for the key.
    if (ondrel_->pushToTalk.peek())
        interp.talkHeld = weakHook(weak, [](AppModel& m) { return m.talkKeyDown.peek(); });
    else
        interp.talkHeld = nullptr;
    if (ondrel_->pushToTalk.peek() && settings_->speakEnabled.peek()) applyTalkKey();
    // liveFolder() must have a value here, so the record has to be open first. With recording off
    // the tap is told so, in case an earlier target is still set.
    if (settings_->recordAudio.peek())
        interp.tapFeed().setRecording(liveFolder().value() / "system.m4a");
    else
        interp.tapFeed().setRecording(std::nullopt);
    interp.start({ondrel_->mine.peek(), ondrel_->theirs.peek(), ondrel_->remoteVoice.peek(),
                  settings_->speakEnabled.peek()});
    // This and applySystemMic() both ask whether the interpreter is running, so they have to
    // follow its start.
    showDisplay(byUser);
    applySystemMic();
    refresh();
}

void AppModel::showDisplay(bool force) {
    if (auto* window = notesWindow()) window->hide();
    const bool bar = settings_->displayMode.peek() == "bar";
    const bool meeting = interpreter().isRunning();
    if (bar && meeting)
        overlay_->show();
    else
        overlay_->hide();
    if (!meeting) return;
    // Without force the live meeting is selected only once something was said, and no window is
    // opened.
    if (!force) {
        if (speechHeard) revealLiveMeeting(false);
        return;
    }
    // A start by the user opens the main window in notes mode. In bar mode the meeting is only
    // selected there.
    revealLiveMeeting(!bar);
}

void AppModel::revealLiveMeeting(bool open) {
    if (open) {
        mainPane.set(MainPane::meetings);
        if (openMainWindow) openMainWindow();
    }
    if (auto live = store_->liveID.peek()) {
        // Cleared first so that asking for the record already selected still reaches subscribers
        // as a change.
        mainShow.set(std::nullopt);
        mainShow.set(*live + ",transcript");
    }
}

void AppModel::setSubtitleBar(bool on) {
    settings_->displayMode.set(on ? "bar" : "notes");
    settings_->save();
    announce();
    // Between meetings switching on only saves the mode, and showDisplay() brings up the bar at
    // the next start.
    if (!on)
        overlay_->hide();
    else if (interpreter().isRunning())
        overlay_->show();
    debugLog(std::string("subtitle bar ") + (on ? "on" : "off"));
}

void AppModel::setOverlayAuto(bool on) {
    settings_->overlayAuto.set(on);
    settings_->save();
    overlay_->modeChanged();
    announce();
}

void AppModel::showLiveDisplay() {
    // Notes mode opens the window; in bar mode a missing bar is shown, and one that is hidden by
    // hand or collapsed is toggled. A bar that is already open is left as it is.
    if (settings_->displayMode.peek() != "bar")
        revealLiveMeeting(true);
    else if (!overlay_->isShown())
        overlay_->show();
    else if (overlay_->manualHidden() || !overlay_->expanded())
        overlay_->toggleManual();
}

// ---- stop ----------------------------------------------------------------------------------------------------

void AppModel::requestStop() {
    // The question is asked only when a running meeting has lines to lose sight of; otherwise the
    // stop goes ahead at once.
    if (interpreter().isRunning()) {
        if (auto record = store_->session(store_->liveID.peek()); record && !record->lines.empty()) {
            // Asked from the panel, the question would otherwise open behind other windows.
            platform::ui::Application::activate();
            platform::ui::Alert alert;
            alert.messageText = localized("结束这场会议？");
            const auto started = store_->liveStart().value_or(now());
            alert.informativeText = localized("已记录 ") + TranscriptExport::clock(secondsBetween(started, now())) +
                                    " · " + std::to_string(record->lines.size()) +
                                    localized(" 句。结束后停止收听。");
            alert.buttons = {localized("结束会议"), localized("继续记录")};
            // Ending is the destructive choice; Return keeps recording.
            alert.destructiveButton = 0;
            alert.returnButton = 1;
            // The result is an index into the buttons above, so the order there decides which
            // answer ends the meeting.
            if (platform::ui::runAlert(alert) == 0) stop(std::nullopt);
            return;
        }
    }
    stop(std::nullopt);
}

void AppModel::stop(std::optional<Date> endedAt) {
    autoEnded.set(false);
    endWatch.reset();
    setEnding(std::nullopt);
    diagnostics_->end();
    auto& interp = interpreter();
    interp.stop();
    // Captions whose translation never came: their lines belong to the meeting that ends here.
    captionLineIDs.clear();
    // The listening engines end too (idle ones only report their pause); what they still hold reaches
    // the record before it closes.
    listen().stop();
    // Comes while the record is still open, as segments an engine releases now are written only to
    // a live record.
    roomListen().stop();
    interp.tapFeed().setRecording(std::nullopt);
    speak().setRecording(std::nullopt);
    // Read after the engines have let go of their lines and before end() closes the record; the
    // voice lines and the naming below both need it.
    const auto live = store_->liveID.peek();
    // Lines still waiting for their voice are written now: a meeting whose every line waits is not empty.
    std::vector<std::function<void()>> waiting;
    // Collected first and run afterwards: each write goes through heardLine(), which may add or
    // erase entries of the map being walked. Lines waiting for an earlier record are left to their
    // own voice answer.
    for (auto& [id, heard] : heardLines_)
        if (live && heard.record == *live && !heard.line && heard.writeWithoutVoice)
            waiting.push_back(std::exchange(heard.writeWithoutVoice, nullptr));
    for (auto& write : waiting) write();
    // Speech found by the interpreter or by either engine is enough for the record to count as
    // having some.
    store_->end(endedAt, interpretedSpeech || listen().heardSpeech || roomListen().heardSpeech);
    if (settings_->speakerVoices.peek() && live) speakerNamer().guess(*live, true);
    overlay_->hide();
    // The interpreter has stopped, so wantsSystemMic() is now false and a microphone taken over
    // for the meeting can be given back.
    applySystemMic();
    if (relay_->auth.peek()) {
        // The account is asked for 1.5 seconds later, and only if the sleep reports that it ran
        // its course. The task holds the relay, not the model.
        accountRefresh_ = runtime::spawn([relay = relay_]() -> Task<void> {
            if (co_await runtime::sleepFor(std::chrono::milliseconds(1500))) co_await relay->refreshAccount();
        });
    }
    refresh();
    updates_->notifyIfDue();
}

// ---- launch ------------------------------------------------------------------------------------------------

Task<void> AppModel::launch() {
    // Keeps the model alive across the co_await below.
    auto self = shared_from_this();
    if (!DevBuild::isDevelopment())
        HistoryImport::run(*store_, platform::storage::applicationSupport() / "Ondrel" / "history-export.json",
                           settings_->defaults());
    if (relay_->auth.peek())
        runtime::spawn([relay = relay_]() -> Task<void> { co_await relay->refreshAccount(); });
    co_await listen().refreshInstalledLocales();
    refresh();
    // A stored "room" or "both" does not outlast a launch: listening goes back to the computer's
    // sound, and the settings are saved only when that changed something.
    if (settings_->listenSource.peek() != "system") {
        settings_->listenSource.set("system");
        settings_->save();
    }
    if (settings_->speakEnabled.peek()) enableSpeaking(true);
}

// ---- live texts --------------------------------------------------------------------------------------------

void AppModel::followThem(const Interpreter::LiveText& pair) {
    // liveMain holds the value published just before this one unless something else wrote it since.
    const auto revision = interpreter().liveThem.revision();
    LiveKept kept;
    // The kept byte counts describe the step from the previous revision. If one was missed, or
    // liveMain was written by another path, both counts stay 0 and the texts are copied whole.
    if (liveCopies_.them + 1 == revision) kept = {pair.srcKept, pair.dstKept};
    liveCopies_.them = revision;
    // With "Good mor" in place, 8 bytes kept and "Good morning" arriving, only "ning" is appended.
    // A kept count beyond the new text's length would make append() throw.
    liveMain.src.resize(kept.src);
    liveMain.src.append(pair.src, kept.src);
    liveMain.dst.resize(kept.dst);
    liveMain.dst.append(pair.dst, kept.dst);
    liveMain.at = now();
    showLive(liveMain.src, kept);
}

void AppModel::followMe(const Interpreter::LiveText& pair) {
    const auto revision = interpreter().liveMe.revision();
    const bool grown = liveCopies_.me + 1 == revision;
    liveCopies_.me = revision;
    const std::string you = localized("你：");
    // Both sides share liveSource. Only when it still begins with this side's prefix can its bytes
    // be kept, so the prefix's own length is added to the count.
    const bool same = grown && liveSource.peek().compare(0, you.size(), you) == 0;
    follow(liveSource, you, pair.src, same ? you.size() + pair.srcKept : 0, liveCopies_.meSource);
    follow(liveTranslation, "", pair.dst, grown ? pair.dstKept : 0, liveCopies_.meTranslation);
}

void AppModel::showLive(const std::string& spoke, LiveKept kept) {
    follow(liveSource, "", liveMain.src, kept.src, liveCopies_.source);
    follow(liveTranslation, "", liveMain.dst, kept.dst, liveCopies_.translation);
    // Room drafts arrive here too, so speech is judged by `spoke` and not by what liveMain shows.
    // Blank text neither reveals the meeting nor restarts the silence clock.
    if (!blank(spoke)) {
        if (!speechHeard && interpreter().isRunning()) {
            speechHeard = true;
            revealLiveMeeting(false);
        }
        heardWords();
    }
    if (settings_->displayMode.peek() != "bar") {
        // The bar is not being written while another mode is on, so what it holds is forgotten and
        // the first text after a switch back is copied whole.
        liveCopies_.barSource = liveCopies_.barTranslation = LiveCopies::none;
        return;
    }
    overlay_->clearStatus();
    // As displayed() puts them, without copying: which of liveMain's texts each of the bar's lines shows.
    const auto mode = subtitles();
    // 0 stands for an empty line, 1 for the source and 2 for the translation. With both languages
    // on, the source goes in the first slot and the translation in the second.
    int sourceFrom = 1, translationFrom = 2;
    if (mode == "original") {
        sourceFrom = 0;
        translationFrom = 1;
    } else if (mode == "translation") {
        // Until a translation arrives the source stands in for it, so the bar is not left empty.
        sourceFrom = liveMain.dst.empty() ? 1 : 0;
        translationFrom = liveMain.dst.empty() ? 0 : 2;
    }
    // Static, because the lambda below hands out references to it.
    static const std::string none;
    auto text = [&](int from) -> const std::string& { return from == 1 ? liveMain.src : from == 2 ? liveMain.dst : none; };
    // A line's known bytes count only while it still shows what the coordinator last put there.
    auto keptOf = [&](int from, int before, const runtime::Published<std::string>& line, std::uint64_t mine) {
        // A slot that showed the other text before, or that someone else has written since, shares
        // no known bytes with the new one.
        if (from != before || line.revision() != mine) return std::size_t(0);
        return from == 1 ? kept.src : from == 2 ? kept.dst : 0;
    };
    auto& view = overlay_->view;
    overlay_->setSubtitle(text(sourceFrom), text(translationFrom),
                          {keptOf(sourceFrom, liveCopies_.barSourceFrom, view.source, liveCopies_.barSource),
                           keptOf(translationFrom, liveCopies_.barTranslationFrom, view.translation,
                                  liveCopies_.barTranslation)});
    // Taken after setSubtitle(), so that any other write to the bar's lines shows as a different
    // revision next time.
    liveCopies_.barSource = view.source.revision();
    liveCopies_.barTranslation = view.translation.revision();
    liveCopies_.barSourceFrom = sourceFrom;
    liveCopies_.barTranslationFrom = translationFrom;
}

// ---- automatic end -----------------------------------------------------------------------------------------

MeetingEndWatch::Config AppModel::endConfig() const {
    MeetingEndWatch::Config c;
    c.followApps = settings_->endWithApp.peek();
    c.silence = MeetingEndWatch::silenceMode(settings_->silenceEnd.peek());
    if (endTimesOverride) {
        c.silenceAfter = endTimesOverride->silence;
        c.countdown = endTimesOverride->countdown;
        c.appGrace = endTimesOverride->grace;
    } else {
        // The setting is in minutes and the watch counts seconds: 10 becomes 600.
        c.silenceAfter = settings_->silenceMinutes.peek() * 60;
        c.countdown = 60;
        c.appGrace = 30;
    }
    return c;
}

void AppModel::watchEnd() {
    const bool followApps = settings_->endWithApp.peek();
    auto currentCalls = [&] { return fakeCalls ? *fakeCalls : MicUsers::currentCalls(); };
    if (interpreter().isRunning() && endWatch) {
        // Ticks a copy, stores it back and acts last. autoEnd() reads from this copy, since the
        // stop() it calls resets endWatch.
        auto watch = *endWatch;
        // Renewed at each tick, so changed settings take effect during the meeting.
        watch.config = endConfig();
        const auto record = store_->session(store_->liveID.peek());
        const bool said = record && !record->lines.empty();
        const auto calls = followApps ? currentCalls() : MeetingEndWatch::Calls{};
        auto reason = watch.tick(now(), calls, said);
        endWatch = watch;
        setEnding(watch.pending);
        if (reason) autoEnd(*reason, watch);
        return;
    }
    // After a meeting ended by itself, a new call only withdraws that notice; starting again is
    // left to the user.
    if (autoEnded.peek() && followApps && !currentCalls().empty()) {
        debugLog("meeting end: a meeting app started a call; waiting for the user to start");
        autoEnded.set(false);
    }
}

void AppModel::heardWords() {
    if (endWatch) {
        endWatch->lastSpeech = now();
        // Words call off an end that is due to silence. One that is pending because the app left
        // its call stays.
        if (endWatch->pending && endWatch->pending->reason.is(MeetingEndWatch::Reason::Kind::silence))
            endWatch->pending.reset();
    }
    setEnding(endWatch ? endWatch->pending : std::nullopt);
}

void AppModel::setEnding(std::optional<MeetingEndWatch::Pending> pending) {
    if (pending == ending.peek()) {
        // The reason and deadline are the same, but the seconds left are not, so the bar's notice
        // is written again.
        if (pending) showEndingOnBar();
        return;
    }
    if (!pending) {
        debugLog("meeting end: pending cleared");
        overlay_->clearStatus();
    } else {
        const auto left = static_cast<long long>(std::trunc(secondsBetween(now(), pending->deadline)));
        debugLog("meeting end: pending " + pending->reason.text() + ", ends in " + std::to_string(left) + " s");
    }
    ending.set(pending);
    // Reads `ending`, so it has to come after the new value is set.
    showEndingOnBar();
}

void AppModel::showEndingOnBar() {
    const auto& pending = ending.peek();
    if (settings_->displayMode.peek() != "bar" || !pending) return;
    // Rounded to whole seconds; a deadline already passed is shown as 0.
    const double left = std::round(secondsBetween(now(), pending->deadline));
    overlay_->notice(endingTitle(*pending) + " · " +
                     localized("%lld 秒后结束", left > 0 ? static_cast<long long>(left) : 0LL));
}

std::string AppModel::endingTitle(const MeetingEndWatch::Pending& pending) const {
    if (pending.reason.is(MeetingEndWatch::Reason::Kind::appLeft))
        return localized("%@ 已挂断", pending.reason.appName());
    // 90 seconds round to 2 minutes; 20 seconds round to 0 and are shown as 1.
    const double minutes = std::round(endConfig().silenceAfter / 60);
    const long long shown = minutes >= 1 ? static_cast<long long>(minutes) : 1;
    return localized("已经 %lld 分钟没人说话", shown);
}

std::string AppModel::endingDetail(const MeetingEndWatch::Pending& pending, Date at) const {
    const double left = std::round(secondsBetween(at, pending.deadline));
    return localized("%lld 秒后结束会议", left > 0 ? static_cast<long long>(left) : 0LL);
}

void AppModel::keepRecording() {
    if (endWatch) {
        // The pending end, the silence clock and the calls noted so far all start over, so neither
        // reason carries on from before the user's answer.
        endWatch->pending.reset();
        endWatch->lastSpeech = now();
        endWatch->inCall.clear();
    }
    setEnding(std::nullopt);
    debugLog("meeting end: kept going");
}

void AppModel::autoEnd(const MeetingEndWatch::Reason& reason, const MeetingEndWatch& watch) {
    using Kind = MeetingEndWatch::Reason::Kind;
    if (reason.is(Kind::nobodySpoke)) {
        debugLog("meeting end: nobody spoke for " +
                 std::to_string(static_cast<long long>(std::trunc(watch.config.silenceAfter))) + " s, stopped");
        // Nobody spoke, so there is no last word to date the end from and none is passed on.
        stop(std::nullopt);
        return;
    }
    // With the last words 100 seconds ago, the end is 95 seconds ago. If the app left its call and
    // the grace is 30 seconds, the later of the two counts, which is 30 seconds ago.
    auto end = offset(watch.lastSpeech, 5);
    if (reason.is(Kind::appLeft)) end = std::max(end, offset(now(), -watch.config.appGrace));
    // A late word or short test timings can put the end after now; a record never ends in the future.
    end = std::min(end, now());
    debugLog("meeting end: ended by itself (" + reason.text() + "), end time " +
             std::to_string(static_cast<long long>(std::trunc(secondsBetween(end, now())))) + " s ago");
    stop(end);
    // Set after stop(), which clears it.
    autoEnded.set(true);
}

// ---- state refresh -------------------------------------------------------------------------------------------

void AppModel::refresh() {
    auto& engine = listen();
    const auto& source = settings_->listenSource.peek();
    running.set(interpreter().isRunning());
    if (source == "room")
        summary.set(localized("麦克风 · ") + engine.languageSummary());
    else if (source == "both")
        summary.set(localized("电脑和麦克风 · ") + engine.languageSummary());
    else
        summary.set(engine.languageSummary());
    candidates.set(engine.candidates);
    installed.set(engine.installedLocales);
    const auto ask = engine.asksLanguage() ? engine.askChoices() : std::vector<Lang>{};
    languageAsk.setIfChanged(ask);
    if (auto d = engine.downloading())
        modelFetch.setIfChanged(ModelFetch{d->lang.name, d->since, d->background});
    else
        modelFetch.setIfChanged(std::nullopt);
    // A declined offer stays declined only as long as the engine runs; the next run may offer
    // again.
    if (!engine.isRunning) cloudDeclined = false;
    cloud.setIfChanged(CloudState{engine.cloudService(), engine.offersCloud() && !cloudDeclined, engine.cloudListening,
                                  engine.cloudBack ? std::optional<std::string>(engine.cloudBack->name) : std::nullopt});
    identifyingLanguage.setIfChanged(engine.identifyingLanguage());
    checkProblem();
    // With both sources the room has an engine of its own. With "room" alone the main engine is
    // the one on the microphone, and with "system" no microphone counts as silent.
    bool silent = false;
    if (source == "both")
        silent = roomListen().roomMicSilent;
    else if (source != "system")
        silent = engine.roomMicSilent;
    roomMicSilent.setIfChanged(silent);
    modelProblem.setIfChanged(engine.modelProblem);
    modelBlocked.setIfChanged(engine.blockedByModel());
    // True only when a language is being asked for, the engine reports a mismatch and none of the
    // choices offered is among its candidates.
    bool notInstalled = !ask.empty() && engine.mismatch;
    for (const auto& lang : ask)
        if (std::find(engine.candidates.begin(), engine.candidates.end(), lang) != engine.candidates.end())
            notInstalled = false;
    languageNotInstalled.setIfChanged(notInstalled);
    overlay_->setMicOn(source != "system");
    // Replaces the listening summary set above while interpreting, so it has to stay last. A
    // language code without a row is shown as it is.
    if (interpreter().isRunning()) {
        auto label = [](const std::string& code) {
            const auto* row = OndrelLanguages::named(code);
            return row ? row->label : code;
        };
        summary.set(label(ondrel_->theirs.peek()) + " → " + label(ondrel_->mine.peek()) + " · " + status.peek());
    }
}

void AppModel::checkProblem() {
    problem.setIfChanged(AIServiceStrip::blocking(*dora_, aiConfig(*settings_).textModel));
}

// ---- permissions and microphones -----------------------------------------------------------------------------

namespace {
bool sameUIDs(const std::vector<OutputDevice>& a, const std::vector<OutputDevice>& b) {
    // Compares ids in order, so a device added, removed or moved counts as a change while a new
    // name alone does not.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const OutputDevice& x, const OutputDevice& y) { return x.uid == y.uid; });
}
}  // namespace

void AppModel::refreshPermissions() {
    micStatus.setIfChanged(platform_.microphone->status());
    checkProblem();
    auto devices = AudioDevices::devices(kAudioObjectPropertyScopeOutput);
    if (!sameUIDs(devices, outputs.peek())) outputs.set(std::move(devices));
    using Status = SystemAudioPermission::Status;
    if (auto permission = SystemAudioPermission::status()) {
        // A status that is neither granted nor denied says nothing new, so the last known answer
        // is kept.
        const bool ok = *permission == Status::granted ? true : *permission == Status::denied ? false : systemAudioOK.peek();
        systemAudioOK.setIfChanged(ok);
        systemAudioRefused.setIfChanged(*permission == Status::denied);
    }
    if (!speechOK.peek()) speechOK.set(true);
    // Reads the output list, so it has to follow the update above.
    refreshMicUsers();
    refreshSystemMic();
}

std::optional<OutputDevice> AppModel::virtualMic() const { return AudioDevices::preferredVirtual(outputs.peek()); }

void AppModel::refreshMicUsers() {
    std::optional<OutputDevice> speakingOutput;
    const auto& wanted = settings_->speakOutput.peek();
    if (!wanted.empty())
        for (const auto& d : outputs.peek())
            if (d.uid == wanted) {
                speakingOutput = d;
                break;
            }
    // Taken when no output is chosen and also when the chosen one is not plugged in.
    if (!speakingOutput) speakingOutput = virtualMic();
    std::vector<MicUser> users;
    if (virtualMic() && speakingOutput) users = MicUsers::current(speakingOutput->id);
    micUsers.setIfChanged(std::move(users));
}

bool AppModel::wantsSystemMic() {
    if (!interpreter().isRunning() || !settings_->speakEnabled.peek() || !settings_->autoSystemMic.peek()) return false;
    // Needs a virtual microphone to switch to, and does not apply when only the room is listened
    // to.
    if (settings_->listenSource.peek() == "room" || !virtualMic()) return false;
    const auto& wanted = settings_->speakOutput.peek();
    if (wanted.empty()) return true;
    for (const auto& d : outputs.peek())
        if (d.uid == wanted) return d.isVirtualMic();
    // The chosen output is not connected. This counts as yes, in step with refreshMicUsers(),
    // which falls back to the virtual microphone in the same case.
    return true;
}

void AppModel::applySystemMic() {
    if (wantsSystemMic())
        systemMic().engage(true);
    else if (settings_->speakEnabled.peek())
        systemMic().release();
    refreshSystemMic();
}

void AppModel::refreshSystemMic() { systemMicState.setIfChanged(systemMic().refresh(wantsSystemMic())); }

void AppModel::requestMicrophone() {
    platform_.microphone->request([weak = weak_from_this()](bool) {
        // Goes back through the main loop before touching the model. The answer itself is ignored,
        // as refreshPermissions() reads the status again.
        runtime::RunLoop::main().post([weak] {
            if (auto m = weak.lock()) m->refreshPermissions();
        });
    });
}

void AppModel::requestSystemAudio() {
    if (!interpreter().isRunning()) openSettingsPane("Privacy_ScreenCapture");
    refreshPermissions();
}

void AppModel::virtualMicInstalled() {
    // Comes first, because virtualMic() and with it applySystemMic() look for the new device in
    // this list.
    outputs.set(AudioDevices::devices(kAudioObjectPropertyScopeOutput));
    speak().resetOutput();
    listen().reconnectAudio();
    if (settings_->speakEnabled.peek()) applySystemMic();
    announce();
}

void AppModel::switchSystemMic() {
    // Done on request, whatever wantsSystemMic() says about the automatic switch.
    systemMic().engage(true);
    refreshSystemMic();
}

void AppModel::setAutoSystemMic(bool on) {
    settings_->autoSystemMic.set(on);
    settings_->save();
    applySystemMic();
}

void AppModel::showMicGuide(const MicUser& user) {
    micGuide.set(user);
    openSettings(SettingsSection::interpret);
}

void AppModel::startCloud() {
    listen().startCloud();
    refresh();
}

void AppModel::stopCloud() { refresh(); }

void AppModel::declineCloud() {
    debugLog("cloud: offer declined");
    cloudDeclined = true;
    refresh();
}

void AppModel::setMic(bool on) {
    const std::string wanted = on ? "both" : "system";
    if (settings_->listenSource.peek() == wanted) {
        // The setting may already be "both" with no meeting running; switching on then still has
        // to start one.
        if (on && !interpreter().isRunning()) start(true);
        return;
    }
    debugLog(std::string("mic ") + (on ? "on" : "off") + " (" + wanted + ")");
    // Read before the setting is overwritten below.
    const bool wasRoom = settings_->listenSource.peek() == "room";
    settings_->listenSource.set(wanted);
    settings_->save();
    if (wasRoom) listen().listenSourceChanged();
    if (on) start(true);
    // wantsSystemMic() depends on the source and on a running interpreter, so this follows both
    // the setting and the start.
    applySystemMic();
    refreshMicUsers();
    refresh();
    announce();
}

}  // namespace ondrel
