/*
 * Tests the shared transcript text on its own, through its pool, and inside a session that is
 * encoded and decoded again. The first test checks that it behaves like an ordinary string and
 * that equality, ordering and hashing go by contents, not by buffer. The lifetime tests drop the
 * pool, the record or the other copies first and then read what is left, so a miscounted reference
 * shows up under a sanitizer. The last suite runs awkward texts through both session readers and
 * compares fields, whole sessions and bytes.
 */
#include "app/records/shared_text.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <unordered_set>
#include <vector>

#include "app/records/session_decode.h"
#include "app/records/test_support.h"

namespace ondrel {
namespace {

using namespace records_test;

TEST(SharedText, ReadsAndComparesAsItsText) {
    const SharedText empty, hello("hello"), again(std::string("hello")), other(std::string_view("world"));
    EXPECT_TRUE(empty.empty());
    EXPECT_STREQ(empty.c_str(), "");
    EXPECT_EQ(hello, again);
    EXPECT_NE(hello, other);
    // `"hello" == hello` has no operator of its own: C++20 builds it by swapping the operands of
    // the `const char*` overload.
    EXPECT_TRUE(hello == "hello" && "hello" == hello && hello == std::string("hello") && hello == std::string_view("hello"));
    EXPECT_LT(hello, other);
    EXPECT_EQ(hello + " " + other, "hello world");
    EXPECT_EQ("[" + hello + ']', "[hello]");
    const std::string& asText = other;
    EXPECT_EQ(asText, "world");
    std::map<std::string, int> byText{{"hello", 1}};
    EXPECT_EQ(byText.count(hello), 1u);
    // `hello` and `again` were built apart, so the lookup succeeds only if hash and equality
    // depend on the characters alone.
    EXPECT_EQ(std::unordered_set<SharedText>{hello}.count(again), 1u);
    EXPECT_EQ(SharedText(std::string("a\0b", 3)).size(), 3u) << "any bytes";
    EXPECT_EQ(hello.rfind("lo"), 3u);
    EXPECT_EQ(hello[hello.size()], '\0');
}

// Texts from one pool share its buffer, stay after the pool is gone, and a full pool still takes texts.
TEST(SharedText, PoolTextsOutliveThePoolAndOverflowIntoTheirOwn) {
    std::vector<SharedText> kept;
    {
        SharedText::Pool pool(2, 6);  // "ab" and "cd" with their NULs
        kept.push_back(pool.add("ab"));
        // An empty text must take no room: "ab" and its NUL fill bytes 0 to 2, so "cd" has to
        // start at 3, as checked below.
        kept.push_back(pool.add(""));
        kept.push_back(pool.add("cd"));
        kept.push_back(pool.add("more than the room left"));
        kept.push_back(pool.add("e"));
    }
    ASSERT_EQ(kept.size(), 5u);
    EXPECT_EQ(kept[0], "ab");
    EXPECT_TRUE(kept[1].empty());
    EXPECT_EQ(kept[2], "cd");
    EXPECT_EQ(kept[2].data(), kept[0].data() + 3) << "one buffer";
    EXPECT_EQ(kept[3], "more than the room left");
    EXPECT_EQ(kept[4], "e");
    EXPECT_STREQ(kept[0].c_str(), "ab");
    SharedText copy = kept[2];
    // Leaves `copy` as the last holder of the pool's buffer, which must survive on that one
    // reference.
    kept.clear();
    EXPECT_EQ(copy, "cd");
}

// A line copied out of a loaded record keeps its texts when the record goes (ASan sees a buffer freed early).
TEST(SharedText, LinesOfALoadedRecordOutliveIt) {
    Session s = richSession();
    std::optional<Session> loaded = decodeSession(*encodeSession(s));
    ASSERT_TRUE(loaded);
    TranscriptLine first = loaded->lines[0];
    TranscriptLine edited = loaded->lines[1];
    // Replacing `src` gives up one reference to the record's buffer while `dst` of the same line
    // still needs it.
    edited.src = "改过";
    loaded.reset();
    EXPECT_EQ(first, s.lines[0]);
    EXPECT_EQ(edited.src, "改过");
    EXPECT_EQ(edited.dst, s.lines[1].dst);
}

// Copies of one record's lines dropped on many threads at once free the buffer once (TSan and ASan).
TEST(SharedText, CopiesDroppedOnManyThreads) {
    Session s = richSession();
    for (int i = 0; i < 200; ++i) s.lines.push_back(line("x" + std::to_string(i), i, "them", "line " + std::to_string(i), "行"));
    std::optional<Session> loaded = decodeSession(*encodeSession(s));
    ASSERT_TRUE(loaded);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([copy = *loaded]() mutable {
            for (int round = 0; round < 20; ++round) {
                std::vector<TranscriptLine> more = copy.lines;
                ASSERT_EQ(more.back().src, "line 199");
            }
        });
    // Each thread got its copy while its lambda was built, in this thread, so the original can go
    // while the copies are in use.
    loaded.reset();
    for (auto& th : threads) th.join();
}

struct TextCase {
    const char* name;
    std::string src;
    std::optional<std::string> dst;
};

class LineTextsThroughTheFile : public ::testing::TestWithParam<TextCase> {};

// Each text comes back as it was from both readers, and the file written again is the same bytes.
TEST_P(LineTextsThroughTheFile, ReadBackTheSameAndWriteTheSameBytes) {
    const TextCase& c = GetParam();
    Session s = richSession();
    s.lines.push_back(line("末行-" + std::string(c.name), 99.5, "them", c.src, c.dst));
    const std::string text = *encodeSession(s);
    const auto fast = session_decode::fast(text);
    const auto general = session_decode::general(text);
    ASSERT_TRUE(fast.judged);
    ASSERT_TRUE(fast.record && general);
    for (const Session* back : {&*fast.record, &*general}) {
        const TranscriptLine& l = back->lines.back();
        EXPECT_EQ(l.id, "末行-" + std::string(c.name));
        EXPECT_EQ(l.src, c.src);
        // Checked apart from the value, so that an absent translation read back as an empty one
        // fails.
        EXPECT_EQ(l.dst.has_value(), c.dst.has_value());
        if (l.dst && c.dst) {
            EXPECT_EQ(*l.dst, *c.dst);
        }
        EXPECT_EQ(*back, s);
        EXPECT_EQ(encodeSession(*back), text);
    }
}

// The name ends up in the test's name, so it must be unique and free of punctuation. In the last
// case the doubled backslash puts a real backslash before `u00e9`, which must come back as those
// six characters and not as é.
INSTANTIATE_TEST_SUITE_P(
    Texts, LineTextsThroughTheFile,
    ::testing::Values(TextCase{"ascii", "Plain words.", "平常的话。"},
                      TextCase{"multibyte", "中文、한국어, emoji 😀 and é", "😀👍🏽 ñ"},
                      TextCase{"emptyDst", "Said, not translated", ""},
                      TextCase{"absentDst", "Not translated yet", std::nullopt},
                      TextCase{"emptySrc", "", "仅译文"},
                      TextCase{"escapes", "quote \" backslash \\ slash / tab \t newline \n bell \x07 del \x7f",
                               "\\u00e9 is not an escape here; \"/\" is"}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ondrel
