// The notes views the notes window hosts in the running system.
#include "app/coordinator/app_model.h"
#include "app/notesviews/notes_placeholders.h"
#include "app/notesviews/transcript_paragraphs.h"
#include "app/noteswindow/notes_window_view.h"
#include "app/records/session_store.h"
#include "app/speakers/speaker_undo.h"
#include "app/speakers/views/speaker_views.h"

namespace ondrel {

namespace ui = platform::ui;

NotesWindowHosts NotesWindowHosts::real(AppModel& model) {
    AppModel* m = &model;
    NotesWindowHosts h;
    h.notesContent = [](const NotesContent& c) { return ui::View(c); };
    // Equal inputs keep the list as it was: the 1 s clock above it rebuilds none of it.
    h.transcriptList = [](const TranscriptList& l) { return ui::EquatableView(l); };
    h.generating = [](int heard) { return ui::View(NotesGeneratingView{heard}); };
    h.listening = [](int heard) { return ui::View(NotesListeningView{heard}); };
    h.endingStrip = [m](const MeetingEndWatch::Pending& pending, bool compact) {
        return ui::View(MeetingEndingStrip{*m, pending, compact});
    };
    h.speakerStrip = [m](const std::string& id, ui::Binding<std::optional<int64_t>> editing) {
        const Session* session = m->store()->find(id);
        return session ? ui::View(SpeakerStrip{*m, *session, editing}) : ui::View();
    };
    h.undoToast = [m](const std::optional<std::string>& id) {
        return ui::View(SpeakerUndoToast{&m->speakerUndoOffer, id, [m] { m->undoSpeakerEdit(); }});
    };
    h.installUserScroll = [] { UserScroll::install(); };
    h.userScrollLast = []() -> std::optional<platform::runtime::Date> { return UserScroll::last(); };
    return h;
}

}  // namespace ondrel
