/*
 * Checks the latency store from recording through to report text, on a virtual clock and in
 * temporary folders. The base fixture wires the store's two hooks to plain flags, so a test can
 * switch recording or the live folder on and off between calls. Recording tests look at the lists
 * in memory, the exact bytes of the metrics file and the debug log. Statistics are compared with
 * hand-computed values, first on bare number lists, then on a fixed set of sentences covering both
 * sides and both kinds of path. The report tests move the clock between begin(), end() and
 * report(), since the title and the minutes depend on it.
 */
#include "app/diagnostics/diagnostics.h"

#include <cmath>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/records/session_store.h"
#include "app/settings/debug_log.h"
#include "platform/storage/files.h"
#include "platform/storage/json_coding.h"
#include "platform/text/localization.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
namespace storage = platform::storage;
using namespace std::chrono;
using platform::runtime::Date;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Builds a timing with the optional values absent unless given, so their keys stay out of the
// JSON. Tests set queue, voice, failed or fallbacks on the result when they need them.
SentenceTiming sentence(std::string side, std::string via, double translate, std::optional<double> recognize = {},
                        std::optional<double> firstAudio = {}) {
    SentenceTiming t;
    // A fresh id per sentence; metrics lines must not contain it, which keeps the expected bytes
    // stable.
    t.id = SentenceTiming::newID();
    // Fixed and independent of the virtual clock, so advancing the clock does not alter the "at"
    // in expected lines.
    t.at = Date(seconds(1767225661));  // 2026-01-01T00:01:01Z
    t.side = std::move(side);
    t.chars = 3;
    t.recognize = recognize;
    t.translate = translate;
    t.via = std::move(via);
    t.firstAudio = firstAudio;
    return t;
}

// firstAudio is the one value that may be absent here, so two calls are enough to show a line with
// its key and a line without.
AICall call(std::string model, std::optional<double> firstAudio = {}) {
    AICall c;
    c.at = Date(seconds(1767225662));  // 2026-01-01T00:01:02Z
    c.provider = "openrouter";
    c.model = std::move(model);
    c.role = "chat";
    c.priority = "translate";
    c.queue = 0.05;
    c.seconds = 1.5;
    c.outcome = "ok";
    c.promptTokens = 120;
    c.completionTokens = 7;
    c.chars = 40;
    c.firstAudio = firstAudio;
    return c;
}

// A store on a virtual clock, logging into its own folder, recording into `live` while `isLive`.
class DiagnosticsTest : public testing::MainLoopTest {
protected:
    // Points the log into the temporary folder and pins the language to the one the labels are
    // written in, so report texts do not depend on the machine's settings.
    void SetUp() override {
        setDebugLogPathOverride(logPath().string());
        platform::text::setPreferredLanguagesForTesting(std::vector<std::string>{"zh-Hans"});
        // Both hooks read the fixture's flags at the time of the call, so setting on or isLive in
        // the middle of a test affects the next record.
        diag.enabled = [this] { return on; };
        diag.folder = [this]() -> std::optional<fs::path> {
            if (!isLive) return std::nullopt;
            return dirs.root() / "live";
        };
        // The live folder has to exist beforehand, because appending a line does not create it.
        // The storage call yields a false value on success, hence ASSERT_FALSE.
        ASSERT_FALSE(storage::createFolder(dirs.root() / "live"));
    }
    // These settings live outside the fixture object and would otherwise carry over into the next
    // test, with a log path in this test's folder.
    void TearDown() override {
        setDebugLogPathOverride(std::nullopt);
        platform::text::setPreferredLanguagesForTesting(std::nullopt);
    }

    fs::path logPath() const { return dirs.root() / "debug.log"; }
    fs::path metrics() const { return dirs.root() / "live" / "metrics.jsonl"; }
    // The placeholder tells an absent file from an empty one. logText() makes no such difference,
    // so tests that need it ask fileExists().
    std::string metricsText() const { return storage::readFile(metrics()).value_or("<none>"); }
    std::string logText() const { return storage::readFile(logPath()).value_or(""); }

    testing::ScopedTempDirs dirs;
    Diagnostics diag;
    bool on = true;
    bool isLive = true;
};

