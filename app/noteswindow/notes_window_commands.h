#pragma once

#include <array>

namespace ondrel {

// The notes window's layouts, and the commands the application menu sends to its view.
struct NotesWindowCommands {
    enum class Layout { card, sidebar, wide };
    static constexpr std::array<Layout, 3> allLayouts{Layout::card, Layout::sidebar, Layout::wide};

    struct Command {
        enum class Kind { layout, catchUp, search };
        Kind kind = Kind::search;
        Layout layout = Layout::card;  // for `layout`
        static Command layoutTo(Layout l) { return {Kind::layout, l}; }
        static Command catchUp() { return {Kind::catchUp, Layout::card}; }
        static Command search() { return {Kind::search, Layout::card}; }
        bool operator==(const Command& o) const { return kind == o.kind && (kind != Kind::layout || layout == o.layout); }
    };
};

}  // namespace ondrel
