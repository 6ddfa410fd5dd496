/*
 * Checks that gaining the focus notifies listeners once per change from inactive to active, while
 * each activation request still reaches the backend. The fixture swaps in a fresh headless backend
 * for each test, so activation counts start from nothing.
 */
#include <gtest/gtest.h>

#include "platform/ui/window.h"

namespace ondrel::platform::ui {
namespace {

class ApplicationActivation : public ::testing::Test {
protected:
    void SetUp() override { previous = Backend::install(backend); }
    // Restores the backend found at the start, even when the test body installed another one in
    // between.
    void TearDown() override { Backend::install(previous); }
    std::shared_ptr<HeadlessBackend> backend = std::make_shared<HeadlessBackend>();
    std::shared_ptr<Backend> previous;
};

TEST_F(ApplicationActivation, BecomingActiveIsToldOncePerGainOfTheFocus) {
    int became = 0;
    auto sub = Application::didBecomeActive().connect([&] { ++became; });
    EXPECT_FALSE(Application::isActive()) << "a fresh desktop gave no focus yet";

    Application::activate();
    EXPECT_TRUE(Application::isActive());
    EXPECT_EQ(became, 1);
    Application::activate();
    EXPECT_EQ(backend->activations, 2) << "every request reaches the desktop";
    EXPECT_EQ(became, 1) << "already active: nothing new to tell";

    Application::setActive(false);  // another application took the focus
    EXPECT_FALSE(Application::isActive());
    EXPECT_EQ(became, 1) << "losing the focus is not becoming active";
    Application::setActive(true);  // the user clicked one of our windows
    EXPECT_EQ(became, 2);

    sub.cancel();
    Backend::install(std::make_shared<HeadlessBackend>());
    EXPECT_FALSE(Application::isActive()) << "a new backend starts without the focus";
    // The focus is requested again, but the subscription was cancelled, so the count must stay at
    // 2.
    Application::activate();
    EXPECT_EQ(became, 2);
}

}  // namespace
}  // namespace ondrel::platform::ui
