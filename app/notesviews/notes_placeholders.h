#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/coordinator/meeting_end_watch.h"
#include "platform/ui/view.h"

namespace ondrel {

class AppModel;

// Before the first notes version: the listening strip, a sketch of the notes to come and what they hold.
struct NotesListeningView {
    int heard = 0;
    static platform::ui::View topicSlot(const std::string& time, const std::vector<double>& lines);
    platform::ui::View body() const;
};

// While the language model writes the notes: a spinner and shimmering skeletons.
struct NotesGeneratingView {
    std::optional<int> heard;
    static platform::ui::View topicRow(const std::vector<double>& lines);
    platform::ui::View body() const;
};

// An automatic meeting end the coordinator has scheduled, with its countdown and the two answers.
struct MeetingEndingStrip {
    AppModel& model;
    MeetingEndWatch::Pending pending;
    bool compact = false;
    platform::ui::View body() const;
};

}  // namespace ondrel
