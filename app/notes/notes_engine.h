#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/records/session.h"
#include "platform/runtime/published.h"
#include "platform/runtime/task.h"

namespace ondrel {

class RivoZuvizo;
class SessionStore;

// Writes a record's meeting notes with the configured language model, on request only, one pass at a time,
// and mirrors the notes of one shown record for the views. Main thread only; make it with create().
class NotesEngine : public std::enable_shared_from_this<NotesEngine> {
public:
    enum class State { idle, updating, noKey, invalidKey, rateLimited, unreachable, failed };

    // The part of a long meeting a prompt is for (1-based).
    struct Part {
        int index = 1;
        int of = 1;
    };

    // Positions [lower, upper) of a record's lines.
    using Range = std::pair<std::size_t, std::size_t>;

    // The reduced copy of the current notes a live prompt shows the model.
    struct Compact {
        struct Topic {
            double start = 0;
            std::string title;
            std::string summary;
            std::vector<std::string> points;
            std::optional<Fishbone> fishbone;
        };
        std::optional<std::string> title;
        std::string summary;
        std::vector<Topic> topics;
        std::vector<std::string> conclusions;
        std::vector<std::string> todos;
        std::vector<NoteTerm> terms;

        // The notes without their first `frozen` topics.
        Compact(const MeetingNotes& notes, std::size_t frozen);
        // Compact JSON in the fields' order; nothing when a number is not finite.
        std::optional<std::string> json() const;
    };

    static std::shared_ptr<NotesEngine> create(std::shared_ptr<RivoZuvizo> dora, std::shared_ptr<SessionStore> store);
    NotesEngine(std::shared_ptr<RivoZuvizo> dora, std::shared_ptr<SessionStore> store);
    NotesEngine(const NotesEngine&) = delete;
    NotesEngine& operator=(const NotesEngine&) = delete;

    // Published state, for the views.
    platform::runtime::Published<MeetingNotes> notes;
    platform::runtime::Published<State> state{State::idle};
    platform::runtime::Published<std::set<std::string>> fresh;
    platform::runtime::Published<std::optional<Date>> summaryChangedAt;
    platform::runtime::Published<std::optional<std::string>> generatingID;

    // Record id to the English name of its notes language; the coordinator installs its own.
    std::function<std::string(const std::string&)> language = [](const std::string&) {
        return std::string("Simplified Chinese");
    };

    const std::optional<std::string>& shownID() const { return shownID_; }
    const std::vector<std::string>& pendingFinals() const { return pendingFinals_; }
    bool inFlight() const { return inFlight_; }

    // Starts a final pass over the record's whole transcript and returns at once.
    void generate(const std::string& id);
    // The notes pass: a final pass writes the notes from scratch; a live pass extends the current notes
    // with the lines after those they cover, up to line `upto` (all when absent). `queued` marks a pass
    // the queue started.
    platform::runtime::Task<void> update(std::string id, bool final, std::optional<std::size_t> upto,
                                         bool queued = false);
    // The first 30 terms of the shown notes, as the translation prompt lists them.
    std::vector<std::string> glossary() const;
    void show(const std::string& id);
    // Rebuilds a record's notes pass by pass, `step` lines more each time, then a final pass.
    platform::runtime::Task<void> replay(std::string id, int step);
    // The engine follows no live record, so neither has anything to do.
    void finish() {}
    void updateNow() {}

    // Prompts.
    static std::string prompt(const MeetingNotes& notes, const std::vector<TranscriptLine>& lines, std::size_t from,
                              const std::string& language, bool final, const std::map<int, std::string>& names,
                              std::size_t frozen, std::optional<Part> part);
    static std::string mergePrompt(const std::vector<std::string>& parts, const std::vector<TranscriptLine>& lines,
                                   const std::string& language, bool voices);

    // Replies.
    static std::optional<MeetingNotes> parse(std::string_view reply, const std::vector<double>& times, double startedAt);
    static bool written(const MeetingNotes& notes, std::string_view language);

    // Long meetings: the merged notes of a meeting noted in parts, or nothing (not long, or a step failed).
    platform::runtime::Task<std::optional<MeetingNotes>> longFinal(std::vector<TranscriptLine> lines,
                                                                   std::map<int, std::string> names,
                                                                   std::string language, double startedAt);
    static std::vector<Range> parts(const std::vector<TranscriptLine>& lines);
    static std::vector<NoteTopic> thinned(std::vector<NoteTopic> topics, int cap, double end);
    static std::string subject(std::string_view title);
    static NoteTopic joined(const NoteTopic& a, const NoteTopic& b);

    // Folding a reply into the notes it builds on.
    static std::vector<NoteTopic> merge(const std::vector<NoteTopic>& current, std::size_t frozen,
                                        const std::vector<NoteTopic>& returned);
    static std::vector<NoteTopic> capped(std::vector<NoteTopic> topics, int cap);
    static void carryTimes(const MeetingNotes& from, MeetingNotes& into);

private:
    static platform::runtime::Task<void> run(std::shared_ptr<NotesEngine> self, std::string id, bool final,
                                             std::optional<std::size_t> upto, bool queued);
    void startPass(const std::string& id, bool queued);
    // The end of every pass that started.
    void close(const std::string& id, bool final);
    // A pass the queue started that ended before it began: it must not hold the queue.
    void releaseQueued(const std::string& id);
    void startNextQueued();
    void markFresh(const MeetingNotes& old, const MeetingNotes& now, bool final);

    std::shared_ptr<RivoZuvizo> dora_;
    std::shared_ptr<SessionStore> store_;
    std::optional<std::string> shownID_;
    bool inFlight_ = false;
    std::vector<std::string> pendingFinals_;
    int freshGeneration_ = 0;
};

}  // namespace ondrel
