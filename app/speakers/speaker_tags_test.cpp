/*
 * Renders each tag in a test host and checks its text, colours, sizes and tooltip, and checks the
 * ink table directly. Names reach the speaker tag through the environment, as they do in its body.
 */
#include "app/speakers/speaker_tags.h"

#include <gtest/gtest.h>

#include "app/live/palette.h"
#include "app/speakers/speaker_undo.h"
#include "platform/ui/host.h"
#include "testing/support/main_loop_fixture.h"

namespace ondrel {
namespace {

namespace ui = platform::ui;
using ui::Host;
using ui::Query;
using ui::View;

class SpeakerTagsTest : public testing::MainLoopTest {};

// The nearest tooltip from a node up through its ancestors.
std::optional<std::string> tooltipAbove(std::optional<ui::Element> e) {
  // Starts at the node itself, then climbs, because the tags put their tooltip on an outer view
  // and not on the text. An empty start falls through to nullopt.
  for (; e; e = e->parent())
    if (auto t = e->tooltip()) return t;
  return std::nullopt;
}

TEST_F(SpeakerTagsTest, InksRepeatEveryFourSpeakers) {
  const auto& inks = SpeakerColor::inks();
  EXPECT_EQ(inks[0], ui::Color::srgb(0.059, 0.482, 0.424));
  EXPECT_EQ(inks[3], ui::Color::srgb(0.541, 0.353, 0));
  // Covers the numbers below 2 that share the first ink, and the wrap: 5 gives 4 % 4 = 0 and 10
  // gives 9 % 4 = 1.
  for (auto [number, ink] : std::vector<std::pair<int, size_t>>{{-3, 0}, {0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 0}, {9, 0}, {10, 1}})
    EXPECT_EQ(SpeakerColor::ink(number), inks[ink]) << number;
}

TEST_F(SpeakerTagsTest, SpeakerTagShowsTheNameInForceInItsInk) {
  // The last case names speaker 2 only, so speaker 5 must still get the numbered label.
  for (auto [names, number, text] : std::vector<std::tuple<std::map<int, std::string>, int, std::string>>{
           {{}, 5, "说话人 5"}, {{{5, "Ann"}}, 5, "Ann"}, {{{2, "Bo"}}, 5, "说话人 5"}}) {
    Host host(View(SpeakerTag{number}).environment<SpeakerNamesKey>(names));
    auto label = host.get(Query::text(text));
    // Speaker 5 shares the first ink with speaker 1, so this also proves the wrap in the drawn
    // tag.
    EXPECT_EQ(*label.foreground(), SpeakerColor::ink(1));
    EXPECT_EQ(label.font()->size, 11);
    auto dot = host.get(Query::role("shape"));
    EXPECT_EQ(*dot.fill(), SpeakerColor::ink(1));
    EXPECT_EQ(dot.frame().width, 6);
    // The gap from the dot's right edge to the text is the stack's spacing.
    EXPECT_EQ(label.frame().x - (dot.frame().x + dot.frame().width), 5);
  }
}

TEST_F(SpeakerTagsTest, UnknownSpeakerTagExplainsItself) {
  Host host(View(UnknownSpeakerTag{}));
  auto label = host.get(Query::text("未识别"));
  EXPECT_EQ(*label.foreground(), Palette::tertiary);
  EXPECT_EQ(tooltipAbove(label), "没认出是谁：太短，或和已知的声音都不像");
  auto ring = host.get(Query::role("shape"));
  EXPECT_EQ(*ring.strokeColor(), Palette::tertiary);
  EXPECT_EQ(*ring.strokeWidth(), 1);
}

TEST_F(SpeakerTagsTest, PlaceTagTellsTheRoomFromTheComputer) {
  struct Case {
    std::optional<std::string> via;
    std::string text, tooltip;
    bool filled;
  };
  // A missing via and "system" must look the same; "room" alone is filled.
  for (const auto& c : std::vector<Case>{{"room", "现场", "会议室的麦克风听到的", true},
                                         {std::nullopt, "线上", "电脑里放出来的", false},
                                         {"system", "线上", "电脑里放出来的", false}}) {
    TranscriptLine line;
    line.speaker = "them";
    line.via = c.via;
    Host host(View(PlaceTag{line}));
    auto label = host.get(Query::text(c.text));
    EXPECT_EQ(*label.foreground(), Palette::secondary);
    EXPECT_EQ(tooltipAbove(label), c.tooltip);
    auto shapes = host.findAll(Query::role("shape"));
    // Both shapes exist in either case, as the room's border is drawn with width 0. The background
    // comes first and the border second; the assert guards the indexing below.
    ASSERT_EQ(shapes.size(), 2u);
    EXPECT_EQ(*shapes[0].fill(), c.filled ? Palette::fill : ui::Color::clear());
    EXPECT_EQ(*shapes[1].strokeWidth(), c.filled ? 0 : 1);
    EXPECT_EQ(*shapes[1].strokeColor(), Palette::line);
    EXPECT_EQ(shapes[0].shape()->cornerRadius, 4);
  }
}

}  // namespace
}  // namespace ondrel
