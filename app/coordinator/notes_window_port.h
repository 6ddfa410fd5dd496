#pragma once

namespace ondrel {

// What the coordinator asks of the notes panel's controller. The controller lives above the coordinator
// (app/noteswindow), so the application installs a maker for it in `AppModel::makeNotesWindow`.
class NotesWindowPort {
public:
    virtual ~NotesWindowPort() = default;
    // Orders the panel out and stops a show that waits for room.
    virtual void hide() = 0;
    // The panel's sharing type: read-only for screen sharing when on, none when off; nothing without a panel.
    virtual void setCapturable(bool on) = 0;
};

}  // namespace ondrel
