/*
 * Drives the watch with made-up times, so no test waits on a real clock. Most cases are rows of a
 * table: each row starts from a configured watch and feeds it one tick after another, comparing
 * the returned reason and the pending end after every tick. The remaining tests cover the mode
 * text, the reason names, how inCall is kept, and a limit that is not a number.
 */
#include "app/coordinator/meeting_end_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace ondrel {
namespace {

using namespace std::chrono_literals;
using Reason = MeetingEndWatch::Reason;
using Silence = MeetingEndWatch::Silence;
using Calls = MeetingEndWatch::Calls;

// A fixed origin; the table gives its times as seconds after it, through at().
const MeetingEndWatch::Date t0 = platform::runtime::Date(std::chrono::seconds(1'800'000'000));
MeetingEndWatch::Date at(double seconds) {
    return t0 + std::chrono::duration_cast<platform::runtime::Duration>(std::chrono::duration<double>(seconds));
}

const Calls zoom{{"us.zoom.xos", "Zoom"}};
const Calls teams{{"com.microsoft.teams", "Teams"}};
// The map is ordered by key, so com.microsoft.teams comes before us.zoom.xos whatever the order
// written here. That is why the row with both expects the name Teams.
const Calls both{{"us.zoom.xos", "Zoom"}, {"com.microsoft.teams", "Teams"}};

// Silence limit 600 s, countdown 60 s, grace 30 s. With the last speech at t0, silence is
// announced at 600 for 660, and a call found left at 12 ends at 42.
MeetingEndWatch watch(Silence silence = Silence::prompt, bool followApps = true) {
    MeetingEndWatch w;
    w.config = {followApps, silence, 600, 60, 30};
    w.lastSpeech = t0;
    return w;
}

TEST(MeetingEndWatchTest, SilenceModeReadsEndAndOffExactlyAndAnythingElseAsPrompt) {
    EXPECT_EQ(MeetingEndWatch::silenceMode("end"), Silence::end);
    EXPECT_EQ(MeetingEndWatch::silenceMode("off"), Silence::off);
    // The comparison is case-sensitive, so "End" and "OFF" do not select the modes they resemble.
    for (const char* text : {"prompt", "", "End", "OFF", "never"})
        EXPECT_EQ(MeetingEndWatch::silenceMode(text), Silence::prompt) << text;
}

TEST(MeetingEndWatchTest, ReasonsAreNamedAsTheLogWritesThem) {
    EXPECT_EQ(Reason::appLeft("Zoom").text(), "appLeft(\"Zoom\")");
    EXPECT_EQ(Reason::silence().text(), "silence");
    EXPECT_EQ(Reason::nobodySpoke().text(), "nobodySpoke");
    // The newline and the carriage return each become one space, and each quote gets a backslash,
    // so the result stays on one line with a space before the closing quote.
    EXPECT_EQ(Reason::appLeft("My \"Meet\"\nApp\r").text(), "appLeft(\"My \\\"Meet\\\" App \")");
    EXPECT_EQ(Reason::appLeft("a\nb").appName(), "a b");
}

// One tick after another of one meeting: what each tick returns and what it leaves pending.
struct Step {
    // Seconds after t0, like deadline and speechAt.
    double at;
    Calls calls;
    bool said;
    std::optional<Reason> returns;
    // An empty value is a check too: nothing may be pending after this tick.
    std::optional<Reason> pending;  // with its deadline below
    double deadline = 0;
    // A negative value means no words were heard before this tick.
    double speechAt = -1;  // heard words before this tick (lastSpeech moves, a silence end is dropped)
    // This and followApps change the setting just before the tick, and the change stays for the
    // steps that follow.
    std::optional<Silence> silence = std::nullopt;
    std::optional<bool> followApps = std::nullopt;
};

// The name is only printed with failures, so it can be a whole sentence; the start carries the
// settings and the time of the last speech.
struct Sequence {
    const char* name;
    MeetingEndWatch start;
    std::vector<Step> steps;
};

class MeetingEndWatchSequences : public ::testing::TestWithParam<Sequence> {};

TEST_P(MeetingEndWatchSequences, TickByTick) {
    // A copy, since the parameter is const and tick() changes the watch; the state carries over
    // from step to step within a row.
    auto w = GetParam().start;
    int i = 0;
    for (const auto& step : GetParam().steps) {
        if (step.speechAt >= 0) {
            w.lastSpeech = at(step.speechAt);
            // Does the caller's part: tick() does not drop a countdown because lastSpeech moved.
            // An app end is left alone, as words do not cancel it.
            if (w.pending && w.pending->reason.is(Reason::Kind::silence)) w.pending.reset();
        }
        if (step.silence) w.config.silence = *step.silence;
        if (step.followApps) w.config.followApps = *step.followApps;
        auto reason = w.tick(at(step.at), step.calls, step.said);
        EXPECT_EQ(reason, step.returns) << GetParam().name << " step " << i;
        // Stops the row on a mismatch, because the checks below dereference w.pending.
        ASSERT_EQ(w.pending.has_value(), step.pending.has_value()) << GetParam().name << " step " << i;
        if (step.pending) {
            EXPECT_EQ(w.pending->reason, *step.pending) << GetParam().name << " step " << i;
            EXPECT_EQ(w.pending->deadline, at(step.deadline)) << GetParam().name << " step " << i;
        }
        ++i;
    }
}

// Rows worth tracing: words at 605 restart the clock, so 1204 is 599 s of silence and announces
// nothing, while 1206 is 601 s and announces 1266. A return to the call at 16 drops the end set
// for 42, and leaving again at 18 sets a new one for 48. With followApps off, a call at 700 no
// longer holds silence back, so 760 is announced. The generated names use the index, because
// GoogleTest does not accept spaces or punctuation in them.
INSTANTIATE_TEST_SUITE_P(
    Rows, MeetingEndWatchSequences,
    ::testing::Values(
        Sequence{"prompt: silence reaches the limit, counts down, ends at the deadline",
                 watch(),
                 {{598, {}, true, std::nullopt, std::nullopt},
                  {600, {}, true, std::nullopt, Reason::silence(), 660},
                  {602, {}, true, std::nullopt, Reason::silence(), 660},
                  {660, {}, true, Reason::silence(), std::nullopt}}},
        Sequence{"end: the meeting ends at the first tick past the limit, nothing pending",
                 watch(Silence::end),
                 {{598, {}, true, std::nullopt, std::nullopt}, {600, {}, true, Reason::silence(), std::nullopt}}},
        Sequence{"words during the countdown drop it and restart the clock",
                 watch(),
                 {{600, {}, true, std::nullopt, Reason::silence(), 660},
                  {610, {}, true, std::nullopt, std::nullopt, 0, 605},
                  {1204, {}, true, std::nullopt, std::nullopt},
                  {1206, {}, true, std::nullopt, Reason::silence(), 1266}}},
        Sequence{"a hang-up: appLeft with its name and the grace; back in the call drops it",
                 watch(),
                 {{10, zoom, true, std::nullopt, std::nullopt},
                  {12, {}, true, std::nullopt, Reason::appLeft("Zoom"), 42},
                  {14, {}, true, std::nullopt, Reason::appLeft("Zoom"), 42},
                  {16, zoom, true, std::nullopt, std::nullopt},
                  {18, {}, true, std::nullopt, Reason::appLeft("Zoom"), 48},
                  {48, {}, true, Reason::appLeft("Zoom"), std::nullopt}}},
        Sequence{"another meeting application in a call drops an appLeft end",
                 watch(),
                 {{10, zoom, true, std::nullopt, std::nullopt},
                  {12, {}, true, std::nullopt, Reason::appLeft("Zoom"), 42},
                  {14, teams, true, std::nullopt, std::nullopt}}},
        Sequence{"the name is the first bundle identifier's; an app end keeps its first name and deadline",
                 watch(),
                 {{10, both, true, std::nullopt, std::nullopt},
                  {12, {}, true, std::nullopt, Reason::appLeft("Teams"), 42},
                  {20, {}, true, std::nullopt, Reason::appLeft("Teams"), 42}}},
        Sequence{"a hang-up after a long silence is an app end, not a countdown",
                 watch(),
                 {{0, zoom, true, std::nullopt, std::nullopt},
                  {700, {}, true, std::nullopt, Reason::appLeft("Zoom"), 730}}},
        Sequence{"silence countdown, then the application that was in the call leaves",
                 watch(Silence::prompt, true),
                 {{600, {}, true, std::nullopt, Reason::silence(), 660},
                  {602, zoom, true, std::nullopt, std::nullopt},
                  {604, {}, true, std::nullopt, Reason::appLeft("Zoom"), 634},
                  {640, {}, true, Reason::appLeft("Zoom"), std::nullopt}}},
        Sequence{"a call holds the silence end off",
                 watch(),
                 {{700, zoom, true, std::nullopt, std::nullopt}, {800, zoom, true, std::nullopt, std::nullopt}}},
        Sequence{"mode off: silence never ends it; an app end still can",
                 watch(Silence::off),
                 {{1000, {}, true, std::nullopt, std::nullopt},
                  {1002, zoom, true, std::nullopt, std::nullopt},
                  {1004, {}, true, std::nullopt, Reason::appLeft("Zoom"), 1034}}},
        Sequence{"mode turned off during a countdown drops it",
                 watch(),
                 {{600, {}, true, std::nullopt, Reason::silence(), 660},
                  {602, {}, true, std::nullopt, std::nullopt, 0, -1, Silence::off}}},
        Sequence{"endWithApp off drops a pending app end and calls no longer hold silence off",
                 watch(),
                 {{10, zoom, true, std::nullopt, std::nullopt},
                  {12, {}, true, std::nullopt, Reason::appLeft("Zoom"), 42},
                  {14, {}, true, std::nullopt, std::nullopt, 0, -1, std::nullopt, false},
                  {700, zoom, true, std::nullopt, Reason::silence(), 760}}},
        Sequence{"nothing said: a hang-up ends nothing, the silence limit ends it at once",
                 watch(),
                 {{10, zoom, false, std::nullopt, std::nullopt},
                  {12, {}, false, std::nullopt, std::nullopt},
                  {600, {}, false, Reason::nobodySpoke(), std::nullopt}}},
        Sequence{"nothing said in mode end: nobodySpoke too",
                 watch(Silence::end), {{600, {}, false, Reason::nobodySpoke(), std::nullopt}}},
        Sequence{"nothing said, mode off: never",
                 watch(Silence::off), {{6000, {}, false, std::nullopt, std::nullopt}}},
        Sequence{"nothing said but a call on: never",
                 watch(), {{6000, zoom, false, std::nullopt, std::nullopt}}}),
    [](const auto& info) { return "Row" + std::to_string(info.index); });

TEST(MeetingEndWatchTest, BeforeTheFirstLineInCallMirrorsTheCallsAndAfterItOnlyGrows) {
    auto w = watch();
    w.tick(at(2), zoom, false);
    EXPECT_EQ(w.inCall, zoom);
    // Nothing has been said yet, so the ended call is forgotten instead of becoming an app end.
    w.tick(at(4), {}, false);
    EXPECT_TRUE(w.inCall.empty());
    w.tick(at(6), both, true);
    // Zoom is missing from this tick but Teams is still in a call, so both stay known and nothing
    // is pending.
    w.tick(at(8), teams, true);
    EXPECT_EQ(w.inCall, both) << "nothing is removed once something was said";
    // The same identifier with a new display name: the entry is overwritten, and a later app end
    // would carry the newer name.
    auto renamed = Calls{{"us.zoom.xos", "Zoom Workplace"}};
    w.tick(at(10), renamed, true);
    EXPECT_EQ(w.inCall.at("us.zoom.xos"), "Zoom Workplace");
}

TEST(MeetingEndWatchTest, AnElapsedTimeOrLimitThatIsNotANumberNeverReachesIt) {
    auto w = watch(Silence::end);
    w.config.silenceAfter = std::numeric_limits<double>::quiet_NaN();
    // In mode end, 100000 s of silence would end the meeting at once under the usual 600 s limit,
    // so an empty result comes from the limit alone.
    EXPECT_EQ(w.tick(at(100000), {}, true), std::nullopt);
    // The same limit also has to hold back nobodySpoke, which is returned from the separate branch
    // for a record without lines.
    EXPECT_EQ(w.tick(at(100000), {}, false), std::nullopt);
}

}  // namespace
}  // namespace ondrel