// The sinks cover what peek() cannot show: a notification sent although the contents stayed the
// same. The log file must not even be created.
TEST_F(DiagnosticsTest, DisabledChangesWritesAndLogsNothing) {
    on = false;
    int notified = 0;
    auto s1 = diag.sentences.sink([&](auto&) { ++notified; });
    auto s2 = diag.calls.sink([&](auto&) { ++notified; });
    auto s3 = diag.drafts.sink([&](auto&) { ++notified; });
    diag.record(sentence("them", "openai", 1));
    diag.record(call("m"));
    diag.recordDraft(0.5, true);
    diag.recordDraft(0.5, false);
    EXPECT_EQ(notified, 0);
    EXPECT_TRUE(diag.sentences.peek().empty());
    EXPECT_TRUE(diag.calls.peek().empty());
    EXPECT_EQ(diag.drafts.peek(), Diagnostics::Drafts{});
    EXPECT_FALSE(storage::fileExists(metrics()));
    EXPECT_FALSE(storage::fileExists(logPath()));
}

TEST_F(DiagnosticsTest, CapsKeepTheNewestEntries) {
    isLive = false;  // the caps hold whether or not a file is written
    // Each translate time is its own index, so the front value tells what was dropped: after 0 to
    // 500 the first entry is 1, meaning just the oldest went.
    for (int i = 0; i < 501; ++i) {
        auto t = sentence("them", "openai", i);
        diag.record(t);
    }
    ASSERT_EQ(diag.sentences.peek().size(), 500u);
    EXPECT_EQ(diag.sentences.peek().front().translate, 1);
    EXPECT_EQ(diag.sentences.peek().back().translate, 500);

    for (int i = 0; i < 1001; ++i) {
        auto c = call("m");
        c.seconds = i;
        diag.record(c);
    }
    ASSERT_EQ(diag.calls.peek().size(), 1000u);
    EXPECT_EQ(diag.calls.peek().front().seconds, 1);
    EXPECT_EQ(diag.calls.peek().back().seconds, 1000);

    // Draft counts and draft durations part ways here: n keeps running to 2001 while the list of
    // seconds stops at 2000 and has lost its 0.
    for (int i = 0; i < 2001; ++i) diag.recordDraft(i, true);
    EXPECT_EQ(diag.drafts.peek().n, 2001);
    EXPECT_EQ(diag.drafts.peek().failed, 0);
    ASSERT_EQ(diag.drafts.peek().seconds.size(), 2000u);
    EXPECT_EQ(diag.drafts.peek().seconds.front(), 1);
    EXPECT_EQ(diag.drafts.peek().seconds.back(), 2000);
}

// The failed draft's 9 seconds must show up nowhere: two reported, one failed, one duration kept.
// An unchanged log also shows that drafts are not logged.
TEST_F(DiagnosticsTest, FailedDraftCountsWithoutADurationAndWritesNothing) {
    diag.recordDraft(0.25, true);
    diag.recordDraft(9, false);
    EXPECT_EQ(diag.drafts.peek(), (Diagnostics::Drafts{2, 1, {0.25}}));
    EXPECT_FALSE(storage::fileExists(metrics()));
    EXPECT_EQ(logText(), "");
}

