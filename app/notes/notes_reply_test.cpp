/*
 * Checks how NotesEngine turns a model's reply into notes, and how it tells whether notes are in
 * the requested language. A table pairs replies with a check of the notes, or with none where the
 * reply must give nothing. Further tests feed very deep and very long replies, then thousands of
 * damaged copies of a valid one, for which only general rules can be checked. All parsing uses the
 * same fifty line times and the same fallback start, so an expected time can be worked out from a
 * line number.
 */
#include <cmath>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "app/notes/notes_engine.h"

namespace ondrel {
namespace {

// 50 lines; L<n> is at n × 30 s.
std::vector<double> fiftyLines() {
    // Line n lands at index n - 1, as the parser expects: L1 is 30 s, L3 is 90 s and L50 is 1500
    // s.
    std::vector<double> times;
    for (int i = 1; i <= 50; ++i) times.push_back(i * 30.0);
    return times;
}

// Not a multiple of 30 and not used as a start in any reply, so a topic starting at 7 can only
// have taken the fallback.
constexpr double kStartedAt = 7;

std::optional<MeetingNotes> parse(const std::string& reply) {
    return NotesEngine::parse(reply, fiftyLines(), kStartedAt);
}

std::vector<std::string> names(const std::vector<NoteTerm>& terms) {
    std::vector<std::string> out;
    for (const auto& t : terms) out.push_back(t.name);
    return out;
}

using Opt = std::optional<double>;

// The name appears in the failure trace. An empty `check` is itself an expectation: parse must
// return nothing.
struct ReplyCase {
    const char* name;
    std::string reply;
    std::function<void(const MeetingNotes&)> check;  // none: the reply gives nothing
};

// Takes one topic object or several joined by commas. The fixed summary keeps the reply valid even
// when every topic in it is dropped, so the check still gets notes to look at.
std::string topicReply(const std::string& topic) {
    return R"({"summary":"s","topics":[)" + topic + "]}";
}

TEST(NotesReplyTest, ReadsRepliesLeniently) {
    std::string terms25;
    for (int i = 1; i <= 25; ++i) {
        if (i > 1) terms25 += ",";
        // Every fifth term has a heard form, five in all, spread out so that moving them to the
        // front shows in the order.
        bool misheard = i % 5 == 0;
        terms25 += R"({"name":"T)" + std::to_string(i) + R"(","note":"n","heard":)" + (misheard ? R"(["x"])" : "[]") + "}";
    }
    std::vector<ReplyCase> cases = {
        {"prose and fences around the object",
         "好的，这是纪要：\n```json\n{\"title\":\"周会\",\"summary\":\"讨论。\"}\n```\n希望有帮助。",
         [](const MeetingNotes& n) {
             EXPECT_EQ(n.title, "周会");
             EXPECT_EQ(n.summary, "讨论。");
             // These three are not read from a reply, so they must keep their defaults.
             EXPECT_EQ(n.covered, 0);
             EXPECT_FALSE(n.final);
             EXPECT_FALSE(n.updatedAt);
         }},
        {"only closing brace before the first opening one", "done } and then {\"summary\":\"x\"", nullptr},
        {"root array", "[\"summary\", 1]", nullptr},
        {"not JSON", "I could not write notes.", nullptr},
        {"cut at the token limit", "{\"summary\":\"讨论。\",\"topics\":[{\"title\":\"预", nullptr},
        {"invalid UTF-8", "{\"summary\":\"\xff\xfe\"}", nullptr},
        {"empty summary without topics but with conclusions",
         R"({"summary":"","topics":[],"conclusions":[{"text":"c","evidence":["L1"]}],"terms":[{"name":"A"}]})", nullptr},
        {"evidence support and time",
         R"({"summary":"s","conclusions":[{"text":"c","evidence":["L3","L3","L0","L999","x",7]}]})",
         [](const MeetingNotes& n) {
             ASSERT_EQ(n.conclusions.size(), 1u);
             // L3 counts once though named twice; L0 and L999 lie outside the fifty lines, "x" has
             // no digit and 7 is not a string.
             EXPECT_EQ(n.conclusions[0].support, 1);
             EXPECT_EQ(n.conclusions[0].t, Opt(90));
         }},
        {"evidence id forms",
         R"({"summary":"s","todos":[{"text":"a","evidence":["l12","12","L1a","Line 3, 4","L 4",5]},{"text":"b","evidence":"L2"}]})",
         [](const MeetingNotes& n) {
             ASSERT_EQ(n.todos.size(), 2u);
             EXPECT_EQ(n.todos[0].support, 2);  // 12 (twice) and "L 4"
             EXPECT_EQ(n.todos[0].t, Opt(120));
             // Evidence given as a bare string instead of an array is ignored, even though "L2"
             // would be a valid id.
             EXPECT_EQ(n.todos[1].support, 0);
             EXPECT_FALSE(n.todos[1].t);
         }},
        {"plain string points keep no time; start from the reply",
         topicReply(R"({"title":"t","start":40,"points":["  a ",{"text":"b"},3,""]})"),
         [](const MeetingNotes& n) {
             ASSERT_EQ(n.topics.size(), 1u);
             // The number 3 and the empty string leave no point behind, and the text of the others
             // is trimmed.
             EXPECT_EQ(n.topics[0].points, (std::vector<std::string>{"a", "b"}));
             EXPECT_FALSE(n.topics[0].pointTimes);
             EXPECT_EQ(n.topics[0].start, 40);
         }},
        {"start falls back to the record's first line",
         topicReply(R"({"title":"t"})"), [](const MeetingNotes& n) { EXPECT_EQ(n.topics.at(0).start, kStartedAt); }},
        {"earliest of topic evidence and point times",
         topicReply(R"({"title":"t","start":999,"evidence":["L10"],"points":[{"text":"p","evidence":["L4"]},"q"]})"),
         [](const MeetingNotes& n) {
             const auto& t = n.topics.at(0);
             // L10 is 300 s and L4 is 120 s, so the point's time wins over the topic's, and the
             // reply's own 999 is not used at all.
             EXPECT_EQ(t.start, 120);
             // The plain string "q" still gets an entry, so that times and points match by index.
             EXPECT_EQ(t.pointTimes, (std::vector<Opt>{120.0, std::nullopt}));
         }},
        {"start given as text", topicReply(R"({"title":"t","start":"95"})"),
         [](const MeetingNotes& n) { EXPECT_EQ(n.topics.at(0).start, 95); }},
        {"start as text with a blank", topicReply(R"({"title":"t","start":" 95"})"),
         [](const MeetingNotes& n) { EXPECT_EQ(n.topics.at(0).start, kStartedAt); }},
        {"start as text in other number forms", topicReply(R"({"title":"a","start":"1e2"},{"title":"b","start":"95.5"})"),
         [](const MeetingNotes& n) {
             // Text may use an exponent or a fraction, as the parser wants a whole number text and
             // not just digits.
             EXPECT_EQ(n.topics.at(0).start, 100);
             EXPECT_EQ(n.topics.at(1).start, 95.5);
         }},
        {"number out of range", topicReply(R"({"title":"a","start":1e999})"), nullptr},
        {"start that could not be saved", topicReply(R"({"title":"a","start":"inf"},{"title":"b","start":"-1e999"})"),
         [](const MeetingNotes& n) {
             // As text, "inf" and "-1e999" cost only the field, and the topic takes the fallback
             // start. The bare 1e999 of the case before is refused by the JSON reader and costs
             // the whole reply.
             EXPECT_EQ(n.topics.at(0).start, kStartedAt);
             EXPECT_EQ(n.topics.at(1).start, kStartedAt);
         }},
        {"topic without a title is dropped", topicReply(R"({"title":"  "},{"title":"kept","summary":" s "})"),
         [](const MeetingNotes& n) {
             ASSERT_EQ(n.topics.size(), 1u);
             EXPECT_EQ(n.topics[0].title, "kept");
             EXPECT_EQ(n.topics[0].summary, "s");
         }},
        {"fishbone with one readable branch",
         topicReply(R"({"title":"t","fishbone":{"question":"q","branches":[{"label":"a"},{"label":"","detail":"d"}]}})"),
         [](const MeetingNotes& n) { EXPECT_FALSE(n.topics.at(0).fishbone); }},
        {"fishbone with two branches",
         topicReply(R"({"title":"t","fishbone":{"branches":[{"label":"a","t":"12","evidence":[]},{"label":"b","detail":"d","t":5,"evidence":["L2","L1"]}]}})"),
         [](const MeetingNotes& n) {
             const auto& f = n.topics.at(0).fishbone;
             ASSERT_TRUE(f);
             EXPECT_EQ(f->question, "");
             ASSERT_EQ(f->branches.size(), 2u);
             // The empty evidence gives no time, so the branch's own "t" is used, here a number
             // written as text.
             EXPECT_EQ(f->branches[0], (FishboneBranch{"a", "", 12.0, 0}));
             // L1 is the lowest line named, so its 30 s replaces the 5 in the reply; two distinct
             // lines make the support 2.
             EXPECT_EQ(f->branches[1], (FishboneBranch{"b", "d", 30.0, 2}));
         }},
        {"fishbone of another shape", topicReply(R"({"title":"t","fishbone":"none"})"),
         [](const MeetingNotes& n) { EXPECT_FALSE(n.topics.at(0).fishbone); }},
        {"owners", R"({"summary":"s","todos":[{"text":"a","owner":null},{"text":"b","owner":""},{"text":"c","owner":" 你 "},{"text":"d","owner":3}]})",
         [](const MeetingNotes& n) {
             // All four to-dos stay: an unusable owner is left unset and does not cost the item.
             ASSERT_EQ(n.todos.size(), 4u);
             EXPECT_FALSE(n.todos[0].owner);
             EXPECT_FALSE(n.todos[1].owner);
             EXPECT_EQ(n.todos[2].owner, "你");
             EXPECT_FALSE(n.todos[3].owner);
         }},
        {"terms and their heard forms",
         R"({"summary":"s","terms":[{"name":"John","note":" 主持人 ","heard":["Jon"," ","John",4]},{"name":"","note":"x"},{"name":"B","heard":"b"}]})",
         [](const MeetingNotes& n) {
             ASSERT_EQ(n.terms.size(), 2u);
             // Of the heard forms only "Jon" is left: the blank, the name itself and the number
             // are dropped. The term without a name is gone altogether.
             EXPECT_EQ(n.terms[0], (NoteTerm{"John", "主持人", {"Jon"}}));
             EXPECT_EQ(n.terms[1], (NoteTerm{"B", "", {}}));
         }},
        {"25 terms reordered", R"({"summary":"s","terms":[)" + terms25 + "]}",
         [](const MeetingNotes& n) {
             // The five terms with heard forms come first, then the others in their own order.
             // Twenty places leave room for fifteen of those, so T19 and T21 to T24 fall away
             // while T25 is kept.
             EXPECT_EQ(names(n.terms),
                       (std::vector<std::string>{"T5", "T10", "T15", "T20", "T25", "T1", "T2", "T3", "T4", "T6", "T7",
                                                 "T8", "T9", "T11", "T12", "T13", "T14", "T16", "T17", "T18"}));
         }},
        {"quoted title", R"({"summary":"s","title":"“预算评审”"})", [](const MeetingNotes& n) { EXPECT_EQ(n.title, "预算评审"); }},
        {"title of quote marks only", R"({"summary":"s","title":"「《\"》」"})", [](const MeetingNotes& n) { EXPECT_FALSE(n.title); }},
        {"title of blanks only", R"({"summary":"s","title":"   "})", [](const MeetingNotes& n) { EXPECT_FALSE(n.title); }},
        {"a list mixing objects and strings reads as empty",
         R"({"summary":"s","conclusions":[{"text":"a"},"b"],"topics":[{"title":"t"},"u"]})",
         [](const MeetingNotes& n) {
             // The valid objects before the strings are lost too; the summary alone carries the
             // reply.
             EXPECT_TRUE(n.conclusions.empty());
             EXPECT_TRUE(n.topics.empty());
         }},
        {"wrong types field by field",
         R"({"summary":5,"title":["x"],"topics":[{"title":"t","summary":{},"points":"p","evidence":"L1"}],"conclusions":{"text":"c"},"terms":"OKR"})",
         [](const MeetingNotes& n) {
             // A summary of the wrong type reads as empty, so it is the one topic that keeps this
             // reply from being refused.
             EXPECT_EQ(n.summary, "");
             EXPECT_FALSE(n.title);
             ASSERT_EQ(n.topics.size(), 1u);
             EXPECT_EQ(n.topics[0].summary, "");
             EXPECT_TRUE(n.topics[0].points.empty());
             // The evidence is a string, not an array, and there is no "start", which leaves the
             // fallback.
             EXPECT_EQ(n.topics[0].start, kStartedAt);
             EXPECT_TRUE(n.conclusions.empty());
             EXPECT_TRUE(n.terms.empty());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto notes = parse(c.reply);
        if (!c.check) {
            EXPECT_FALSE(notes);
            continue;
        }
        // Ends the whole test if a reply is refused unexpectedly, since the check dereferences the
        // notes. An ASSERT inside a check only leaves that lambda, and the next case still runs.
        ASSERT_TRUE(notes);
        c.check(*notes);
    }
}

TEST(NotesReplyTest, HugeAndDeeplyNestedReplies) {
    // Balanced brackets make valid JSON at any depth, so a refusal can come only from the depth.
    const auto nested = [](int levels) {
        return R"({"summary":"s","topics":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    auto n = parse(nested(200));
    ASSERT_TRUE(n);
    // The reader accepts 200 levels, but the list then holds an array where objects are expected
    // and reads as empty.
    EXPECT_TRUE(n->topics.empty());
    EXPECT_FALSE(parse(nested(100000)));  // deeper than any reader of outside input takes

    std::string many = R"({"summary":"s","topics":[)";
    for (int i = 0; i < 20000; ++i) many += std::string(i ? "," : "") + R"({"title":"t","points":["a","b"],"evidence":["L1"]})";
    auto big = parse(many + "]}");
    ASSERT_TRUE(big);
    // Topics have no upper limit here, unlike terms, which are cut to 20.
    EXPECT_EQ(big->topics.size(), 20000u);
}

// Puts the CJK letters in the summary and the Latin ones in a topic title, so the counts come out
// right only if both are read.
MeetingNotes withLetters(int cjk, int latin) {
    MeetingNotes n;
    for (int i = 0; i < cjk; ++i) n.summary += "预";
    // Punctuation, digits and the blank are not letters and must not shift the shares.
    n.summary += "。123 ";
    NoteTopic t;
    t.title = std::string(std::size_t(latin), 'a');
    n.topics.push_back(t);
    return n;
}

TEST(NotesReplyTest, WrittenCountsAlphabeticScalars) {
    // Apart from the pairs without letters, each has 50 in total, just on either side of a limit:
    // 10 × 5 reaches 50 and 9 × 5 does not; 24 × 2 stays below 50 and 25 × 2 does not.
    struct Case {
        int cjk, latin;
        const char* language;
        bool written;
    } cases[] = {
        {10, 40, "Simplified Chinese", true}, {9, 41, "Simplified Chinese", false},
        {24, 26, "English", true},            {25, 25, "English", false},
        {10, 40, "Japanese", true},           {9, 41, "Korean", false},
        {0, 0, "English", true},              {0, 0, "Simplified Chinese", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cjk) + "/" + c.language);
        EXPECT_EQ(NotesEngine::written(withLetters(c.cjk, c.latin), c.language), c.written);
    }
    // Hangul and kana count as CJK letters too.
    MeetingNotes korean;
    // Two Hangul syllables and four kana against six Latin letters: 6 of 12 is plenty for Korean,
    // but for English it is exactly half, which is already too much.
    korean.summary = "회의ひらがな" + std::string(6, 'x');
    EXPECT_TRUE(NotesEngine::written(korean, "Korean"));
    EXPECT_FALSE(NotesEngine::written(korean, "English"));
}

// Every cut and byte mutation of a valid reply gives notes or nothing, and notes that can be saved.
TEST(NotesReplyTest, SeededMutationsNeverBreakTheParser) {
    const std::string reply =
        "Here you go:\n```json\n"
        R"({"title":"“预算评审”","summary":"讨论了 Q3 预算和招聘。",)"
        R"("topics":[{"start":0,"title":"预算（第三季度）","summary":"预算超支。","points":[{"text":"超支 10%","evidence":["L2"]},"削减差旅"],"evidence":["L1","L3"],)"
        R"("fishbone":{"question":"为什么超支","branches":[{"label":"差旅","detail":"太多","t":12,"evidence":["L4"]},{"label":"招聘","detail":"","evidence":[]}]}},)"
        R"({"start":"95","title":"招聘","summary":"放缓。","points":[],"evidence":[],"fishbone":null}],)"
        R"("conclusions":[{"text":"冻结预算","evidence":["L5","L6"]}],)"
        R"("todos":[{"text":"更新计划","owner":"你","evidence":["L9"]}],)"
        R"("terms":[{"name":"OKR","note":"目标与关键成果","heard":["偶尔","欧克"]}]})"
        "\n```\nDone.";
    const auto times = fiftyLines();
    // A damaged reply may well be refused, so nothing is a valid result. If notes do come back,
    // they must keep the parser's own rules whatever the damage was.
    auto check = [&](const std::string& text) {
        auto n = NotesEngine::parse(text, times, kStartedAt);
        if (!n) return;
        EXPECT_TRUE(!n->summary.empty() || !n->topics.empty());
        for (const auto& t : n->topics) {
            // An infinite start could not be saved as JSON.
            EXPECT_TRUE(std::isfinite(t.start));
            EXPECT_FALSE(t.title.empty());
            if (t.pointTimes) {
                EXPECT_EQ(t.pointTimes->size(), t.points.size());
            }
            if (t.fishbone) {
                EXPECT_GE(t.fishbone->branches.size(), 2u);
            }
        }
        // Support counts distinct valid lines, and there are only fifty.
        for (const auto& i : n->conclusions) EXPECT_LE(i.support, 50);
        EXPECT_LE(n->terms.size(), 20u);
    };
    // The intact reply must be readable; otherwise the checks below could all pass by getting
    // nothing.
    ASSERT_TRUE(NotesEngine::parse(reply, times, kStartedAt));
    // Cuts by bytes, so many cuts fall inside a multi-byte character and leave invalid UTF-8.
    for (std::size_t len = 0; len <= reply.size(); ++len) check(reply.substr(0, len));
    // The standard fixes the sequence of mt19937 for a seed, and plain remainders are used instead
    // of library distributions, so a failing round comes back the same on every platform.
    std::mt19937 rng(20261217);
    // JSON's own signs, digits and letters of its literals damage the structure; the last three
    // bytes break the UTF-8. The terminating zero is left out by the `sizeof` - 1 below.
    const char specials[] = "{}[]\",:\\0123456789Ltrue\xff\x80\xe4";
    for (int round = 0; round < 4000; ++round) {
        std::string m = reply;
        int edits = 1 + int(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            std::size_t at = rng() % m.size();
            switch (rng() % 3) {
                case 0: m[at] = specials[rng() % (sizeof specials - 1)]; break;
                // May reach past the end: erase stops at the end of the string.
                case 1: m.erase(at, 1 + rng() % 8); break;
                case 2: m.insert(at, 1, char(rng() % 256)); break;
            }
            // An erase can empty the string, and the next edit takes a remainder by its size,
            // which must not be zero.
            if (m.empty()) m = "{";
        }
        check(m);
    }
}

}  // namespace
}  // namespace ondrel
