#include "app/coordinator/shell/shell_views.h"

#include <limits>

#include "app/coordinator/app_model.h"
#include "app/live/brand.h"
#include "app/panel/ondrel_panel_view.h"
#include "app/settings/localization.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"

namespace ondrel {

namespace ui = platform::ui;
using platform::text::localized;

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

// Until the first-run guide exists: its welcome and a button that finishes it.
ui::View onboardingContent(AppModel&, std::function<void()> finish) {
    return ui::VStack(ui::HorizontalAlignment::center, 16.0,
                      {ui::View(BrandMark{96, true}), ui::Text(localized("欢迎使用%@", appDisplayName())).font(ui::Font::system(22, ui::FontWeight::semibold)),
                       ui::Button(localized("开始使用"), std::move(finish))})
        .frame(filling());
}

}  // namespace

ShellViews ShellViews::standard() {
    ShellViews v;
    v.mainWindow = mainWindowContent;
    v.onboarding = onboardingContent;
    v.panel = [](AppModel& model) { return PanelRoot{model, model.ondrel()}.body(); };
    return v;
}

}  // namespace ondrel
