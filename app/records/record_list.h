#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/records/session.h"

namespace ondrel {

// The records of one section, pointing into the list it was made from: valid while that list is unchanged.
struct RecordGroup {
  std::string title;
  std::vector<const Session*> sessions;
};

// How records are presented in lists: sections, row texts, lengths, language badges and place tags.
struct RecordList {
  static std::vector<RecordGroup> groups(const std::vector<Session>& sessions);
  static std::vector<RecordGroup> groups(const std::vector<const Session*>& sessions);
  // The section of each start, numbered from 0, when records with these starts (newest first) are grouped
  // as `groups` does.
  static std::vector<size_t> sections(const std::vector<Date>& starts);
  static std::string when(const Session& session);
  static std::string rowTime(const Session& session);
  static std::string rowTitle(const Session& session);
  static std::string listTitle(const Session& session);
  static bool untitled(const Session& session);
  static std::string untitledName(const Session& session);
  static std::optional<TranscriptLine> lead(const Session& session);
  static std::string text(const TranscriptLine& line);
  static std::optional<std::string> preview(const Session& session);
  static std::string length(const Session& session);
  static std::optional<std::string> pair(const Session& session, bool short_);
  static std::optional<std::string> flags(const Session& session);
  static bool heardBoth(const std::vector<TranscriptLine>& lines);
  static std::set<std::string> placeStarts(const std::vector<TranscriptLine>& lines);
  static std::string place(const TranscriptLine& line);

  // Normalised language code ("zh-Hant" -> "zh-TW", "en-US" -> "en").
  static std::string lang(const std::string& code);
  // Whether a text reads as a sentence rather than a fragment.
  static bool meaningful(const std::string& text);
};

}  // namespace ondrel
