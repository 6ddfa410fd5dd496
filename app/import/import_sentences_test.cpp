#include <gtest/gtest.h>

#include "app/audio/audio_router.h"
#include "app/import/file_importer.h"

namespace ondrel {
namespace {

using Chunk = FileImporter::Chunk;
using Sentence = FileImporter::Sentence;

}  // namespace

void PrintTo(const FileImporter::Chunk& c, std::ostream* os) { *os << '"' << c.text << "\" @" << c.time.value_or(-1); }
void PrintTo(const FileImporter::Sentence& s, std::ostream* os) { *os << '"' << s.text << "\" @" << s.t; }

namespace {

Recognition::Piece piece(std::string text, double start, double end) {
    Recognition::Piece p;
    p.text = std::move(text);
    p.isFinal = true;
    p.start = start;
    p.end = end;
    return p;
}

TEST(ImportWords, CutsAfterEachMarkAndTimesEachChunkByItsShareOfTheCharacters) {
    // 20 characters over 10 s: half a second each.
    EXPECT_EQ(FileImporter::words(piece("Yes. Okay! What? Hm ", 10, 20)),
              (std::vector<Chunk>{{"Yes.", 10.0}, {" Okay!", 12.0}, {" What?", 15.0}, {" Hm ", 18.0}}));
    EXPECT_EQ(FileImporter::words(piece("好的。明天见！", 0, 7)), (std::vector<Chunk>{{"好的。", 0.0}, {"明天见！", 3.0}}));
    EXPECT_EQ(FileImporter::words(piece("", 4, 5)), std::vector<Chunk>{});
    EXPECT_EQ(FileImporter::words(piece("...", 0, 3)), (std::vector<Chunk>{{".", 0.0}, {".", 1.0}, {".", 2.0}}));
}

struct SentenceCase {
    const char* name;
    const char* text;
    std::vector<Sentence> expected;  // piece from 0 to 10 s
};

class ImportSentences : public ::testing::TestWithParam<SentenceCase> {};

TEST_P(ImportSentences, ShortSentencesJoinTheNextOne) {
    const auto& c = GetParam();
    auto p = piece(c.text, 0, 10);
    EXPECT_EQ(FileImporter::sentences(FileImporter::words(p), p.start), c.expected);
}

// Times: the piece's 10 s spread over the text's characters.
INSTANTIATE_TEST_SUITE_P(
    Table, ImportSentences,
    ::testing::Values(
        // 50 characters: 0.2 s each. "Yes." has 3 letters and joins the next sentence.
        SentenceCase{"ShortAnswerJoins", "Yes. I think we should ship the release on Monday.",
                     {{"Yes. I think we should ship the release on Monday.", 0.0}}},
        // 2 + 7 Chinese characters: the first has too few letters, together they make one of 9.
        SentenceCase{"TwoAndSevenCharacters", "好的。我们明天讨论吧。", {{"好的。我们明天讨论吧。", 0.0}}},
        // 10 + 6: the first goes out at its mark (11 characters of 18), the second is the rest.
        SentenceCase{"TenAndSixCharacters", "我们下周一再开会讨论。谢谢大家来了！",
                     {{"我们下周一再开会讨论。", 0.0}, {"谢谢大家来了！", 11 * (10.0 / 18)}}},
        SentenceCase{"NoEndMarkIsOneSentence", "so", {{"so", 0.0}}},
        SentenceCase{"AShortTailStillComesOut", "We will meet again on Friday. Ok",
                     {{"We will meet again on Friday.", 0.0}, {"Ok", 29 * (10.0 / 32)}}},
        // 42 characters; the joined second sentence starts at its first chunk, " Ok.".
        SentenceCase{"JoinedSentenceTakesItsFirstChunksTime", "I agree with that plan. Ok. Let us go now.",
                     {{"I agree with that plan.", 0.0}, {"Ok. Let us go now.", 23 * (10.0 / 42)}}},
        SentenceCase{"OnlyPunctuation", "?!", {{"?!", 0.0}}},
        SentenceCase{"Digits", "2024. 12.", {{"2024. 12.", 0.0}}},
        SentenceCase{"Empty", "", {}},
        SentenceCase{"Blank", "  \n", {}}),
    [](const ::testing::TestParamInfo<SentenceCase>& info) { return info.param.name; });

TEST(ImportSentences, ASentenceWithoutATimeTakesThePreviousOnesOrThePieceStart) {
    const std::vector<Chunk> chunks{{"Hello there, everyone.", std::nullopt}, {"We begin with the numbers.", std::nullopt}};
    EXPECT_EQ(FileImporter::sentences(chunks, 4.5),
              (std::vector<Sentence>{{"Hello there, everyone.", 4.5}, {"We begin with the numbers.", 4.5}}));
    const std::vector<Chunk> timed{{"Hello there, everyone.", 7.0}, {"We begin with the numbers.", std::nullopt}};
    EXPECT_EQ(FileImporter::sentences(timed, 4.5),
              (std::vector<Sentence>{{"Hello there, everyone.", 7.0}, {"We begin with the numbers.", 7.0}}));
}

}  // namespace
}  // namespace ondrel
