/*
 * Drives the tracker through a fake translator that records each request and leaves its promise
 * for the test to settle. Tests feed in captions, run the main loop so that spawned translations
 * reach the translator, then answer or fail a request by its index and compare the recorded
 * events, logs and history. Time moves only through advance, which lets the retry pause be checked
 * to the millisecond.
 */
#include "app/listening/caption_tracker.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "testing/support/main_loop_fixture.h"

namespace ondrel {
namespace {

using namespace std::chrono_literals;
namespace runtime = platform::runtime;
using Event = CaptionTracker::Event;
using Context = CaptionTracker::Context;

runtime::Task<std::string> awaitAnswer(runtime::Future<std::string> answer) { co_return co_await answer; }

// A tracker whose translations the test answers one by one.
class TrackerTest : public ondrel::testing::MainLoopTest {
protected:
    // One translation request with the promise that settles it; its index in calls is the order in
    // which requests were started.
    struct Call {
        std::string text;
        Context context;
        runtime::Promise<std::string> answer;
    };
    std::vector<Call> calls;
    std::vector<Event> events;
    std::vector<std::string> logs;
    // Declared after the vectors its callbacks write to, so they exist before it and are destroyed
    // after it.
    std::shared_ptr<CaptionTracker> tracker = make();

    std::shared_ptr<CaptionTracker> make() {
        auto t = CaptionTracker::make([this](std::string text, Context context) {
            auto [promise, future] = runtime::makePromise<std::string>();
            // The promise is stored while its future goes to the waiting coroutine, so the
            // translation stays pending until answer or fail is called.
            calls.push_back({std::move(text), std::move(context), promise});
            return awaitAnswer(std::move(future));
        });
        t->onEvent = [this](const Event& e) { events.push_back(e); };
        t->onLog = [this](const std::string& m) { logs.push_back(m); };
        return t;
    }

