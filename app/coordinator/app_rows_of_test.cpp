/*
 * Renders the rows in a headless host over a real coordinator and taps the guide button, checking
 * both the step it sets and the callback it runs.
 */
#include "app/coordinator/app_rows_of.h"

#include "app/coordinator/app_model_test_fixture.h"
#include "app/updates/login_item.h"
#include "platform/ui/host.h"

namespace ondrel::coordinator_test {
namespace {

using platform::ui::Query;

class AppRowsOfTest : public AppModelTest {};

TEST_F(AppRowsOfTest, TheGuideButtonReplaysTheGuideFromItsFirstStep) {
    make();
    int opened = 0;
    model->onboardingStep.set(4);
    model->openOnboarding = [&] {
        // Checked inside the callback, because afterwards the order of reset and opening could no
        // longer be told apart.
        EXPECT_EQ(model->onboardingStep.get(), 1) << "the step is reset before the guide opens";
        ++opened;
    };
    platform::ui::Host host([this] { return platform::ui::View(appRows(*model)); }, {520, 400});
    host.render();
    EXPECT_EQ(host.get(Query::role("toggle")).isOn(), model->loginItem().enabled.get());
    host.get(Query::text("重新看")).tap();
    EXPECT_EQ(opened, 1);
    // Without a callback the tap has to skip the call and leave the step at 1.
    model->openOnboarding = nullptr;
    host.get(Query::text("重新看")).tap();
    EXPECT_EQ(model->onboardingStep.get(), 1);
}

}  // namespace
}  // namespace ondrel::coordinator_test
