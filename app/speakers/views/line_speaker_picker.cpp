/*
 * Offers the numbered voices as chips under a question and reports the one clicked. The order puts
 * nearby voices first, and the body draws one chip for each voice in that order, in its speaker's
 * ink and with the name from the environment.
 */
#include "app/speakers/views/line_speaker_picker.h"

#include <algorithm>

#include "app/live/flow_layout.h"
#include "app/live/palette.h"
#include "app/records/speaker_labels.h"
#include "app/speakers/speaker_tags.h"
#include "platform/text/localization.h"
#include "platform/ui/controls.h"
#include "platform/ui/names.h"

namespace ondrel {

namespace ui = platform::ui;
using namespace platform::ui::names;

std::vector<int64_t> LineSpeakerPicker::order() const {
    // Voices outside nearby all share the rank nearby.size(), past every listed position, so the
    // speaker number decides between them. A voice listed twice counts at its first place.
    auto rank = [this](int64_t v) {
        auto it = std::find(nearby.begin(), nearby.end(), v);
        return it == nearby.end() ? nearby.size() : size_t(it - nearby.begin());
    };
    std::vector<int64_t> out;
    // Starts from voices and not from nearby, so a nearby voice without a number is left out and
    // the at() lookups always succeed. With voices {2:1, 5:2, 7:3} and nearby {7, 2}, the order is
    // 7, 2, 5.
    for (const auto& [v, n] : voices) out.push_back(v);
    std::stable_sort(out.begin(), out.end(), [&](int64_t a, int64_t b) {
        auto ra = rank(a), rb = rank(b);
        if (ra != rb) return ra < rb;
        return voices.at(a) < voices.at(b);
    });
    return out;
}

View LineSpeakerPicker::body() const {
    const auto& names = ui::environment().get<SpeakerNamesKey>();
    std::vector<View> chips;
    for (int64_t v : order()) {
        const int n = voices.at(v);
        const ui::Color ink = SpeakerColor::ink(n);
        // The current voice gets its ink as border; with no current voice, every chip has the
        // plain line colour.
        View label = ui::HStack(ui::VerticalAlignment::center, 5.0,
                                {View(ui::Circle().fill(ink)).frame(6.0, 6.0),
                                 ui::Text(SpeakerLabels::label(n, names))
                                     .font(Font::system(12, FontWeight::semibold))
                                     .foregroundColor(ink)})
                         .padding(ui::EdgeInsets{0, 9, 0, 9})
                         .frame(std::nullopt, 28.0)
                         .background(ui::RoundedRectangle(8).fill(ui::Color::white(1)))
                         .overlay(ui::RoundedRectangle(8).stroke(current == v ? ink : Palette::line, 1))
                         .fixedSize()
                         .contentShape(ui::RoundedRectangle(8));
        // Copied so that the click does not depend on this picker still existing.
        auto choose = pick;
        chips.push_back(ui::buttonStyle(ui::Button(label, [choose, v] {
                                            if (choose) choose(v);
                                        }),
                                        ui::ButtonStyles::plain())
                            .id(std::to_string(v)));
    }
    return ui::VStack(ui::HorizontalAlignment::leading, 8.0,
                      {ui::Text(platform::text::localized(several ? "这段是谁说的" : "这句是谁说的"))
                           .font(Font::system(11, FontWeight::semibold))
                           .foregroundColor(Palette::secondary),
                       FlowLayout::view(6, std::move(chips))});
}

}  // namespace ondrel
