/*
 * Wires the diagnostics page to the running app by wrapping each model value in a closure instead
 * of copying it, so the view reads the current phase, settings and keys whenever it calls them.
 */
#include "app/diagnostics/page/diagnostics_page.h"

#include "app/coordinator/app_model.h"
#include "app/settings/app_settings.h"
#include "app/settings/dev_build.h"
#include "app/settings/ondrel_settings.h"

namespace ondrel {

DiagnosticsView diagnosticsView(AppModel& model) {
    DiagnosticsInputs in;
    // The closures keep plain pointers to the interpreter and the model, so both must outlive the
    // returned view and its copies.
    Interpreter* interpreter = &model.interpreter();
    AppModel* m = &model;
    in.phase = [interpreter] { return interpreter->phase.get(); };
    in.drops = [interpreter] { return interpreter->drops.get(); };
    in.onDeviceEngine = [m] { return m->ondrel().engine.get() == OndrelSettings::Engine::onDevice; };
    in.freeTranslation = [m] { return m->freeTranslation.get(); };
    in.freeTranslationGap = [m] { return m->freeTranslationGap(); };
    in.speakEnabled = [m] { return m->settings().speakEnabled.get(); };
    in.talkKeys = [m] { return m->settings().talkKey.get().keys(); };
    in.logPath = [] { return DevBuild::logPath(); };
    in.shortVersion = [] { return BundleInfo::main().shortVersion; };
    return DiagnosticsView{&model.diagnostics(), std::move(in)};
}

}  // namespace ondrel
