// The notes views the notes window hosts in the running system.
#include "app/coordinator/app_model.h"
#include "app/notesviews/live_partial_row.h"
#include "app/notesviews/notes_placeholders.h"
#include "app/notesviews/notes_views.h"
#include "app/notesviews/transcript_list.h"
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
    h.notesContent = [](const NotesContent& c) {
        return ui::View(NotesContentView{c.notes, c.fresh, c.live, c.document, c.updating, c.summaryJustChanged, c.coveredUntil,
                                         c.endedAt, c.behind, c.onJump ? c.onJump : [](double) {}});
    };
    h.transcriptList = [m](const TranscriptList& l) {
        TranscriptListView v;
        v.lines = l.lines;
        v.topics = l.topics;
        v.terms = l.terms;
        v.currentMatch = l.currentMatch;
        v.bilingual = l.bilingual;
        v.live = l.live;
        v.partialShown = l.partialShown;
        v.jumpTo = l.jumpTo;
        v.speakers = l.speakers;
        v.startedAt = l.startedAt;
        v.identifying = l.identifying;
        v.voices = l.voices;
        v.marked = l.marked;
        v.places = l.places;
        v.settling = l.settling;
        v.onAssign = l.onAssign;
        v.partial = LivePartialRow{*m, m->store()->liveStart()};
        return ui::View(v);
    };
    h.generating = [](int heard) { return ui::View(NotesGeneratingView{heard}); };
    h.listening = [](int heard) { return ui::View(NotesListeningView{heard}); };
    h.endingStrip = [m](const MeetingEndWatch::Pending& pending, bool compact) {
        return ui::View(MeetingEndingStrip{*m, pending, compact});
    };
    h.speakerStrip = [m](const std::string& id, ui::Binding<std::optional<int64_t>> editing) {
        auto session = m->store()->session(id);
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
