/*
 * Checks the text of the prompts that NotesEngine builds. Whole prompts are compared with golden
 * files, then single sentences, labels and blank lines are searched for in prompts built from
 * small transcripts. Tests of the final pass go through finalPrompt, which fixes the arguments
 * they don't vary, while live and merge prompts are requested directly. The numbering of voices is
 * a process-wide switch, so the test that needs it holds a VoicesOn for just the prompt concerned.
 */
#include <limits>

#include <gtest/gtest.h>

#include "app/notes/notes_engine.h"
#include "app/notes/notes_test_support.h"
#include "app/records/transcript_export.h"

namespace ondrel {
namespace {

using namespace notes_test;

// Numbers the other side's voices while it lives.
struct VoicesOn {
    VoicesOn() { TranscriptExport::voices = true; }
    // Sets the flag to false rather than to its earlier value, so an inner VoicesOn would switch
    // the numbering off for an outer one too.
    ~VoicesOn() { TranscriptExport::voices = false; }
};

// Uses empty notes, so whatever differs between two results comes from the lines, part, start
// index or names. `from` counts the lines already covered: 0 makes the whole transcript new.
std::string finalPrompt(const std::vector<TranscriptLine>& lines, std::optional<NotesEngine::Part> part = std::nullopt,
                        std::size_t from = 0, const std::map<int, std::string>& names = {}) {
    return NotesEngine::prompt(MeetingNotes{}, lines, from, "Simplified Chinese", true, names, 0, part);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(NotesPromptTest, GoldenPrompts) {
    EXPECT_EQ(finalPrompt(shortMeeting()), golden("final_prompt.txt"));
    // liveNotes() covers four of these six lines, which is why the prompt starts at index 4.
    auto live = liveMeeting();
    EXPECT_EQ(NotesEngine::prompt(liveNotes(), live, 4, "Simplified Chinese", false, {}, 2, std::nullopt),
              golden("live_prompt.txt"));
    auto lines = longMeeting();
    // Part 2 of 3 of the long meeting is the range [2, 4): the resize sets its end and `from` = 2
    // its start, leaving the first two lines as context.
    lines.resize(4);
    EXPECT_EQ(finalPrompt(lines, NotesEngine::Part{2, 3}, 2), golden("part_prompt.txt"));
}

// The limit depends on length and part count: an hour in two parts allows 4 topics each, in three
// parts 2 each, and in seven parts still 2.
TEST(NotesPromptTest, TopicBudgetFollowsDurationAndPartCount) {
    struct Case {
        double duration;
        std::optional<NotesEngine::Part> part;
        const char* sentence;
    } cases[] = {
        {179, std::nullopt, "ran 02:59: use at most 1 topic."},
        {180, std::nullopt, "ran 03:00: use at most 2 topics."},
        {1260, std::nullopt, "ran 21:00: use at most 8 topics."},
        {3600, NotesEngine::Part{1, 2}, "ran 1:00:00: use at most 4 topics."},
        {3600, NotesEngine::Part{1, 3}, "ran 1:00:00: use at most 2 topics."},
        {3600, NotesEngine::Part{2, 7}, "ran 1:00:00: use at most 2 topics."},
        {-50, std::nullopt, "ran 00:00: use at most 1 topic."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.duration);
        // Starting at 100 s proves that the length is last minus first, not the last time itself.
        // With -50 the second line lies at 50 s, before the first, and the length shows as 00:00.
        auto p = finalPrompt({line(100, "them", "a"), line(100 + c.duration, "them", "b")}, c.part);
        EXPECT_TRUE(contains(p, std::string(c.part ? "\n\nThis part " : "\n\nThis meeting ") + c.sentence)) << p;
    }
}

TEST(NotesPromptTest, CoveredLinesShowAtMostTwoAsContext) {
    std::vector<TranscriptLine> lines;
    for (int i = 0; i < 5; ++i) lines.push_back(line(i * 10, "them", "line " + std::to_string(i + 1)));
    EXPECT_FALSE(contains(finalPrompt(lines), "Already covered"));
    EXPECT_TRUE(contains(finalPrompt(lines, std::nullopt, 1),
                         "Already covered (context only):\n[L1 00:00 对方] line 1\n\nTranscript ("));
    // Three lines are covered, but only L2 and L3 appear as context. Line numbers still count from
    // the start of the transcript, so the new lines begin at L4.
    auto three = finalPrompt(lines, std::nullopt, 3);
    EXPECT_TRUE(contains(three, "Already covered (context only):\n[L2 00:10 对方] line 2\n[L3 00:20 对方] line 3\n\nTranscript ("));
    // The length spans the new lines only: 40 s minus 30 s gives 00:10.
    EXPECT_TRUE(contains(three, "it.\n[L4 00:30 对方] line 4\n[L5 00:40 对方] line 5\n\nThis meeting ran 00:10"));
}

TEST(NotesPromptTest, EmptyTranscriptEndsWithTheLegendThenTheRules) {
    auto p = finalPrompt({});
    EXPECT_TRUE(contains(p, "as the news spells it.\n\n\nReturn the full notes as one JSON object")) << p;
    EXPECT_FALSE(contains(p, "This meeting ran"));
}

TEST(NotesPromptTest, SpeakerLabels) {
    // Voices 7 and 8 each reach five substantive lines, so they are numbered 1 and 2; voice 9 is not.
    std::vector<TranscriptLine> lines;
    for (int i = 0; i < 5; ++i) lines.push_back(line(i, "them", "我们今天讨论预算安排", 7));
    for (int i = 0; i < 5; ++i) lines.push_back(line(10 + i, "them", "我认为应该推迟发布", 8));
    lines.push_back(line(20, "them", "没有编号的声音", 9));
    // Voice 7 has a number, yet a "me" line is labelled 你: the speaker goes before the voice.
    lines.push_back(line(21, "me", "我的话", 7));
    lines.push_back(line(22, "them", "没有声音"));
    {
        VoicesOn on;
        // The key 2 is the number given to the voice, not its id 8.
        auto p = finalPrompt(lines, std::nullopt, 0, {{2, "George"}});
        EXPECT_TRUE(contains(p, "[L1 00:00 说话人1] "));
        EXPECT_TRUE(contains(p, "[L6 00:10 George] "));
        EXPECT_TRUE(contains(p, "[L11 00:20 未识别] "));
        EXPECT_TRUE(contains(p, "[L12 00:21 你] "));
        EXPECT_TRUE(contains(p, "[L13 00:22 未识别] "));
        EXPECT_TRUE(contains(p, "\"owner\": the person's label from the transcript (a name like \"George\", or \"说话人2\"), \"你\", or null when unclear,"));
    }
    // VoicesOn has ended with its block, so every voice of the other side shares one label again.
    auto p = finalPrompt(lines);
    EXPECT_TRUE(contains(p, "[L6 00:10 对方] "));
    EXPECT_TRUE(contains(p, "[L12 00:21 你] "));
    EXPECT_TRUE(contains(p, "\"owner\": \"对方\" or \"你\" or null,"));
}

TEST(NotesPromptTest, LiveClosingSentences) {
    auto lines = liveMeeting();
    // No notes yet: an empty current-notes object and one topic to make.
    auto first = NotesEngine::prompt(MeetingNotes{}, lines, 0, "English", false, {}, 0, std::nullopt);
    EXPECT_TRUE(contains(first, "\nCurrent notes (JSON):\n{}\n\nNew lines ("));
    EXPECT_TRUE(contains(first, "[L6 05:50 你] 好的。\n\nThese are the first lines: make one topic.\n\nReturn the full"));
    EXPECT_TRUE(contains(first, "- Topics in time order, at most 8 in total. A topic"));
    EXPECT_TRUE(contains(first, "before the newest line; add at most one new topic per update. Otherwise"));
    EXPECT_TRUE(contains(first, "conclusion and to-do in English, even"));

    // The current topic started 119 s before the newest line: stay in it; at 120 s, nothing is said.
    MeetingNotes notes;
    notes.summary = "s";
    notes.topics = {topic(231, "路线图", "")};
    // All six lines are covered, so there is nothing new; the newest line is still the one at 350
    // s, and 350 - 231 = 119.
    auto recent = NotesEngine::prompt(notes, lines, 6, "English", false, {}, 0, std::nullopt);
    EXPECT_TRUE(contains(recent, "\n\nThe current topic \"路线图\" started at 03:51, under 2 minutes ago"));
    EXPECT_TRUE(contains(recent, "\"summary\":\"\",\"points\":[]}]"));
    notes.topics[0].start = 230;
    auto older = NotesEngine::prompt(notes, lines, 6, "English", false, {}, 0, std::nullopt);
    EXPECT_FALSE(contains(older, "The current topic"));
    EXPECT_TRUE(contains(older, "as the news spells it.\n\n\nReturn the full notes"));
}

TEST(NotesPromptTest, UnencodableNotesShowAsAnEmptyObject) {
    MeetingNotes notes = liveNotes();
    // JSON has no infinity, and one such value in one topic costs the whole object, not just that
    // topic.
    notes.topics[3].start = std::numeric_limits<double>::infinity();
    auto p = NotesEngine::prompt(notes, liveMeeting(), 4, "English", false, {}, 2, std::nullopt);
    EXPECT_TRUE(contains(p, "Current notes (JSON, latest topics only):\n{}\n\n"));
}

TEST(NotesPromptTest, MergePromptNamesEveryPartAndTheWholeLength) {
    // The length comes from the transcript passed in (0 to 10800 s), not from the parts. Without
    // lines, as in the last check, the sentence is left out.
    auto p = NotesEngine::mergePrompt({"{\"a\":1}", "{}"}, longMeeting(), "English", true);
    EXPECT_TRUE(contains(p, "Return JSON only.\n\nPart 1 of 2:\n{\"a\":1}\n\nPart 2 of 2:\n{}\n\nThis meeting ran 3:00:00. "));
    EXPECT_TRUE(contains(p, "(joined when you merge two).\n\nReturn the full notes"));
    EXPECT_TRUE(contains(p, "a name like \"George\""));
    EXPECT_FALSE(contains(NotesEngine::mergePrompt({}, {}, "English", false), "This meeting ran"));
}

}  // namespace
}  // namespace ondrel
