/*
 * Draws the two inputs of the AI settings pages: a menu that picks a model id and a labelled field
 * that reports edited text. The menu switches between a closed label and a small typing field, and
 * both a chosen item and a typed name end in onPick. The field keeps a draft and hands it to
 * onCommit on Return, on losing the focus and on leaving the screen. Neither view stores the
 * result: the owner does, and passes it back as `value`.
 */
#include "app/aisettings/view/model_menu.h"

#include <memory>

#include "app/aisettings/ai_page_state.h"
#include "app/live/palette.h"
#include "app/live/settings_kit.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"
#include "platform/ui/names.h"

namespace ondrel {

using platform::text::localized;
using namespace platform::ui::names;

// Each item holds its own copy of the callback and the id, so it does not depend on this ModelMenu
// still existing when it is chosen. With both lists empty, just the separator and the typing entry
// remain.
std::vector<MenuItem> ModelMenu::items(const std::function<void()>& type) const {
    std::vector<MenuItem> out;
    auto pick = onPick;
    if (!recommended.empty()) {
        out.push_back(MenuItem::header(localized("推荐")));
        for (const auto& m : recommended)
            out.push_back(MenuItem::button(m.note.empty() ? m.id : m.id + "  ·  " + m.note, [pick, id = m.id] { pick(id); }));
    }
    // With a/x recommended and a/x, b/y, b/z in the catalogue, `rest` is b/y and b/z, and the
    // header counts 2 and not 3. If nothing is left over, header and groups are both dropped.
    std::vector<std::string> rest;
    for (const auto& id : catalog) {
        bool known = false;
        for (const auto& m : recommended) known = known || m.id == id;
        if (!known) rest.push_back(id);
    }
    if (!rest.empty()) {
        out.push_back(MenuItem::header(localized("全部 %lld 个", static_cast<long long>(rest.size()))));
        for (auto& [group, ids] : modelGroups(rest)) {
            std::vector<MenuItem> sub;
            sub.reserve(ids.size());
            for (auto& id : ids) sub.push_back(MenuItem::button(id, [pick, id] { pick(id); }));
            out.push_back(MenuItem::sub(group, std::move(sub)));
        }
    }
    out.push_back(MenuItem::separator());
    out.push_back(MenuItem::button(localized("填其他模型名…"), type));
    return out;
}

View ModelMenu::body() const {
    auto typing = ui::useState(false);
    auto typed = ui::useState(std::string());
    if (typing.get()) {
        auto pick = onPick;
        // Shared by Return and 好. The typing field closes even for a blank name, but only a name
        // with something left after trimming is picked; 取消 closes it without coming here.
        auto commit = [typing, typed, pick] {
            std::string name = trimSpaces(typed.get());
            typing.set(false);
            if (!name.empty()) pick(name);
        };
        View field = ui::TextField(localized("模型名"), typed.binding())
                         .environment<ui::TextFieldStyleKey>(ui::TextFieldStyle::plain)
                         .font(Font::system(12, FontWeight::regular, FontDesign::monospaced))
                         .onSubmit(commit)
                         .padding(ui::Edges::horizontal, 8)
                         .frame(220.0, 28.0)
                         .background(RoundedRectangle(7).fill(Color::whiteColor()))
                         .overlay(RoundedRectangle(7).stroke(Palette::line, 1));
        return ui::HStack(ui::VerticalAlignment::center, 6.0,
                          {field, SoftButton{localized("好"), true, false, commit},
                           SoftButton{localized("取消"), false, false, [typing] { typing.set(false); }}});
    }
    View label = ui::HStack(ui::VerticalAlignment::center, 6.0,
                            {Text(value.empty() ? localized("选一个") : value)
                                 .font(Font::system(13))
                                 .foregroundColor(Palette::ink)
                                 .lineLimit(1),
                             ui::SystemImage("chevron.up.chevron.down")
                                 .font(Font::system(9, FontWeight::semibold))
                                 .foregroundColor(Palette::secondary)})
                     .padding(ui::Edges::horizontal, 10)
                     .frame(std::nullopt, 28.0)
                     .background(RoundedRectangle(7).fill(Palette::ground))
                     .contentShape(ui::Rectangle());
    std::string current = value;
    auto open = [typing, typed, current] {
        // The draft is overwritten before the field opens, so text abandoned earlier does not come
        // back.
        typed.set(current);
        typing.set(true);
    };
    return ui::buttonStyle(ui::Menu(label, items(open), false), ui::ButtonStyles::plain()).fixedSize();
}

View CommitField::body() const {
    // Filled when the field appears and not on each drawing, so a redraw does not wipe what is
    // being typed.
    auto text = ui::useState(std::string());
    auto focused = ui::useState(false);
    std::string stored = value;
    auto report = onCommit;
    // Compares with the value from the drawing that made this closure. Return and a later loss of
    // focus may both run it; the second reports nothing once the owner has passed the new text
    // back. Unlike in ModelMenu, empty text is reported, which is how a stored value is cleared.
    auto commit = [text, stored, report] {
        std::string trimmed = trimSpaces(text.get());
        if (trimmed != stored && report) report(trimmed);
    };
    View field = ui::TextField(placeholder, text.binding())
                     .environment<ui::TextFieldStyleKey>(ui::TextFieldStyle::plain)
                     .font(Font::system(13, FontWeight::regular, FontDesign::monospaced))
                     .focused(focused.binding())
                     .onSubmit(commit)
                     .padding(ui::Edges::horizontal, 12)
                     .frame(std::nullopt, 30.0)
                     .background(RoundedRectangle(9).fill(Color::whiteColor()))
                     .overlay(RoundedRectangle(9).strokeBorder(Palette::line, 1));
    return ui::HStack(ui::VerticalAlignment::center, 8.0,
                      {Text(label)
                           .font(Font::system(12))
                           .foregroundColor(Palette::secondary)
                           .lineLimit(1)
                           .fixedSize()
                           .frame(View::FlexFrame{.minWidth = 34, .alignment = ui::Alignment::leading()}),
                       field})
        .onAppear([text, stored] { text.set(stored); })
        // Leaving the screen while focused is leaving the field.
        .onDisappear([focused, commit] {
            // A field without the focus already had its commit when it lost it.
            if (focused.get()) commit();
        })
        .onChange<bool>(focused.get(), [commit](const bool&, const bool& now) {
            // Only losing the focus commits; gaining it changes nothing.
            if (!now) commit();
        });
}

}  // namespace ondrel
