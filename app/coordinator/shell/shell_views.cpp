/*
 * Supplies the standard view builders for the main window, the onboarding and the panel. They are
 * stored as callables that take the coordinator, so a view is built when its callable runs, not
 * when standard() returns.
 */
#include "app/coordinator/shell/shell_views.h"

#include <limits>

#include "app/coordinator/app_model.h"
#include "app/live/brand.h"
#include "app/onboarding/guide/onboarding_view.h"
#include "app/panel/ondrel_panel_view.h"
#include "app/settings/localization.h"
#include "platform/ui/controls.h"

namespace ondrel {

namespace ui = platform::ui;

namespace {

ui::View::FlexFrame filling() {
    ui::View::FlexFrame f;
    f.maxWidth = f.maxHeight = std::numeric_limits<double>::infinity();
    return f;
}

// Until the main window's own views exist: the brand, the name and the coordinator's status.
ui::View mainWindowContent(AppModel& model) {
    return ui::VStack(ui::HorizontalAlignment::center, 12.0,
                      {ui::View(BrandMark{72, false}), ui::Text(appDisplayName()).font(ui::Font::system(20, ui::FontWeight::semibold)),
                       ui::Text(model.status.get()).foregroundColor(ui::Color::secondaryLabel())})
        .frame(filling());
}

}  // namespace

ShellViews ShellViews::standard() {
    ShellViews v;
    v.mainWindow = mainWindowContent;
    // The relaunch callback holds the coordinator by reference, so the coordinator must outlive
    // the onboarding view that keeps it.
    v.onboarding = [](AppModel& model, std::function<void()> finish) {
        return ui::View(OnboardingView{model, model.settings(), model.installer(), model.sample(), std::move(finish),
                                       [&model] { model.relaunch(); }});
    };
    // The PanelRoot is a temporary that ends with this statement; only its body is handed on.
    v.panel = [](AppModel& model) { return PanelRoot{model, model.ondrel()}.body(); };
    return v;
}

}  // namespace ondrel
