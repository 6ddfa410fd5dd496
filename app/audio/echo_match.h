#pragma once

#include <string>
#include <vector>

namespace ondrel {

// Tells whether a line the room microphone heard is only an echo of what the computer itself played.
struct EchoMatch {
  struct Heard {
    std::string text;
    double start = 0;  // seconds, on the same clock for room and online lines
    double end = 0;
    bool operator==(const Heard&) const = default;
  };

  // Lower-cased words of letters and digits, and single characters of scripts written without spaces.
  static std::vector<std::string> units(const std::string& text);
  static bool isEcho(const Heard& line, const std::vector<Heard>& online);

private:
  // Adjacent pairs joined by a blank; fewer than two units come back unchanged.
  static std::vector<std::string> pairs(const std::vector<std::string>& units);
};

}  // namespace ondrel
