/*
 * Supplies the shell windows' standard content as closures that build a view from the AppModel
 * passed in, with the two main-window closures sharing one MainWindowState made on the first call.
 */
#include "app/shell/shell_views.h"

#include "app/coordinator/app_model.h"
#include "app/mainwindow/main_window_view.h"
#include "app/onboarding/guide/onboarding_view.h"
#include "app/panel/ondrel_panel_view.h"

namespace ondrel {

namespace ui = platform::ui;

ShellViews ShellViews::standard() {
    ShellViews v;
    // The window's state is made with its first content and kept while the window lives.
    auto kept = std::make_shared<std::shared_ptr<MainWindowState>>();
    v.mainWindow = [kept](AppModel& model) {
        if (!*kept) *kept = std::make_shared<MainWindowState>(model, model.store());
        return ui::View(MainWindowView::make(model, *kept));
    };
    // Both closures hold the same outer pointer, so this one sees the state once mainWindow has
    // made it and answers nullopt before that.
    v.mainWindowRecord = [kept] { return *kept ? (*kept)->shown.peek() : std::nullopt; };
    v.onboarding = [](AppModel& model, std::function<void()> finish) {
        return ui::View(OnboardingView{model, model.settings(), model.installer(), model.sample(), std::move(finish),
                                       [&model] { model.relaunch(); }});
    };
    v.panel = [](AppModel& model) { return PanelRoot{model, model.ondrel()}.body(); };
    return v;
}

}  // namespace ondrel