// Sentences and requests alternate to show that both kinds share one file in the order recorded.
// The text fixes the key order, the escaped slashes and the number format, so any change to the
// encoding shows up here.
TEST_F(DiagnosticsTest, MetricsLinesByteForByteInCallOrder) {
    SentenceTiming full = sentence("them", "openai/gpt-4o", 1.125, 0.5, 0.1);
    full.chars = 12;
    full.queue = 0.25;
    full.voice = 0.75;
    full.failed = 0.3;
    full.fallbacks = {"dora:timeout", "google:http 429"};
    // No optional value is set, so recognize, firstAudio and voice have no key in its line, while
    // failed and fallbacks still appear as 0 and [].
    SentenceTiming bare = sentence("me", "none", 2);

    diag.record(full);
    diag.record(call("google/gemini-2.5-flash", 0.42));
    diag.record(bare);
    diag.record(call("gpt-4o-mini"));

    EXPECT_EQ(metricsText(),
              R"({"at":"2026-01-01T00:01:01Z","chars":12,"failed":0.3,"fallbacks":["dora:timeout","google:http 429"],)"
              R"("firstAudio":0.1,"queue":0.25,"recognize":0.5,"side":"them","translate":1.125,"type":"sentence",)"
              R"("via":"openai\/gpt-4o","voice":0.75})"
              "\n"
              R"({"at":"2026-01-01T00:01:02Z","chars":40,"completionTokens":7,"firstAudio":0.42,)"
              R"("model":"google\/gemini-2.5-flash","outcome":"ok","priority":"translate","promptTokens":120,)"
              R"("provider":"openrouter","queue":0.05,"role":"chat","seconds":1.5,"type":"call"})"
              "\n"
              R"({"at":"2026-01-01T00:01:01Z","chars":3,"failed":0,"fallbacks":[],"queue":0,"side":"me",)"
              R"("translate":2,"type":"sentence","via":"none"})"
              "\n"
              R"({"at":"2026-01-01T00:01:02Z","chars":40,"completionTokens":7,"model":"gpt-4o-mini","outcome":"ok",)"
              R"("priority":"translate","promptTokens":120,"provider":"openrouter","queue":0.05,"role":"chat",)"
              R"("seconds":1.5,"type":"call"})"
              "\n");
}

// The values need full precision: 0.1 + 0.2 is not the same double as 0.3, and 5e-324 is the
// smallest positive one. Comparing with EXPECT_EQ allows no rounding on the way through the file.
TEST_F(DiagnosticsTest, NumbersReadBackToTheSameValue) {
    SentenceTiming t = sentence("them", "x", 0.1 + 0.2, 1.0 / 3, 123456.789012345);
    t.queue = 5e-324;
    diag.record(t);
    std::string text = metricsText();
    ASSERT_EQ(text.back(), '\n');
    // The line feed is cut off so that the decoder gets exactly one object. The view points into
    // text, which therefore has to stay alive.
    auto back = storage::decodeJson(std::string_view(text).substr(0, text.size() - 1));
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)["translate"].get<double>(), 0.1 + 0.2);
    EXPECT_EQ((*back)["recognize"].get<double>(), 1.0 / 3);
    EXPECT_EQ((*back)["firstAudio"].get<double>(), 123456.789012345);
    EXPECT_EQ((*back)["queue"].get<double>(), 5e-324);
}

// Values are not trusted: whatever they hold, each line is one JSON object, or it is left out.
TEST_F(DiagnosticsTest, UntrustedValuesNeverBreakTheOneObjectPerLineForm) {
    // One row is used for a request and for a sentence. name goes into several text fields,
    // seconds into the time, and written says whether the pair should reach the file.
    struct Case {
        const char* what;
        std::string name;
        double seconds;
        bool written;
    };
    const Case cases[] = {
        {"empty name", "", 1, true},
        {"quotes and breaks", "a\"b\\c\nd\re\tf\x01", 1, true},
        {"non-ASCII", "通义/千问 ünï", 1, true},
        {"very long", std::string(100000, 'm'), 1, true},
        {"invalid UTF-8", "\xff\xfe/x", 1, true},
        {"negative time", "m", -3.5, true},
        {"NaN", "m", nan, false},
        {"infinity", "m", -inf, false},
    };
    std::size_t expectedLines = 0;
    for (const Case& c : cases) {
        AICall a = call(c.name);
        a.provider = c.name;
        a.seconds = c.seconds;
        diag.record(a);
        SentenceTiming t = sentence("them", c.name, c.seconds);
        t.fallbacks = {c.name};
        diag.record(t);
        // Two lines per written case: six of the eight cases are encodable, which gives 12 lines.
        if (c.written) expectedLines += 2;
    }
    // Kept in memory in each case, including NaN and infinity, whose lines are lost.
    EXPECT_EQ(diag.calls.peek().size(), std::size(cases));
    EXPECT_EQ(diag.sentences.peek().size(), std::size(cases));

    std::string text = metricsText();
    // Also guards the loop below: with a final line feed, find() succeeds each time and end + 1
    // cannot wrap to the start.
    ASSERT_EQ(text.back(), '\n');
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        lines.push_back(std::string_view(text).substr(start, end - start));
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), expectedLines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto object = storage::decodeJson(lines[i]);
        // The message is cut to 200 characters because one case has a name of 100000.
        ASSERT_TRUE(object && object->is_object()) << lines[i].substr(0, 200);
        EXPECT_FALSE(object->contains("id"));
        // Each case records its request before its sentence, so even lines are requests. The two
        // unwritten cases come last and lose both lines, so they do not shift this.
        EXPECT_EQ((*object)["type"], i % 2 == 0 ? "call" : "sentence");
    }
    auto quoted = storage::decodeJson(lines[2]);
    EXPECT_EQ((*quoted)["model"], cases[1].name);
    EXPECT_EQ((*storage::decodeJson(lines[4]))["model"], cases[2].name);
    EXPECT_EQ((*storage::decodeJson(lines[10]))["seconds"], -3.5);
}

