/*
 * Builds the language page from the stored settings and the language the listen engine has active.
 * Small string helpers turn that state into display text; route() strings them together into the
 * summary card, and body() puts the card above three groups of rows. Nothing is cached, so each
 * call of body() reads the settings again. A pick leaves through a closure that either calls a
 * setter on the model or writes the setting itself and then sends the notifications that go with
 * it.
 */
#include "app/settingswindow/language_settings.h"

#include "app/coordinator/app_model.h"
#include "app/listening/listen_engine.h"
#include "app/live/settings_kit.h"
#include "app/settings/app_settings.h"
#include "app/settings/language.h"
#include "app/settings/localization.h"
#include "app/settingswindow/settings_view.h"
#include "app/speaking/speak_engine.h"
#include "platform/text/localization.h"
#include "platform/ui/names.h"

namespace ondrel {

using platform::text::localized;
using namespace platform::ui::names;

namespace {
// Refers to the engine's own optional, so a later change there shows through the reference. It is
// empty while no language is active, so callers test it before reading a name or code.
const std::optional<Lang>& active(AppModel& model) { return model.listen().activeLang; }
}  // namespace

// A fixed language wins over the engine's; in automatic mode the active language is named, and the
// generic wording is left for when there is none. With automatic mode and 日本語 active this gives
// 日本語, while heardValue() still gives 自动识别.
std::string LanguageSettings::heardNow() const {
    if (const auto* lang = settings.sourceMode.get().fixedLang()) return lang->name;
    return active(model) ? active(model)->name : localized("自动识别");
}

// Ignores the active language on purpose of showing the choice itself: the menu must read 自动识别 in
// automatic mode even after a language has been recognised. heardDetail() supplies the recognised
// name beneath the row's title.
std::string LanguageSettings::heardValue() const {
    if (const auto* lang = settings.sourceMode.get().fixedLang()) return lang->name;
    return localized("自动识别");
}

std::string LanguageSettings::heardDetail() const {
    if (settings.sourceMode.get().fixedLang()) return localized("只按这种语言识别");
    return active(model) ? localized("现在听出是 %@", active(model)->name) : localized("说话后自动听出是哪种语言");
}

// With "original" there is no target to name, so the engine is not asked. Otherwise the engine
// resolves the target from the active language's code, or from nullopt when no language is active
// yet.
std::string LanguageSettings::subtitleLanguage() const {
    if (settings.subtitles.get() == "original") return localized("原文");
    const auto& lang = active(model);
    return targetName(model.listen().settings.resolvedTarget(lang ? std::optional(lang->code) : std::nullopt));
}

// "source" means the notes follow the language spoken, which has no name until one is active;
// other values give the user's own language.
std::string LanguageSettings::notesNow() const {
    if (settings.notesLanguage.get() == "source") return active(model) ? active(model)->name : localized("会议原文");
    return targetName(settings.myLanguage());
}

std::string LanguageSettings::sourceTitle() const {
    return active(model) ? localized("会议原文 · %@", active(model)->name) : localized("会议原文");
}

std::string LanguageSettings::targetDetail() const {
    return settings.target.get() == "system" ? localized("对方说的正是系统语言时，翻成系统里的另一种") : localized("对方说的就是这种语言时不翻译");
}

// "system" is a stored marker and not a language code, so it is resolved to a real target first,
// and the brackets show what it stands for at the moment.
std::string LanguageSettings::targetValue() const {
    if (settings.target.get() != "system") return targetName(settings.target.get());
    const auto& lang = active(model);
    return localized("跟随系统（%@）", targetName(model.listen().settings.resolvedTarget(lang ? std::optional(lang->code) : std::nullopt)));
}

View LanguageSettings::group(const std::string& title, View content) const {
    return ui::VStack(ui::HorizontalAlignment::leading, 8.0,
                      {Text(title).font(Font::system(12, FontWeight::semibold)).foregroundColor(Palette::secondary).padding(ui::Edges::leading, 4),
                       View(SettingsCard{std::move(content)})});
}

// The same items are laid out two ways: a Chinese interface joins the notes to the first line
// behind a dot, any other gives them a line of their own.
View LanguageSettings::route(bool chinese) const {
    // Equal minimum and maximum widths pin the label, so the items after it start at the same
    // place on each line.
    auto label = [chinese](const std::string& text) {
        return Text(text)
            .font(Font::system(13))
            .foregroundColor(Color::srgb(0.72, 0.72, 0.72))
            .frame(View::FlexFrame{.minWidth = chinese ? 46.0 : 64.0, .maxWidth = chinese ? 46.0 : 64.0, .alignment = ui::Alignment::leading()})
            .id("label");
    };
    auto chip = [](const std::string& text, bool accent) {
        return Text(text)
            .font(Font::system(13, FontWeight::semibold))
            .foregroundColor(Color::whiteColor())
            .lineLimit(1)
            .padding(ui::Edges::horizontal, 10)
            .frame(std::nullopt, 24.0)
            .background(ui::Capsule().fill(accent ? Palette::accent : Color::whiteColor().opacity(0.14)))
            .id("chip");
    };
    auto plain = [](const std::string& text) { return Text(text).font(Font::system(13)).foregroundColor(Color::whiteColor()); };
    auto arrow = [] { return ui::SystemImage("arrow.right").font(Font::system(11, FontWeight::bold)).foregroundColor(Palette::accent); };
    auto line = [](std::vector<View> items, const std::string& id) { return ui::HStack(ui::VerticalAlignment::center, 8.0, std::move(items)).id(id); };

    std::vector<View> heard{label(localized("对方说")), chip(heardNow(), false), arrow(), plain(localized("字幕")), chip(subtitleLanguage(), true)};
    std::vector<View> notes{plain(localized("纪要")), chip(notesNow(), true)};
    std::vector<View> speaking{label(localized("你说")), chip(settings.speakFromLang().name, false), arrow(), plain(localized("对方听到")),
                               chip(targetName(model.speak().targetCode()), false)};
    // The speaking chips stay visible when interpreting is off; this remark at the end of the line
    // says that they are not in effect.
    if (!settings.speakEnabled.get())
        speaking.push_back(Text(localized("（同声传译未开）")).font(Font::system(12)).foregroundColor(Color::srgb(0.62, 0.62, 0.62)));

    std::vector<View> lines;
    if (chinese) {
        std::vector<View> first = heard;
        first.push_back(Text("·").foregroundColor(Color::srgb(0.55, 0.55, 0.55)));
        for (auto& v : notes) first.push_back(v);
        lines.push_back(line(std::move(first), "heard"));
    } else {
        lines.push_back(line(heard, "heard"));
        // The label holds the column open: 64 wide plus the line's spacing of 8 puts 纪要 72 points
        // in, right under the first chip of the line above.
        notes.insert(notes.begin(), label(""));
        lines.push_back(line(std::move(notes), "notes"));
    }
    lines.push_back(line(std::move(speaking), "speaking"));
    return ui::VStack(ui::HorizontalAlignment::leading, 10.0, std::move(lines))
        .padding(ui::EdgeInsets{16, 18, 16, 18})
        .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()})
        .background(ui::RoundedRectangle(12).fill(Palette::ink))
        .accessibilityElement(ui::AccessibilityChildren::combine)
        .id("route");
}

