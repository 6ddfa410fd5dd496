#include "app/panel/ondrel_panel_view.h"

#include <algorithm>
#include <utility>

#include "app/coordinator/app_model.h"
#include "app/interpreting/interpreter.h"
#include "app/live/od.h"
#include "app/settings/app_settings.h"
#include "app/settings/ondrel_languages.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"

namespace ondrel {

namespace ui = platform::ui;
using platform::text::localized;
using ui::Color;
using ui::Font;
using ui::FontWeight;
using ui::View;
using Engine = OndrelSettings::Engine;

namespace {

bool contains(const std::vector<std::string>& list, const std::string& code) {
    return std::find(list.begin(), list.end(), code) != list.end();
}

// A language's name as the panel shows it: its own label, or the code when the table has no such row.
std::string labelOf(const std::string& code) {
    const OndrelLanguage* row = OndrelLanguages::named(code);
    return row ? row->label : code;
}

}  // namespace

std::optional<std::string> OndrelPanelView::statusLine() const {
    if (!model.running.get()) return std::nullopt;
    if (ondrel.engine.get() == Engine::onDevice) return localized("免费 · 在这台 Mac 上");
    const Interpreter::Phase& phase = interpreter.phase.get();
    switch (phase.kind) {
        case Interpreter::Phase::Kind::idle: return std::nullopt;
        case Interpreter::Phase::Kind::connecting: return localized("正在连接翻译…");
        case Interpreter::Phase::Kind::live: return localized("正在同传");
        case Interpreter::Phase::Kind::reconnecting: return localized("网络波动，正在重新连接…");
        case Interpreter::Phase::Kind::failed: return phase.message;
    }
    return std::nullopt;
}

// ---- Language bar ----

std::vector<ui::MenuItem> OndrelPanelView::languageItems(const std::string& code,
                                                         const std::optional<std::vector<std::string>>& options,
                                                         const std::vector<std::string>& recent,
                                                         const std::function<void(std::string)>& onPick) {
    std::vector<const OndrelLanguage*> offered;
    if (!options) {
        for (const auto& row : ondrelLanguages()) offered.push_back(&row);
    } else {
        for (const auto& c : *options)
            if (const OndrelLanguage* row = OndrelLanguages::named(c)) offered.push_back(row);
    }
    std::vector<const OndrelLanguage*> recents;
    for (const auto& c : recent) {
        if (c == code || (options && !contains(*options, c))) continue;
        if (const OndrelLanguage* row = OndrelLanguages::named(c)) recents.push_back(row);
    }
    auto item = [&](const OndrelLanguage* row) {
        return ui::MenuItem::button(row->flag + "  " + row->label, [onPick, c = row->code] { onPick(c); });
    };
    std::vector<ui::MenuItem> items;
    if (!recents.empty()) {
        items.push_back(ui::MenuItem::header(localized("最近")));
        for (const auto* row : recents) items.push_back(item(row));
        items.push_back(ui::MenuItem::separator());
    }
    for (const auto* row : offered) items.push_back(item(row));
    return items;
}

View OndrelPanelView::languageSide(const std::string& caption, const std::string& code,
                                   const std::optional<std::vector<std::string>>& options,
                                   const std::vector<std::string>& recent, bool trailing,
                                   std::function<void(std::string)> onPick) const {
    const OndrelLanguage* row = OndrelLanguages::named(code);
    const bool unsupported = options && !contains(*options, code);
    const auto align = trailing ? ui::HorizontalAlignment::trailing : ui::HorizontalAlignment::leading;
    View label =
        ui::VStack(align, 4.0,
                   {ui::Text(caption).font(Font::system(11)).foregroundColor(Color::secondary()),
                    ui::HStack(ui::VerticalAlignment::center, 5.0,
                               {ui::Text(row ? row->flag : "").font(Font::system(14)),
                                ui::Text(row ? row->label : code)
                                    .font(Font::system(14, FontWeight::semibold))
                                    .foregroundColor(unsupported ? OD::warn : Color::primary())
                                    .lineLimit(1)
                                    .id("language"),
                                ui::SystemImage("chevron.down").font(Font::system(8, FontWeight::bold)).foregroundColor(Color::tertiary())})})
            .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .alignment = trailing ? ui::Alignment::trailing() : ui::Alignment::leading()})
            .padding(ui::Edges::horizontal, 10)
            .contentShape(ui::Rectangle());
    return ui::buttonStyle(ui::Menu(std::move(label), languageItems(code, options, recent, onPick), false), ui::ButtonStyles::plain());
}

