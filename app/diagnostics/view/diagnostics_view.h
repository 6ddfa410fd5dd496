#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/diagnostics/diagnostics.h"
#include "app/interpreting/interpreter.h"
#include "app/interpreting/translation/on_device_translation.h"
#include "platform/ui/color.h"
#include "platform/ui/view.h"

namespace ondrel {

// What the diagnostics page reads of the coordinator and the live interpreter. Every getter reads the
// published value behind it while the page renders, so a change there renders the page again.
struct DiagnosticsInputs {
    std::function<Interpreter::Phase()> phase = [] { return Interpreter::Phase::idle(); };
    std::function<int()> drops = [] { return 0; };
    // The interpreting engine setting is the on-device engine.
    std::function<bool()> onDeviceEngine = [] { return false; };
    std::function<OnDeviceTranslation()> freeTranslation = [] { return OnDeviceTranslation::ready; };
    std::function<std::optional<OnDeviceTranslation>()> freeTranslationGap = [] { return std::nullopt; };
    std::function<bool()> speakEnabled = [] { return false; };
    // The parts of the talk key's shortcut.
    std::function<std::vector<std::string>()> talkKeys = [] { return std::vector<std::string>{}; };
    // The diagnostic log file, opened when no record is live.
    std::function<std::string()> logPath;
    // The package's short version; nothing when the information file has none.
    std::function<std::optional<std::string>()> shortVersion;
};

// The settings page that shows how fast interpreting is for the meeting held in `Diagnostics`. It only
// reads; main thread only.
struct DiagnosticsView {
    using Color = platform::ui::Color;
    using View = platform::ui::View;
    using Stat = Diagnostics::Stat;

    Diagnostics* diagnostics = nullptr;
    DiagnosticsInputs inputs;

    View body() const;

    static const Color& recognizeColor();
    static const Color& voiceColor();

    // One coloured part of a sentence's latency bar, in points.
    struct Segment {
        double width = 0;
        Color color;
        bool operator==(const Segment&) const = default;
    };
    // The bar's segments of one sentence, left to right, at 50 points per second.
    static std::vector<Segment> segments(const SentenceTiming& timing);
    // The row's total in seconds (what the chart prints after the bar).
    static double total(const SentenceTiming& timing);
    static std::string name(std::string_view via);
    static std::string connection(const Interpreter::Phase& phase, int drops);
    static bool connectionWarns(const Interpreter::Phase& phase, int drops);
    static std::string translationState(OnDeviceTranslation state);
    // Where the pipeline's dot runs: from 0 to just below 1 every 2.4 s of the timeline's date.
    static double pipelinePhase(platform::ui::Date date);
    static std::string clock(platform::runtime::Date date);

    bool live() const;
    std::string subtitle(platform::runtime::Date tick) const;

    static View tile(const std::string& title, const std::optional<Stat>& stat, bool dark);
    static View stage(const std::string& title, const std::string& caption);
    static View stepRow(const std::string& title, const std::string& detail, const std::optional<Stat>& stat,
                        bool divider);
    static View seg(double seconds, const Color& color, double scale);
    static View legend(const Color& color, const std::string& text);
    static View bar(const SentenceTiming& timing);
    View pipeline() const;
    View steps() const;
    View recent() const;
    View engineCard() const;

    // Copies the report for support to the pasteboard.
    void copyReport() const;
    // The folder of the live record, or the log file when none is live, as a file URL.
    std::string openTarget() const;
};

}  // namespace ondrel
