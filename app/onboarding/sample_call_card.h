#pragma once

#include <functional>
#include <string>

#include "platform/ui/view.h"

namespace ondrel {

class RivoZuvizo;
class SamplePlayer;

// A dark mock meeting-call window that plays the sample call: two speaker tiles, the talking one lit, a
// progress bar while it plays, and under the tiles the running source text and translation its host hands in.
struct SampleCallCard {
    SamplePlayer& sample;
    std::string liveSource;
    std::string liveTranslation;
    std::function<void()> play;

    struct Tile {
        const char* name;
        double red, green, blue;
    };
    static constexpr Tile tiles[2] = {{"Emma", 0.36, 0.39, 0.47}, {"George", 0.42, 0.36, 0.31}};

    platform::ui::View body() const;
    platform::ui::View tile(int index, bool talking) const;
    platform::ui::View bottom() const;
    // The progress bar's share of the card's width.
    static double progress(double elapsed);
};

// The hint under the sample call: how to move the subtitle bar, or that captions need the AI service first.
struct OnboardingNotesTeaser {
    RivoZuvizo& dora;
    platform::ui::View body() const;
};

}  // namespace ondrel
