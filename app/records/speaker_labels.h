#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/records/session.h"

namespace ondrel {

// Numbers the other side's voices and names them, for every reader of a record.
struct SpeakerLabels {
  static bool substantive(std::string_view text);
  // Voice index to speaker number; empty unless at least two voices reach their 5th substantive line.
  static std::map<int64_t, int> voiceNumbers(const std::vector<TranscriptLine>& lines);
  // Line id to speaker number, for every "them" line of a numbered voice.
  static std::map<std::string, int> numbers(const std::vector<TranscriptLine>& lines);
  // Speaker number to the name in force (the user's name, else the guess).
  static std::map<int, std::string> names(const Session& session);
  static std::string label(int number, const std::map<int, std::string>& names);
  static std::set<std::string> runStarts(const std::vector<TranscriptLine>& lines,
                                         const std::map<std::string, int>& numbers);
  static std::map<int, VoiceGuess> guessed(const Session& session);
  static MeetingNotes named(const MeetingNotes& notes, const std::map<int, std::string>& names);
};

}  // namespace ondrel
