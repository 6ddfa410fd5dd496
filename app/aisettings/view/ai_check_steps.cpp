/*
 * Draws the connection check as a column of rows, one per step, with a status mark, a title,
 * messages and the time taken. The body takes the current check and the settings, turns the
 * suggested actions into buttons first, and then builds the rows, placing messages and buttons
 * under a step that failed or is busy. Clicks lead back to the model, the service object, the
 * browser or the caller's key editor. Nothing is stored between two draws.
 */
#include "app/aisettings/view/ai_check_steps.h"

#include "app/ai/ai_probes.h"
#include "app/ai/ai_settings.h"
#include "app/ai/rivo_zuvizo.h"
#include "app/aisettings/ai_page_state.h"
#include "app/coordinator/app_model.h"
#include "app/live/palette.h"
#include "app/live/settings_kit.h"
#include "app/settings/app_settings.h"
#include "platform/runtime/task.h"
#include "platform/text/c_format.h"
#include "platform/text/localization.h"
#include "platform/ui/names.h"
#include "platform/ui/window.h"

namespace ondrel {

namespace rt = platform::runtime;
using platform::text::localized;
using namespace platform::ui::names;
using Kind = AICheck::State::Kind;

// The model is kept as a plain pointer and is also copied into button handlers, so it must outlive
// both the view and its buttons. The service object is shared instead and is kept alive by whoever
// holds a copy.
AICheckSteps::AICheckSteps(AppModel& m, std::shared_ptr<RivoZuvizo> d, bool recheck, std::function<void()> change)
    : model(&m), dora(std::move(d)), recheckInStep(recheck), changeKey(std::move(change)) {}

namespace {

// Skipped and untested steps look the same on purpose of the shared case: a pale minus that reads
// neither as success nor as failure. The one point of top padding shifts the 20-point circle down
// against the title beside it.
View mark(const AICheck::State& state) {
    std::string symbol;
    Color strong, pale;
    switch (state.kind) {
        case Kind::ok: symbol = "checkmark", strong = Palette::ok, pale = Palette::okPale; break;
        case Kind::fail: symbol = "xmark", strong = Palette::error, pale = Palette::errorPale; break;
        case Kind::running: symbol = "ellipsis", strong = Palette::accentInk, pale = Palette::accentPale; break;
        case Kind::busy: symbol = "exclamationmark", strong = Palette::warn, pale = Palette::warnPale; break;
        case Kind::skipped:
        case Kind::untested: symbol = "minus", strong = Palette::tertiary, pale = Palette::fill; break;
    }
    return ui::ZStack({View(ui::Circle().fill(pale)),
                       ui::SystemImage(symbol).font(Font::system(9, FontWeight::bold)).foregroundColor(strong)})
        .frame(20.0, 20.0)
        .padding(ui::Edges::top, 1);
}

}  // namespace

View AICheckSteps::body() const {
    // One copy of the check serves the whole draw, so the buttons and all rows describe the same
    // moment.
    const AICheck check = dora->aiCheck.get();
    const AIConfig config = aiConfig(model->settings());
    const std::string service = dora->serviceName(), host = dora->serviceHost();
    // Local copies for the handlers below. They run on a later click, and capturing these instead
    // of this keeps them independent of the view object.
    auto d = dora;
    AppModel* m = model;
    auto change = changeKey;

    std::vector<View> actions;
    bool first = true;
    for (const auto& a : checkActions(check, config.provider, host, config.textModel, recheckInStep)) {
        std::function<void()> run;
        switch (a.kind) {
            // A click handler can't wait for the check, so it starts a task and returns. The
            // captured pointer shares ownership of the service object.
            case CheckAction::Kind::recheck: run = [d] { rt::spawn([d]() -> rt::Task<void> { co_await d->check(); }); }; break;
            case CheckAction::Kind::openSettings: run = [m] { m->openSettingsPane("Privacy_LocalNetwork"); }; break;
            case CheckAction::Kind::proxyHelp: run = [] { ui::Backend::current().openURL(ProxyProbe::helpURL()); }; break;
            case CheckAction::Kind::changeKey: run = change; break;
            // Dereferences the provider's site, so checkActions must offer this action only to a
            // provider that has one. The address is copied into the handler now, because config is
            // local to this call.
            case CheckAction::Kind::openSite:
                run = [site = config.provider.site->absoluteString()] { ui::Backend::current().openURL(site); };
                break;
            case CheckAction::Kind::topUp:
                // The link is worked out while drawing, for the same reason: config is gone by the
                // time of the click.
                run = [url = topUpURL(config.provider)] { ui::Backend::current().openURL(url); };
                break;
            case CheckAction::Kind::recommended: run = [m] { m->useRecommendedTextModel(); }; break;
        }
        // The flag is true for the first button alone, which sets it apart from the rest, so the
        // order given by checkActions matters.
        actions.push_back(SoftButton{a.title, first, false, run});
        first = false;
    }

    std::vector<View> rows;
    for (size_t i = 0; i < check.steps.size(); ++i) {
        const auto& step = check.steps[i];
        const auto& st = step.state;
        // A step without a result gets a paler title, to match its minus mark.
        const bool faint = st.is(Kind::skipped) || st.is(Kind::untested);
        std::vector<View> lines{Text(AICheck::title(step.id, host))
                                    .font(Font::system(13, FontWeight::medium))
                                    .foregroundColor(faint ? Palette::tertiary : Palette::ink)};
        if (step.id == AICheck::StepID::text && st.is(Kind::ok))
            lines.push_back(Text(config.textModel).font(Font::system(11)).foregroundColor(Palette::tertiary));
        // A check can pass with its text step untested. The line then explains that the model is
        // confirmed by its first use in a meeting, so the minus does not look like a fault.
        if (step.id == AICheck::StepID::text && st.is(Kind::untested) && check.passed())
            lines.push_back(Text(localized("开会用过一次后确认")).font(Font::system(11)).foregroundColor(Palette::tertiary));
        if (st.is(Kind::fail) || st.is(Kind::busy)) {
            // The message is asked of the check as a whole, not of this step, and may be missing;
            // the buttons below can still appear without it.
            if (auto message = check.message(service, host, config.textModel))
                lines.push_back(Text(*message)
                                    .font(Font::system(12))
                                    .foregroundColor(st.is(Kind::busy) ? Palette::warn : Palette::error)
                                    .fixedSize(false, true));
            if (auto proxy = check.proxyLine(service, host))
                lines.push_back(Text(*proxy)
                                    .font(Font::system(12))
                                    .foregroundColor(Palette::body)
                                    .fixedSize(false, true)
                                    .padding(ui::EdgeInsets{7, 10, 7, 10})
                                    .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()})
                                    .background(ui::RoundedRectangle(8).fill(Palette::fill)));
            // An empty button row would still add its spacing to the column, so it is left out.
            if (!actions.empty())
                lines.push_back(ui::HStack(ui::VerticalAlignment::center, 8.0, actions).padding(ui::Edges::top, 2));
        }
        // Stays an empty view unless the step succeeded and was timed; 0.84 seconds would show as
        // "0.8 秒".
        View time;
        if (st.is(Kind::ok) && st.seconds)
            time = Text(platform::text::cFormat("%.1f", *st.seconds) + localized(" 秒"))
                       .font(Font::system(11).monospacedDigit())
                       .foregroundColor(Palette::tertiary);
        View row = ui::HStack(ui::VerticalAlignment::top, 10.0,
                              {mark(st), ui::VStack(ui::HorizontalAlignment::leading, 4.0, lines), ui::Spacer(4), time})
                       .padding(ui::Edges::vertical, 8);
        // No line follows the last row, so three steps get two dividers. The inset of 30 is the
        // 20-point mark plus the 10-point gap, which aligns the line with the titles.
        View divider = i + 1 < check.steps.size() ? ui::Divider().padding(ui::Edges::leading, 30).id("divider") : View();
        // The id comes from the step and not from its position or state, so a row keeps its
        // identity while its state changes.
        rows.push_back(ui::VStack(ui::HorizontalAlignment::leading, 0.0, {row, divider})
                           .id(std::string(AICheck::rawValue(step.id))));
    }
    return ui::VStack(ui::HorizontalAlignment::leading, 0.0, rows);
}

}  // namespace ondrel
