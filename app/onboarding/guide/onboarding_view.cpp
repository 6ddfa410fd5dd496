/*
 * Lays out the guide as a header, one page, and a footer, all chosen by a single number in the
 * model: the current step. Buttons change that number or other model values, and the view is built
 * again from them; the view itself keeps no state. Steps 1 to 4 are named in the progress bar, and
 * step 5 closes the guide. Two reactions hang on the body: leaving a step resets the sample
 * player, and gaining the audio permission moves step 1 on by itself.
 */
#include "app/onboarding/guide/onboarding_view.h"

#include "app/coordinator/app_model.h"
#include "app/live/brand.h"
#include "app/live/palette.h"
#include "app/onboarding/guide/onboarding_sign_in.h"
#include "app/onboarding/sample_player.h"
#include "app/settings/app_settings.h"
#include "platform/runtime/run_loop.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"
#include "platform/ui/names.h"

namespace ondrel {

using namespace std::chrono_literals;
using platform::text::localized;
using namespace platform::ui::names;

const Color OnboardingView::background = Color::srgb(0.965, 0.969, 0.976);

// The order is the order of the steps: entry 0 names step 1. The header takes the number of
// segments and the upper bound for a named step from this list.
std::vector<std::string> OnboardingView::stepNames() {
    return {localized("听声音"), localized("登录"), localized("用 Live"), localized("同声传译")};
}

// Needs both flags; one alone leaves step 1 waiting.
bool OnboardingView::systemAudioReady() const { return model.systemAudioOK.get() && model.speechOK.get(); }

// An answer given in the guide, yes or no, comes before the saved setting. Without one the setting
// decides, so somebody who already uses speaking is treated as having said yes.
bool OnboardingView::speakAnswer() const {
    const auto& answer = model.onboardingSpeakSetup.get();
    return answer ? *answer : settings.speakEnabled.get();
}

// ---- building blocks ----

View OnboardingView::titled(const std::string& heading, double headingSize, const std::string& subline, double sublineSize,
                            double spacing) {
    // The ids "heading" and "subline" repeat wherever this is used, so look them up inside a
    // particular page or tip.
    return ui::VStack(ui::HorizontalAlignment::leading, spacing,
                      {Text(heading).font(Font::system(headingSize, FontWeight::bold)).foregroundColor(Palette::ink).id("heading"),
                       Text(subline).font(Font::system(sublineSize)).foregroundColor(Palette::secondary).fixedSize(false, true).id("subline")});
}

View OnboardingView::title(const std::string& heading, const std::string& subline) { return titled(heading, 26, subline, 14, 8); }

View OnboardingView::whiteCard(View content) {
    return content.background(ui::RoundedRectangle(18), ui::Fill(Color::whiteColor()))
        .overlay(ui::RoundedRectangle(18).strokeBorder(Palette::line, 1));
}

// Icon, two lines of text and a trailing element. The spacer takes the free width and pushes the
// trailing element to the right edge.
View OnboardingView::row(const std::string& icon, const std::string& title, const std::string& detail, View trailing) {
    View tile = ui::ZStack({ui::RoundedRectangle(12).fill(Palette::ground),
                            ui::SystemImage(icon).font(Font::system(18)).foregroundColor(Palette::ink)})
                    .frame(44.0, 44.0);
    View texts = ui::VStack(ui::HorizontalAlignment::leading, 4.0,
                            {Text(title).font(Font::system(15, FontWeight::semibold)).foregroundColor(Palette::ink).id("rowTitle"),
                             Text(detail).font(Font::system(13)).foregroundColor(Palette::secondary).fixedSize(false, true).id("rowDetail")});
    return ui::HStack(ui::VerticalAlignment::center, 16.0, {tile, texts, ui::Spacer(), trailing});
}

View OnboardingView::done(const std::string& text) {
    return ui::HStack(ui::VerticalAlignment::center, 4.0, {ui::SystemImage("checkmark"), Text(text)})
        .font(Font::system(13, FontWeight::semibold))
        .foregroundColor(Palette::ink)
        .accessibilityIdentifier("done");
}

// The smaller button for use inside a page, 36 points high. Unlike primaryButton it is not the
// default action, so several can stand on one page.
View OnboardingView::primary(const std::string& title, std::function<void()> action) {
    View label = Text(title)
                     .font(Font::system(13, FontWeight::semibold))
                     .foregroundColor(Color::whiteColor())
                     .padding(ui::Edges::horizontal, 16)
                     .frame(std::nullopt, 36.0)
                     .background(ui::RoundedRectangle(10), ui::Fill(Palette::ink))
                     .contentShape(ui::RoundedRectangle(10));
    // The content shape set on the label makes the padding around the text clickable too, since
    // the plain style brings no frame of its own.
    return ui::buttonStyle(ui::Button(label, std::move(action)), ui::ButtonStyles::plain());
}

View OnboardingView::secondary(const std::string& title, std::function<void()> action) {
    View label = Text(title)
                     .font(Font::system(13, FontWeight::semibold))
                     .foregroundColor(Palette::ink)
                     .padding(ui::Edges::horizontal, 16)
                     .frame(std::nullopt, 36.0)
                     .background(ui::RoundedRectangle(10), ui::Fill(Color::whiteColor()))
                     .overlay(ui::RoundedRectangle(10).strokeBorder(Color::white(0.84), 1))
                     .contentShape(ui::RoundedRectangle(10));
    return ui::buttonStyle(ui::Button(label, std::move(action)), ui::ButtonStyles::plain());
}

// The footer's main button, 44 points high and the default action of the window. Because of that a
// page should have no more than one.
View OnboardingView::primaryButton(const std::string& title, bool arrow, std::function<void()> action) {
    std::vector<View> parts{Text(title)};
    if (arrow) parts.push_back(ui::SystemImage("arrow.right"));
    View label = ui::HStack(ui::VerticalAlignment::center, 8.0, std::move(parts))
                     .font(Font::system(14, FontWeight::semibold))
                     .foregroundColor(Color::whiteColor())
                     .padding(ui::Edges::horizontal, 28)
                     .frame(std::nullopt, 44.0)
                     .background(ui::RoundedRectangle(12), ui::Fill(Palette::ink))
                     .contentShape(ui::RoundedRectangle(12));
    return ui::buttonStyle(ui::Button(label, std::move(action)), ui::ButtonStyles::plain())
        .defaultAction()
        .accessibilityIdentifier("primaryButton");
}

// ---- frame ----

View OnboardingView::header() const {
    // Draws the brand mark and one segment for each named step. On step 2 the bars of segments 1
    // and 2 are dark and the others light, while only the name of segment 2 is emphasized.
    const int step = model.onboardingStep.get();
    View mark = View(BrandMark{34, false}).id("brand");
    // A step without a name (the closing page, or a value from outside 1...4) shows the mark alone.
    const auto names = stepNames();
    // Also guards the lookup of names[step - 1] further down.
    if (step < 1 || step > int(names.size())) return mark.id("header");
    std::vector<View> segments;
    for (int i = 1; i <= int(names.size()); ++i) {
        const bool current = i == step;
        segments.push_back(ui::VStack(ui::HorizontalAlignment::leading, 7.0,
                                      {View(ui::Capsule(true).fill(step >= i ? Palette::ink : Color::white(0.87)))
                                           .frame(std::nullopt, 4.0)
                                           .accessibilityHidden()
                                           .id("bar"),
                                       Text(names[size_t(i - 1)])
                                           .font(Font::system(11, current ? FontWeight::semibold : FontWeight::regular))
                                           .foregroundColor(current ? Palette::ink : Palette::tertiary)
                                           .lineLimit(1)
                                           .accessibilityHidden()
                                           .id("name")})
                               .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .alignment = ui::Alignment::leading()})
                               .id("segment" + std::to_string(i)));
    }
    // For assistive technology the progress is one labelled element: its parts are hidden from it.
    View progress = ui::HStack(ui::VerticalAlignment::top, 6.0, std::move(segments))
                        .padding(ui::Edges::top, 8)
                        .accessibilityLabel(localized("第 %lld 步，共 %lld 步：%@", step, int(names.size()), names[size_t(step - 1)]))
                        .id("progress");
    return ui::HStack(ui::VerticalAlignment::top, 14.0, {mark, progress}).id("header");
}