// Records made without a folder stay in memory and are not written later: once a folder is there,
// the file has one line, the new one.
TEST_F(DiagnosticsTest, NoFileWhileNoRecordIsLiveThenTheFirstLineCreatesIt) {
    isLive = false;
    diag.record(sentence("them", "a", 1));
    diag.record(call("m"));
    EXPECT_EQ(diag.sentences.peek().size(), 1u);
    EXPECT_EQ(diag.calls.peek().size(), 1u);
    EXPECT_TRUE(storage::listFolder(dirs.root() / "live")->empty());

    isLive = true;
    diag.record(sentence("them", "b", 1));
    std::string text = metricsText();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    EXPECT_NE(text.find(R"("via":"b")"), std::string::npos);
}

// Three ways for the append to fail: the folder does not exist, a plain file stands in its place,
// or a folder stands where the metrics file belongs.
TEST_F(DiagnosticsTest, AnUnwritableMetricsPlaceLosesOnlyThatLine) {
    const fs::path places[] = {dirs.root() / "missing", dirs.root() / "plain-file"};
    ASSERT_FALSE(storage::writeAtomically(places[1], "x"));
    for (const fs::path& place : places) {
        diag.folder = [place] { return std::optional(place); };
        diag.record(sentence("them", "a", 1));
        diag.record(call("m"));
    }
    EXPECT_EQ(diag.sentences.peek().size(), 2u);
    EXPECT_EQ(diag.calls.peek().size(), 2u);
    // The absent folder must not be created as a side effect, and the plain file must keep its
    // contents.
    EXPECT_FALSE(storage::fileExists(places[0]));
    EXPECT_EQ(storage::readFile(places[1]), "x");
    // A folder standing where the file should be.
    ASSERT_FALSE(storage::createFolder(metrics()));
    diag.folder = [this] { return std::optional(dirs.root() / "live"); };
    diag.record(sentence("them", "a", 1));
    EXPECT_EQ(diag.sentences.peek().size(), 3u);
    // The log line is still written each time.
    std::string log = logText();
    // Three sentences were recorded, each with its log line; the two requests add none.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
}

// Uses a real session store in place of the fixture's flag, with the folder taken from its live id
// on each call.
TEST_F(DiagnosticsTest, FirstRecordAfterTheStoreOpensALiveRecordGoesIntoItsFolder) {
    SessionStore store(dirs.root() / "Sessions");
    diag.folder = [&store]() -> std::optional<fs::path> {
        if (!store.liveID.peek()) return std::nullopt;
        return store.root() / *store.liveID.peek();
    };
    // No live id yet, so this request has no folder to go to and must not turn up in the file of
    // the session opened next.
    diag.record(call("before"));
    Session live = store.begin();
    // Called after the store has opened its record. It empties the lists but leaves the file
    // alone, so the order against store.begin() does not affect the metrics.
    diag.begin();
    diag.record(call("after"));
    auto text = storage::readFile(store.root() / live.id / "metrics.jsonl");
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(R"("model":"after")"), std::string::npos);
    EXPECT_EQ(text->find("before"), std::string::npos);
    store.end(std::nullopt, false);
}

