/*
 * Connects the settings pages to views that live elsewhere in the application. Each host is a
 * closure that builds its view when called, so nothing is built until a page asks for it.
 */
#include "app/settingswindow/settings_hosts.h"

#include "app/aisettings/view/ai_settings_view.h"
#include "app/coordinator/app_model.h"
#include "app/coordinator/app_rows_of.h"
#include "app/diagnostics/page/diagnostics_page.h"
#include "app/onboarding/mic_setup_card.h"
#include "app/sidebar/mic_guide_view.h"
#include "app/settings/app_settings.h"
#include "app/speaktest/sheet/speak_test_sheet.h"
#include "app/voicepicker/voice_section.h"

namespace ondrel {

SettingsHosts realHosts(AppModel& model) {
    // The closures copy this pointer and may run long after the function returns, so the model
    // must outlive the hosts.
    AppModel* m = &model;
    SettingsHosts h;
    h.diagnostics = [m] { return platform::ui::View(diagnosticsView(*m)); };
    h.speakTest = [m](std::function<void()> close) { return platform::ui::View(speakTestSheet(*m, std::move(close))); };
    h.ai = [m] { return platform::ui::View(AISettingsView(*m, m->dora(), m->settings())); };
    h.voiceSection = [m] { return platform::ui::View(VoiceSection(*m, m->settings(), m->dora())); };
    h.appRows = [m] { return platform::ui::View(appRows(*m)); };
    h.micSetupCard = [m](const std::optional<std::string>& deviceName) {
        return platform::ui::View(MicSetupCard{m->installer(), deviceName});
    };
    // Only the user's bundle id and name go into the guide; the close callback is moved on to it.
    h.micGuide = [m](const MicUser& user, std::function<void()> close) {
        return platform::ui::View(MicGuideView{*m, user.bundleID, user.name, std::move(close)});
    };
    return h;
}

}  // namespace ondrel
