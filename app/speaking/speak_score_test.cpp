/*
 * Runs the tokenizer over a table of mixed-script inputs with their expected words.
 */
#include "app/speaking/speak_score.h"

#include <gtest/gtest.h>

namespace ondrel {
namespace {

TEST(SpeakScore, Tokens) {
  using V = std::vector<std::string>;
  // In abc日本def, 日 closes abc, 日 and 本 stand alone, and the end of input closes def. Separators
  // alone give an empty list.
  const std::pair<const char*, V> cases[] = {
      {"Hello, World!", {"hello", "world"}},
      {"I’m here", {"i'm", "here"}},
      {"'tis", {"'tis"}},
      {"你好world", {"你", "好", "world"}},
      {"abc日本def", {"abc", "日", "本", "def"}},
      {"안녕 ok", {"안", "녕", "ok"}},
      {"Room 101", {"room", "101"}},
      {"ÉCOLE", {"école"}},
      {"  ...  ", {}},
      {"カタカナ", {"カ", "タ", "カ", "ナ"}},
      {"20 m² for ½ price, step ①", {"20", "m²", "for", "½", "price", "step", "①"}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(SpeakScore::tokens(text), expected) << text;
}

}  // namespace
}  // namespace ondrel
