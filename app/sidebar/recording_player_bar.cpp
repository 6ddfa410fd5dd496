/*
 * Builds the bar that controls one recording: a play button, the time, a slider, the length and
 * the speed. Each build reads the published values of the `RecordingPlayer`, and the controls
 * write back to it, driving its media player directly for play, pause and seeking. The published
 * time and playing state are set along with the media player's, so the bar does not have to wait
 * for the next tick.
 */
#include "app/sidebar/recording_player_bar.h"

#include <algorithm>
#include <cmath>

#include "app/live/palette.h"
#include "app/live/settings_kit.h"
#include "app/records/transcript_export.h"
#include "app/sidebar/recording_player.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"
#include "platform/ui/names.h"

namespace ondrel {

using platform::text::localized;
using namespace platform::ui::names;

std::string RecordingPlayerBar::rateText(float rate) {
    if (rate == 1.0f) return "1×";
    if (rate == 1.5f) return "1.5×";
    return "2×";
}

View RecordingPlayerBar::body() const {
    // The callbacks hold this pointer instead of the bar, so the player, not the bar, has to
    // outlive them.
    RecordingPlayer* p = &player;
    const bool playing = player.playing.get();
    const double time = player.time.get();
    const double length = player.length.get();
    const float rate = player.rate.get();
    // Keeps the slider's range from being empty: a length of 0 gives 0 to 1, a length of 125 gives
    // 0 to 125.
    const double top = std::max(length, 1.0);
    const std::string playLabel = localized(playing ? "暂停" : "播放");
    View toggle = ui::buttonStyle(ui::Button(ui::SystemImage(playing ? "pause.fill" : "play.fill")
                                                 .font(Font::system(12))
                                                 .foregroundColor(ui::Color::whiteColor())
                                                 .frame(32.0, 32.0)
                                                 .background(ui::Circle().fill(Palette::ink))
                                                 .contentShape(ui::Circle()),
                                             [p] {
                                                 // Returns before the flag is flipped, so without a
                                                 // media player the button keeps its play symbol.
                                                 if (!p->player) return;
                                                 // Starts from where the media player stands;
                                                 // `RecordingPlayer::play` would seek first.
                                                 if (p->playing.peek()) p->player->pause();
                                                 else p->player->play(p->rate.peek());
                                                 p->playing.set(!p->playing.peek());
                                             }),
                                  ui::ButtonStyles::plain())
                    .help(playLabel)
                    .accessibilityLabel(playLabel)
                    .accessibilityIdentifier("bar.play");
    auto clockText = [](double s, const char* id) {
        return ui::Text(TranscriptExport::clock(s)).font(Font::system(12).monospacedDigit()).foregroundColor(Palette::secondary).id(id);
    };
    // Limits what is shown, not what is published: a time of 300 with a length of 125 puts the
    // knob at 125.
    ui::Binding<double> position{[p, top] { return std::min(p->time.peek(), top); },
                                 [p](double v) {
                                     // Published even without a media player, so the knob follows
                                     // the drag at once.
                                     p->time.set(v);
                                     // Whole 1/600 s, as the player takes positions.
                                     if (p->player) p->player->seek(std::round(v * 600) / 600);
                                 }};
    View slider = ui::Slider(position, 0, top).controlSize(ui::ControlSize::small).tint(Palette::accent).accessibilityIdentifier("bar.slider");
    View speed = ui::buttonStyle(ui::Button(ui::Text(rateText(rate))
                                                .font(Font::system(11, FontWeight::semibold))
                                                .foregroundColor(Palette::secondary)
                                                .frame(View::FlexFrame{.minWidth = 26})
                                                .padding(ui::EdgeInsets{2, 4, 2, 4})
                                                .background(ui::RoundedRectangle(6).fill(Palette::fill)),
                                            [p] { p->nextRate(); }),
                                 ui::ButtonStyles::plain())
                     .help(localized("播放速度"))
                     .accessibilityIdentifier("bar.rate");
    View hairline = View(ui::Rectangle().fill(kSettingsHairline)).frame(std::nullopt, 1.0);
    // The inner frame holds the controls to 680 points; the outer one takes the full width before
    // the background and hairline are added, so these span the whole bar.
    return ui::HStack(ui::VerticalAlignment::center, 12.0,
                      {toggle, clockText(time, "bar.time"), slider, clockText(length, "bar.length"), speed})
        .frame(View::FlexFrame{.maxWidth = 680})
        .padding(ui::EdgeInsets{12, 40, 12, 40})
        .frame(View::FlexFrame{.maxWidth = ui::kInfinity})
        .background(View(ui::Color::whiteColor()))
        .overlay(hairline, ui::Alignment::top())
        .id("playerBar");
}

}  // namespace ondrel
