/*
 * Builds the sample meeting window from the player's published state and the two texts handed in.
 * body() reads whether the sample plays, whether it has played and who speaks, then stacks a
 * header, the two tiles and a lower area, with the progress bar laid over the top edge. The lower
 * area changes from a play button to subtitles at the first play, and from then on a replay button
 * in the header starts the next run. The notes teaser stands apart and depends on the AI service's
 * relay and key.
 */
#include "app/onboarding/sample_call_card.h"

#include <algorithm>
#include <cmath>

#include "app/ai/rivo_zuvizo.h"
#include "app/live/palette.h"
#include "app/onboarding/sample_player.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"
#include "platform/ui/names.h"

namespace ondrel {

using platform::text::localized;
using namespace platform::ui::names;

double SampleCallCard::progress(double elapsed) {
    // NaN would pass through std::clamp unchanged and end up as a width, so it becomes 0 here, as
    // does negative infinity; positive infinity gives a full bar.
    if (!std::isfinite(elapsed)) return elapsed > 0 ? 1 : 0;
    // 4.4 s of 8.8 s gives 0.5, while 12 s would give about 1.36 and is held at 1.
    return std::clamp(elapsed / SamplePlayer::kLength, 0.0, 1.0);
}

View SampleCallCard::tile(int index, bool talking) const {
    // The index is not checked: it must be 0 or 1, and it matches the speaker numbers in the
    // player's turns.
    const Tile& t = tiles[index];
    std::vector<View> layers{
        ui::RoundedRectangle(12).fill(Color::srgb(0.15, 0.16, 0.19)),
        ui::RoundedRectangle(12).strokeBorder(talking ? Palette::accent : Color::srgb(0.18, 0.19, 0.22), 2),
        ui::ZStack({ui::Circle().fill(Color::srgb(t.red, t.green, t.blue)),
                    Text(std::string(t.name, 1)).font(Font::system(18, FontWeight::bold)).foregroundColor(Color::whiteColor())})
            .frame(42.0, 42.0),
        Text(t.name)
            .font(Font::system(11))
            .foregroundColor(Color::white(1, 0.9))
            .padding(ui::EdgeInsets{0, 9, 6, 0})
            .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .maxHeight = ui::kInfinity, .alignment = ui::Alignment::bottomLeading()}),
    };
    // The level bars exist only in a talking tile, so their "levels" id also tells the tests which
    // tile is lit. They must join the layers before the loop below, or they would stay visible to
    // assistive technology.
    if (talking) {
        std::vector<View> bars;
        for (double h : {6.0, 11.0, 8.0})
            bars.push_back(View(ui::RoundedRectangle(1.5).fill(Palette::accent)).frame(3.0, h));
        layers.push_back(ui::HStack(ui::VerticalAlignment::bottom, 2.0, std::move(bars))
                             .padding(8)
                             .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .maxHeight = ui::kInfinity, .alignment = ui::Alignment::bottomTrailing()})
                             .id("levels"));
    }
    // One element for assistive technology, named after the speaker: its layers are hidden from it.
    for (View& layer : layers) layer = layer.accessibilityHidden();
    // The label goes on the stack itself, outside the hidden layers, so the speaker's name is
    // still announced once.
    return ui::ZStack(std::move(layers))
        .frame(168.0, 88.0)
        .accessibilityLabel(t.name)
        .id(std::string("tile") + t.name);
}

View SampleCallCard::bottom() const {
    // Asks for played, not playing: once a run has begun, the subtitles stay after it ends and the
    // large button does not return. An empty source text shows the listening placeholder, while an
    // empty translation stays blank.
    if (!sample.played.get()) {
        View label = ui::HStack(ui::VerticalAlignment::center, 8.0,
                                {ui::SystemImage("play.fill").font(Font::system(12)),
                                 Text(localized("播放示例 · 0:09")).font(Font::system(14, FontWeight::semibold))})
                         .foregroundColor(Palette::ink)
                         .padding(ui::Edges::horizontal, 22)
                         .frame(std::nullopt, 44.0)
                         .background(ui::Capsule().fill(Color::whiteColor()))
                         .contentShape(ui::Capsule());
        return ui::buttonStyle(ui::Button(label, play), ui::ButtonStyles::plain()).accessibilityIdentifier("playSample");
    }
    // The newest words stay in view: long lines are cut at their beginning.
    View lines = ui::VStack(ui::HorizontalAlignment::center, 3.0,
                            {Text(liveSource.empty() ? localized("正在听…") : liveSource)
                                 .font(Font::system(12))
                                 .foregroundColor(Color::white(1, 0.65))
                                 .lineLimit(1)
                                 .truncationMode(ui::Truncation::head)
                                 .id("source"),
                             Text(liveTranslation)
                                 .font(Font::system(17, FontWeight::semibold))
                                 .foregroundColor(Color::whiteColor())
                                 .lineLimit(1)
                                 .truncationMode(ui::Truncation::head)
                                 .id("translation")});
    // The unbounded height fills the 58 points that body() gives this area, and the width stops at
    // 600 on a wide card.
    return lines.padding(ui::Edges::horizontal, 18)
        .frame(View::FlexFrame{.maxWidth = 600, .maxHeight = ui::kInfinity})
        .background(ui::RoundedRectangle(12), ui::Fill(Color::white(0.03, 0.92)))
        .id("subtitles");
}

