#include "app/records/record_digest.h"

#include <gtest/gtest.h>

#include <algorithm>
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
            if (i) ASSERT_TRUE(RecordDigest::noted(digest->pairs, RecordDigest::pairBit(uint8_t(folded[i - 1]), b))) << text << " at " << i;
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

}  // namespace
}  // namespace ondrel