View OndrelPanelView::languageBar() const {
    const bool onDevice = ondrel.engine.get() == Engine::onDevice;
    OndrelSettings* o = &ondrel;
    View theirs = languageSide(localized("对方说"), ondrel.theirs.get(),
                               onDevice ? std::optional(OndrelSettings::freeHeard()) : std::nullopt, ondrel.recentTheirs.get(), false,
                               [o](std::string c) { o->theirs.set(std::move(c)); })
                      .id("theirs");
    View mine = languageSide(localized("你听到"), ondrel.mine.get(),
                             onDevice ? std::optional(OndrelSettings::freeTargets()) : std::nullopt, {}, true,
                             [o](std::string c) { o->mine.set(std::move(c)); })
                    .id("mine");
    View swap = ui::buttonStyle(
                    ui::Button(ui::SystemImage("arrow.left.arrow.right")
                                   .font(Font::system(11, FontWeight::semibold))
                                   .foregroundColor(Color::secondary())
                                   .frame(28.0, 28.0)
                                   .background(ui::Circle().fill(Color::windowBackground()))
                                   .overlay(ui::Circle().strokeBorder(OD::hairline, 1)),
                               [o] { ui::withAnimation(ui::Animation::spring(0.5, 0.85), [o] { o->swap(); }); }),
                    ui::ButtonStyles::plain())
                    .help(localized("交换"))
                    .id("swap");
    return ui::HStack(ui::VerticalAlignment::center, 0.0, {std::move(theirs), std::move(swap), std::move(mine)})
        .padding(ui::Edges::vertical, 10)
        .padding(ui::Edges::horizontal, 4)
        .background(ui::RoundedRectangle(12).fill(OD::card))
        .overlay(ui::RoundedRectangle(12).strokeBorder(OD::hairline, 1));
}

// ---- Engine picker ----

View OndrelPanelView::tier(Engine engine, const std::string& icon, const std::string& title, const std::string& detail) const {
    const bool selected = ondrel.engine.get() == engine;
    AppModel* m = &model;
    OndrelSettings* o = &ondrel;
    View label =
        ui::VStack(ui::HorizontalAlignment::leading, 6.0,
                   {ui::HStack(ui::VerticalAlignment::center, 6.0,
                               {ui::SystemImage(icon)
                                    .font(Font::system(12, FontWeight::semibold))
                                    .foregroundColor(selected ? OD::accent : Color::secondary()),
                                ui::Spacer(0.0),
                                ui::SystemImage(selected ? "checkmark.circle.fill" : "circle")
                                    .font(Font::system(13))
                                    .foregroundColor(selected ? OD::accent : Color::secondary().opacity(0.5))
                                    .id("mark")}),
                    ui::VStack(ui::HorizontalAlignment::leading, 1.0,
                               {ui::Text(title).font(Font::system(12, FontWeight::semibold)).foregroundColor(Color::primary()).lineLimit(1),
                                ui::Text(detail).font(Font::system(11)).foregroundColor(Color::secondary()).lineLimit(1)})})
            .padding(10)
            .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()})
            .background(ui::RoundedRectangle(12).fill(selected ? OD::accent.opacity(0.07) : OD::card))
            .overlay(ui::RoundedRectangle(12).strokeBorder(selected ? OD::accent.opacity(0.8) : OD::hairline, selected ? 1.5 : 1))
            .contentShape(ui::RoundedRectangle(12));
    View button = ui::buttonStyle(ui::Button(std::move(label),
                                             [m, o, engine] {
                                                 ui::withAnimation(ui::Animation::spring(0.2, 0.85), [o, engine] { o->engine.set(engine); });
                                                 m->changed.emit();
                                             }),
                                  ui::ButtonStyles::plain());
    if (selected) button = std::move(button).accessibilityAddTraits(ui::Trait::isSelected);
    return button;
}

View OndrelPanelView::tiers() const {
    View onDevice = tier(Engine::onDevice, "laptopcomputer", localized("免费 · 本机"), localized("需要 Apple 芯片"))
                        .disabled(true)
                        .opacity(0.55)
                        .help(localized("Intel 芯片的 Mac 不能在本机识别语音，请用 Live"))
                        .id("onDevice");
    View live = tier(Engine::interpret, "waveform", localized("Live · 自然语音"), localized("双向语音 · 70+ 语言")).id("interpret");
    return ui::HStack(ui::VerticalAlignment::center, 8.0, {std::move(onDevice), std::move(live)});
}

std::string OndrelPanelView::myVoiceDetail() const {
    const std::string mine = labelOf(ondrel.mine.get()), theirs = labelOf(ondrel.theirs.get());
    std::string keys;
    for (const auto& part : settings.talkKey.get().keys()) keys += (keys.empty() ? "" : " ") + part;
    if (ondrel.engine.get() == Engine::onDevice) return localized("按住 ") + keys + localized(" 说") + mine + localized("，系统语音念给对方");
    if (!ondrel.pushToTalk.get()) return mine + " → " + theirs;
    return localized("按住 ") + keys + localized(" 说") + mine + localized("，对方听到") + theirs;
}

}  // namespace ondrel
