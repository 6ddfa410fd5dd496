/*
 * Checks when, and in what order, the client lets requests start. ask() spawns a coroutine that
 * waits in acquire() and then appends its name, ticket and start time to starts, which at() and
 * order() read. A request that may start at once is recorded before ask() returns; a waiting one
 * needs mainLoop.advance to carry virtual time past the spacing or the pause. The spacing is
 * Dora's 0.6 s unless a test switches the provider.
 */
#include "app/ai/ai_test_fixture.h"

namespace ondrel {
namespace {

using Priority = RivoZuvizo::Priority;
using namespace std::chrono_literals;
namespace rt = platform::runtime;

// Scheduler decisions only: no request leaves the process.
class SchedulerTest : public testing::AIClientTest {
protected:
    struct Start {
        std::string name;
        int ticket;
        double at;  // virtual seconds since the test began
    };

    void ask(std::string name, Priority p, std::optional<int> ticket = std::nullopt) {
        // The lambda captures nothing and takes its inputs as parameters, because those are kept
        // in the coroutine frame. Captures would live in the closure, which is gone once ask()
        // returns while the coroutine may still be waiting.
        auto run = [](RivoZuvizo* c, std::vector<Start>* out, std::string n, Priority pr, std::optional<int> t,
                      rt::MonoTime origin) -> rt::Task<void> {
            int got = co_await c->acquire(pr, t);
            out->push_back({n, got, std::chrono::duration<double>(rt::RunLoop::main().now() - origin).count()});
        };
        (void)rt::spawn(run(client.get(), &starts, std::move(name), p, ticket, origin));
        // Runs what is ready without moving the clock, so the request has either started or is
        // queued before the next ask().
        mainLoop.runUntilIdle();
    }

    // Gives -1 for a request that has not started, a time no real start can have.
    double at(const std::string& name) const {
        for (const auto& s : starts)
            if (s.name == name) return s.at;
        return -1;
    }
    std::vector<std::string> order() const {
        std::vector<std::string> names;
        for (const auto& s : starts) names.push_back(s.name);
        return names;
    }

    rt::MonoTime origin = rt::RunLoop::main().now();
    std::vector<Start> starts;
};

TEST_F(SchedulerTest, IdleStartsAtOnceAndTheNextWaitsOutTheSpacing) {
    ask("first", Priority::notes);
    ASSERT_EQ(order(), std::vector<std::string>{"first"});
    EXPECT_EQ(starts[0].ticket, 1);
    EXPECT_EQ(client->lastStart(), origin);
    mainLoop.advance(200ms);
    ask("second", Priority::notes);
    EXPECT_EQ(starts.size(), 1u);  // Dora spacing 0.6 s
    // 200 + 399 ms is one millisecond short of the spacing, so the next step pins the start to
    // exactly 0.6 s.
    mainLoop.advance(399ms);
    EXPECT_EQ(starts.size(), 1u);
    mainLoop.advance(1ms);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_DOUBLE_EQ(at("second"), 0.6);
    EXPECT_EQ(starts[1].ticket, 2);
}

// Priority decides first: speak goes ahead of translate, and notes comes last despite its low
// ticket 5. Within translate the tickets 4, 7 and 9 set the order.
TEST_F(SchedulerTest, WaitingRequestsStartByPriorityThenTicketOneSpacingApart) {
    ask("busy", Priority::notes);                // takes the slot
    ask("notes", Priority::notes, 5);
    ask("speak", Priority::speak, 6);
    ask("translate", Priority::translate, 7);
    ask("fresh", Priority::translate, 9);
    ask("retry", Priority::translate, 4);       // a retry keeps its older ticket
    // Six starts 0.6 s apart end at 3.0 s, well within this.
    mainLoop.advance(5s);
    EXPECT_EQ(order(), (std::vector<std::string>{"busy", "speak", "retry", "translate", "fresh", "notes"}));
    for (size_t i = 1; i < starts.size(); ++i) EXPECT_NEAR(starts[i].at - starts[i - 1].at, 0.6, 1e-9);
}

TEST_F(SchedulerTest, NewcomerNeverOvertakesWaitingRequests) {
    ask("a", Priority::notes);
    ask("b", Priority::notes);
    mainLoop.advance(10s);  // "b" started at 0.6
    ask("c", Priority::notes);
    EXPECT_EQ(starts.size(), 3u);  // nothing waits: immediate
    ask("d", Priority::notes);
    mainLoop.advance(100ms);
    ask("e", Priority::speak);  // spacing has not elapsed for "d" yet; "e" queues behind the decision
    mainLoop.advance(5s);
    // "e" was asked for at 10.1 s, before "d" could start at 10.6 s, and its higher priority gives
    // it that slot; "d" follows at 11.2 s. Among equal priorities the earlier request keeps its
    // place.
    EXPECT_EQ(order(), (std::vector<std::string>{"a", "b", "c", "e", "d"}));
    // Waiting entries hold the queue even once the spacing has passed.
    ask("f", Priority::notes);
    ask("g", Priority::notes);
    mainLoop.advance(100ms);
    ask("h", Priority::notes);
    mainLoop.advance(5s);
    auto names = order();
    EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()), (std::vector<std::string>{"f", "g", "h"}));
}

