/*
 * Lets a session's title be edited where it is shown. Gaining focus copies the title into a draft,
 * and losing it saves the draft through the store. Return, Escape and a click outside therefore do
 * no saving themselves: they drop the focus, and the one change handler does the rest, with a flag
 * that tells it when the edit was cancelled. ClickOutside watches for mouse presses while the
 * field has focus and needs the frame the view reports to it. A view that goes away in mid-edit
 * saves its draft too.
 */
#include "app/sidebar/record_title_field.h"

#include "app/live/palette.h"
#include "app/records/record_list.h"
#include "app/records/session_store.h"
#include "platform/runtime/run_loop.h"
#include "platform/text/localization.h"
#include "platform/text/normalization.h"
#include "platform/text/unicode.h"
#include "platform/ui/controls.h"
#include "platform/ui/growing_field.h"
#include "platform/ui/environment.h"
#include "platform/ui/names.h"

namespace ondrel {

using platform::text::localized;
using namespace platform::ui::names;

// Ends an earlier watch first, so one object never has two monitors. The event is handed back in
// every case, so the click still does its work wherever it lands.
void ClickOutside::start(std::function<void()> outside) {
    stop();
    std::weak_ptr<bool> alive = alive_;
    monitor_ = ui::EventMonitor::addLocal(ui::maskOf(ui::Event::Type::leftMouseDown),
                                          [this, alive, outside](const ui::Event& e) -> std::optional<ui::Event> {
                                              // The weak pointer is tested before any member is
                                              // touched, as the monitor may still fire once the
                                              // object is gone.
                                              if (!alive.lock() || !e.window) return e;
                                              ui::Window* key = ui::Window::keyWindow();
                                              if (!key || e.window != key) return e;
                                              // `frame` is read at the moment of the click, so a
                                              // field that moved or grew since start() is judged
                                              // by its latest place.
                                              if (!frame.contains(e.location))
                                                  platform::runtime::RunLoop::main().post([alive, outside] {
                                                      // Posted, so that it runs after the click has been
                                                      // passed on. The object can go away in between,
                                                      // hence the second test.
                                                      if (alive.lock()) outside();
                                                  });
                                              return e;
                                          });
}

// Does nothing without a monitor, so losing focus and disappearing may both call it.
void ClickOutside::stop() {
    if (!monitor_) return;
    ui::EventMonitor::remove(*monitor_);
    monitor_.reset();
}

// `kept` holds the title as it was at construction, for when the store no longer finds the
// session. `title` may be null; body() then watches the whole session list.
RecordTitleField::RecordTitleField(const Session& session, SessionStore& store,
                                   std::shared_ptr<const platform::runtime::Published<std::string>> title)
    : sessionID(session.id), kept(RecordList::rowTitle(session)), store(store), title(std::move(title)) {}

View RecordTitleField::body() const {
    auto draft = ui::useState(std::optional<std::string>());
    auto original = ui::useState(std::string());
    auto cancelled = ui::useState(false);
    auto hovering = ui::useState(false);
    auto focused = ui::useState(false);
    auto clicks = ui::useState(std::shared_ptr<ClickOutside>());
    // Made once and kept in the view's state, so later builds share the same watcher. Set quietly,
    // because a normal set during a build would ask for another one.
    if (!*clicks) clicks.setQuietly(std::make_shared<ClickOutside>());
    const bool flat = ui::environment().flatRender;
    // A rename elsewhere shows at once.
    if (title) (void)title->get();
    else (void)store.sessions.get();
    const Session* record = store.find(sessionID);
    const std::string shown = record ? RecordList::rowTitle(*record) : kept;
    // The closures below outlive this view value, so they hold the store's address and a copy of
    // the ID instead of `this`.
    SessionStore* s = &store;
    const std::string id = sessionID;
    auto commit = [draft, original, cancelled, s, id] {
        const std::optional<std::string>& typed = *draft;
        if (!*cancelled && typed) {
            const std::string trimmed = platform::text::trimWhitespaceAndNewlines(*typed);
            // Renames just when the trimmed draft differs from the title the edit began with: "
            // Standup " against "Standup" does nothing, nor does the same text in another Unicode
            // form.
            if (!platform::text::canonicallyEqual(trimmed, *original)) s->rename(id, trimmed);
        }
        // Copied from an empty value: GCC 12 warns falsely on a moved-in nullopt here.
        static const std::optional<std::string> none;
        // Draft and flag are reset after a cancelled edit as well. The empty draft also keeps
        // onDisappear from saving a second time.
        draft.set(none);
        cancelled.set(false);
    };

    const Font font = Font::system(26, FontWeight::semibold);
    View content;
    if (flat) {
        content = ui::Text(shown).font(font).id("title.text");
    } else {
        // Shows the draft during an edit and the stored title otherwise, so a rename from
        // elsewhere does not replace what is being typed.
        ui::Binding<std::string> text{[draft, shown] { return draft->value_or(shown); },
                                      [draft](std::string v) { draft.set(std::move(v)); }};
        content = ui::TextField(localized("标题"), text, ui::Axis::vertical)
                      .environment<ui::TextFieldStyleKey>(ui::TextFieldStyle::plain)
                      .font(font)
                      .focused(focused.binding())
                      .onSubmit([focused] { focused.set(false); })
                      .onExitCommand([cancelled, focused] {
                          // The flag must be set before the focus goes, since the loss of focus
                          // runs `commit`, which reads it.
                          cancelled.set(true);
                          focused.set(false);
                      })
                      .accessibilityIdentifier("title.field");
    }
    const bool lit = *hovering || *focused;
    View pencil = *hovering && !*focused ? ui::SystemImage("pencil")
                                               .font(Font::system(13, FontWeight::medium))
                                               .foregroundColor(Palette::tertiary)
                                               .offset(22, 0)
                                               .accessibilityHidden()
                                               .allowsHitTesting(false)
                                               .id("title.pencil")
                                         : View();
    // The 8 points at each side give the box room around the text, and the -8 further down takes
    // them back, so the title lines up as if there were no box.
    View row = ui::HStack(ui::VerticalAlignment::firstTextBaseline, 8.0, {content})
                   .padding(ui::EdgeInsets{2, 8, 2, 8})
                   .id("title.box")
                   .background(ui::RoundedRectangle(8).fill(lit ? Palette::fill : ui::Color::clear()))
                   // Drawn over the field, they leave its clicks to it.
                   .overlay(ui::RoundedRectangle(8).strokeBorder(ODColors::accent.opacity(*focused ? 0.45 : 0), 1.5).allowsHitTesting(false))
                   .overlay(pencil, ui::Alignment::trailing())
                   .padding(ui::EdgeInsets{0, -8, 0, -8})
                   .onHover([hovering](bool inside) { hovering.set(inside); })
                   .help(localized(*focused ? "回车保存，Esc 取消" : "点击改标题"));
    auto watch = *clicks;
    return ui::VStack(ui::HorizontalAlignment::leading, 6.0, {row})
        .onFrameChange("", [watch](ui::Rect r) { watch->frame = r; })
        .onChange<bool>(*focused,
                        [draft, original, cancelled, focused, watch, commit, shown](const bool&, const bool& now) {
                            if (now) {
                                // Remembers the title at the start of the edit. `commit` compares
                                // with this and not with the store, so focusing and leaving
                                // without typing renames nothing, even if the title changed
                                // elsewhere meanwhile.
                                original.set(shown);
                                draft.set(shown);
                                cancelled.set(false);
                                watch->start([focused] { focused.set(false); });
                            } else {
                                watch->stop();
                                commit();
                            }
                        })
        .onDisappear([watch, draft, commit] {
            // Covers a view removed while it is being edited. A draft still set means that the
            // loss of focus has not been handled yet.
            watch->stop();
            if (*draft) commit();
        });
}

}  // namespace ondrel
