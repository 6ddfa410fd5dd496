#include "app/records/record_digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "platform/text/containment.h"

namespace ondrel {
namespace {

// Every byte and byte pair of the texts a search looks through is noted, whatever their lengths and kinds
// (ASCII and Chinese matched in place, others kept folded): a record is never skipped for a part it holds.
TEST(RecordDigestTest, NotesEveryByteAndBytePairOfTheTextsSearched) {
    const std::string alphabet = "The Quick BROWN fox, 3 jumps; OVER the lazy DOG!";
    Session s;
    s.id = "r";
    s.title = "Budget Review";
    for (size_t n = 1; n <= alphabet.size(); ++n) {
        TranscriptLine l;
        l.id = "l" + std::to_string(n);
        l.src = alphabet.substr(alphabet.size() - n);
        if (n % 3 == 0) l.dst = "我们应该在评审后下周发布。";
        if (n % 5 == 0) l.dst = "Straße İstanbul ΣΊΣΥΦΟΣ";
        s.lines.push_back(l);
    }
    const auto digest = RecordDigest::of(s);
    std::vector<std::string> texts{s.displayTitle()};
    for (const auto& l : s.lines) {
        texts.emplace_back(l.src);
        if (l.dst) texts.emplace_back(*l.dst);
    }
    for (const auto& text : texts) {
        std::string folded;
        platform::text::appendCaseFolded(folded, text);
        for (size_t i = 0; i < folded.size(); ++i) {
            const auto b = uint8_t(folded[i]);
            ASSERT_TRUE(RecordDigest::noted(digest->bytes, b)) << text << " at " << i;
            if (i) {
                ASSERT_TRUE(RecordDigest::noted(digest->pairs, RecordDigest::pairBit(uint8_t(folded[i - 1]), b))) << text << " at " << i;
            }
        }
    }
    EXPECT_FALSE(RecordDigest::noted(digest->bytes, uint8_t('Q'))) << "capitals are noted lowered";
}

// A text holding a NUL, wherever it lies in the text, is kept folded whole: in place a NUL would end it.
TEST(RecordDigestTest, KeepsATextHoldingANulFolded) {
    using namespace std::string_literals;
    const std::vector<std::string> texts{"\0Lead"s, "ab\0cd"s, "Eight by\0tes in, then more"s, "Sixteen bytes, t\0ail"s,
                                         "No nul here at all, just words"};
    Session s;
    s.id = "r";
    for (size_t n = 0; n < texts.size(); ++n) {
        TranscriptLine l;
        l.id = "l" + std::to_string(n);
        l.src = texts[n];
        s.lines.push_back(l);
    }
    const auto digest = RecordDigest::of(s);
    for (size_t n = 0; n < texts.size(); ++n) {
        const bool kept = std::any_of(digest->copies.begin(), digest->copies.end(),
                                      [&](const RecordDigest::Copy& c) { return c.text == 1 + 2 * n; });
        EXPECT_EQ(kept, texts[n].find('\0') != std::string::npos) << n;
    }
    // Pairs only the texts kept folded hold.
    EXPECT_TRUE(RecordDigest::noted(digest->pairs, RecordDigest::pairBit(0, uint8_t('l'))));
    EXPECT_TRUE(RecordDigest::noted(digest->pairs, RecordDigest::pairBit(uint8_t('y'), 0)));
}


// The digest notes exactly the bytes and byte pairs of the texts folded, no more: a text read in place, one
// that turns out to fold otherwise after a start that lowers (in the first sixteen bytes or later), and
// ideographs, whole or cut where sixteen bytes end.
TEST(RecordDigestTest, NotesExactlyTheFoldedTexts) {
    const std::string ascii35 = "Thirty-five bytes of ASCII, then: a";
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"ASCII with capitals", "Quarterly PLANNING review: Budget, Hiring and the ROADMAP for Q3"},
        {"short, folds otherwise", "Straße"},
        {"folds otherwise in the first sixteen", "Hello Straße and more words after it"},
        {"folds otherwise past the first sixteen", "The meeting notes for the STRASSE and Straße"},
        {"folds otherwise in the last sixteen", ascii35 + "É!"},
        {"Greek after ASCII", "Notes from the offsite: ΣΊΣΥΦΟΣ"},
        {"ideographs and their punctuation", "我们应该在评审后下周发布。好的，谢谢！"},
        {"punctuation past sixteen bytes cut mid-ideograph", "A会议的时间已经改到下周三。"},
        {"an ideograph first", "会议 Budget review for the next quarter"},
        {"ideographs, then a letter that folds", "我们应该在评审后下周发布 Ärger"},
        {"an ideograph cut after fifteen", "Fifteen bytes! 发布会议的时间"},
        {"an ideograph cut after sixteen", "Sixteen bytes!! 发布会议的时间"},
        {"kana", "こんにちは、会議を始めましょう"},
        {"fullwidth letters", "Ｑ３ ＲＯＡＤＭＡＰ review"},
        {"beyond the BMP", "Ship it 🚀 now, everyone is READY"},
        {"a lead byte cut short first", "\xe4\xb8 and then more than sixteen bytes"},
        {"a lead byte cut short at the end", "Budget review for 2024 \xe5\x8f"},
        {"a lead byte followed by ASCII", "Fifteen bytes! \xe5" "ABCDEFGHIJKLMNOP"},
        {"a lead byte followed by ASCII, after sixteen", "Sixteen bytes!! \xe5" "ABCDEFGHIJKLMNOP"},
        {"a continuation byte with no lead", "Seventeen bytes!! \x80\x80 and ASCII after"},
        {"a lone lead of two bytes", "Seventeen bytes!! \xc3 and ASCII after"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        s.id = "r";
        s.title = "Weekly sync";
        TranscriptLine l;
        l.id = "l0";
        l.src = c.text;
        l.dst = "Translated " + c.text;
        s.lines.push_back(l);
        std::array<uint64_t, 4> bytes{};
        std::array<uint64_t, 64> pairs{};
        auto set = [](auto& bits, uint32_t bit) { bits[bit >> 6] |= uint64_t(1) << (bit & 63); };
        for (const std::string& text : {s.displayTitle(), c.text, "Translated " + c.text}) {
            std::string folded;
            platform::text::appendCaseFolded(folded, text);
            for (size_t i = 0; i < folded.size(); ++i) {
                set(bytes, uint8_t(folded[i]));
                if (i) set(pairs, RecordDigest::pairBit(uint8_t(folded[i - 1]), uint8_t(folded[i])));
            }
        }
        const auto digest = RecordDigest::of(s);
        EXPECT_EQ(digest->bytes, bytes);
        EXPECT_EQ(digest->pairs, pairs);
        const bool kept = std::any_of(digest->copies.begin(), digest->copies.end(), [](const RecordDigest::Copy& k) { return k.text == 1; });
        EXPECT_EQ(kept, !platform::text::foldsByLowering(c.text));
    }
}

}  // namespace
}  // namespace ondrel
