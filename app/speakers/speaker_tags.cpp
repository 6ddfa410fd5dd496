/*
 * Builds the views that mark who spoke and where a line was heard. For a numbered speaker, the
 * number picks both the ink, from a fixed table, and the text, from the names in the UI
 * environment. The unknown and place tags take palette colours instead and explain themselves in a
 * tooltip.
 */
#include "app/speakers/speaker_tags.h"

#include "app/live/palette.h"
#include "app/records/record_list.h"
#include "app/records/speaker_labels.h"
#include "platform/text/localization.h"
#include "platform/ui/font.h"

namespace ondrel {

namespace ui = platform::ui;
using ui::Color;
using ui::Font;
using ui::FontWeight;
using ui::View;

const std::array<Color, 4>& SpeakerColor::inks() {
  static const std::array<Color, 4> inks = {Color::srgb(0.059, 0.482, 0.424), Color::srgb(0.478, 0.298, 0.761),
                                            Color::srgb(0.69, 0.227, 0.478), Color::srgb(0.541, 0.353, 0)};
  return inks;
}

Color SpeakerColor::ink(int number) {
  // Numbers below 2 go straight to index 0, since a negative remainder would leave the array: -2
  // would give -3 % 4 = -3. Speaker 6 gives 5 % 4 = 1.
  const int index = number >= 2 ? (number - 1) % int(inks().size()) : 0;
  return inks()[size_t(index)];
}

View SpeakerTag::body() const {
  const Color ink = SpeakerColor::ink(number);
  const auto& names = ui::environment().get<SpeakerNamesKey>();
  return ui::HStack(ui::VerticalAlignment::center, 5.0,
                    {View(ui::Circle().fill(ink)).frame(6.0, 6.0),
                     ui::Text(SpeakerLabels::label(number, names))
                         .font(Font::system(11, FontWeight::semibold))
                         .foregroundColor(ink)});
}

View UnknownSpeakerTag::body() const {
  return ui::HStack(ui::VerticalAlignment::center, 5.0,
                    {View(ui::Circle().strokeBorder(Palette::tertiary, 1)).frame(6.0, 6.0),
                     ui::Text(platform::text::localized("未识别"))
                         .font(Font::system(11, FontWeight::semibold))
                         .foregroundColor(Palette::tertiary)})
      .help(platform::text::localized("没认出是谁：太短，或和已知的声音都不像"));
}

View PlaceTag::body() const {
  // A line with no via compares unequal to "room", so it is tagged like "system". Fill, border
  // width and tooltip all follow this one flag and must stay in step.
  const bool room = line.via == "room";
  return ui::Text(RecordList::place(line))
      .font(Font::system(10, FontWeight::medium))
      .foregroundColor(Palette::secondary)
      .padding(ui::EdgeInsets{1, 5, 1, 5})
      .background(ui::RoundedRectangle(4).fill(room ? Palette::fill : Color::clear()))
      .overlay(ui::RoundedRectangle(4).strokeBorder(Palette::line, room ? 0 : 1))
      .help(platform::text::localized(room ? "会议室的麦克风听到的" : "电脑里放出来的"));
}

}  // namespace ondrel
