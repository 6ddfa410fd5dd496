#pragma once

#include <optional>

#include "platform/ui/view.h"

namespace ondrel {

class AppModel;

// The sentence being heard right now: the meeting clock, the coordinator's running source text and
// "正在说", redrawn every second.
struct LivePartialRow {
    AppModel& model;
    std::optional<platform::ui::Date> startedAt;
    platform::ui::View body() const;
};

// An empty live transcript before its first line: the start line, two skeleton rows, the legend and the
// "now" card.
struct TranscriptWaitingView {
    std::optional<platform::ui::Date> startedAt;
    bool identifying = false;
    platform::ui::View body() const;
};

}  // namespace ondrel