// Each step has its page, and any number outside 1 to 4 gets the closing one, so a stray value
// still shows something.
View OnboardingView::page() const {
    switch (model.onboardingStep.get()) {
        case 1: return permissions();
        case 2: return OnboardingSignInStep{model, *model.relay()};
        case 3: return liveOnly();
        case 4: return speaking();
        default: return closing();
    }
}

// Builds the row from left to right: back, a spacer, then whatever the step offers. Step 4 depends
// on the answer about speaking and can end up without a main button.
View OnboardingView::footer() const {
    AppModel* m = &model;
    const int step = m->onboardingStep.get();
    const auto& answer = m->onboardingSpeakSetup.get();
    std::vector<View> parts;
    // Back is missing on step 1 and, on step 4, after an explicit yes, where "先不用了" takes over the
    // way out. The answer has three states, and comparing with a full optional keeps "not
    // answered" apart from yes.
    if (step >= 2 && !(step == 4 && answer == std::optional<bool>(true))) {
        parts.push_back(ui::buttonStyle(ui::Button(Text(localized("上一步")).foregroundColor(Palette::secondary),
                                                   [m] {
                                                       m->onboardingKeySkip.set(false);
                                                       // Reads the step at the moment of the press, not the
                                                       // one this footer was built for.
                                                       m->onboardingStep.set(m->onboardingStep.peek() - 1);
                                                   }),
                                        ui::ButtonStyles::plain())
                            .accessibilityIdentifier("back"));
    }
    parts.push_back(ui::Spacer());
    auto next = [m] { m->onboardingStep.set(m->onboardingStep.peek() + 1); };
    switch (step) {
        case 1:
            // With the permission in place there is a button; otherwise a grey note of the same
            // height that cannot be pressed, because the body moves on by itself.
            if (systemAudioReady()) {
                parts.push_back(primaryButton(localized("继续"), true, next));
            } else {
                parts.push_back(Text(localized("打开后自动继续"))
                                    .font(Font::system(14, FontWeight::semibold))
                                    .foregroundColor(Palette::secondary)
                                    .padding(ui::Edges::horizontal, 24)
                                    .frame(std::nullopt, 44.0)
                                    .background(ui::RoundedRectangle(12), ui::Fill(Color::white(0.87)))
                                    .id("waitNote"));
            }
            break;
        case 2:
            // Serves both skip and continue. It names step 3 outright instead of adding one, so a
            // second press cannot jump past it.
            parts.push_back(OnboardingSignInFooter{*m->relay(), nullptr, [m] { m->onboardingStep.set(3); }});
            break;
        case 4:
            // After a no, or with no answer and speaking disabled, there is nothing to finish here
            // and the footer shows just "上一步".
            if (speakAnswer()) {
                // Shown after an explicit yes only. Somebody who has speaking enabled from before
                // and hasn't answered sees "上一步" and "完成".
                if (answer == std::optional<bool>(true))
                    parts.push_back(ui::buttonStyle(ui::Button(Text(localized("先不用了")).foregroundColor(Palette::secondary),
                                                               [m] {
                                                                   // Records the no in the guide and passes it on to
                                                                   // the model. The recorded answer then outweighs the
                                                                   // saved setting in speakAnswer(), so back returns
                                                                   // and this button goes.
                                                                   m->onboardingSpeakSetup.set(false);
                                                                   m->enableSpeaking(false);
                                                               }),
                                                    ui::ButtonStyles::plain())
                                        .accessibilityIdentifier("notNow"));
                parts.push_back(primaryButton(localized("完成"), false, [m] { m->onboardingStep.set(5); }));
            }
            break;
        case 5: parts.push_back(primaryButton(localized("开始使用"), false, onFinish)); break;
        default: parts.push_back(primaryButton(localized("继续"), true, next)); break;
    }
    return ui::HStack(ui::VerticalAlignment::center, 16.0, std::move(parts)).font(Font::system(13)).frame(std::nullopt, 44.0).id("footer");
}

