#pragma once

#include <array>
#include <map>
#include <string>

#include "app/records/session.h"
#include "platform/ui/color.h"
#include "platform/ui/view.h"

namespace ondrel {

// The four speaker inks; speaker n is drawn in inks[(n >= 2 ? n - 1 : 0) % 4].
struct SpeakerColor {
  static const std::array<platform::ui::Color, 4>& inks();
  static platform::ui::Color ink(int number);
};

// The environment value `speakerNames`: speaker number to display name, empty by default.
struct SpeakerNamesKey {
  using Value = std::map<int, std::string>;
  static Value defaultValue() { return {}; }
};

// A numbered speaker: a dot and the label in the speaker's ink.
struct SpeakerTag {
  int number = 0;
  platform::ui::View body() const;
};

// A line of the other side whose speaker was not identified.
struct UnknownSpeakerTag {
  platform::ui::View body() const;
};

// Where a line of the other side was heard: in the room or from the computer.
struct PlaceTag {
  TranscriptLine line;
  platform::ui::View body() const;
};

}  // namespace ondrel
