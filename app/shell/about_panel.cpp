/*
 * Builds the About window from three layers. The credits are put together as lines of styled text
 * runs, the view stacks them under the brand mark, name and version, and the window hosts that
 * view. Text is looked up through the localization table each time the credits are built, and the
 * repository address comes from the update checker, so the GitHub link and the issue link share
 * one source.
 */
#include "app/shell/about_panel.h"

#include <memory>

#include "app/live/brand.h"
#include "app/live/palette.h"
#include "app/settings/dev_build.h"
#include "app/settings/localization.h"
#include "app/updates/update_checker.h"
#include "platform/text/localization.h"
#include "platform/ui/window.h"

namespace ondrel {

namespace ui = platform::ui;
using platform::text::localized;

std::string AboutPanel::issues() { return std::string(updates::UpdateChecker::repository) + "/issues/new"; }

std::vector<std::vector<ui::TextRun>> AboutPanel::credits() {
    auto main = [](std::string text) { return ui::TextRun{std::move(text), std::nullopt, ui::Color::label(), 11.0}; };
    auto secondary = [](std::string text) { return ui::TextRun{std::move(text), std::nullopt, ui::Color::secondaryLabel(), 10.0}; };
    auto link = [&](std::string text, std::string address) {
        // Starts from the main style, so a link keeps the 11 point size of the text around it and
        // differs just in colour and address.
        ui::TextRun r = main(std::move(text));
        r.color = Palette::link;
        r.link = std::move(address);
        return r;
    };
    std::vector<std::vector<ui::TextRun>> lines{
        {main(localized("把 Mac 正在播放的声音变成实时双语字幕和会议纪要"))},
        {link(localized("网站"), website), main("  ·  "), link("GitHub", updates::UpdateChecker::repository), main("  ·  "),
         link(localized("反馈问题"), issues())},
        {secondary(localized("声纹模型：Ondrel SpeakerEmbedding（自训练于 festival、flite 与 espeak-ng 的合成语音）"))},
    };
    // The label is a fourth line, added at the end, so the first three keep their positions with
    // or without it.
    if (const auto& label = DevBuild::label()) lines.push_back({secondary("DEV · " + *label)});
    return lines;
}

ui::View AboutPanel::view() {
    std::vector<ui::View> rows{ui::View(BrandMark{64, false}),
                               ui::Text(appDisplayName()).font(ui::Font::system(15, ui::FontWeight::bold)),
                               ui::Text(localized("版本 %@", appVersion())).font(ui::Font::system(11)).foregroundColor(ui::Color::secondaryLabel())};
    // One Text per credits line keeps the runs of a line in a single paragraph, links and
    // separators together.
    for (auto& line : credits()) rows.push_back(ui::Text(std::move(line)).multilineTextAlignment(ui::TextAlignment::center));
    return ui::VStack(ui::HorizontalAlignment::center, 6.0, std::move(rows)).padding(20).frame(340.0, std::nullopt);
}

void AboutPanel::show() {
    static std::unique_ptr<ui::Window> window;
    if (!window) {
        ui::WindowOptions options;
        options.title = localized("关于 %@", appDisplayName());
        options.size = {340, 300};
        options.resizable = false;
        options.miniaturizable = false;
        // Escape closes it, as Ctrl+W does.
        window = std::make_unique<ui::Window>([] { return view().onExitCommand([] { window->performClose(); }); }, options);
        // The 300 in the options is a starting height: the content's ideal height at width 340
        // replaces it. Centring comes after, because it depends on the final size.
        window->setContentSize(window->host().idealSize(340));
        window->center();
    }
    window->show();
    ui::Application::activate();
}

}  // namespace ondrel
