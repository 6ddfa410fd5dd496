#pragma once

// Shared fixtures of the record tests.

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "app/records/session.h"
#include "platform/text/date_format.h"
#include "platform/text/localization.h"

namespace ondrel::records_test {

// Dates in tests are read in a fixed zone so ids, titles and sections are stable.
// Also pins the interface to Chinese, whose texts are the keys themselves.
inline void pinTimeZone(const char* zone = "Asia/Shanghai") {
  platform::text::setTimeZoneForTesting(std::string(zone));
  platform::text::setPreferredLanguagesForTesting(std::vector<std::string>{"zh-Hans"});
}

inline Date utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  using namespace std::chrono;
  return time_point_cast<microseconds>(sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} +
                                       seconds{s});
}

// Wednesday 16 December 2026, 09:30:00 in Shanghai: where the session store tests' clock starts.
inline const Date kStart = utc(2026, 12, 16, 1, 30);

inline TranscriptLine line(std::string id, double t, std::string speaker, std::string src,
                           std::optional<std::string> dst = std::nullopt, std::optional<int64_t> voice = std::nullopt,
                           std::optional<std::string> via = std::nullopt) {
  TranscriptLine l;
  l.id = std::move(id);
  l.t = t;
  l.speaker = std::move(speaker);
  l.src = std::move(src);
  l.dst = std::move(dst);
  l.srcLang = l.speaker == "me" ? "zh-CN" : "en";
  l.dstLang = l.speaker == "me" ? "en" : "zh-CN";
  l.voice = voice;
  l.via = std::move(via);
  return l;
}

// A record that uses every field, notes included.
inline Session richSession() {
  Session s;
  s.id = "20241103-093000";
  s.title = "周会/预算";
  s.startedAt = utc(2024, 11, 3, 1, 30, 0);
  s.endedAt = utc(2024, 11, 3, 2, 31, 5);
  s.lines = {line("l1", 0.5, "them", "We need \"more\" budget.", "我们需要更多预算。", 3),
             line("l2", 12, "me", "好的", "OK"), line("l3", 61.25, "them", "Room line", std::nullopt, std::nullopt, "room")};
  s.hasAudio = true;
  MeetingNotes n;
  n.title = "预算";
  n.summary = "说话人 1 要求增加预算。";
  NoteTopic topic;
  topic.start = 125.7;
  topic.title = "预算";
  topic.summary = "讨论预算";
  topic.points = {"增加 10%", "下周定"};
  topic.fishbone = Fishbone{"为什么超支", {FishboneBranch{"人力", "加班", 30, 2}, FishboneBranch{"设备", "", std::nullopt, 0}}};
  topic.pointTimes = std::vector<std::optional<double>>{12.5, std::nullopt};
  n.topics = {topic};
  n.conclusions = {NoteItem{"同意增加", std::nullopt, 1, 40}};
  n.todos = {NoteItem{"写方案", "王五", 0, std::nullopt}};
  n.terms = {NoteTerm{"王五", "财务经理", {"王武"}}};
  n.covered = 3;
  n.updatedAt = utc(2024, 11, 3, 2, 0, 0);
  n.final = true;
  s.notes = n;
  s.renamed = true;
  s.voiceNames = VoiceNames{{"3", "王五"}, {"-1", ""}};
  s.voiceGuesses = VoiceGuesses{{"3", VoiceGuess{"王五", "我是王五"}}};
  s.sourceFile = "call.m4a";
  s.sourcePath = "/home/u/call.m4a";
  s.importing = true;
  s.room = false;
  return s;
}

// Lines `from` to `to` (not included) of the other side's voices 0 and 1 in turn, seven seconds apart, each
// substantive enough to count towards numbering its voice.
inline std::vector<TranscriptLine> substantiveLines(int from, int to) {
  std::vector<TranscriptLine> lines;
  for (int i = from; i < to; ++i)
    lines.push_back(TranscriptLine{"p" + std::to_string(i), double(i * 7), "them",
                                   "Another substantive sentence from the meeting " + std::to_string(i), std::nullopt, "en",
                                   "zh-CN", int64_t(i % 2), std::nullopt});
  return lines;
}

}  // namespace ondrel::records_test
