/*
 * Checks that both microphone implementations answer with the right value and from a thread other
 * than the caller's. The ask helper turns the asynchronous request into a blocking one, and the
 * tests compare the thread id it returns with their own.
 */
#include "platform/system/microphone_access.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace ondrel::platform::system {
namespace {

// The answer and the thread it came from.
std::pair<bool, std::thread::id> ask(MicrophoneAccess& access) {
    std::promise<std::pair<bool, std::thread::id>> answered;
    access.request([&](bool granted) { answered.set_value({granted, std::this_thread::get_id()}); });
    // Blocks until the answer arrives, so a request that never answers hangs the test here.
    return answered.get_future().get();
}

TEST(MicrophoneAccessTest, TheDesktopGrantsAndAnswersFromAnotherThread) {
    auto access = MicrophoneAccess::desktop();
    EXPECT_EQ(access->status(), MicrophoneAuthorization::authorized);
    auto [granted, thread] = ask(*access);
    EXPECT_TRUE(granted);
    EXPECT_NE(thread, std::this_thread::get_id());
}

TEST(MicrophoneAccessTest, ASimulatedAnswerDecidesOnlyWhatIsNotDeterminedYet) {
    struct Case {
        MicrophoneAuthorization before;
        bool grants;
        bool answer;
        MicrophoneAuthorization after;
    };
    using A = MicrophoneAuthorization;
    // Only the first two rows start undetermined and follow grants. The other three set grants
    // against the settled state to show that it is ignored.
    for (auto c : {Case{A::notDetermined, true, true, A::authorized}, Case{A::notDetermined, false, false, A::denied},
                   Case{A::denied, true, false, A::denied}, Case{A::restricted, true, false, A::restricted},
                   Case{A::authorized, false, true, A::authorized}}) {
        SimulatedMicrophoneAccess access(c.before);
        access.grants = c.grants;
        auto [granted, thread] = ask(access);
        EXPECT_EQ(granted, c.answer);
        EXPECT_NE(thread, std::this_thread::get_id());
        EXPECT_EQ(access.status(), c.after);
        EXPECT_EQ(access.requests, 1);
    }
}

}  // namespace
}  // namespace ondrel::platform::system
