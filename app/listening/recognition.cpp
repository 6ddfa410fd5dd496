/*
 * Holds the application-wide recognition state and builds the two kinds of cloud stream. Both
 * kinds cut speech the same way and differ in the function that hears a piece: one forwards to the
 * global hook, the other answers nothing. The development flags start from the environment and can
 * be changed later by commands.
 */
#include "app/listening/recognition.h"

#include <cstdlib>

#include "app/settings/dev_build.h"
#include "app/settings/language.h"
#include "platform/text/localization.h"

namespace ondrel::Recognition {

namespace runtime = platform::runtime;

CloudHear cloudHear;
bool serverPreferred = false;

const SpeechError& dictationOff() {
    static const SpeechError error("OndrelSpeech", 3, platform::text::localized("请在系统设置 › 键盘里打开“听写”"));
    return error;
}

DevelopmentFlags DevelopmentFlags::read(bool development, const char* recognizer, const char* recordTrack) {
    DevelopmentFlags flags;
    if (!development) return flags;
    // A null pointer, meaning an unset variable, must become "" because a string_view cannot be
    // built from null.
    flags.recognizerCommand(recognizer ? recognizer : "");
    flags.recordTrackCommand(recordTrack ? recordTrack : "");
    return flags;
}

void DevelopmentFlags::recognizerCommand(std::string_view value) {
    // Both flags are assigned every time, so "cloud" after "legacy" leaves only `forceCloud` set,
    // and an unknown word clears both.
    forceLegacy = value == "legacy";
    forceCloud = value == "cloud";
}

void DevelopmentFlags::recordTrackCommand(std::string_view value) { recordTrackOff = value == "off"; }

DevelopmentFlags& developmentFlags() {
    static DevelopmentFlags flags = DevelopmentFlags::read(DevBuild::isDevelopment(), std::getenv("ONDREL_RECOGNIZER"),
                                                           std::getenv("ONDREL_RECORD_TRACK"));
    return flags;
}

std::set<std::string> installedLocales() {
    std::set<std::string> out;
    for (const auto& lang : sourceLanguages()) out.insert(lang.locale);
    return out;
}

std::shared_ptr<CloudStream> cloudStream(std::optional<std::string> language) {
    auto hear = [language](std::vector<uint8_t> wav, double seconds) -> runtime::Task<std::optional<CloudHeard>> {
        // Looked up for each piece, not when the stream is made, so a hook installed later serves
        // streams that already exist.
        if (!cloudHear) co_return std::nullopt;
        auto hook = cloudHear;  // the hook may be replaced while this one runs
        co_return co_await hook(std::move(wav), seconds, language);
    };
    return CloudStream::create(std::nullopt, std::move(hear));
}

std::shared_ptr<RecognitionStream> startNow(std::string_view, bool, AudioFormat format) {
    auto nothing = [](std::vector<uint8_t>, double) -> runtime::Task<std::optional<CloudHeard>> {
        co_return std::nullopt;
    };
    return CloudStream::create(format, std::move(nothing));
}

}  // namespace ondrel::Recognition
