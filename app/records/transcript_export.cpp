#include "app/records/transcript_export.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/records/records_locale.h"
#include "app/records/speaker_labels.h"

namespace ondrel {

using records_locale::localized;

namespace {
constexpr char LF = '\n';
}

std::string TranscriptExport::clock(double seconds) {
  if (!(seconds >= 0) || !std::isfinite(seconds)) seconds = 0;
  seconds = std::min(seconds, 1e15);  // keeps the integer conversion defined
  long long s = (long long)std::trunc(seconds);
  char buf[48];
  if (s < 3600) std::snprintf(buf, sizeof buf, "%02lld:%02lld", s / 60, s % 60);
  else std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  return buf;
}

std::string TranscriptExport::header(const Session& s) {
  Date end = s.endedAt.value_or(records_locale::now());
  auto secs = std::chrono::duration<double>(end - s.startedAt).count();
  long long minutes = (long long)std::trunc(secs / 60);
  std::string length = minutes >= 1 ? localized("%lld 分钟", {std::to_string(minutes)}) : localized("不到 1 分钟");
  return records_locale::dateText(s.startedAt, "yMMMdHHmm") + " · " + length;
}

std::string TranscriptExport::speakerName(const TranscriptLine& line, const std::map<std::string, int>& numbers,
                                          const std::map<int, std::string>& names) {
  if (line.speaker == "me") return localized("你");
  if (!numbers.empty()) {
    auto it = numbers.find(line.id);
    if (it != numbers.end()) return SpeakerLabels::label(it->second, names);
    return localized("未识别");
  }
  return localized("对方");
}

std::string TranscriptExport::notesMarkdown(const std::optional<MeetingNotes>& notes) {
  if (!notes) return "";
  const MeetingNotes& n = *notes;
  if (n.summary.empty() && n.topics.empty()) return "";
  std::string out;
  out += "## " + localized("纪要") + LF + LF + n.summary + LF + LF;
  for (const auto& t : n.topics) {
    out += "### " + clock(t.start) + " " + t.title + LF + LF;
    if (!t.summary.empty()) out += t.summary + LF + LF;
    for (const auto& p : t.points) out += "- " + p + LF;
    if (t.fishbone) {
      out += std::string(1, LF) + "**" + t.fishbone->question + "**" + LF + LF;
      for (const auto& b : t.fishbone->branches) out += "- " + b.label + "：" + b.detail + LF;
    }
    out += LF;
  }
  if (!n.conclusions.empty()) {
    out += "### " + localized("结论") + LF + LF;
    for (const auto& i : n.conclusions) out += "- " + i.text + LF;
    out += LF;
  }
  if (!n.todos.empty()) {
    out += "### " + localized("待办") + LF + LF;
    for (const auto& i : n.todos) {
      out += "- [ ] " + i.text;
      if (i.owner) out += "（" + *i.owner + "）";
      out += LF;
    }
    out += LF;
  }
  if (!n.terms.empty()) {
    out += "### " + localized("人名和术语") + LF + LF;
    for (const auto& t : n.terms) out += "- **" + t.name + "** " + t.note + LF;
    out += LF;
  }
  return out;
}

std::string TranscriptExport::markdown(const Session& s) {
  std::string out = "# " + s.displayTitle() + LF + LF;
  out += header(s) + LF + LF;
  std::string notes = notesMarkdown(s.notes);
  if (!notes.empty()) out += notes + "## " + localized("文字记录") + LF + LF;
  auto numbers = voices ? SpeakerLabels::numbers(s.lines) : std::map<std::string, int>{};
  auto names = SpeakerLabels::names(s);
  for (const auto& line : s.lines) {
    out += "**[" + clock(line.t) + "]";
    if (!s.sourceFile) out += " " + speakerName(line, numbers, names);
    out += "**  ";
    out += LF;
    out += line.src + LF;
    if (line.dst && *line.dst != line.src) out += "> " + *line.dst + LF;
    out += LF;
  }
  return out;
}

std::string TranscriptExport::srtStamp(double x) {
  if (!(x >= 0) || !std::isfinite(x)) x = 0;
  x = std::min(x, 1e12);
  long long m = std::llround(x * 1000);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld,%03lld", m / 3600000, m / 60000 % 60, m / 1000 % 60,
                m % 1000);
  return buf;
}

std::string TranscriptExport::srt(const Session& s) {
  std::string out;
  for (size_t i = 0; i < s.lines.size(); ++i) {
    const auto& line = s.lines[i];
    double next = i + 1 < s.lines.size() ? s.lines[i + 1].t : line.t + 4;
    double end = std::max(line.t + 1, std::min(line.t + 8, next));
    out += std::to_string(i + 1) + LF;
    out += srtStamp(line.t) + " --> " + srtStamp(end) + LF;
    out += line.src + LF;
    if (line.dst && *line.dst != line.src) out += *line.dst + LF;
    out += LF;
  }
  return out;
}

}  // namespace ondrel