// The stamps show the virtual clock's start, not the sentence's own time of 00:01:01. Rounding to
// two places turns 1.234 into 1.23 and 0.126 into 0.13.
TEST_F(DiagnosticsTest, LogLines) {
    SentenceTiming plain = sentence("them", "openai", 1.234, std::nullopt);
    plain.queue = 0.5;
    SentenceTiming full = sentence("me", "dora", 0.5, 0.126);
    full.fallbacks = {"google:timeout", "openai:http 500"};
    diag.record(plain);
    diag.record(full);
    EXPECT_EQ(logText(),
              "2026-01-01 00:00:00 +0000 diag: them recognize=- translate=1.23 queue=0.50 via=openai\n"
              "2026-01-01 00:00:00 +0000 diag: me recognize=0.13 translate=0.50 queue=0.00 via=dora"
              " fallbacks=google:timeout,openai:http 500\n");
}

TEST_F(DiagnosticsTest, BeginAndEnd) {
    diag.end();  // before any begin(): nothing
    EXPECT_FALSE(diag.startedAt.peek());
    EXPECT_FALSE(diag.endedAt.peek());

    on = false;  // begin() and end() act whatever enabled() says
    diag.begin();
    const Date start = clock().date();
    EXPECT_EQ(diag.startedAt.peek(), start);
    advance(90s);
    diag.end();
    advance(30s);
    // The second call comes 30 seconds later and must leave the end at 90 seconds.
    diag.end();
    EXPECT_EQ(diag.endedAt.peek(), start + 90s);

    on = true;
    diag.record(sentence("them", "a", 1));
    diag.record(call("m"));
    diag.recordDraft(1, false);
    // Begins again from an ended run with all three lists filled, so the clearing of the lists and
    // of the end time is seen together. The new start is 90 + 30 = 120 seconds after the first.
    diag.begin();
    EXPECT_TRUE(diag.sentences.peek().empty());
    EXPECT_TRUE(diag.calls.peek().empty());
    EXPECT_EQ(diag.drafts.peek(), Diagnostics::Drafts{});
    EXPECT_EQ(diag.startedAt.peek(), start + 120s);
    EXPECT_FALSE(diag.endedAt.peek());
}

// Statistics.

TEST(DiagnosticsStat, AgainstHandComputedValues) {
    using Stat = Diagnostics::Stat;
    // An expected nullopt stands for the empty list, which has no statistics at all.
    struct Case {
        std::vector<double> values;
        std::optional<Stat> expected;
    };
    // The inputs are mostly unsorted, so a missing sort would show. For {7, 3} the index 0.5
    // rounds up to 1, which makes the median 7 and not 3 or 5.
    const Case cases[] = {
        {{}, std::nullopt},
        {{2.5}, Stat{2.5, 2.5, 1}},
        {{7, 3}, Stat{7, 7, 2}},
        {{4, 1, 3, 2}, Stat{3, 4, 4}},             // 1.5 -> 2, 2.85 -> 3
        {{5, 1, 4, 2, 3}, Stat{3, 5, 5}},          // 2, 3.8 -> 4
        {{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
         Stat{10, 19, 21}},                        // 10, 19
        {{0.5, 0.5, 0.5}, Stat{0.5, 0.5, 3}},
    };
    // The list's size is printed on failure to tell which case it was.
    for (const Case& c : cases) EXPECT_EQ(Diagnostics::stat(c.values), c.expected) << c.values.size();
}

TEST(DiagnosticsStat, NotANumberNeitherBreaksTheSortNorHidesTheRest) {
    // Every third entry becomes NaN: 14 of 40, leaving 26 ones that sort to the front. The
    // median's index is 39 × 0.5 = 19.5, rounded to 20, still among the ones. p95 takes index 37,
    // a NaN, so it is not compared.
    std::vector<double> values(40, 1.0);
    for (std::size_t i = 0; i < values.size(); i += 3) values[i] = nan;
    auto stat = Diagnostics::stat(values);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->n, 40);
    EXPECT_EQ(stat->p50, 1.0);
}

