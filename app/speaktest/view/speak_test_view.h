#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/speaktest/speak_test_result.h"
#include "app/speaktest/speak_tester.h"
#include "platform/ui/color.h"
#include "platform/ui/view.h"

namespace ondrel {

// What the speak-test views read and call. The tester's part comes from `of(tester)`; the coordinator
// fills the rest (fixes, voice previews).
struct SpeakTestViewInputs {
    using Path = std::filesystem::path;
    std::function<SpeakTester::Phase()> phase = [] { return SpeakTester::Phase::idle; };
    std::function<std::optional<SpeakTestResult::Stage>()> reached = [] { return std::nullopt; };
    std::function<std::optional<Path>()> playing = [] { return std::nullopt; };
    std::function<SpeakTester::Mode()> mode = [] { return SpeakTester::Mode::voice; };
    std::function<void(const std::optional<Path>&)> play = [](const std::optional<Path>&) {};
    std::function<void(SpeakTester::Mode)> start = [](SpeakTester::Mode) {};
    std::function<std::optional<SpeakTestResult>()> result = [] { return std::nullopt; };
    std::function<void(SpeakTester::Mode)> setMode = [](SpeakTester::Mode) {};
    std::function<void()> beginTalking = [] {};
    std::function<void()> endTalking = [] {};
    std::function<void()> cancel = [] {};

    // The settings and permission the introduction and the talk button read.
    std::function<bool()> speakEnabled = [] { return false; };
    std::function<bool()> talkNeedsPermission = [] { return false; };
    // The talk key is the right Option key alone.
    std::function<bool()> talkKeyIsRightOption = [] { return true; };
    // The name and translation code of the language the user speaks.
    std::function<std::pair<std::string, std::string>()> speakFromLang = [] {
        return std::pair<std::string, std::string>{"中文", "zh-CN"};
    };

    // The Dora state the translate fix reads.
    std::function<bool()> relayAvailable = [] { return true; };
    std::function<bool()> hasKey = [] { return true; };
    std::function<bool()> keyInvalid = [] { return false; };
    // A virtual microphone is among the output devices now.
    std::function<bool()> virtualMicPresent = [] { return false; };
    std::function<void()> openVoicePicker = [] {};
    std::function<void()> close = [] {};
    std::function<void()> reloadVirtualMic = [] {};
    // Sets the speak output back to the virtual microphone (the empty setting) and saves it.
    std::function<void()> clearSpeakOutput = [] {};
    std::function<void()> resetOutput = [] {};
    std::function<std::optional<std::string>(const std::string& language)> voiceID = [](const std::string&) {
        return std::nullopt;
    };
    std::function<std::optional<std::string>()> previewing = [] { return std::nullopt; };
    std::function<void(const std::string& voice, const std::string& language, const std::string& text)> previewVoice =
        [](const std::string&, const std::string&, const std::string&) {};

    // The tester's published state and its play and start calls.
    static SpeakTestViewInputs of(const std::shared_ptr<SpeakTester>& tester);
};

// The speak-back test's stage list and result area.
struct SpeakTestView {
    using View = platform::ui::View;
    using Color = platform::ui::Color;
    using Stage = SpeakTestResult::Stage;

    struct StageRow {
        Stage id = Stage::mic;
        std::string name;
        std::string detail;
        std::optional<double> time;
        int state = 0;  // 0 waiting, 1 in progress, 2 passed, 3 broken
        std::optional<std::filesystem::path> playable;
        bool operator==(const StageRow&) const = default;
    };

    struct LatencySegment {
        std::string label;
        double seconds = 0;
        Color color;
    };

    SpeakTestViewInputs inputs;
    // The sheet's view state, made by `body`: the talk button is held, the report was copied.
    std::optional<platform::ui::State<bool>> holding = std::nullopt, copied = std::nullopt;

    // The sheet: header, the middle area by phase, and the footer.
    View body() const;
    View header() const;
    std::string title() const;
    std::string subtitle() const;
    // Nothing broke, the words were intelligible enough and the meaning did not score below 60.
    static bool clear(const SpeakTestResult& result);
    View intro() const;
    bool talkKeyWorks() const;
    View progress() const;
    View talkButton(bool talking) const;
    View footer() const;

    std::vector<StageRow> stages(const std::optional<SpeakTestResult>& result) const;
    View stageList(const std::optional<SpeakTestResult>& result) const;
    static std::string seconds(double value);
    static std::string voiceName(const SpeakTestResult& result);

    View resultView(const SpeakTestResult& result) const;
    View heardCard(const SpeakTestResult& result) const;
    // One row of the heard card's grid: its label cell and its text cell.
    static std::vector<View> textRow(const std::string& label, const std::string& text);
    View checks(const SpeakTestResult& result) const;
    static View tile(const std::string& title, const std::string& value, bool ok, const std::string& detail);
    // The shown segments of the latency bar and their total.
    static std::vector<LatencySegment> latencySegments(const SpeakTestResult& result, double* total = nullptr);
    View latency(const SpeakTestResult& result) const;
    View fix(const SpeakTestResult& result) const;
};

}  // namespace ondrel
