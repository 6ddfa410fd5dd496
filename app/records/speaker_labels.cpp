/*
 * Works out which of the other side's voices get a speaker number, what each number is called, and
 * how those names are put into meeting notes. The line, name and guess lookups each run
 * `voiceNumbers` again over the lines, so they agree as long as the lines are the same. Nothing is
 * stored between calls: the resulting maps are what `label`, `runStarts` and `named` take as
 * input.
 */
#include "app/records/speaker_labels.h"

#include <algorithm>

#include "app/records/records_locale.h"
#include "app/records/unicode_text.h"

namespace ondrel {

// True for three words that hold a letter, or for four ideographs, kana or Hangul syllables
// anywhere in the text. The second test is there because a text without spaces counts as one word:
// "四个汉字" is one word but has four characters that count. "12 34, 56!" has neither.
bool SpeakerLabels::substantive(std::string_view text) {
  auto cps = unicode::scalars(text);
  int words = 0;
  bool inWord = false, wordHasLetter = false;
  for (char32_t c : cps) {
    if (unicode::isWhitespaceOrNewline(c)) {
      if (inWord && wordHasLetter) ++words;
      inWord = wordHasLetter = false;
    } else {
      inWord = true;
      if (unicode::isLetter(c)) wordHasLetter = true;
    }
  }
  if (inWord && wordHasLetter) ++words;
  if (words > 2) return true;
  int script = 0;
  for (char32_t c : cps)
    if (unicode::isIdeographic(c) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7A3)) ++script;
  return script >= 4;
}

std::map<int64_t, int> SpeakerLabels::voiceNumbers(const std::vector<TranscriptLine>& lines) {
  std::map<int64_t, int> counts;
  std::vector<int64_t> qualified;  // in qualifying order
  for (const auto& line : lines) {
    if (line.speaker != "them" || !line.voice) continue;
    // Past its fifth line a voice's count no longer matters: its lines are not weighed (a long record).
    int& n = counts[*line.voice];
    if (n >= 5 || !substantive(line.src)) continue;
    // Hit once per voice, as the check above stops at 5. If voice 7 reaches its fifth line before
    // voice 2, the result is {7: 1, 2: 2}, whatever their indexes.
    if (++n == 5) qualified.push_back(*line.voice);
  }
  std::map<int64_t, int> out;
  if (qualified.size() < 2) return out;
  int n = 1;
  for (int64_t v : qualified) out[v] = n++;
  return out;
}

std::map<std::string, int> SpeakerLabels::numbers(const std::vector<TranscriptLine>& lines) {
  std::map<std::string, int> out;
  auto map = voiceNumbers(lines);
  if (map.empty()) return out;
  for (const auto& line : lines) {
    if (line.speaker != "them" || !line.voice) continue;
    auto it = map.find(*line.voice);
    // Short lines get the number too; if an id repeats, `emplace` keeps the first.
    if (it != map.end()) out.emplace(line.id, it->second);
  }
  return out;
}

std::map<int, std::string> SpeakerLabels::names(const Session& s) {
  std::map<int, std::string> out;
  if (!s.voiceNames && !s.voiceGuesses) return out;
  for (const auto& [voice, number] : voiceNumbers(s.lines)) {
    std::string key = voiceKey(voice);
    if (s.voiceNames && s.voiceNames->count(key)) {
      // An empty user name still takes this branch, so the guess is not used and the number stays
      // without a name.
      const std::string& name = s.voiceNames->at(key);
      if (!name.empty()) out[number] = name;
    } else if (s.voiceGuesses && s.voiceGuesses->count(key)) {
      out[number] = s.voiceGuesses->at(key).name;
    }
  }
  return out;
}

std::string SpeakerLabels::label(int number, const std::map<int, std::string>& names) {
  auto it = names.find(number);
  if (it != names.end()) return it->second;
  return records_locale::localized("说话人 %lld", {std::to_string(number)});
}

// A line starts a run when its key differs from that of the line before. Lines without a number
// that are not "me" share the key "?", so neighbours among them form one run even if their voices
// differ.
std::set<std::string> SpeakerLabels::runStarts(const std::vector<TranscriptLine>& lines,
                                               const std::map<std::string, int>& numbers) {
  std::set<std::string> out;
  std::string previous;
  bool first = true;
  for (const auto& line : lines) {
    std::string key;
    if (line.speaker == "me") key = "me";
    else if (auto it = numbers.find(line.id); it != numbers.end()) key = "n" + std::to_string(it->second);
    else key = "?";
    if (first || key != previous) out.insert(line.id);
    previous = key;
    first = false;
  }
  return out;
}

std::map<int, VoiceGuess> SpeakerLabels::guessed(const Session& s) {
  std::map<int, VoiceGuess> out;
  for (const auto& [voice, number] : voiceNumbers(s.lines)) {
    std::string key = voiceKey(voice);
    if (s.voiceNames && s.voiceNames->count(key)) continue;
    if (s.voiceGuesses && s.voiceGuesses->count(key)) out[number] = s.voiceGuesses->at(key);
  }
  return out;
}

namespace {

void replaceLabel(std::string& text, const std::string& pattern, const std::string& name) {
  size_t pos = 0;
  while ((pos = text.find(pattern, pos)) != std::string::npos) {
    size_t end = pos + pattern.size();
    // "说话人 1" also matches the start of "说话人 12", which must keep its label.
    if (end < text.size() && text[end] >= '0' && text[end] <= '9') {
      pos = end;  // part of a longer number
      continue;
    }
    text.replace(pos, pattern.size(), name);
    // Goes on after the inserted name, so a name that contains the pattern cannot make this loop
    // endless.
    pos += name.size();
  }
}

std::string replaced(const std::string& text, const std::map<int, std::string>& names) {
  if (text.find("说话人") == std::string::npos && text.find("Speaker") == std::string::npos) return text;
  std::string out = text;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    std::string n = std::to_string(it->first);
    replaceLabel(out, "说话人 " + n, it->second);
    replaceLabel(out, "说话人" + n, it->second);
    replaceLabel(out, "Speaker " + n, it->second);
  }
  return out;
}

}  // namespace

// Works on a copy. The notes' title, the fishbones and the terms keep their labels.
MeetingNotes SpeakerLabels::named(const MeetingNotes& notes, const std::map<int, std::string>& names) {
  if (names.empty()) return notes;
  MeetingNotes out = notes;
  out.summary = replaced(out.summary, names);
  for (auto& topic : out.topics) {
    topic.title = replaced(topic.title, names);
    topic.summary = replaced(topic.summary, names);
    for (auto& p : topic.points) p = replaced(p, names);
  }
  for (auto* items : {&out.conclusions, &out.todos}) {
    for (auto& item : *items) {
      item.text = replaced(item.text, names);
      if (item.owner) item.owner = replaced(*item.owner, names);
    }
  }
  return out;
}

}  // namespace ondrel
