/*
 * Draws the row of speaker chips, the inline editor that can open below it, and the transcript
 * preview that embeds the row. A build resolves the record, numbers its voices and makes one chip
 * per numbered voice. A tap writes the voice either to the host's binding or to the strip's own
 * popover state, and the next build reads it back to fill the chip and place the editor. Closing
 * the editor clears that same state.
 */
#include "app/coordinator/app_model.h"
#include "app/live/flow_layout.h"
#include "app/live/palette.h"
#include "app/records/session_store.h"
#include "app/records/speaker_labels.h"
#include "app/settings/app_settings.h"
#include "app/speakers/speaker_naming.h"
#include "app/speakers/speaker_tags.h"
#include "app/speakers/views/speaker_views.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"
#include "platform/ui/font.h"
#include "platform/ui/frontmost.h"
#include "platform/ui/names.h"
#include "platform/ui/window.h"

namespace ondrel {

namespace ui = platform::ui;
using platform::text::localized;
using namespace platform::ui::names;

// Identity is judged by address, not content: a copy of a stored record counts as foreign, so it
// is kept as a snapshot and the strip does not follow later edits in the store.
SpeakerStrip::SpeakerStrip(AppModel& model, const Session& session, std::optional<ui::Binding<std::optional<int64_t>>> editing)
    : model(model), sessionID(session.id), editing(std::move(editing)) {
    const SessionStore* store = model.store().get();
    if (!store || store->find(session.id) != &session) kept = std::make_shared<const Session>(session);
}

View SpeakerStrip::body() const {
    auto popover = ui::useState<std::optional<int64_t>>(std::nullopt);
    const Session* record = kept.get();
    if (!record) {
        // An empty `kept` means the constructor found a store holding this record, so the store
        // pointer is used unchecked here.
        const SessionStore& store = *model.store();
        (void)store.sessions.get();  // a rename or voice edit of the record shows at once
        // Looked up by id because the record may have moved in the store's list, or been removed,
        // since the last build; a removed one draws nothing.
        record = store.find(sessionID);
        if (!record) return View();
    }
    const Session& session = *record;
    const auto numbers = SpeakerLabels::voiceNumbers(session.lines);
    const auto names = SpeakerLabels::names(session);
    const auto guessed = SpeakerLabels::guessed(session);
    const std::optional<int64_t> editingVoice = editing ? editing->get() : std::nullopt;
    // In inline mode the chips do not write the popover state, so with no voice being edited this
    // falls through to nullopt and no chip is filled.
    const std::optional<int64_t> selected = editing && editingVoice ? editingVoice : popover.get();

    // Chips follow the speaker number, not the voice id: with voice 3 numbered 2 and voice 5
    // numbered 1, voice 5 comes first.
    std::vector<std::pair<int64_t, int>> ordered(numbers.begin(), numbers.end());
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    // The callbacks run after this build, so they hold the model's address and a copy of the id
    // instead of references into the record.
    AppModel* m = &model;
    const std::string id = session.id;
    std::vector<View> chips;
    for (const auto& [v, n] : ordered) {
        const Color ink = SpeakerColor::ink(n);
        const bool on = selected == v;
        View label = ui::HStack(ui::VerticalAlignment::center, 5.0,
                                {View(ui::Circle().fill(on ? Color::white(1) : ink)).frame(6.0, 6.0),
                                 ui::Text(SpeakerLabels::label(n, names))
                                     .font(Font::system(11, FontWeight::semibold))
                                     .foregroundColor(on ? Color::white(1) : ink)})
                         .fixedSize()
                         .padding(ui::EdgeInsets{0, 8, 0, 8})
                         .frame(std::nullopt, 22.0)
                         .background(ui::Capsule(true).fill(on ? ink : ink.opacity(0.08)))
                         .contentShape(ui::Capsule(true));
        auto edit = editing;
        const int64_t voice = v;
        View chip = ui::buttonStyle(ui::Button(label,
                                               [edit, popover, voice, on] {
                                                   // `on` is the state at build time: tapping the
                                                   // filled chip clears the binding, tapping another
                                                   // moves the editor straight to that voice.
                                                   if (edit)
                                                       edit->set(on ? std::nullopt : std::optional<int64_t>(voice));
                                                   else
                                                       popover.set(voice);
                                               }),
                                    ui::ButtonStyles::plain())
                        .help(localized(guessed.count(n) ? "Dora 从对话里认出，点一下可以改" : "改名字，或和别人合并"));
        if (!editing)
            chip = chip.popover(ui::Binding<bool>{[popover, voice] { return popover.get() == voice; },
                                                  [popover, voice](bool shown) {
                                                      // The chips share one popover state. If voice 2 has
                                                      // just been opened, a late dismissal from voice 1
                                                      // must not clear it, hence the check of the current
                                                      // value.
                                                      if (!shown && popover.get() == voice) popover.set(std::nullopt);
                                                  }},
                                [m, id, voice, popover] {
                                    return View(SpeakerEditor{*m, m->speakerNamer(), id, voice, false, [popover] { popover.set(std::nullopt); }});
                                },
                                ui::Edge::bottom);
        chips.push_back(chip.id(std::to_string(v)));
    }
    View off = ui::buttonStyle(ui::Button(ui::Text(localized("不准？关掉"))
                                              .font(Font::system(11))
                                              .foregroundColor(Palette::secondary)
                                              .underline()
                                              .fixedSize(),
                                          [m] {
                                              m->settings().speakerVoices.set(false);
                                              m->settings().save();
                                          }),
                               ui::ButtonStyles::plain())
                   .frame(std::nullopt, 22.0)
                   .help(localized("关掉说话人识别，记录里的名字一起收起"));
    std::vector<View> rows{ui::HStack(ui::VerticalAlignment::top, 8.0, {FlowLayout::view(6, std::move(chips)), ui::Spacer(0.0), off})};
    // The host may hold a voice that has no number in this record; then no editor is added.
    if (editing && editingVoice && numbers.count(*editingVoice)) {
        auto edit = *editing;
        // The id differs per voice, so switching chips counts as a new editor, not the old one
        // with another voice.
        rows.push_back(View(SpeakerEditor{model, model.speakerNamer(), session.id, *editingVoice, true,
                                          [edit] { closeInline(edit); }})
                           .id("editor-" + std::to_string(*editingVoice)));
    }
    return ui::VStack(ui::HorizontalAlignment::leading, 10.0, std::move(rows)).onAppear([m, id] { m->speakerNamer().guess(id, false); });
}

void SpeakerStrip::closeInline(const ui::Binding<std::optional<int64_t>>& editing) {
    // The editor closes whichever window has the keyboard; the early return below skips only the
    // keyboard hand-back.
    editing.set(std::nullopt);
    // The notes panel is the one window that takes the keyboard only for a field; the editor's field
    // leaving the tree takes its focus with it.
    ui::Window* key = ui::Window::keyWindow();
    if (!key || !key->options().becomesKeyOnlyIfNeeded) return;
    if (!ui::Application::isActive()) ui::Application::activateFrontmost();
}

View SpeakerPreview::body() const {
    const auto numbers = SpeakerLabels::numbers(session.lines);
    const auto starts = SpeakerLabels::runStarts(session.lines, numbers);
    std::vector<View> rows;
    // `session` is the preview's own copy, so the strip keeps a snapshot of it; with no binding
    // its chips open popovers.
    if (!numbers.empty()) rows.push_back(SpeakerStrip{model, session, std::nullopt});
    for (size_t i = 0; i < std::min<size_t>(12, session.lines.size()); ++i) {
        const auto& line = session.lines[i];
        std::vector<View> cell;
        if (starts.count(line.id)) {
            // The user's own lines are tested first, then numbered voices. A line without a number
            // is tagged unknown only when some line has one, so a record with no numbered voices
            // shows no such tags.
            if (line.speaker == "me")
                cell.push_back(ui::Text(localized("你")).font(Font::system(11, FontWeight::semibold)).foregroundColor(Palette::accentInk));
            else if (auto it = numbers.find(line.id); it != numbers.end())
                cell.push_back(SpeakerTag{it->second});
            else if (!numbers.empty())
                cell.push_back(UnknownSpeakerTag{});
        }
        cell.push_back(ui::Text(line.src).font(Font::system(13)).foregroundColor(Palette::ink));
        rows.push_back(ui::VStack(ui::HorizontalAlignment::leading, 3.0, std::move(cell)).id(line.id));
    }
    return ui::VStack(ui::HorizontalAlignment::leading, 10.0, std::move(rows)).padding(16);
}

}  // namespace ondrel
