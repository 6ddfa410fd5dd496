#include "app/audio/echo_match.h"

#include <gtest/gtest.h>

namespace ondrel {
namespace {

using Units = std::vector<std::string>;

TEST(EchoMatch, UnitsSplitWordsAndScriptCharacters) {
  const struct {
    const char* text;
    Units units;
  } cases[] = {
      {"ok好吗", {"ok", "好", "吗"}},
      {"So we will ship it Friday.", {"so", "we", "will", "ship", "it", "friday"}},
      {"Q3 numbers: 42%!", {"q3", "numbers", "42"}},
      {"20 m² for ½ price, step ①", {"20", "m²", "for", "½", "price", "step", "①"}},
      {"ÉCOLE Straße", {"école", "straße"}},
      {"カタカナとひらがな", {"カ", "タ", "カ", "ナ", "と", "ひ", "ら", "が", "な"}},
      {"안녕 hello", {"안", "녕", "hello"}},
      {"e\u0301t\u00e9", {"e\u0301t\u00e9"}},  // a combining accent stays inside its word
      {"...!?  ", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(EchoMatch::units(c.text), c.units) << c.text;
}

TEST(EchoMatch, DecidesByPairsOrExactShortLines) {
  const struct {
    const char* room;
    const char* online;
    bool echo;
  } cases[] = {
      {"好的", "好的", true},
      {"好的", "好的呢", false},
      {"we will ship it friday", "So we will ship it Friday.", true},  // 4 of 4 pairs
      {"we will ship it friday", "we will ship it", true},             // 3 of 4
      {"we will ship it friday", "we will ship now", false},           // 2 of 4
      {"ok", "OK!", true},
      {"ok", "ok sure", false},
      {"thanks a lot", "lot", false},  // a single online unit never matches a pair
      {"!!!", "!!!", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EchoMatch::isEcho({c.room, 10, 12}, {{c.online, 9, 11}}), c.echo) << c.room << " / " << c.online;
}

TEST(EchoMatch, OnlyLinesWithinThreeSecondsCount) {
  const EchoMatch::Heard room{"we will ship it friday", 10, 12};
  const struct {
    double start, end;
    bool echo;
  } cases[] = {
      {5, 7, true},        // ended exactly 3 s before the room line began
      {5, 6.99, false},    // 3.01 s before
      {15, 16, true},      // began exactly 3 s after the room line ended
      {15.01, 16, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EchoMatch::isEcho(room, {{"we will ship it friday", c.start, c.end}}), c.echo) << c.start << "-" << c.end;
  EXPECT_FALSE(EchoMatch::isEcho(room, {}));
}

TEST(EchoMatch, PairsOfAllNearLinesAddUp) {
  // Neither online line alone holds 60% of the pairs, together they do.
  const EchoMatch::Heard room{"one two three four five six", 10, 14};
  EXPECT_FALSE(EchoMatch::isEcho(room, {{"one two three", 9, 10}}));
  EXPECT_TRUE(EchoMatch::isEcho(room, {{"one two three", 9, 10}, {"four five six", 11, 12}}));
  EXPECT_FALSE(EchoMatch::isEcho(room, {{"one two three", 9, 10}, {"four five six", 40, 42}}));
}

}  // namespace
}  // namespace ondrel
