#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "app/records/session.h"
#include "platform/ui/view.h"

namespace ondrel {

class AppModel;
class NotesEngine;
class RivoZuvizo;

// The notes tab of a record: its header, then the notes, a placeholder while they are written or the
// meeting still listens, or a card that offers to write them. The main window does not show the tab.
struct SessionNotesView {
    using View = platform::ui::View;

    AppModel& model;
    NotesEngine& engine;
    RivoZuvizo& dora;
    Session session;
    View header;
    std::function<View(std::function<void()> toTop)> bar;
    std::function<void(double)> onJump;

    bool live() const;
    bool generating() const;
    View content() const;
    View card() const;
    View body() const;
};

}  // namespace ondrel
