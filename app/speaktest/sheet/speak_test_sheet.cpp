/*
 * Connects the speak test view to the application model by filling the view's set of callbacks.
 * State is looked up when the view calls, not copied when the sheet is built, and actions go
 * straight to the model. The callbacks hold a plain pointer to the model, so the model must
 * outlive the returned view and its copies.
 */
#include "app/speaktest/sheet/speak_test_sheet.h"

#include "app/ai/rivo_zuvizo.h"
#include "app/audio/audio_devices.h"
#include "app/coordinator/app_model.h"
#include "app/settings/app_settings.h"
#include "app/speaking/speak_engine.h"
#include "platform/plugin/audio_server_plugin.h"

namespace ondrel {

SpeakTestView speakTestSheet(AppModel& model, std::function<void()> close) {
    // shared_from_this needs a tester that a shared_ptr already owns; otherwise it throws
    // std::bad_weak_ptr.
    auto in = SpeakTestViewInputs::of(model.speakTester().shared_from_this());
    AppModel* m = &model;
    in.close = std::move(close);
    in.speakEnabled = [m] { return m->settings().speakEnabled.get(); };
    in.talkNeedsPermission = [m] { return m->talkNeedsPermission.get(); };
    in.talkKeyIsRightOption = [m] { return m->settings().talkKey.get() == Shortcut(61, 0); };
    in.speakFromLang = [m] {
        Lang lang = m->settings().speakFromLang();
        return std::pair<std::string, std::string>{lang.name, lang.code};
    };
    in.relayAvailable = [m] { return m->dora()->relayAvailable(); };
    in.hasKey = [m] { return m->dora()->key().has_value(); };
    in.keyInvalid = [m] { return m->dora()->keyState.get().is(RivoZuvizo::KeyState::Kind::invalid); };
    in.virtualMicPresent = [] {
        // Asks for the output devices on each call instead of keeping a list from when the sheet
        // was built.
        return AudioDevices::preferredVirtual(AudioDevices::devices(kAudioObjectPropertyScopeOutput)).has_value();
    };
    in.openVoicePicker = [m] { m->voicePickerOpen.set(true); };
    in.reloadVirtualMic = [m] { m->installer().reload(); };
    in.clearSpeakOutput = [m] { m->settings().speakOutput.set(""); };
    in.resetOutput = [m] { m->speak().resetOutput(); };
    in.voiceID = [m](const std::string& language) { return m->voiceID(language); };
    in.previewing = [m] { return m->previewing.get(); };
    in.previewVoice = [m](const std::string& id, const std::string& language, const std::string& text) {
        m->previewVoice(id, language, text);
    };
    // Moved because the inputs carry a whole set of std::function objects.
    return SpeakTestView{std::move(in)};
}

}  // namespace ondrel