View SampleCallCard::body() const {
    const bool playing = sample.playing.get();
    const bool played = sample.played.get();
    // Empty between turns and while nothing plays. An empty optional equals neither 0 nor 1, so
    // both tiles are then unlit.
    const std::optional<int> speaker = sample.speaker();
    std::vector<View> top{Text("LIVE")
                              .font(Font::system(10, FontWeight::bold))
                              .foregroundColor(Color::whiteColor())
                              .padding(ui::EdgeInsets{1, 6, 1, 6})
                              .background(ui::RoundedRectangle(4), ui::Fill(Palette::accent)),
                          Text("Launch sync").font(Font::system(12)).foregroundColor(Color::white(1, 0.6)),
                          ui::Spacer()};
    // Before the first run the large button does this job, and during a run play() would return at
    // once, so the button appears only between runs.
    if (played && !playing) {
        View label = ui::HStack(ui::VerticalAlignment::center, 4.0,
                                {ui::SystemImage("arrow.counterclockwise"), Text(localized("重播"))})
                         .font(Font::system(11))
                         .foregroundColor(Color::white(1, 0.85))
                         .padding(ui::EdgeInsets{2, 8, 2, 8})
                         .background(ui::RoundedRectangle(6), ui::Fill(Color::white(1, 0.12)));
        top.push_back(ui::buttonStyle(ui::Button(label, play), ui::ButtonStyles::plain()).accessibilityIdentifier("replay"));
    }
    // The fixed height of 210 less 28 of vertical padding leaves 182. Header 18, tiles 88 with 8
    // above them, and the lower area 58 take 172, and the spacer gets the other 10. Changing one
    // of these heights uses up that slack.
    View column = ui::VStack(ui::HorizontalAlignment::center, 0.0,
                             {ui::HStack(ui::VerticalAlignment::center, 8.0, std::move(top)).frame(std::nullopt, 18.0),
                              ui::HStack(ui::VerticalAlignment::center, 12.0, {tile(0, speaker == 0), tile(1, speaker == 1)})
                                  .padding(ui::Edges::top, 8)
                                  .animation(ui::Animation::easeOut(0.15), speaker),
                              ui::Spacer(0.0), bottom().frame(std::nullopt, 58.0)})
                      .padding(ui::EdgeInsets{14, 16, 14, 16})
                      .frame(View::FlexFrame{.maxWidth = ui::kInfinity, .minHeight = 210, .maxHeight = 210});
    // Stays an empty view while nothing plays, so the overlay below needs no case of its own.
    View bar;
    if (playing) {
        // Computed here and captured by value, so the closure holds no reference to the card.
        // Halfway through, on a card 600 wide, the bar is 300 wide.
        const double share = progress(sample.elapsed.get());
        bar = ui::GeometryReader([share](ui::Size size) {
            return View(ui::Rectangle().fill(Palette::accent)).frame(size.width * share, 3.0).id("progress");
        }).frame(std::nullopt, 3.0);
    }
    // The clip comes after the overlay so that the rounded corners also cut the progress bar.
    return column.background(Color::srgb(0.10, 0.11, 0.13))
        .overlay(bar, ui::Alignment::topLeading())
        .clipShape(ui::RoundedRectangle(18))
        .id("sampleCall");
}

View OnboardingNotesTeaser::body() const {
    // Reading the key state makes the line follow a changed key.
    (void)dora.keyState.get();
    // Either one is enough: with the relay available the key is not even asked for.
    if (dora.relayAvailable() || dora.key())
        return Text(localized("字幕条可任意拖动，拖拽右下角可调整大小。")).foregroundColor(Palette::secondary).id("teaser");
    return Text(localized("先在上一步接上 Dora key，示例会议才能识别出实时字幕。")).foregroundColor(Palette::accentInk).id("teaser");
}

}  // namespace ondrel