// The spacer between page and footer absorbs the spare height, which keeps the footer at the
// bottom for short pages. The closures capture pointers to the model and the player, so both must
// outlive the view.
View OnboardingView::body() const {
    AppModel* m = &model;
    SamplePlayer* s = &sample;
    const int step = m->onboardingStep.get();
    View content = ui::VStack(ui::HorizontalAlignment::leading, 0.0,
                              {header().padding(ui::Edges::top, 34), page().padding(ui::Edges::top, step == 5 ? 28 : 24).id("page"),
                               ui::Spacer(0.0), footer()})
                       .padding(ui::EdgeInsets{0, 64, 36, 64})
                       .frame(kWidth, kHeight)
                       .background(background);
    return content
        .onChange<int>(step,
                       [s](const int&, const int&) {
                           // Leaving a step ends the sample and forgets that it played.
                           s->stop();
                           // Without this reset the next page would start out as if its sample had
                           // already been heard.
                           s->played.set(false);
                           s->elapsed.set(0);
                       })
        .onChange<bool>(systemAudioReady(), [m](const bool& was, const bool& now) {
            // Reacts to the change from not ready to ready, and on step 1 alone. If the permission
            // was there when the guide opened, nothing changes and the user presses "继续".
            if (was || !now || m->onboardingStep.peek() != 1) return;
            // The coordinator lives until the process ends, so the delayed block may hold it.
            auto model = m->shared_from_this();
            platform::runtime::RunLoop::main().postAfter(600ms, [model] {
                // Asks for the step again, because the user may have pressed "继续" during the 600
                // ms. Someone already on step 3 would otherwise be pulled back to 2.
                if (model->onboardingStep.peek() == 1) model->onboardingStep.set(2);
            });
        });
}

}  // namespace ondrel
