#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/ui/view.h"

namespace ondrel {

class AppModel;
class AppSettings;
class SamplePlayer;
class VirtualMicInstaller;
struct OutputDevice;

// The first-run guide: one 860 × 640 view of a header (brand mark, progress), the current step's page and
// a footer. It keeps no state: the step and the speaking answer live on the coordinator.
//
// The host (the application's onboarding window, content 860 × 640, transparent title bar) makes it with
// the coordinator and its members: OnboardingView{model, model.settings(), model.installer(),
// model.sample(), onFinish}, where onFinish stores "onboarded" and closes the window.
struct OnboardingView {
    using View = platform::ui::View;

    AppModel& model;
    AppSettings& settings;
    VirtualMicInstaller& installer;
    SamplePlayer& sample;
    std::function<void()> onFinish;
    // Restarts the application ("重新打开" after a refused permission); the coordinator's relaunch.
    std::function<void()> relaunch = {};

    static constexpr double kWidth = 860, kHeight = 640;
    static const platform::ui::Color background;

    View body() const;

    // ---- frame ----
    View header() const;
    View footer() const;
    View page() const;
    static std::vector<std::string> stepNames();
    // System-audio recording allowed (and speech, which stays allowed).
    bool systemAudioReady() const;
    // The speaking answer: the user's, else the speaking setting.
    bool speakAnswer() const;

    // ---- building blocks ----
    static View title(const std::string& heading, const std::string& subline);
    // The same two texts at other sizes.
    static View titled(const std::string& heading, double headingSize, const std::string& subline, double sublineSize,
                       double spacing);
    static View whiteCard(View content);
    static View row(const std::string& icon, const std::string& title, const std::string& detail, View trailing = {});
    static View done(const std::string& text);
    static View primary(const std::string& title, std::function<void()> action);
    static View secondary(const std::string& title, std::function<void()> action);
    static View primaryButton(const std::string& title, bool arrow, std::function<void()> action);

    // ---- pages ----
    View permissions() const;
    View liveOnly() const;
    View speaking() const;
    View speakChoice() const;
    View choiceCard(const std::string& title, const std::string& detail, std::function<void()> action) const;
    View speakChecklist() const;
    View meetingAppStatus() const;
    static View statusLine(const std::string& text);
    View talkKeyHint() const;
    static View key(const std::string& symbol, const std::string& caption, double width);
    View closing() const;
    View menuBarSketch() const;
    static View tip(const std::string& title, const std::string& detail);
    // The sketch's clock: abbreviated weekday, hour with AM/PM marker and minutes, in the user's locale.
    static std::string clockText(platform::ui::Date now, const std::string& locale);
    // The speaking tip's title for a talk key.
    std::string talkTipTitle() const;
    // The virtual microphone's name, when the device list holds one.
    std::optional<std::string> virtualMicName() const;
};

}  // namespace ondrel
