/*
 * Puts the whole guide on screen for a test and gives it the steps of a user: show, tap, settle,
 * read the footer. A test makes the model, sets its values, calls show() once and then works
 * through the host. Changes made directly on the model need settle() or a render before they can
 * be seen.
 */
#pragma once
// The guide over a real coordinator (simulated audio system, relay stand-in) in an 860 × 640 host.

#include <climits>
#include <memory>

#include "app/coordinator/app_model_test_fixture.h"
#include "app/onboarding/guide/onboarding_view.h"
#include "app/onboarding/sample_player.h"
#include "platform/system/process_launcher.h"
#include "platform/ui/host.h"

namespace ondrel::onboarding_test {

using namespace std::chrono_literals;
using platform::ui::Query;

class GuideTest : public coordinator_test::AppModelTest {
protected:
    GuideTest() { platform::system::ProcessLauncher::setShared(launcher); }
    // The host goes first, while the model its views refer to and the launcher are still there;
    // then the process-wide launcher is put back.
    ~GuideTest() override {
        host.reset();
        platform::system::ProcessLauncher::setShared(nullptr);
    }

    OnboardingView guide() {
        // Keeps a model the test has already prepared and makes one only when there is none.
        AppModel& m = model ? *model : make(false);
        return OnboardingView{m, m.settings(), m.installer(), m.sample(), [this] { ++finished; }};
    }
    platform::ui::Host& show() {
        OnboardingView g = guide();
        // The closure owns a copy of the view, as the local one ends with this function.
        host = std::make_unique<platform::ui::Host>([g] { return platform::ui::View(g); },
                                                    platform::ui::Size{OnboardingView::kWidth, OnboardingView::kHeight});
        host->render();
        return *host;
    }
    // The footer's texts, left to right.
    std::vector<std::string> footer() { return host->get(Query::id("footer")).texts(); }
    // False when the text is not on screen as well as when the element did not take the tap.
    // Pending work runs before the new render, so the caller sees the outcome.
    bool tapText(const std::string& text) {
        auto e = host->find(Query::text(text));
        if (!e) return false;
        const bool taken = e->tap();
        runUntilIdle();
        host->render();
        return taken;
    }
    void settle() {
        runUntilIdle();
        host->render();
    }

    std::shared_ptr<platform::system::RecordingProcessLauncher> launcher =
        std::make_shared<platform::system::RecordingProcessLauncher>();
    std::unique_ptr<platform::ui::Host> host;
    int finished = 0;
};

}  // namespace ondrel::onboarding_test