// Nine sentences, chosen so that each series leaves something out. The comments beside them give
// the sum or the reason for the omission.
class DiagnosticsSeriesTest : public DiagnosticsTest {
protected:
    void SetUp() override {
        DiagnosticsTest::SetUp();
        // This is the fixture's flag and only stops the file from being written; diag.isLive()
        // depends on the sentences below and will be true.
        isLive = false;
        // Heard (them, not live): end to end = recognize (0 when absent) + translate.
        diag.record(sentence("them", "openai", 1.0, 0.5));   // 1.5
        diag.record(sentence("them", "google", 2.0));        // 2.0, no recognize
        diag.record(sentence("them", "dora", 0.5, 0.25));    // 0.75
        // Said (me, not live).
        diag.record(sentence("me", "zuzi", 1.0, 9.0, 0.4));  // recognize left out of recognizeMine
        diag.record(sentence("me", "openai", 2.0, 0.5));     // no firstAudio: not in toRoom
        diag.record(sentence("me", "dora", 0.5, 0.1, 0.2));
        // Live legs.
        diag.record(sentence("them", "live", 3.0, std::nullopt, 1.25));
        diag.record(sentence("them", "live", 4.0));          // no firstAudio: not in lead
        diag.record(sentence("me", "live", 0.75, std::nullopt, 0.5));
    }
};

TEST_F(DiagnosticsSeriesTest, EverySeries) {
    using Stat = Diagnostics::Stat;
    EXPECT_EQ(diag.heard().size(), 3u);
    EXPECT_EQ(diag.said().size(), 3u);
    for (const auto& s : diag.heard()) EXPECT_NE(s.via, "live");
    EXPECT_TRUE(diag.isLive());
    // Counts ignore the path: three heard plus two live for "them", three said plus one live for
    // "me". An unknown side gives 0.
    EXPECT_EQ(diag.count("them"), 5);
    EXPECT_EQ(diag.count("me"), 4);
    EXPECT_EQ(diag.count("room"), 0);

    EXPECT_EQ(diag.lead("them"), (Stat{1.25, 1.25, 1}));
    // Two live sentences, 3.0 and 4.0, against one in lead(), as translate needs no firstAudio.
    // With two values both percentiles take the larger.
    EXPECT_EQ(diag.tail("them"), (Stat{4.0, 4.0, 2}));
    EXPECT_EQ(diag.lead("me"), (Stat{0.5, 0.5, 1}));
    EXPECT_EQ(diag.tail("me"), (Stat{0.75, 0.75, 1}));

    // Three values: the median's index is 1 and 2 × 0.95 = 1.9 rounds to 2, so p95 is the largest.
    EXPECT_EQ(diag.endToEnd(), (Stat{1.5, 2.0, 3}));     // 0.75 1.5 2.0
    EXPECT_EQ(diag.recognize(), (Stat{0.5, 0.5, 2}));    // 0.25 0.5
    EXPECT_EQ(diag.translate(), (Stat{1.0, 2.0, 3}));    // 0.5 1 2
    EXPECT_EQ(diag.firstSound(), (Stat{0.4, 0.4, 2}));   // 0.2 0.4
    EXPECT_EQ(diag.toRoom(), (Stat{10.4, 10.4, 2}));     // 0.2+0.6=0.8, 0.4+10=10.4
    EXPECT_EQ(diag.recognizeMine(), (Stat{0.5, 0.5, 2})); // 0.1 0.5, "zuzi" left out
}

// Each series must come back as nothing instead of as zeros, so that the report prints a dash.
TEST_F(DiagnosticsTest, NoSentencesMeansNoSeries) {
    EXPECT_FALSE(diag.isLive());
    EXPECT_FALSE(diag.lead("them") || diag.tail("them") || diag.lead("me") || diag.tail("me"));
    EXPECT_FALSE(diag.firstSound() || diag.endToEnd() || diag.recognize() || diag.translate() || diag.toRoom() ||
                 diag.recognizeMine());
    EXPECT_EQ(diag.count("them"), 0);
}

// Report.

TEST_F(DiagnosticsTest, LiveReport) {
    diag.begin();
    // The third sentence is from "me" but not live. The two live ones switch the report to the
    // live series, so it appears in none of the lines and both "me" lines show a dash.
    for (const auto& s : std::vector{sentence("them", "live", 3.0, std::nullopt, 1.25),
                                     sentence("them", "live", 4.0, std::nullopt, 0.75),
                                     sentence("me", "openai", 1.0, 0.5, 0.25)})
        diag.record(s);
    // 150 seconds are 2.5 minutes, printed as 2, since the exact half goes to the even number.
    advance(150s);
    diag.end();
    // Moves the title's time to 00:12:30 (150 + 600 seconds) while the minutes stay those of the
    // ended run.
    advance(600s);
    EXPECT_EQ(diag.report("1.4.2", "live · Ondrel cloud"),
              "Ondrel 1.4.2 诊断  2026-01-01 00:12:30 +0000\n"
              "翻译方式 live · Ondrel cloud\n"
              "本场 2 分钟\n"
              "对方开口到译文 p50 1.25s p95 1.25s n=2\n"
              "对方说完到译完 p50 4.00s p95 4.00s n=2\n"
              "你开口到对方听到 -\n"
              "你说完到译完 -");
}

