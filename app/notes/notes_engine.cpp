/*
 * Builds the notes of a record by sending its lines to the chat service and storing the parsed
 * reply. A request goes through startPass() and run() to update(), which lets one pass run at a
 * time and queues final requests that come meanwhile. A pass that has started ends in close(),
 * which frees the slot and starts the next in the queue. The record set by show() also has its
 * notes in `notes`; results for other records go to the store alone.
 */
#include "app/notes/notes_engine.h"

#include <algorithm>

#include "app/ai/rivo_zuvizo.h"
#include "app/notes/notes_internal.h"
#include "app/records/session_store.h"
#include "app/records/speaker_labels.h"
#include "app/records/transcript_export.h"
#include "app/settings/debug_log.h"
#include "platform/runtime/run_loop.h"

namespace ondrel {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

namespace {

// Titles and points share one set and are compared by exact text, so a reworded point counts as
// new.
std::set<std::string> keys(const MeetingNotes& notes) {
    std::set<std::string> out;
    for (const auto& t : notes.topics) {
        out.insert(t.title);
        out.insert(t.points.begin(), t.points.end());
    }
    return out;
}

}  // namespace

std::vector<double> lineTimes(const std::vector<TranscriptLine>& lines) {
    std::vector<double> times;
    times.reserve(lines.size());
    for (const auto& l : lines) times.push_back(l.t);
    return times;
}

RivoZuvizo::ChatRequest notesRequest(std::string content, std::string instruction, bool patient) {
    RivoZuvizo::ChatRequest r;
    r.content = std::move(content);
    r.instruction = std::move(instruction);
    r.priority = RivoZuvizo::Priority::notes;
    r.json = true;
    r.maxTokens = 6000;
    r.timeout = 90;
    r.patient = patient;
    return r;
}

// A timeout and a network error give the same state. Kinds without a state of their own become
// `failed`, with the description in the log.
NotesEngine::State failureState(const AIError& error) {
    using Kind = AIFailure::Kind;
    using State = NotesEngine::State;
    if (error.isFailure(Kind::noKey)) return State::noKey;
    if (error.isFailure(Kind::invalidKey)) return State::invalidKey;
    if (error.isFailure(Kind::rateLimited)) return State::rateLimited;
    if (error.isFailure(Kind::timeout) || error.isFailure(Kind::network)) {
        debugLog("notes: update can't reach the service");
        return State::unreachable;
    }
    debugLog("notes: update failed " + error.description);
    return State::failed;
}

// The engine must be owned by a shared_ptr: startPass() and replay() call shared_from_this(),
// which throws without one.
std::shared_ptr<NotesEngine> NotesEngine::create(std::shared_ptr<RivoZuvizo> dora, std::shared_ptr<SessionStore> store) {
    return std::make_shared<NotesEngine>(std::move(dora), std::move(store));
}

NotesEngine::NotesEngine(std::shared_ptr<RivoZuvizo> dora, std::shared_ptr<SessionStore> store)
    : dora_(std::move(dora)), store_(std::move(store)) {}

void NotesEngine::generate(const std::string& id) { startPass(id, false); }

// `queued` marks a pass taken from the queue. If it can't start, it must hand the turn on, or the
// rest would wait.
void NotesEngine::startPass(const std::string& id, bool queued) {
    rt::spawn(run(shared_from_this(), id, true, std::nullopt, queued));
}

// The task holds the engine, so a pass never outlives it.
rt::Task<void> NotesEngine::run(std::shared_ptr<NotesEngine> self, std::string id, bool final,
                                std::optional<std::size_t> upto, bool queued) {
    co_await self->update(std::move(id), final, upto, queued);
}

rt::Task<void> NotesEngine::update(std::string id, bool final, std::optional<std::size_t> upto, bool queued) {
    // 1. One pass at a time: a final request waits in the queue, a live one is dropped.
    if (inFlight_) {
        if (final) {
            // A record already waiting is not added again, so asking twice gives one pass.
            if (std::find(pendingFinals_.begin(), pendingFinals_.end(), id) == pendingFinals_.end())
                pendingFinals_.push_back(id);
            if (!generatingID.peek()) generatingID.set(id);
        }
        co_return;
    }
    // 2-3. Nothing to note, or no key: no pass starts.
    auto record = store_->session(id);
    if (!record || record->lines.empty()) {
        if (queued) releaseQueued(id);
        co_return;
    }
    if (!dora_->key()) {
        state.set(State::noKey);
        if (queued) releaseQueued(id);
        co_return;
    }

    // 4. Start.
    inFlight_ = true;
    state.set(State::updating);
    if (final) generatingID.set(id);

    const bool shown = shownID_ == id;
    // The pass works on its own list across the awaits below. Lines that come meanwhile are left
    // for a later pass.
    std::vector<TranscriptLine> lines = record->lines;
    if (upto && *upto < lines.size()) lines.resize(*upto);
    MeetingNotes base;
    if (!final) base = shown ? notes.peek() : record->notes.value_or(MeetingNotes{});
    // A live pass takes up where the base ended: with 30 covered of 40 lines it starts at index
    // 30. A negative count becomes 0, and one past the end, as when `upto` is small, becomes the
    // list's size.
    const std::size_t from =
        final ? 0 : std::min(lines.size(), std::size_t(std::max<int64_t>(base.covered, 0)));
    const std::string lang = language(id);
    const std::map<int, std::string> names =
        TranscriptExport::voices ? SpeakerLabels::names(*record) : std::map<int, std::string>{};
    // In a live pass the last two topics stay open to change: of 5 topics, 3 are frozen. The size
    // check also keeps the unsigned subtraction from wrapping with 0 or 1 topics.
    const std::size_t frozen = final || base.topics.size() < 2 ? 0 : base.topics.size() - 2;
    const std::string text = prompt(base, lines, from, lang, final, names, frozen, std::nullopt);
    const auto started = rt::RunLoop::main().now();
    const double startedAt = record->lines.front().t;
    const std::vector<double> times = lineTimes(lines);

    std::optional<MeetingNotes> result;
    // When this gives no result, the loop below makes the ordinary request instead.
    if (final) result = co_await longFinal(lines, names, lang, startedAt);
    const std::string kind = final ? "final" : "live";
    const int attempts = final ? 2 : 1;
    // The second attempt of a final pass is for a reply in the wrong language. A failed call ends
    // the pass at once, and a reply that can't be parsed ends the loop.
    for (int attempt = 1; attempt <= attempts && !result; ++attempt) {
        auto reply = co_await dora_->chat(notesRequest(text, "Update the notes. Write them in " + lang + ".", final));
        if (!reply) {
            state.set(failureState(reply.error()));
            close(id, final);
            co_return;
        }
        auto parsed = parse(reply.value(), times, startedAt);
        if (!parsed) break;
        if (written(*parsed, lang)) {
            result = std::move(parsed);
        } else {
            debugLog("notes: " + kind + " reply not in " + lang + " (attempt " + std::to_string(attempt) + "), dropped");
        }
    }
    if (!result) {
        debugLog("notes: no usable reply, kept the previous notes");
        state.set(State::failed);
        close(id, final);
        co_return;
    }
    // The language is read again because it may have changed during the awaits.
    if (language(id) != lang) {
        debugLog("notes: language changed during the update, reply dropped");
        state.set(State::idle);
        close(id, final);
        co_return;
    }

    if (!final) result->topics = merge(base.topics, frozen, result->topics);
    carryTimes(base, *result);
    if (!result->title) {
        // The pass may have run long: take the title the shown notes have now.
        if (shownID_ == id) result->title = notes.peek().title;
        else if (record->notes) result->title = record->notes->title;
    }
    // The next live pass starts from this count, so it must be the lines sent, not those the
    // record has now.
    result->covered = int64_t(lines.size());
    result->updatedAt = rt::RunLoop::main().date();
    result->final = final;
    // `shownID_` is read again here, since another record may have been shown during the awaits.
    if (shownID_ == id) {
        // This and the summary check compare with the old notes, so both must come before
        // notes.set().
        markFresh(notes.peek(), *result, final);
        if (notes.peek().summary != result->summary) summaryChangedAt.set(rt::RunLoop::main().date());
        notes.set(*result);
    }
    store_->setNotes(id, *result);
    state.set(State::idle);
    long long seconds = std::chrono::duration_cast<std::chrono::seconds>(rt::RunLoop::main().now() - started).count();
    debugLog("notes: " + kind + " update " + std::to_string(lines.size() - from) + " new lines → " +
             std::to_string(result->topics.size()) + " topics, " + std::to_string(result->terms.size()) + " terms in " +
             std::to_string(seconds) + " s");
    close(id, final);
}

void NotesEngine::close(const std::string& id, bool final) {
    // The slot is freed before the next pass starts. A pass that found it still taken would go
    // back into the queue.
    inFlight_ = false;
    if (final && generatingID.peek() == id) generatingID.set(std::nullopt);
    startNextQueued();
}

// Without this, a queued record that vanished (or a missing key) would leave the rest of the queue waiting
// for some unrelated pass to end, and `generatingID` on a record whose pass never starts.
void NotesEngine::releaseQueued(const std::string& id) {
    if (generatingID.peek() == id) generatingID.set(std::nullopt);
    startNextQueued();
}

// Takes one record in order of request. If its pass can't start, releaseQueued() calls back here,
// so with a vanished A before B, B still gets its turn.
void NotesEngine::startNextQueued() {
    if (pendingFinals_.empty()) return;
    std::string next = pendingFinals_.front();
    pendingFinals_.erase(pendingFinals_.begin());
    startPass(next, true);
}

void NotesEngine::markFresh(const MeetingNotes& old, const MeetingNotes& now, bool final) {
    // The new number disarms earlier timers. With updates at 0 and 40 seconds, the timer at 60
    // sees an old number and does nothing, and the one at 100 clears the marks.
    const int generation = ++freshGeneration_;
    // After a final pass, or with no notes before, nearly everything would count as new, so
    // nothing is marked.
    if (final || (old.summary.empty() && old.topics.empty())) {
        fresh.set({});
        return;
    }
    std::set<std::string> before = keys(old), added;
    for (const auto& k : keys(now))
        if (!before.count(k)) added.insert(k);
    fresh.set(std::move(added));
    // A weak pointer, so the waiting timer does not keep the engine alive.
    std::weak_ptr<NotesEngine> weak = weak_from_this();
    rt::RunLoop::main().postAfter(60s, [weak, generation] {
        auto self = weak.lock();
        if (self && self->freshGeneration_ == generation) self->fresh.set({});
    });
}

// Gives at most 30 entries from the shown notes, such as "Name (note; misheard as a, b)". The last
// part is left out when nothing was misheard.
std::vector<std::string> NotesEngine::glossary() const {
    std::vector<std::string> out;
    for (const auto& t : notes.peek().terms) {
        if (out.size() == 30) break;
        std::string entry = t.name + " (" + t.note;
        if (!t.heard.empty()) {
            entry += "; misheard as ";
            for (std::size_t i = 0; i < t.heard.size(); ++i) entry += (i ? ", " : "") + t.heard[i];
        }
        out.push_back(entry + ")");
    }
    return out;
}

void NotesEngine::show(const std::string& id) {
    shownID_ = id;
    auto record = store_->session(id);
    notes.set(record && record->notes ? *record->notes : MeetingNotes{});
    fresh.set({});
    State s = state.peek();
    // These failures belong to the attempt before and are cleared. A missing or invalid key stays,
    // as does a running update.
    if (s == State::failed || s == State::unreachable || s == State::rateLimited) state.set(State::idle);
}

rt::Task<void> NotesEngine::replay(std::string id, int step) {
    auto self = shared_from_this();
    auto record = store_->session(id);
    if (!record) co_return;
    // A step below 1 would ask for the same lines forever.
    const std::size_t by = std::size_t(std::max(step, 1));
    const std::size_t count = record->lines.size();
    shownID_ = id;
    // The record is now the shown one, so the first live pass takes these empty notes as its base
    // and not the stored ones.
    notes.set(MeetingNotes{});
    // With 25 lines and a step of 10, the live passes see 10 and 20 lines, the remainder below
    // gives one with 25, and a final pass ends the replay.
    for (std::size_t u = std::min(by, count); u <= count; u += by) co_await update(id, false, u);
    if (count % by != 0) co_await update(id, false, count);
    co_await update(id, true, std::nullopt);
}

}  // namespace ondrel
