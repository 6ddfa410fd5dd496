#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "platform/runtime/clock.h"
#include "platform/runtime/published.h"
#include "platform/runtime/timer.h"

namespace ondrel {

// The notes window view's own state: made once with the panel and kept with it, so the commands that reach
// the view from the menu and the controller change the same values the view draws.
struct NotesWindowState {
    using Date = platform::runtime::Date;
    template <class T>
    using Published = platform::runtime::Published<T>;

    // Starts the 1 s clock of `now`. The end confirmation outlives the meeting it was opened in: ended
    // another way, the confirmation hides while no meeting is live and shows again in the next one.
    NotesWindowState();
    NotesWindowState(const NotesWindowState&) = delete;
    NotesWindowState& operator=(const NotesWindowState&) = delete;

    Published<std::string> tab{"notes"};
    Published<std::string> query;
    Published<std::optional<double>> jumpTo;
    Published<double> collapsedAt{0};
    Published<std::set<std::string>> seenItems;
    Published<bool> catchUp{false};
    Published<int> matchIndex{0};
    Published<Date> now;
    Published<bool> badgeHover{false};
    Published<bool> badgeHint{false};
    Published<double> width{460};
    Published<bool> confirmEnd{false};
    Published<bool> languageOpen{false};
    Published<std::optional<int64_t>> editingVoice;
    Published<Date> notesScrolledAt{Date::min()};
    Published<bool> searchFocused{false};

    // The search text; every change of it starts again at the first match.
    void setQuery(std::string q);

    platform::runtime::Timer tick;
    platform::runtime::Timer focusLater;
    platform::runtime::Timer hintLater;
};

}  // namespace ondrel
