/*
 * Checks the delivery and lifetime rules of Published, Signal, ObservationScope and weakHook.
 * Callbacks append to a vector or bump a counter, which is then compared with the exact expected
 * result, so a missing or repeated call fails. Everything runs synchronously on the test's thread:
 * a set() or emit() has told its subscribers by the time it returns.
 */
#include "platform/runtime/published.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/weak_hook.h"

namespace ondrel::platform::runtime {
namespace {

TEST(PublishedTest, SetNotifiesEveryTimeSetIfChangedOnlyOnChange) {
    Published<int> value(1);
    std::vector<int> got;
    auto sub = value.sink([&](const int& v) { got.push_back(v); });
    value.set(2);
    value.set(2);  // equal values still notify
    // Equal to the stored 2, so nothing is delivered; the 3 in got comes from the next line alone.
    EXPECT_FALSE(value.setIfChanged(2));
    EXPECT_TRUE(value.setIfChanged(3));
    EXPECT_EQ(got, (std::vector<int>{2, 2, 3}));
    EXPECT_EQ(value.get(), 3);
}

TEST(PublishedTest, DeliverCurrentCallsAtOnceWithTheCurrentValue) {
    Published<std::string> value("now");
    std::vector<std::string> withCurrent, without;
    auto a = value.sink([&](const std::string& v) { withCurrent.push_back(v); }, true);
    auto b = value.sink([&](const std::string& v) { without.push_back(v); });
    value.set("next");
    EXPECT_EQ(withCurrent, (std::vector<std::string>{"now", "next"}));
    EXPECT_EQ(without, (std::vector<std::string>{"next"}));
}

TEST(PublishedTest, SubscriptionRulesDuringANotification) {
    Published<int> value(0);
    std::vector<std::string> log;
    Subscription self, later, added;
    self = value.sink([&](const int& v) {
        log.push_back("self " + std::to_string(v));
        self.cancel();  // cancelling itself mid-delivery
        // later is already in the snapshot that set(1) walks, so what skips it is the live flag
        // that cancel() clears.
        later.cancel();  // and a subscriber not yet called for this value
        added = value.sink([&](const int& w) { log.push_back("added " + std::to_string(w)); });
    });
    later = value.sink([&](const int& v) { log.push_back("later " + std::to_string(v)); });
    value.set(1);
    EXPECT_EQ(log, (std::vector<std::string>{"self 1"})) << "added subscribers miss the running delivery";
    value.set(2);
    EXPECT_EQ(log, (std::vector<std::string>{"self 1", "added 2"}));
    // self and later removed their slots when cancelled, which leaves the one added during set(1).
    EXPECT_EQ(value.subscriberCount(), 1u);
}

TEST(PublishedTest, SubscriptionIsRaiiMovableAndMayOutliveThePublisher) {
    std::vector<int> got;
    Subscription kept;
    {
        auto value = std::make_unique<Published<int>>(0);
        {
            auto sub = value->sink([&](const int& v) { got.push_back(v); });
            value->set(1);
            // The move empties sub, so its destructor at the end of this block cancels nothing.
            kept = std::move(sub);
        }
        value->set(2);  // moved-into handle keeps it alive
        // Assigning an empty handle cancels the old subscription first, so 3 never reaches got.
        kept = Subscription();
        value->set(3);
        // Held past the publisher's end: the slot dies with the list, so the cancel below finds
        // its weak pointer expired and returns.
        kept = value->sink([&](const int& v) { got.push_back(v * 10); });
    }
    kept.cancel();  // publisher gone: must be harmless
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(SignalTest, EmitsToConnectedSlotsWithTheSameRules) {
    Signal<std::string, int> signal;
    std::vector<std::string> got;
    Subscription second;
    auto first = signal.connect([&](const std::string& s, const int& n) {
        got.push_back(s + std::to_string(n));
        // Drops second before its turn in the first emit; in the next emit the handle is already
        // empty and the call does nothing.
        second.cancel();
    });
    second = signal.connect([&](const std::string&, const int&) { got.push_back("never"); });
    signal.emit("a", 1);
    signal("b", 2);
    EXPECT_EQ(got, (std::vector<std::string>{"a1", "b2"}));
}

TEST(ObservationScopeTest, TracksOnlyValuesReadWithGetAndReportsTheirChanges) {
    Published<int> read(1), peeked(2), untouched(3);
    int changes = 0;
    Subscription sub;
    {
        ObservationScope scope;
        (void)read.get();
        (void)read.get();
        (void)peeked.peek();
        {
            ObservationScope nested;  // inner reads belong to the inner scope
            (void)untouched.get();
            EXPECT_EQ(nested.readCount(), 1u);
        }
        // The two get() calls on read count once, and neither peek() nor the nested scope's read
        // adds to it.
        EXPECT_EQ(scope.readCount(), 1u);
        sub = scope.onAnyChange([&] { ++changes; });
    }
    peeked.set(20);
    untouched.set(30);
    EXPECT_EQ(changes, 0);
    // set() reports even an equal value while setIfChanged(1) does not, so changes ends at 1.
    read.set(1);
    read.setIfChanged(1);
    EXPECT_EQ(changes, 1);
    sub.cancel();
    read.set(5);
    EXPECT_EQ(changes, 1);
}

TEST(ObservationScopeTest, ValueDestroyedAfterBeingReadIsSkipped) {
    auto gone = std::make_unique<Published<int>>(0);
    Published<int> kept(0);
    int changes = 0;
    ObservationScope scope;
    (void)gone->get();
    (void)kept.get();
    // Expires the weak identity in the scope, so onAnyChange has just kept to subscribe to.
    gone.reset();
    auto sub = scope.onAnyChange([&] { ++changes; });
    kept.set(1);
    EXPECT_EQ(changes, 1);
}

struct Owner {
    int calls = 0;
    int twice(int v) {
        ++calls;
        return v * 2;
    }
};

TEST(WeakHookTest, CallsWhileTheOwnerLivesThenAnswersADefault) {
    auto owner = std::make_shared<Owner>();
    std::function<int(int)> hook = weakHook(owner, [](Owner& o, int v) { return o.twice(v); });
    std::function<std::optional<std::string>()> optHook =
        weakHook(std::weak_ptr<Owner>(owner), [](Owner&) { return std::optional<std::string>("x"); });
    std::function<void()> voidHook = weakHook(owner, [](Owner& o) { ++o.calls; });
    EXPECT_EQ(hook(21), 42);
    EXPECT_EQ(optHook(), std::optional<std::string>("x"));
    voidHook();
    // One call came through twice() and one from voidHook; optHook leaves the counter alone.
    EXPECT_EQ(owner->calls, 2);
    EXPECT_EQ(owner.use_count(), 1) << "a hook never keeps its owner alive";
    owner.reset();
    EXPECT_EQ(hook(21), 0);
    EXPECT_EQ(optHook(), std::nullopt);
    voidHook();
}

}  // namespace
}  // namespace ondrel::platform::runtime
