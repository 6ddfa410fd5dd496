/*
 * Checks that an interned text behaves like the string it stands for, that equal texts share one
 * stored copy, and that lines holding such texts survive encoding and decoding of a record. The
 * last test interns overlapping texts from several threads and then, from the main thread,
 * compares both the texts and the addresses of their stored copies.
 */
#include "app/records/interned_string.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>
#include <vector>

#include "app/records/session.h"

namespace ondrel {
namespace {

TEST(InternedString, ReadsAndComparesAsItsText) {
    const InternedString empty, me("me"), them(std::string("them")), again(std::string_view("me"));
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.str(), "");
    EXPECT_EQ(me, again);
    EXPECT_NE(me, them);
    EXPECT_EQ(&me.str(), &again.str()) << "one copy of each text";
    EXPECT_TRUE(me == "me" && "them" == them && me == std::string("me") && me == std::string_view("me"));
    EXPECT_LT(me, them);
    // The first + gives a std::string, which the second one then extends.
    EXPECT_EQ(InternedString("zh-CN") + "|" + InternedString("en"), "zh-CN|en");
    // Binds to the stored copy itself, not to a temporary; that copy lives as long as the process.
    const std::string& asText = them;
    EXPECT_EQ(asText.size(), 4u);
    std::map<std::string, int> byText{{"me", 1}};
    EXPECT_EQ(byText.count(me), 1u);
    // The length is passed explicitly, as a plain literal would end at the zero byte with a size
    // of 1.
    EXPECT_EQ(InternedString(std::string("a\0b", 3)).size(), 3u) << "any bytes";
}

TEST(InternedString, LinesKeepTheirTextsThroughTheRecordFile) {
    Session s;
    s.id = "r";
    TranscriptLine l;
    l.id = "l1";
    l.speaker = "them";
    l.src = "Hi";
    l.srcLang = "yue-Hant-HK-x-private-tag-longer-than-a-short-string";
    l.dstLang = "";
    l.via = "room";
    s.lines = {l};
    auto back = decodeSession(*encodeSession(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->lines, s.lines);
    EXPECT_EQ(back->lines[0].via, "room");
    EXPECT_LT(sizeof(TranscriptLine), 160u) << "the texts every line repeats take a number, not a string";
}

// Many threads interning the same and new texts at once agree on every number (run under TSan too).
TEST(InternedString, ThreadsAgreeOnEveryText) {
    // 7 and 3000 share no factor, so each thread goes through all 3000 texts from a different
    // start. Thread 7 begins at text 7, which thread 0 reaches at its second step. So many texts
    // fill the table's first five blocks (1984 slots) and reach the sixth, so blocks are added
    // while other threads read.
    constexpr int kThreads = 8, kTexts = 3000;
    // Sized before the threads start; each one then appends only to its own inner list, so no lock
    // is needed.
    std::vector<std::vector<InternedString>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kTexts; ++i) made[size_t(t)].emplace_back("lang-" + std::to_string((i * 7 + t) % kTexts));
        });
    for (auto& th : threads) th.join();
    std::set<const std::string*> distinct;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kTexts; ++i) {
            const InternedString& s = made[size_t(t)][size_t(i)];
            ASSERT_EQ(s.str(), "lang-" + std::to_string((i * 7 + t) % kTexts));
            ASSERT_EQ(s, InternedString(s.str()));
            distinct.insert(&s.str());
        }
    // 24000 strings were made, but there is one address for each distinct text.
    EXPECT_EQ(distinct.size(), size_t(kTexts));
}

}  // namespace
}  // namespace ondrel
