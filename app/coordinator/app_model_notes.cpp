// The coordinator's side of the notes panel: its controller made on first use, the panel's visibility to
// screen sharing, and what happens when the panel closes.
#include "app/coordinator/app_model.h"
#include "app/notes/notes_engine.h"
#include "app/records/session_store.h"
#include "app/settings/app_settings.h"
#include "platform/system/workspace.h"
#include "platform/ui/window.h"

namespace ondrel {

NotesWindowPort* AppModel::notesWindow() {
    if (!notesWindow_ && makeNotesWindow) notesWindow_ = makeNotesWindow(*this);
    return notesWindow_.get();
}

void AppModel::setNotesCapturable(bool on) {
    settings_->notesCapturable.set(on);
    settings_->save();
    if (auto* window = notesWindow()) window->setCapturable(on);
    announce();
}

void AppModel::notesWindowClosed() {
    std::optional<std::string> id = store_->liveID.peek();
    if (!id) id = notes().shownID();
    if (openMainWindow) openMainWindow();
    if (!id) return;
    mainShow.set(std::nullopt);
    mainShow.set(*id + ",notes");
}

void AppModel::openSoundInputSettings() {
    // The desktop's own sound settings, at its input devices where it has such a page.
    platform::system::Workspace::openSoundSettings(true);
}

}  // namespace ondrel
