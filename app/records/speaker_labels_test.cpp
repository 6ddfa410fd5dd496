/*
 * Tests how voices earn numbers, how numbers reach lines and names, and how labels in notes are
 * replaced. The numbering and naming tests build transcripts with `addVoice`, whose two fixed
 * texts fall on either side of the substantive limit, so a voice's number depends on how many
 * lines it gets and in what order.
 */
#include "app/records/speaker_labels.h"

#include <gtest/gtest.h>

#include "app/records/test_support.h"

namespace ondrel {
namespace {

using records_test::line;

// `count` substantive lines of one voice.
void addVoice(std::vector<TranscriptLine>& lines, int64_t voice, int count, bool substantive = true) {
  // The list's size before each push gives the id and the time, so ids stay unique and times rise
  // across calls on one list. "we should ship it" has four words and counts; "ok" has one and does
  // not.
  for (int i = 0; i < count; ++i)
    lines.push_back(line("v" + std::to_string(voice) + "-" + std::to_string(lines.size()), double(lines.size()),
                         "them", substantive ? "we should ship it" : "ok", std::nullopt, voice));
}

TEST(SpeakerLabelsTest, Substantive) {
  // Words and characters are tried on both sides of their limits, three and four. In "a 1 b 2 c"
  // just a, b and c are words, as a bare number holds no letter; line breaks and tabs part words
  // like blanks.
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {
      {"three english words", true}, {"two words", false},  {"四个汉字", true},  {"三个字", false},
      {"12 34, 56!", false},         {"a 1 b 2 c", true},   {"ひらがな", true},  {"안녕하세", true},
      {"  two\nwords  ", false},     {"one\ttwo\nthree", true}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SpeakerLabels::substantive(c.text), c.expected) << c.text;
}

TEST(SpeakerLabelsTest, NumbersFollowTheFifthSubstantiveLine) {
  std::vector<TranscriptLine> lines;
  addVoice(lines, 7, 4);
  addVoice(lines, 2, 4);
  EXPECT_TRUE(SpeakerLabels::voiceNumbers(lines).empty()) << "nobody has five yet";
  addVoice(lines, 7, 1);
  EXPECT_TRUE(SpeakerLabels::voiceNumbers(lines).empty()) << "one voice is not enough";
  addVoice(lines, 9, 20, false);  // many lines, none substantive
  // Voice 2 gets its fifth line after voice 7 did, so it comes second although its index is lower
  // and voice 9 has far more lines.
  addVoice(lines, 2, 1);
  EXPECT_EQ(SpeakerLabels::voiceNumbers(lines), (std::map<int64_t, int>{{7, 1}, {2, 2}}));
  addVoice(lines, 5, 5);
  EXPECT_EQ(SpeakerLabels::voiceNumbers(lines), (std::map<int64_t, int>{{7, 1}, {2, 2}, {5, 3}}));
  // "me" lines with a voice never count.
  std::vector<TranscriptLine> mine;
  // Voices 0 and 1 get five substantive lines each, so nothing but the speaker check can keep them
  // out.
  for (int i = 0; i < 10; ++i) mine.push_back(line("m" + std::to_string(i), i, "me", "we should ship it", {}, i % 2));
  EXPECT_TRUE(SpeakerLabels::voiceNumbers(mine).empty());
}

TEST(SpeakerLabelsTest, LineNumbersIncludeShortLinesOfNumberedVoices) {
  std::vector<TranscriptLine> lines;
  addVoice(lines, 1, 5);
  addVoice(lines, 2, 5);
  lines.push_back(line("short", 99, "them", "ok", std::nullopt, 1));
  lines.push_back(line("unnumbered", 100, "them", "we should ship it", std::nullopt, 8));
  lines.push_back(line("novoice", 101, "them", "we should ship it"));
  auto numbers = SpeakerLabels::numbers(lines);
  EXPECT_EQ(numbers.at("short"), 1);
  EXPECT_FALSE(numbers.count("unnumbered"));
  EXPECT_FALSE(numbers.count("novoice"));
  // Five lines for each of the two voices, plus "short".
  EXPECT_EQ(numbers.size(), 11u);
}

TEST(SpeakerLabelsTest, NamesPreferTheUsersNameAndHonourAnEmptyOne) {
  Session s;
  addVoice(s.lines.write(), 1, 5);
  addVoice(s.lines.write(), 2, 5);
  addVoice(s.lines.write(), 3, 5);
  // Two lines are too few for a number, so the guess for voice 5 must show up in neither result.
  addVoice(s.lines.write(), 5, 2);
  EXPECT_TRUE(SpeakerLabels::names(s).empty());
  s.voiceNames = VoiceNames{{"1", "Ann"}, {"2", ""}};
  s.voiceGuesses = VoiceGuesses{{"1", {"Guess1", "e"}}, {"2", {"Guess2", "e"}}, {"3", {"Guess3", "e"}},
                                {"5", {"Guess5", "e"}}};
  EXPECT_EQ(SpeakerLabels::names(s), (std::map<int, std::string>{{1, "Ann"}, {3, "Guess3"}}));
  auto guessed = SpeakerLabels::guessed(s);
  ASSERT_EQ(guessed.size(), 1u);
  EXPECT_EQ(guessed.at(3).name, "Guess3");
  EXPECT_EQ(SpeakerLabels::label(1, SpeakerLabels::names(s)), "Ann");
  EXPECT_EQ(SpeakerLabels::label(2, SpeakerLabels::names(s)), "说话人 2");
}

TEST(SpeakerLabelsTest, RunStarts) {
  std::vector<TranscriptLine> lines = {line("1", 0, "me", "a"),   line("2", 1, "me", "b"),
                                       line("3", 2, "them", "c"), line("4", 3, "them", "d"),
                                       line("5", 4, "them", "e"), line("6", 5, "them", "f"),
                                       line("7", 6, "me", "g")};
  std::map<std::string, int> numbers = {{"3", 1}, {"4", 1}, {"5", 2}};
  EXPECT_EQ(SpeakerLabels::runStarts(lines, numbers), (std::set<std::string>{"1", "3", "5", "6", "7"}));
  EXPECT_EQ(SpeakerLabels::runStarts(lines, {}), (std::set<std::string>{"1", "3", "7"}));
  EXPECT_TRUE(SpeakerLabels::runStarts({}, {}).empty());
}

TEST(SpeakerLabelsTest, NamedReplacesLabelsOnlyInTheListedTexts) {
  MeetingNotes n;
  n.title = "说话人 1 的会";
  // The lower-case "speaker 1" matches no pattern, and "说话人 12" begins with the label of speaker 1
  // but must not be taken for it.
  n.summary = "说话人 1 同意，speaker 1 没说，说话人 12 反对";
  NoteTopic t;
  t.title = "Speaker 1 plan";
  t.summary = "说话人1 提议";
  t.points = {"说话人1 同意", "Speaker 10 asks"};
  t.fishbone = Fishbone{"说话人 1 why", {FishboneBranch{"说话人 1", "d", std::nullopt, 0}}};
  n.topics = {t};
  n.conclusions = {NoteItem{"说话人 1 wins", "Speaker 1", 0, std::nullopt}};
  n.todos = {NoteItem{"ask 说话人 12", "Speaker 1", 0, std::nullopt}};
  n.terms = {NoteTerm{"说话人 1", "说话人 1", {}}};

  auto out = SpeakerLabels::named(n, {{1, "王五"}});
  EXPECT_EQ(out.summary, "王五 同意，speaker 1 没说，说话人 12 反对");
  EXPECT_EQ(out.topics[0].title, "王五 plan");
  EXPECT_EQ(out.topics[0].summary, "王五 提议");
  EXPECT_EQ(out.topics[0].points, (std::vector<std::string>{"王五 同意", "Speaker 10 asks"}));
  EXPECT_EQ(out.topics[0].fishbone, n.topics[0].fishbone);
  EXPECT_EQ(out.title, n.title);
  EXPECT_EQ(out.terms, n.terms);
  EXPECT_EQ(out.conclusions[0].text, "王五 wins");
  EXPECT_EQ(out.conclusions[0].owner, "王五");
  EXPECT_EQ(out.todos[0].owner, "王五");
  EXPECT_EQ(out.todos[0].text, "ask 说话人 12");

  auto both = SpeakerLabels::named(n, {{1, "王五"}, {12, "赵六"}});
  EXPECT_EQ(both.summary, "王五 同意，speaker 1 没说，赵六 反对");
  EXPECT_EQ(SpeakerLabels::named(n, {}), n);
}

}  // namespace
}  // namespace ondrel