// An empty version leaves two spaces in the title. The "me" sentence feeds the last line alone:
// 0.5 + 0.125 + 0.5 = 1.125, shown as 1.12, while the lines above it count the "them" sentences.
TEST_F(DiagnosticsTest, NonLiveReportWithAnEmptyVersion) {
    diag.begin();
    diag.record(sentence("them", "openai", 1.0, 0.5));
    diag.record(sentence("them", "dora", 0.25));
    diag.record(sentence("me", "openai", 0.5, 0.125, 0.5));
    // 211 seconds are about 3.52 minutes, shown as 4.
    advance(3min + 31s);
    diag.end();
    EXPECT_EQ(diag.report("", "free"),
              "Ondrel  诊断  2026-01-01 00:03:31 +0000\n"
              "翻译方式 free\n"
              "本场 4 分钟\n"
              "说完到出字幕 p50 1.50s p95 1.50s n=2\n"
              "识别定稿 p50 0.50s p95 0.50s n=1\n"
              "翻译 p50 1.00s p95 1.00s n=2\n"
              "同声传译（松开到对方听到）p50 1.12s p95 1.12s n=1");
}

// The engine is called "live" on purpose: without live sentences the report still uses the
// listening labels. Before begin() there is no line with minutes.
TEST_F(DiagnosticsTest, ReportWithoutSentencesBeforeBeginAndWhileRunning) {
    const std::string nonLive =
        "说完到出字幕 -\n"
        "识别定稿 -\n"
        "翻译 -\n"
        "同声传译（松开到对方听到）-";
    EXPECT_EQ(diag.report("2.0", "live"),
              "Ondrel 2.0 诊断  2026-01-01 00:00:00 +0000\n"
              "翻译方式 live\n" + nonLive);

    diag.begin();
    advance(44min + 40s);  // not ended: minutes up to now
    EXPECT_EQ(diag.report("2.0", "live"),
              "Ondrel 2.0 诊断  2026-01-01 00:44:40 +0000\n"
              "翻译方式 live\n"
              "本场 45 分钟\n" + nonLive);
}

// The store is not told about the language change; the second report differs because each label is
// looked up again.
TEST_F(DiagnosticsTest, ReportLabelsAreLookedUpWhenTheReportIsMade) {
    ASSERT_FALSE(storage::createFolder(dirs.root() / "l10n" / "en"));
    // The table leaves out some labels on purpose. Those without an entry must come out as their
    // own key, so the English report mixes both languages.
    ASSERT_FALSE(storage::writeAtomically(dirs.root() / "l10n" / "en" / "diagnostics.json",
                                          R"({"%@ %@ 诊断  %@": "%@ %@ diagnostics  %@", "翻译方式 ": "Engine ",)"
                                          R"( "翻译 ": "Translate ", "本场 %.0f 分钟": "%.0f min"})"));
    platform::text::setLocalizationFolderForTesting(dirs.root() / "l10n");
    diag.begin();
    std::string chinese = diag.report("1", "free");
    platform::text::setPreferredLanguagesForTesting(std::vector<std::string>{"en-US"});
    std::string english = diag.report("1", "free");
    // Put back here because TearDown() resets the language and the log path but not this folder.
    platform::text::setLocalizationFolderForTesting(std::nullopt);
    EXPECT_EQ(chinese.substr(0, chinese.find('\n')), "Ondrel 1 诊断  2026-01-01 00:00:00 +0000");
    EXPECT_EQ(english,
              "Ondrel 1 diagnostics  2026-01-01 00:00:00 +0000\n"
              "Engine free\n"
              "0 min\n"
              "说完到出字幕 -\n"
              "识别定稿 -\n"
              "Translate -\n"
              "同声传译（松开到对方听到）-");
}

}  // namespace
}  // namespace ondrel
