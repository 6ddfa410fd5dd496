#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/records/meeting_notes.h"
#include "platform/ui/text_layout.h"
#include "platform/ui/view.h"

namespace ondrel {

using JumpAction = std::function<void(double)>;

// The scroll anchors of the topics, "topic-" and the topic's id; a duplicate id from the model gets a mark
// of its own, so that no topic's view is lost to another's identity.
std::vector<std::string> topicAnchors(const std::vector<NoteTopic>& topics);

// A topic's cause diagram: a question, then its branches two to a row beside a spine of dots.
struct FishboneView {
    Fishbone fishbone;
    JumpAction onJump;

    platform::ui::View branch(const FishboneBranch& b) const;
    static platform::ui::View spine();
    platform::ui::View body() const;
};

// One topic in card mode: its range link, title, summary, points and cause diagram.
struct TopicView {
    NoteTopic topic;
    std::optional<double> end;
    bool current = false;
    std::set<std::string> fresh;
    JumpAction onJump;

    std::string range() const;
    platform::ui::View body() const;
};

// Tells, during a live meeting, how many lines after a time the notes do not cover yet.
struct NotesBehindRow {
    double after = 0;
    int lines = 0;
    JumpAction onJump;
    platform::ui::View body() const;
};

// Facts (dates, weekdays, numbers with units, relative days) marked in a conclusion's text.
struct Highlight {
    static std::vector<platform::ui::TextRun> facts(const std::string& text);
};

// One numbered topic of the document page that opens and closes.
struct DocumentTopicRow {
    int index = 0;
    NoteTopic topic;
    bool current = false;
    bool updating = false;
    std::set<std::string> fresh;
    JumpAction onJump;
    bool open = false;  // the first value of the row's open state
    platform::ui::View body() const;
};

// The notes as one reading page.
struct DocumentNotesView {
    MeetingNotes notes;
    std::set<std::string> fresh;
    bool live = false;
    bool updating = false;
    JumpAction onJump;

    platform::ui::View conclusion(const NoteItem& item, size_t index, bool todo) const;
    platform::ui::View body() const;
};

// A record's meeting notes as cards, or as the document page.
struct NotesContentView {
    MeetingNotes notes;
    std::set<std::string> fresh;
    bool live = false;
    bool document = false;
    bool updating = false;
    bool summaryJustChanged = false;
    std::optional<double> coveredUntil;
    std::optional<double> endedAt;
    int behind = 0;
    JumpAction onJump = [](double) {};

    platform::ui::View cards() const;
    platform::ui::View body() const;
};

}  // namespace ondrel