    void answer(std::size_t call, const std::string& text) {
        calls.at(call).answer.resolve(text);
        // Lets the waiting coroutine resume, so its events are recorded before the test goes on.
        runUntilIdle();
    }
    void fail(std::size_t call, const std::string& why) {
        calls.at(call).answer.reject(std::make_exception_ptr(std::runtime_error(why)));
        runUntilIdle();
    }
};

TEST_F(TrackerTest, RunningTextKeepsItsIdUntilTheLineFinishes) {
    // Neither blank text opens a line, which is why the first event below still has id 1.
    tracker->interim("  ");
    tracker->final("\n ");
    tracker->interim(" hel ");
    tracker->interim("hello wor");
    tracker->final("hello world ");
    tracker->interim("next");
    EXPECT_EQ(events, (std::vector<Event>{Event::source(1, "hel", false), Event::source(1, "hello wor", false),
                                          Event::source(1, "hello world", true), Event::source(2, "next", false)}));
    runUntilIdle();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, "hello world");
    EXPECT_TRUE(calls[0].context.empty());
    answer(0, " 你好世界 ");
    EXPECT_EQ(events.back(), Event::translation(1, "你好世界"));
    EXPECT_EQ(tracker->history().back(), (CaptionTracker::Entry{1, "hello world", "你好世界"}));
}

TEST_F(TrackerTest, TranslationsFinishInAnyOrderUnderTheirOwnIds) {
    tracker->final("one");
    tracker->final("two");
    runUntilIdle();
    ASSERT_EQ(calls.size(), 2u);
    // Answered in reverse order: each result must carry the id of its own line, not that of the
    // latest one.
    answer(1, "二");
    answer(0, "一");
    EXPECT_EQ(events, (std::vector<Event>{Event::source(1, "one", true), Event::source(2, "two", true),
                                          Event::translation(2, "二"), Event::translation(1, "一")}));
}

TEST(CaptionTrackerSameText, IgnoresCaseBlanksAndPunctuation) {
    // The "!!!" pair is identical yet not the same text, since nothing is left of it after
    // normalising.
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {{"Hello!", "hello", true},     {"ok", "OK.", true},   {"你好。", "你好", true},
                 {"Hello there", "hellothere", true}, {"!!!", "!!!", false}, {"", "", false},
                 {"hello", "world", false}};
    for (const auto& c : cases) EXPECT_EQ(CaptionTracker::sameText(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST_F(TrackerTest, ATranslationThatRepeatsTheSourceBecomesEmpty) {
    tracker->final("hello");
    runUntilIdle();
    answer(0, "Hello!");
    // The event carries an empty text for a repeat, while the history stores no translation at
    // all.
    EXPECT_EQ(events.back(), Event::translation(1, ""));
    EXPECT_EQ(tracker->history().back().translation, std::nullopt);
}

TEST_F(TrackerTest, AFailedTranslationIsRetriedOnceAfterAPause) {
    tracker->final("first");
    runUntilIdle();
    fail(0, "offline");
    EXPECT_EQ(logs, std::vector<std::string>{"caption translation failed: offline"});
    // One millisecond short of the 300 ms pause there is still only the first request.
    advance(299ms);
    EXPECT_EQ(calls.size(), 1u);
    advance(1ms);
    ASSERT_EQ(calls.size(), 2u);
    fail(1, "still offline");
    EXPECT_EQ(logs.size(), 2u);
    // After the second failure the event has no text, which sets it apart from the empty text of a
    // repeat.
    EXPECT_EQ(events.back(), Event::translation(1, std::nullopt));
    EXPECT_EQ(tracker->history().back().translation, std::nullopt);

    tracker->final("second");
    runUntilIdle();
    // The first line used requests 0 and 1, so this line has 2 and its retry 3. Only one of them
    // fails, which brings the logs to three.
    fail(2, "blip");
    advance(300ms);
    answer(3, "第二");
    EXPECT_EQ(logs.size(), 3u);
    EXPECT_EQ(events.back(), Event::translation(2, "第二"));
}

TEST_F(TrackerTest, HistoryKeepsTwelveLinesAndTheContextTheLastSix) {
    for (int i = 1; i <= 14; ++i) {
        tracker->final("line " + std::to_string(i));
        runUntilIdle();
        if (i != 11) {
            answer(calls.size() - 1, "t" + std::to_string(i));
            continue;
        }
        fail(calls.size() - 1, "x");
        advance(300ms);
        fail(calls.size() - 1, "x");
    }
    ASSERT_EQ(tracker->history().size(), 12u);
    // Of 14 lines the oldest two have been pushed out, leaving ids 3 to 14.
    EXPECT_EQ(tracker->history().front().id, 3);
    EXPECT_EQ(tracker->history().back().id, 14);
    tracker->final("line 15");
    runUntilIdle();
    Context expected;
    for (int i = 9; i <= 14; ++i)
        expected.push_back({{"source", "line " + std::to_string(i)}, {"translation", i == 11 ? "" : "t" + std::to_string(i)}});
    EXPECT_EQ(calls.back().context, expected);
}

TEST_F(TrackerTest, AWholeLineWithATranslationIsNotTranslatedAgain) {
    // The running text takes id 1; the whole line does not finish it but gets id 2.
    tracker->interim("half");
    tracker->line(" heard ", " 听到 ");
    tracker->line("same", "Same.");
    runUntilIdle();
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(events, (std::vector<Event>{Event::source(1, "half", false), Event::source(2, "heard", true),
                                          Event::translation(2, "听到"), Event::source(3, "same", true),
                                          Event::translation(3, "")}));
    EXPECT_EQ(tracker->history().back().translation, std::nullopt);

    tracker->interim("open");
    // A blank translation counts as none, so this line is sent to the translator.
    tracker->line("bare", "  ");
    runUntilIdle();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, "bare");
    EXPECT_EQ(events.back(), Event::source(5, "bare", true));  // the open line 4 is abandoned
    // A blank source returns before an id is taken, so seq stays at 5.
    tracker->line(" ", "x");
    EXPECT_EQ(tracker->seq(), 5);
}

TEST_F(TrackerTest, NothingIsEmittedAfterCloseOrRelease) {
    tracker->final("in flight");
    runUntilIdle();
    // Closed while request 0 is pending: neither the later captions nor the late answer may add an
    // event.
    tracker->close();
    tracker->interim("x");
    tracker->final("y");
    tracker->line("z", "zz");
    answer(0, "late");
    EXPECT_EQ(events, std::vector<Event>{Event::source(1, "in flight", true)});

    // The new tracker numbers its lines from 1 again, but calls keeps growing, so its request has
    // index 1.
    tracker = make();
    events.clear();
    tracker->final("dropped");
    runUntilIdle();
    // Drops the test's reference while the translation is pending; the coroutine's weak reference
    // must not keep the tracker alive.
    tracker.reset();
    answer(1, "late");
    EXPECT_EQ(events, std::vector<Event>{Event::source(1, "dropped", true)});
}

TEST_F(TrackerTest, AbandonedLineStartsANewIdWithoutAnEvent) {
    tracker->interim("a");
    tracker->abandonLine();
    tracker->interim("b");
    EXPECT_EQ(events, (std::vector<Event>{Event::source(1, "a", false), Event::source(2, "b", false)}));
}

}  // namespace
}  // namespace ondrel
