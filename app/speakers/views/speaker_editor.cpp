/*
 * Edits one voice of a record: its name, or a merge into another voice. The body looks the session
 * up in the store, derives the speaker number, names and guess from it, and builds either an
 * inline card or a fixed-width form with buttons. Typed names and inline suggestion clicks go
 * through apply, while rejecting a guess and merging call the model directly; each then closes the
 * editor. The form differs in that a suggestion only fills the draft until it is confirmed.
 */
#include <algorithm>

#include "app/coordinator/app_model.h"
#include "app/live/flow_layout.h"
#include "app/live/palette.h"
#include "app/live/settings_kit.h"
#include "app/records/speaker_labels.h"
#include "app/speakers/speaker_naming.h"
#include "app/speakers/speaker_tags.h"
#include "app/speakers/views/speaker_views.h"
#include "platform/text/localization.h"
#include "platform/text/unicode.h"
#include "platform/ui/controls.h"
#include "platform/ui/font.h"
#include "platform/ui/names.h"

namespace ondrel {

namespace ui = platform::ui;
using platform::text::localized;
using namespace platform::ui::names;

// Collects up to four distinct names, in order: the name in force if not already listed, one
// guess, then people from the notes. With "Bo" in force, the guess "Bob" and the people Bob, Ann
// and Cy, where Ann is another speaker's name, the result is Bo, Bob, Cy.
std::vector<std::string> SpeakerEditor::suggestions(const Session& session, const std::map<int, std::string>& names, int number,
                                                    const std::optional<VoiceGuess>& guess, int64_t voice) {
    // Names of the other speakers, used to filter the people from the notes. This speaker's own
    // name is left out so that it can still be offered.
    std::set<std::string> taken;
    for (const auto& [n, name] : names)
        if (n != number) taken.insert(name);
    std::vector<std::string> out;
    if (session.voiceGuesses)
        if (auto it = session.voiceGuesses->find(std::to_string(voice)); it != session.voiceGuesses->end()) out.push_back(it->second.name);
    // The guess passed in is a fallback, used when the session stores none for this voice.
    if (out.empty() && guess) out.push_back(guess->name);
    if (session.notes)
        for (const auto& person : NoteTerm::people(session.notes->terms))
            if (!taken.count(person) && std::find(out.begin(), out.end(), person) == out.end()) out.push_back(person);
    // Inserted at the front before the cut to four, so a name added here cannot be dropped by it.
    if (auto it = names.find(number); it != names.end() && std::find(out.begin(), out.end(), it->second) == out.end())
        out.insert(out.begin(), it->second);
    if (out.size() >= 5) out.resize(4);
    return out;
}

// Turns the entered text into a rename, then closes in every case. Text equal to the guess is
// passed as nullopt, and this test comes first, so it wins even when a name is stored. With a
// stored name, blank text is passed on as an empty string; without one, blank text changes
// nothing.
void SpeakerEditor::apply(const Session& session, const std::optional<VoiceGuess>& guess, const std::string& text) const {
    const std::string t = platform::text::trimWhitespaceAndNewlines(text);
    if (guess && t == guess->name)
        model.renameSpeaker(session.id, voice, std::nullopt);
    else if (session.voiceNames && session.voiceNames->count(std::to_string(voice)))
        model.renameSpeaker(session.id, voice, t);
    else if (!t.empty())
        model.renameSpeaker(session.id, voice, t);
    if (close) close();
}

// Shared look of the suggestion, merge and "更多" chips. Dark marks the suggestion that is the name
// in force; the other callers pass false.
View SpeakerEditor::choice(const std::string& title, bool dark, std::function<void()> action) {
    View label = ui::Text(title)
                     .font(Font::system(12, FontWeight::semibold))
                     .foregroundColor(dark ? Color::white(1) : Palette::ink)
                     .padding(ui::EdgeInsets{0, 10, 0, 10})
                     .frame(std::nullopt, 28.0)
                     .background(ui::RoundedRectangle(8).fill(dark ? Palette::ink : Color::white(1)))
                     .overlay(ui::RoundedRectangle(8).stroke(dark ? Palette::ink : Palette::line, 1))
                     .fixedSize()
                     .contentShape(ui::RoundedRectangle(8));
    return ui::buttonStyle(ui::Button(label, std::move(action)), ui::ButtonStyles::plain());
}

View SpeakerEditor::body() const {
    // All three states are requested before the early returns below, so every render asks for them
    // in the same order.
    auto draft = ui::useState(std::string());
    auto allMerges = ui::useState(false);
    auto typing = ui::useState(false);
    std::optional<Session> found;
    for (const auto& s : model.store()->sessions.get())
        if (s.id == sessionID) {
            // Copied out of the list: the closures below keep this session and act on the record
            // as it was at this render.
            found = s;
            break;
        }
    if (!found) return {};
    const Session session = *found;
    const auto numbers = SpeakerLabels::voiceNumbers(session.lines);
    auto numberIt = numbers.find(voice);
    // Numbers come from the lines alone, so a voice that has none leaves nothing to edit.
    if (numberIt == numbers.end()) return {};
    const int number = numberIt->second;
    const auto names = SpeakerLabels::names(session);
    std::optional<VoiceGuess> guess;
    if (auto g = SpeakerLabels::guessed(session); g.count(number)) guess = g.at(number);
    const std::string nameInForce = names.count(number) ? names.at(number) : std::string();
    const bool isInline = inlineForm;
    // Handlers capture this copy and not this, because they run after the body has returned.
    const SpeakerEditor self = *this;

    size_t said = 0;
    // Adds 1 for each line of this voice; an untagged line compares unequal and adds 0.
    for (const auto& l : session.lines) said += l.voice == voice;
    std::vector<View> header{View(ui::Circle().fill(SpeakerColor::ink(number))).frame(8.0, 8.0),
                             ui::Text(SpeakerLabels::label(number, names)).font(Font::system(14, FontWeight::bold)),
                             ui::Text(localized("说了 %lld 句", (long long)said)).font(Font::system(11)).foregroundColor(Palette::tertiary),
                             ui::Spacer()};
    // The card has no cancel button, so it gets this cross; the form gets its buttons at the end.
    if (isInline)
        header.push_back(ui::buttonStyle(ui::Button(ui::SystemImage("xmark")
                                                        .font(Font::system(11, FontWeight::semibold))
                                                        .foregroundColor(Palette::secondary)
                                                        .frame(24.0, 24.0)
                                                        .contentShape(ui::Rectangle()),
                                                    close),
                                         ui::ButtonStyles::plain())
                             .help(localized("收起"))
                             .accessibilityLabel(localized("收起")));

    std::vector<View> naming{ui::Text(localized("是谁")).font(Font::system(11, FontWeight::semibold)).foregroundColor(Palette::secondary)};
    const auto suggested = suggestions(session, names, number, guess, voice);
    if (!suggested.empty()) {
        std::vector<View> chips;
        // Inline, a click saves and closes at once. In the form it only fills the draft, which
        // waits for "完成". The suggestions hold no duplicates, so the name can serve as the chip's
        // id.
        for (const auto& s : suggested)
            chips.push_back(choice(s, names.count(number) && names.at(number) == s,
                                   [self, session, guess, s, draft, isInline] {
                                       if (isInline)
                                           self.apply(session, guess, s);
                                       else
                                           draft.set(s);
                                   })
                                .id(s));
        naming.push_back(FlowLayout::view(6, std::move(chips)));
    }
    // Return saves the draft through apply, while Esc calls close and saves nothing.
    std::vector<View> field{ui::TextField(localized("输入名字"), draft.binding())
                                .focused(typing.binding())
                                .onSubmit([self, session, guess, draft] { self.apply(session, guess, draft.get()); })
                                .onExitCommand(close)};
    // Shown while the field has focus or the draft differs from the name in force. With "Bo" in
    // force and "Bo" in an unfocused field there is nothing to save, so the button goes away.
    if (isInline && (*typing || *draft != nameInForce))
        field.push_back(SoftButton{localized("保存"), true, false, [self, session, guess, draft] { self.apply(session, guess, draft.get()); }});
    naming.push_back(ui::HStack(ui::VerticalAlignment::center, 8.0, std::move(field)));
    // At most one note appears under the field: the keyboard hint first, then the guess, then the
    // search in progress. A guess therefore hides the progress note.
    if (isInline && *typing) {
        naming.push_back(ui::Text(localized("键盘暂时在这里，会议软件收不到 · 回车保存 · Esc 交还"))
                             .font(Font::system(11, FontWeight::semibold))
                             .foregroundColor(Palette::accentInk)
                             .fixedSize(false, true));
    } else if (guess) {
        // The click handler holds a pointer to the model, which must outlive it, and copies of
        // everything else.
        auto m = &model;
        const std::string id = sessionID;
        const int64_t v = voice;
        auto done = close;
        naming.push_back(ui::HStack(ui::VerticalAlignment::top, 8.0,
                                    {ui::Text(guess->evidence.empty() ? localized("Dora 从对话里认出") : localized("Dora 从对话里认出：%@", guess->evidence))
                                         .font(Font::system(11))
                                         .foregroundColor(Palette::tertiary)
                                         .lineLimit(2),
                                     ui::Spacer(6.0),
                                     ui::buttonStyle(ui::Button(ui::Text(localized("不是 TA")).font(Font::system(11)).foregroundColor(Palette::secondary),
                                                                [m, id, v, done] {
                                                                    // Rejecting passes an empty string, whereas apply
                                                                    // passes nullopt for text that matches the guess;
                                                                    // the two must not be swapped.
                                                                    m->renameSpeaker(id, v, std::string());
                                                                    if (done) done();
                                                                }),
                                                     ui::ButtonStyles::plain())}));
    } else if (namer.busy.get().count(sessionID)) {
        naming.push_back(ui::Text(localized("Dora 正在从对话里找名字…")).font(Font::system(11)).foregroundColor(Palette::tertiary));
    }

    std::vector<View> sections{ui::HStack(ui::VerticalAlignment::center, 6.0, std::move(header)),
                               ui::VStack(ui::HorizontalAlignment::leading, 6.0, std::move(naming))};
    std::vector<std::pair<int64_t, int>> others;
    for (const auto& [v, n] : numbers)
        if (v != voice) others.push_back({v, n});
    // Sorted by speaker number, so the chips run in the order of the numbers and not of the voice
    // indices.
    std::stable_sort(others.begin(), others.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    if (!others.empty()) {
        // Three others are all shown. With four or more, the first three are followed by "更多",
        // which sets allMerges and brings out the rest at the next render.
        const bool cut = !*allMerges && others.size() >= 4;
        std::vector<View> chips;
        for (size_t i = 0; i < (cut ? 3 : others.size()); ++i) {
            const auto [v, n] = others[i];
            auto m = &model;
            const std::string id = sessionID;
            const int64_t from = voice;
            auto done = close;
            // The merge goes from the edited voice into the one on the chip, so the argument order
            // matters. The chip's id is the voice index, which is unique among the others.
            chips.push_back(choice(localized("并入 %@", SpeakerLabels::label(n, names)), false,
                                   [m, id, from, v = v, done] {
                                       m->mergeSpeaker(id, from, v);
                                       if (done) done();
                                   })
                                .id(std::to_string(v)));
        }
        if (cut) chips.push_back(choice(localized("更多"), false, [allMerges] { allMerges.set(true); }));
        sections.push_back(ui::VStack(ui::HorizontalAlignment::leading, 6.0,
                                      {ui::Text(localized("其实是同一个人")).font(Font::system(11, FontWeight::semibold)).foregroundColor(Palette::secondary),
                                       FlowLayout::view(6, std::move(chips))}));
    }
    // Cancel just closes, leaving the draft unsaved; done applies it.
    if (!isInline)
        sections.push_back(ui::HStack(ui::VerticalAlignment::center, 8.0,
                                      {ui::Spacer(), View(SoftButton{localized("取消"), false, false, close}),
                                       View(SoftButton{localized("完成"), true, false,
                                                       [self, session, guess, draft] { self.apply(session, guess, draft.get()); }})}));
    View form = ui::VStack(ui::HorizontalAlignment::leading, 12.0, std::move(sections)).padding(isInline ? 14.0 : 16.0);
    if (isInline)
        form = form.frame(View::FlexFrame{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()})
                   .background(View(ui::RoundedRectangle(14).fill(Color::white(1))).shadow(Color::srgb(0, 0, 0, 0.08), 10, 0, 4))
                   .overlay(ui::RoundedRectangle(14).stroke(Palette::line, 1));
    else
        form = form.frame(320.0, std::nullopt);
    // The draft starts empty and is filled when the form appears. Setting it at each render
    // instead would overwrite what the user is typing.
    return form.onAppear([draft, nameInForce] { draft.set(nameInForce); });
}

}  // namespace ondrel
