#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ai/ai_check.h"
#include "app/ai/ai_provider.h"
#include "app/ai/rivo_zuvizo.h"
#include "platform/runtime/clock.h"
#include "platform/ui/color.h"

namespace ondrel {

class AppSettings;

// The grey of a status that knows nothing yet (no key, no check, no hearing test, no speech request).
const platform::ui::Color& unknownGrey();

// A key shown as its first 3 characters, 12 bullets and its last 4; a key too short to hide that way
// shows a fixed mask instead.
std::string maskedKey(std::string_view key);

// What the AI settings page reads of the client and the settings, taken once per drawing. Every rule of the
// page is a member here, so the views only lay the answers out.
struct AIPageState {
    using Color = platform::ui::Color;
    using KeyState = RivoZuvizo::KeyState;
    using Date = platform::runtime::Date;

    AIProvider provider = AIProvider::dora();  // the provider the settings name
    AIConfig config;                           // the effective configuration (the client's too)
    AISettingsValues values;
    bool customOnly = false;
    AICheck check;
    KeyState keyState;
    std::optional<std::string> key;
    bool relay = false;
    bool speaks = false;
    std::optional<RivoZuvizo::LastVoice> lastVoice;
    std::string serviceName;
    std::string serviceHost;
    Date now{};

    // Reads the published values (so a view that reads them draws again when they change).
    static AIPageState of(const RivoZuvizo& dora, const AppSettings& settings, Date now);

    bool custom() const { return provider.id == AIProvider::Kind::custom; }
    // Set up: requests can go through the relay or a key of the user's own.
    bool setUp() const { return relay || key.has_value(); }
    bool keyShown() const { return key && !key->empty(); }
    bool usableKey() const { return key && !keyState.is(KeyState::Kind::invalid); }
    bool running() const { return check.anyRunning(); }
    bool busy() const;
    bool failed() const { return check.firstFailed() != nullptr; }
    std::optional<AICheck::Reason> reason() const;

    // ---- status of the key card and the custom text section ----
    std::string statusTitle() const;
    Color statusColor() const;
    std::optional<std::string> statusDetail() const;
    std::string keyPlaceholder(std::string_view baseDraft) const;
    bool showSteps() const;
    static std::optional<std::string> proxyLine(const std::optional<AICheck::ProxyHint>& hint);
    std::string lockLine() const;

    // ---- the usage table of the service page ----
    enum class TagStyle { ok, off, accent, warn };
    struct UsageRow {
        std::string title;
        std::string tag;
        TagStyle style = TagStyle::off;
        std::string note;
        bool operator==(const UsageRow&) const = default;
    };
    bool blocked() const;
    std::vector<UsageRow> usage() const;
    std::string voiceNote(bool down) const;
    std::string footnote() const;
    std::string customHosts() const;

    // ---- the custom endpoints page ----
    // The host of the typed text address, else of the saved one.
    std::string textHost(std::string_view baseDraft) const;
    std::string customModel() const;
    std::string textDetail(std::string_view baseDraft) const;
    std::optional<std::string> textTrailing() const;
    Color textTrailingColor() const;
    Color customTextDot() const;
    std::string textFacts() const;
    std::string onlyDetail() const;
    // The https message under a typed address that cannot be used, else nothing.
    static std::optional<std::string> addressProblem(std::string_view typed);
    std::optional<std::string> localNetworkNote(std::string_view typed) const;
    // Whether the custom page opens its text section when it appears with none open.
    bool opensTextSection() const { return !check.passed() || check.slow(); }

    // The custom voice section's header.
    struct Header {
        std::string detail;
        Color dot;
        std::optional<std::string> trailing;
        Color trailingColor;
    };
    Header voiceHeader(std::string_view baseDraft) const;

    // The custom hearing section.
    std::string hearHost(std::string_view baseDraft) const;
    Color hearDot() const;
    std::string hearDetail(std::string_view baseDraft) const;
    struct ResultLine {
        std::string text;
        Color color;
        double size = 12;
        bool settingsButtons = false;  // "打开系统设置" and "重新检查" follow
    };
    std::optional<ResultLine> hearResult(std::string_view baseDraft) const;
};

// A typed key that must not be stored under the current provider: the message, the provider it belongs to
// (none when it must not be used at all) and the key.
struct KeyHint {
    std::string text;
    std::optional<AIProvider::Kind> service;
    std::string key;
    bool operator==(const KeyHint&) const = default;
};
std::optional<KeyHint> keyHintFor(std::string_view trimmedKey, AIProvider::Kind current);

// One-line summary of a passed check, shown in the key card's status detail.
namespace AICheckSummary {
std::optional<std::string> text(const AICheck& check, platform::runtime::Date now);
}

// The application's problem text while the AI service settings must change.
namespace AIServiceStrip {
std::optional<std::string> blocking(const RivoZuvizo& dora, std::string_view textModel);
std::optional<std::string> blocking(const AICheck& check, bool setUp, std::string_view service, std::string_view textModel);
}  // namespace AIServiceStrip

// The fixes offered under a failed check step.
struct CheckAction {
    enum class Kind { recheck, openSettings, proxyHelp, changeKey, openSite, topUp, recommended };
    Kind kind;
    std::string title;
    bool operator==(const CheckAction&) const = default;
};
std::vector<CheckAction> checkActions(const AICheck& check, const AIProvider& provider, std::string_view host,
                                      std::string_view textModel, bool recheckInStep);
// Where credit is added to a provider's account; OpenRouter's home page for a provider without a key page.
std::string topUpURL(const AIProvider& provider);

// The grouping of the model menu's other ids: by the vendor before the first "/", "其他" for ids without one.
std::vector<std::pair<std::string, std::vector<std::string>>> modelGroups(const std::vector<std::string>& ids);
// Spaces and tabs off both ends, line breaks kept.
std::string trimSpaces(std::string_view text);

}  // namespace ondrel