View LanguageSettings::body() const {
    // The closures run on a later tap, when this short-lived struct may be gone, so they capture
    // these pointers and not `this`.
    AppModel* m = &model;
    AppSettings* s = &settings;
    auto rows = [](std::vector<View> children) { return ui::VStack(ui::HorizontalAlignment::leading, 0.0, std::move(children)); };

    // Copies are taken before the special entries are added, so the order matters: "auto" reaches
    // only the heard menu, "system" only the target menu and "room" only the speak-to menu.
    std::vector<Option> heardOptions;
    for (const auto& lang : sourceLanguages()) heardOptions.push_back({lang.locale, lang.name});
    std::vector<Option> speakFromOptions = heardOptions;
    heardOptions.push_back({"auto", localized("自动识别")});
    std::vector<Option> targetOptions = SettingsView::speakToOptions();
    std::vector<Option> speakToOptions = targetOptions;
    targetOptions.push_back({"system", localized("跟随系统")});
    speakToOptions.push_back({"room", localized("跟随对方")});

    View listen = group(
        localized("听对方"),
        rows({View(SettingsRow{localized("对方说的语言"), heardDetail(), true, std::nullopt,
                               View(PillMenu{heardValue(), heardOptions, [m](const std::string& id) { m->setSourceSelection(id); }}).id("heardMenu")}),
              View(SettingsRow{localized("字幕"), localized("只看原文时不翻译，也不用 Dora 额度"), true, std::nullopt,
                               View(Segments{subtitleOptions(), settings.subtitles.get(), false, Palette::fill,
                                             [m](const std::string& id) { m->setSubtitles(id, false); }}).id("subtitles")}),
              View(SettingsRow{localized("翻译成"), targetDetail(), false, std::nullopt,
                               View(PillMenu{targetValue(), targetOptions, [m, s](const std::string& id) {
                                        // The new target is stored before the visible lines are
                                        // translated again, so that work starts from the new
                                        // choice. The state callback may be unset, hence the test
                                        // before its call.
                                        s->target.set(id);
                                        m->listen().retranslateVisible();
                                        if (m->listen().onStateChange) m->listen().onStateChange();
                                        m->refresh();
                                        m->changed.emit();
                                    }}).id("targetMenu")})}));
    // Both segments carry the language they would lead to, so the user can compare them before
    // picking.
    View notes = group(localized("纪要"),
                       View(SettingsRow{localized("纪要语言"), localized("实时纪要和完整版同一种语言"), false, std::nullopt,
                                        View(Segments{{{"mine", localized("我的语言 · %@", targetName(settings.myLanguage()))}, {"source", sourceTitle()}},
                                                      settings.notesLanguage.get(), false, Palette::fill,
                                                      [m](const std::string& id) { m->setNotesLanguage(id, false); }}).id("notesLanguage")}));
    const bool on = settings.speakEnabled.get();
    View speaking = group(
        localized("同声传译"),
        rows({View(SettingsRow{localized("我说"), on ? std::nullopt : std::optional(localized("同声传译还没打开")), true, std::nullopt,
                               View(PillMenu{settings.speakFromLang().name, speakFromOptions, [m, s](const std::string& id) {
                                        // Stored first, so that speakFromChanged() finds the new
                                        // language in place.
                                        s->speakFrom.set(id);
                                        m->speakFromChanged();
                                    }}).id("speakFrom")}),
              View(SettingsRow{localized("对方听到"), localized("跟随对方时，对方说什么语言就翻成什么"), false, std::nullopt,
                               View(PillMenu{SettingsView::speakToValue(model, settings.speakTo.get()), speakToOptions,
                                             [m, s](const std::string& id) {
                                                 s->speakTo.set(id);
                                                 m->changed.emit();
                                             }}).id("speakToMenu")})}));
    return ui::VStack(ui::HorizontalAlignment::leading, 14.0, {route(uiIsChinese()), listen, notes, speaking});
}

}  // namespace ondrel