TEST_F(SchedulerTest, RateLimitPausesAllStartsAndNeverShortensALaterPause) {
    client->jitter = [] { return 0.4; };
    // The first argument is the wait in seconds used when there is no Retry-After, and the random
    // addition goes on top: 1 + 0.4. In the second call the header's 10 outweighs the 2.
    EXPECT_DOUBLE_EQ(*client->rateLimited(1, std::nullopt), 1.4);
    EXPECT_EQ(*client->pausedUntil(), origin + 1400ms);
    EXPECT_DOUBLE_EQ(*client->rateLimited(2, 10.0), 10.4);
    EXPECT_EQ(*client->pausedUntil(), origin + 10400ms);
    EXPECT_DOUBLE_EQ(*client->rateLimited(1, std::nullopt), 1.4);
    EXPECT_EQ(*client->pausedUntil(), origin + 10400ms);  // not shortened
    // A 45 s header means giving up, so no wait is returned, but the pause is still extended to
    // the 30 s cap.
    EXPECT_FALSE(client->rateLimited(8, 45.0));
    EXPECT_EQ(*client->pausedUntil(), origin + 30s);
    ask("held", Priority::speak);
    mainLoop.advance(29999ms);
    EXPECT_TRUE(starts.empty());
    mainLoop.advance(1ms);
    EXPECT_EQ(order(), std::vector<std::string>{"held"});
}

TEST_F(SchedulerTest, RandomAdditionStaysWithinHalfASecond) {
    client->jitter = nullptr;
    auto fresh = RivoZuvizo::create(&http);
    for (int i = 0; i < 50; ++i) {
        // The result is this call's own wait, so pauses piling up on the client do not push it
        // past 1.5.
        double wait = *fresh->rateLimited(1, std::nullopt);
        EXPECT_GE(wait, 1.0);
        EXPECT_LE(wait, 1.5);
    }
}

TEST_F(SchedulerTest, PauseSetWhileAWakeUpIsPendingReschedulesIt) {
    useProvider(AIProvider::Kind::openrouter, "k");  // spacing 0.1 s
    ask("a", Priority::notes);
    ask("b", Priority::notes);  // wake-up due at 0.1 s
    client->jitter = [] { return 0.0; };
    (void)client->rateLimited(20, std::nullopt);
    // The wake-up for "b" at 0.1 s falls inside this step and must not start it; the new pause
    // moves the start to 20 s.
    mainLoop.advance(19900ms);
    EXPECT_EQ(starts.size(), 1u);
    mainLoop.advance(100ms);
    EXPECT_EQ(order(), (std::vector<std::string>{"a", "b"}));
    EXPECT_DOUBLE_EQ(at("b"), 20.0);
}

TEST_F(SchedulerTest, ProviderSwitchChangesSpacingFromTheNextDecision) {
    ask("a", Priority::notes);
    ask("b", Priority::notes);
    ask("c", Priority::notes);
    mainLoop.advance(600ms);  // "b" at 0.6 under Dora's spacing
    useProvider(AIProvider::Kind::openrouter, "k");
    mainLoop.advance(1s);
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_DOUBLE_EQ(at("b"), 0.6);
    // The wake-up for "c" was scheduled under the old spacing; the switch applies from the next pump on.
    EXPECT_DOUBLE_EQ(at("c"), 1.2);
    ask("d", Priority::notes);
    ask("e", Priority::notes);
    mainLoop.advance(1s);
    // "d" starts at once at 1.6 s, since "c" started 0.4 s earlier, and "e" follows at 1.7 s under
    // the new spacing.
    EXPECT_NEAR(at("e") - at("d"), 0.1, 1e-9);
}

}  // namespace
}  // namespace ondrel
