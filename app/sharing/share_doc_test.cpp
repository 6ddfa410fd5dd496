/*
 * Checks the share document as exact JSON for a rich record and rule by rule for rounding,
 * duration, left-out notes and the language pair. The ShareDocTest cases start from richRecord,
 * change a part of it where needed and run it through doc and often encode. Their fixture pins the
 * interface language and supplies a clock the test can move, on which the speaker labels and the
 * open record depend. The ShareProjectionTest cases call static helpers directly and need neither.
 */
#include "app/sharing/share_doc.h"

#include <gtest/gtest.h>

#include "platform/text/localization.h"
#include "testing/support/main_loop_fixture.h"

namespace ondrel {
namespace {

using namespace std::chrono;

// The defaults describe an English line translated to Chinese, without a voice. The translation
// has no default, so a test has to choose: nullopt is an untranslated line, "" an empty
// translation.
TranscriptLine line(std::string id, double t, std::string speaker, std::string src, std::optional<std::string> dst,
                    std::optional<int64_t> voice = std::nullopt, std::string srcLang = "en",
                    std::string dstLang = "zh-Hans") {
    return TranscriptLine{std::move(id), t, std::move(speaker), std::move(src), std::move(dst),
                          std::move(srcLang), std::move(dstLang), voice, std::nullopt};
}

// Two numbered voices (0 is named "Ann", 1 is not), an unnumbered one, the user's lines, a line whose
// translation repeats it, an empty translation, an untranslated and an empty line; notes with every part.
Session richRecord() {
    Session s;
    s.id = "20260301-093000";
    s.title = "周会";
    s.renamed = true;
    s.startedAt = Date(sys_days(2026y / 3 / 1) + 9h + 30min);
    // The half second makes the duration 3600.5, which has to come out as 3601.
    s.endedAt = s.startedAt + 3600s + 500ms;
    // Voice 2 speaks once, in l12, and ends up with the general label "对方"; voices 0 and 1 speak
    // several times and get numbers. The "en-US" of l3 has to count as "en".
    s.lines = {
        line("l1", 0.04, "me", "大家好我们开始", "Hello everyone, let's begin", std::nullopt, "zh-Hans", "en"),
        line("l2", 12.25, "them", "we ship next week", "我们下周发布", 0),
        line("l3", 13, "them", "the budget is fine", "预算没问题", 1, "en-US"),
        line("l4", 14, "them", "tests are all green", "tests are all green", 0),
        line("l5", 15, "them", "I agree with that", "", 1),
        line("l6", 16, "them", "one more thing here", "还有一件事", 0),
        line("l7", 17, "them", "see you all then", "到时见", 1),
        line("l8", 18, "them", "any other questions now", "还有问题吗", 0),
        line("l9", 19, "them", "not from my side", "我这边没有", 1),
        line("l10", 20, "them", "great thanks everyone", "谢谢大家", 0),
        line("l11", 21, "them", "bye bye all", "再见", 1),
        line("l12", -0.25, "them", "ok", std::nullopt, 2),
        line("l13", 22, "them", "", "空", 0),
    };
    // Names are keyed by the voice as text. Voice 0 is the one labelled "说话人 1" when names are
    // off.
    s.voiceNames = VoiceNames{{"0", "Ann"}};
    MeetingNotes notes;
    notes.title = "发布";
    notes.summary = "说话人 1 提议下周发布";
    NoteTopic topic;
    topic.start = 12.25;
    topic.title = "发布/上线";
    topic.summary = "说话人 2 同意";
    topic.points = {"下周"};
    // The share document has no place for the fishbone or the point times, so the exact JSON below
    // also shows that they are not carried over.
    topic.fishbone = Fishbone{"why", {}};
    topic.pointTimes = std::vector<std::optional<double>>{1.0};
    notes.topics = {topic};
    notes.conclusions = {NoteItem{"下周发布", "Ann", 3, 12.25}};
    notes.todos = {NoteItem{"准备发布说明", "说话人 1", 0, std::nullopt}};
    notes.terms = {NoteTerm{"Ann", "产品经理", {"安"}}};
    notes.covered = 11;
    notes.final = true;
    s.notes = notes;
    return s;
}

class ShareDocTest : public testing::MainLoopTest {
protected:
    // The labels in the expected strings are localized; without a fixed language they would follow
    // the machine's settings.
    void SetUp() override { platform::text::setPreferredLanguagesForTesting(std::vector<std::string>{"zh-Hans"}); }
    // Undone after the test, so the choice does not leak into later ones in the same process.
    void TearDown() override { platform::text::setPreferredLanguagesForTesting(std::nullopt); }
};

TEST_F(ShareDocTest, FullRecordWithNamesByteForByte) {
    // Keys are sorted, and whole times print without a decimal. The entry for l13 is missing
    // because its source is empty, l4 and l5 have no "dst" because the translation repeats the
    // source or is empty, and -0.25 becomes -0.3.
    const std::string lines =
        R"([{"dst":"Hello everyone, let's begin","me":true,"src":"大家好我们开始","t":0,"who":"分享者"},)"
        R"({"dst":"我们下周发布","src":"we ship next week","t":12.3,"who":"Ann"},)"
        R"({"dst":"预算没问题","src":"the budget is fine","t":13,"who":"说话人 2"},)"
        R"({"src":"tests are all green","t":14,"who":"Ann"},)"
        R"({"src":"I agree with that","t":15,"who":"说话人 2"},)"
        R"({"dst":"还有一件事","src":"one more thing here","t":16,"who":"Ann"},)"
        R"({"dst":"到时见","src":"see you all then","t":17,"who":"说话人 2"},)"
        R"({"dst":"还有问题吗","src":"any other questions now","t":18,"who":"Ann"},)"
        R"({"dst":"我这边没有","src":"not from my side","t":19,"who":"说话人 2"},)"
        R"({"dst":"谢谢大家","src":"great thanks everyone","t":20,"who":"Ann"},)"
        R"({"dst":"再见","src":"bye bye all","t":21,"who":"说话人 2"},)"
        R"({"src":"ok","t":-0.3,"who":"对方"}])";
    EXPECT_EQ(ShareProjection::encode(ShareProjection::doc(richRecord(), ShareScope::full, true)),
              R"({"duration":3601,"langs":["en","zh"],"lines":)" + lines +
                  R"(,"notes":{"conclusions":[{"t":12.3,"text":"下周发布"}],"summary":"Ann 提议下周发布",)"
                  R"("terms":[{"name":"Ann","note":"产品经理"}],"todos":[{"owner":"Ann","text":"准备发布说明"}],)"
                  R"("topics":[{"points":["下周"],"start":12.3,"summary":"说话人 2 同意","title":"发布/上线"}]},)"
                  R"("startedAt":"2026-03-01T09:30:00Z","title":"周会","v":1})");
}

TEST_F(ShareDocTest, NotesOnlyWithoutNames) {
    Session s = richRecord();
    EXPECT_EQ(ShareProjection::encode(ShareProjection::doc(s, ShareScope::notes, false)),
              R"({"duration":3601,"langs":["en","zh"],"lines":[],)"
              R"("notes":{"conclusions":[{"t":12.3,"text":"下周发布"}],"summary":"说话人 1 提议下周发布",)"
              R"("terms":[],"todos":[{"text":"准备发布说明"}],)"
              R"("topics":[{"points":["下周"],"start":12.3,"summary":"说话人 2 同意","title":"发布/上线"}]},)"
              R"("startedAt":"2026-03-01T09:30:00Z","title":"周会","v":1})");

    // Without names the other side's numbered lines are "说话人 N"; without numbered voices "对方".
    ShareDoc full = ShareProjection::doc(s, ShareScope::full, false);
    // Index 1 is l2, spoken by the voice named "Ann".
    EXPECT_EQ(full.lines[1].who, "说话人 1");
    for (auto& l : s.lines) l.voice.reset();
    // Binding to a member of the temporary document keeps it alive for the loop. Testing l.me for
    // presence is enough, since doc sets it to true or leaves it unset.
    for (const auto& l : ShareProjection::doc(s, ShareScope::full, true).lines)
        EXPECT_EQ(l.who, l.me ? "分享者" : "对方");
}

TEST_F(ShareDocTest, NotesLeftOutWhenThereAreNoneOrTheyAreEmpty) {
    Session s = richRecord();
    s.notes.reset();
    EXPECT_FALSE(ShareProjection::doc(s, ShareScope::full, true).notes);
    MeetingNotes empty;
    // A conclusion alone does not count as notes while summary and topics are empty.
    empty.conclusions = {NoteItem{"x", std::nullopt, 0, std::nullopt}};
    s.notes = empty;
    EXPECT_EQ(ShareProjection::encode(ShareProjection::doc(s, ShareScope::notes, false)).find("\"notes\""),
              std::string::npos);
}

TEST_F(ShareDocTest, DurationOfAnOpenRecordAndOfOneEndingBeforeItStarted) {
    Session s = richRecord();
    s.startedAt = clock().date() - 90s - 500ms;  // halves away from zero
    s.endedAt.reset();
    // 90.5 seconds round to 91; ten seconds later 100.5 round to 101.
    EXPECT_EQ(ShareProjection::doc(s, ShareScope::notes, false).duration, 91);
    advance(10s);
    EXPECT_EQ(ShareProjection::doc(s, ShareScope::notes, false).duration, 101);
    // The difference is now -5 seconds, which is held at 0.
    s.endedAt = s.startedAt - 5s;
    EXPECT_EQ(ShareProjection::doc(s, ShareScope::notes, false).duration, 0);
}

TEST_F(ShareDocTest, NonFiniteTimeEncodesToNothing) {
    Session s = richRecord();
    // NaN survives the rounding and has no JSON form, so the full share encodes to nothing. The
    // notes scope leaves the line out and still encodes.
    s.lines[1].t = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(ShareProjection::encode(ShareProjection::doc(s, ShareScope::full, false)), "");
    EXPECT_NE(ShareProjection::encode(ShareProjection::doc(s, ShareScope::notes, false)), "");
}

TEST(ShareProjectionTest, RoundsToATenthHalvesAwayFromZero) {
    // 0.04 scales to 0.4 and rounds to 0; 7.95 scales to 79.5 and rounds up to 80, so the result
    // is 8.
    const std::pair<double, double> cases[] = {{12.25, 12.3}, {-0.25, -0.3}, {0.04, 0}, {7.95, 8}, {3, 3}};
    for (auto [in, out] : cases) EXPECT_DOUBLE_EQ(ShareProjection::roundedTenth(in), out) << in;
}

TEST(ShareProjectionTest, MainLanguagePair) {
    struct Case {
        const char* what;
        std::vector<TranscriptLine> lines;
        std::vector<std::string> expected;
    };
    // In the second case "ja-JP" to "zh" and "ja" to "zh-CN" fall together as "ja>zh" and win by 2
    // to 1, although the second of them has an empty translation.
    const Case cases[] = {
        {"tie goes to the first seen",
         {line("a", 0, "them", "x", "y", {}, "en", "zh"), line("b", 0, "them", "x", "y", {}, "ja", "zh"),
          line("c", 0, "them", "x", "y", {}, "ja", "zh"), line("d", 0, "them", "x", "y", {}, "en", "zh")},
         {"en", "zh"}},
        {"most counted wins; bases lower-cased",
         {line("a", 0, "them", "x", "y", {}, "EN", "zh-Hans"), line("b", 0, "them", "x", "y", {}, "ja-JP", "zh"),
          line("c", 0, "them", "x", "", {}, "ja", "zh-CN")},
         {"ja", "zh"}},
        {"own and untranslated lines do not count",
         {line("a", 0, "me", "x", "y", {}, "en", "zh"), line("b", 0, "them", "x", std::nullopt, {}, "ja", "zh")},
         {}},
        {"an empty code leaves one", {line("a", 0, "them", "x", "y", {}, "", "zh")}, {"zh"}},
        {"a code without pieces stays whole", {line("a", 0, "them", "x", "y", {}, "-", "Ko")}, {"-", "ko"}},
    };
    for (const Case& c : cases) EXPECT_EQ(ShareProjection::languages(c.lines), c.expected) << c.what;
}

}  // namespace
}  // namespace ondrel
