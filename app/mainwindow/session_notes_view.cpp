/*
 * Draws the notes page of one record and offers to have notes written when there are none. The
 * body puts the given header above whatever content() picks from the record, the engine's state
 * and whether an AI service can be reached. The pinned flag is shared by the header, which reports
 * when it has scrolled away, and the bar laid over the page in its place.
 */
#include "app/mainwindow/session_notes_view.h"

#include "app/ai/rivo_zuvizo.h"
#include "app/coordinator/app_model.h"
#include "app/live/avatar.h"
#include "app/live/palette.h"
#include "app/live/settings_kit.h"
#include "app/live/view_extensions.h"
#include "app/notes/notes_engine.h"
#include "app/notesviews/notes_placeholders.h"
#include "app/notesviews/notes_views.h"
#include "app/records/session_store.h"
#include "app/records/speaker_labels.h"
#include "platform/runtime/run_loop.h"
#include "platform/text/localization.h"
#include "platform/ui/names.h"

namespace ondrel {

using platform::text::localized;
using namespace platform::ui::names;

bool SessionNotesView::live() const { return model.store()->liveID.get() == session.id; }

bool SessionNotesView::generating() const { return engine.generatingID.get() == session.id; }

// The button captures the engine pointer and a copy of the id, not this view, which may be gone by
// the time of the tap. The run loop starts generate() after the tap's handler has returned, so the
// engine must still exist then.
View SessionNotesView::card() const {
    NotesEngine* e = &engine;
    const std::string id = session.id;
    return ui::VStack(HorizontalAlignment::leading, 10.0,
                      {ui::Text(localized("这场会议还没有纪要")).font(Font::system(15, FontWeight::bold)),
                       ui::Text(localized("纪要会整理出摘要、议题、结论和待办，写完大约要半分钟。")).font(Font::system(13)).foregroundColor(Palette::secondary),
                       View(SoftButton{localized("生成纪要"), true, false,
                                       [e, id] { platform::runtime::RunLoop::main().post([e, id] { e->generate(id); }); }})
                           .id("generate")})
        .padding(20)
        .frame(View::FlexFrame{.maxWidth = INFINITY, .alignment = ui::Alignment::leading()})
        .background(ui::RoundedRectangle(14).fill(Palette::raised))
        .id("notesCard");
}

View SessionNotesView::content() const {
    const bool isLive = live();
    const int heard = int(session.lines.size());
    // A live record's notes come from the engine, which is still writing them; any other record
    // shows the notes saved with it.
    const std::optional<MeetingNotes> notes = isLive ? std::optional<MeetingNotes>(engine.notes.get()) : session.notes;
    const bool hasContent = notes && (!notes->summary.empty() || !notes->topics.empty());
    const bool aiReady = dora.relayAvailable() || dora.key().has_value();
    if (hasContent) {
        NotesContentView v;
        v.notes = SpeakerLabels::named(*notes, SpeakerLabels::names(session));
        if (isLive) v.fresh = engine.fresh.get();
        v.live = isLive;
        v.document = true;
        // The time of the last line stands for the end here, not the record's own end date.
        if (!session.lines.empty()) v.endedAt = session.lines.back().t;
        v.onJump = onJump;
        return View(v).id("notesContent");
    }
    // Checked after the content, so notes that already exist stay on the page while new ones are
    // generated.
    if (generating()) return View(NotesGeneratingView{heard}).id("notesGenerating");
    // With no line heard yet, an updating engine still falls through to the listening placeholder.
    if (isLive && aiReady && heard >= 1 && engine.state.get() == NotesEngine::State::updating)
        return View(NotesGeneratingView{heard}).id("notesGenerating");
    if (isLive && aiReady) return View(NotesListeningView{heard}).id("notesListening");
    if (!isLive && aiReady) return card();
    // No way to write notes: nothing to offer.
    return View();
}

View SessionNotesView::body() const {
    auto pinned = ui::useState(false);
    // The reader's closure keeps its own copy, so it does not depend on this object's lifetime.
    const SessionNotesView self = *this;
    return ui::ScrollViewReader([self, pinned](const ui::ScrollProxy& proxy) {
        View page = ui::VStack(HorizontalAlignment::leading, 28.0,
                               {pinnedHeader(self.header.id(PinnedHeader::top),
                                             ui::Binding<bool>{[pinned] { return pinned.get(); },
                                                               [pinned](bool on) {
                                                                   // Writing only real changes keeps repeated reports
                                                                   // of the same position from setting the state again.
                                                                   if (on != pinned.get()) pinned.set(on);
                                                               }}),
                                self.content()})
                        .frame(View::FlexFrame{.maxWidth = 680, .alignment = ui::Alignment::leading()})
                        .padding(ui::EdgeInsets{6, 40, 64, 40})
                        .frame(View::FlexFrame{.maxWidth = INFINITY});
        View bar;
        if (pinned.get() && self.bar)
            bar = self.bar([proxy] { ui::withAnimation(ui::Animation::easeInOut(0.35), [&] { proxy.scrollTo(PinnedHeader::top, ui::UnitPoint::top()); }); });
        return pageSpace(View(PageScroll{page}))
            .overlay(bar, ui::Alignment::top())
            .animation(ui::Animation::easeOut(0.15), pinned.get())
            .onChange<std::string>(self.session.id, [pinned](const std::string&, const std::string&) { pinned.set(false); })
            .id("sessionNotes");
    });
}

}  // namespace ondrel
