#include "app/settingswindow/settings_hosts.h"

#include "app/coordinator/app_model.h"
#include "app/diagnostics/page/diagnostics_page.h"
#include "app/onboarding/mic_setup_card.h"
#include "app/sidebar/mic_guide_view.h"
#include "app/speaktest/sheet/speak_test_sheet.h"

namespace ondrel {

SettingsHosts realHosts(AppModel& model) {
    AppModel* m = &model;
    SettingsHosts h;
    h.diagnostics = [m] { return platform::ui::View(diagnosticsView(*m)); };
    h.speakTest = [m](std::function<void()> close) { return platform::ui::View(speakTestSheet(*m, std::move(close))); };
    h.ai = [] { return platform::ui::View(); };
    h.voiceSection = [] { return platform::ui::View(); };
    h.appRows = [] { return platform::ui::View(); };
    h.micSetupCard = [m](const std::optional<std::string>& deviceName) {
        return platform::ui::View(MicSetupCard{m->installer(), deviceName});
    };
    h.micGuide = [m](const MicUser& user, std::function<void()> close) {
        return platform::ui::View(MicGuideView{*m, user.bundleID, user.name, std::move(close)});
    };
    return h;
}

}  // namespace ondrel
