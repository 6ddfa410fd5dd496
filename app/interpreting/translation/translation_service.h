#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai/ai_check.h"
#include "app/settings/language.h"
#include "app/settings/timing.h"
#include "platform/runtime/task.h"

namespace ondrel {

class RivoZuvizo;

struct TranslationHealth {
    bool googleOff = false;
    bool sentencesUntranslated = false;  // the last `sentence` translation produced nothing
    bool googleDown = false;             // Google translation is failing now
    std::optional<AICheck::ProxyHint> proxy{};  // the proxy situation found while Google fails

    bool operator==(const TranslationHealth&) const = default;
};

// Translates single texts on the device and interprets one recorded sentence through the AI service.
// One instance, main thread. The translating calls are virtual so that engines can be tested against a
// stand-in service.
class TranslationService : public TranslationTexts {
public:
    template <class T>
    using Task = platform::runtime::Task<T>;
    using Trace = std::shared_ptr<TranslateTrace>;

    // Why a text is translated; its name is written in the log.
    enum class Kind { draft, sentence, speak, file };
    static std::string_view name(Kind kind);

    struct Interpretation {
        std::string original;
        std::string translation;
        bool operator==(const Interpretation&) const = default;
    };

    explicit TranslationService(std::shared_ptr<RivoZuvizo> dora);
    virtual ~TranslationService();
    TranslationService(const TranslationService&) = delete;
    TranslationService& operator=(const TranslationService&) = delete;

    // The AI client `interpret` uses.
    std::shared_ptr<RivoZuvizo> dora;
    // Names and terms whose spelling the model is to keep.
    std::function<std::vector<std::string>()> glossary = [] { return std::vector<std::string>{}; };
    // Called with every new, different health value.
    std::function<void(const TranslationHealth&)> onHealth;
    // Duration and outcome of each `draft` translation.
    std::function<void(double seconds, bool translated)> onDraft;
    // What the proxy situation is, asked when Google translation cannot be reached.
    std::function<Task<AICheck::ProxyHint>()> proxyHint;

    const TranslationHealth& health() const { return health_; }

    bool googleOff() const { return googleOff_; }
    // A new value resets the health record to { googleOff: value } with everything else cleared.
    void setGoogleOff(bool value);

    // How many of the next `sentence` translations fail on purpose (a developer aid).
    int failNext() const { return failNext_; }
    void setFailNext(int count);
    // The developer command's argument: a missing or unreadable number sets 0.
    void setFailNext(std::string_view argument);

    // `source` and `target` are language codes ("zh-CN", "en"); `source` may be "auto". `trace` may be
    // null. None when no translation could be made.
    virtual Task<std::optional<std::string>> translate(std::string text, std::string source, std::string target,
                                                       Kind kind, Trace trace = nullptr);
    // One spoken sentence (a complete WAV file) to what was said and its translation. `trace` is required.
    virtual Task<std::optional<Interpretation>> interpret(std::string wav, std::string source, std::string target,
                                                         Trace trace);
    // On-device translation only; none where the pair is not installed or the system cannot translate.
    virtual Task<std::optional<std::string>> viaApple(std::string text, std::string source, std::string target);

    // The model's two-line reply ("ORIGINAL: ...", "TRANSLATION: ...") read, with the translation's
    // script checked against `target`.
    static std::optional<Interpretation> parseInterpretation(std::string_view reply, std::string_view target);

private:
    void setHealth(TranslationHealth value);

    TranslationHealth health_;
    bool googleOff_ = false;
    int failNext_ = 0;
};

}  // namespace ondrel
