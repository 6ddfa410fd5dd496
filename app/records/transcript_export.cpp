#include "app/records/transcript_export.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/records/records_locale.h"
#include "app/records/speaker_labels.h"
#include "platform/storage/utf8.h"

namespace ondrel {

using records_locale::localized;

namespace {
constexpr char LF = '\n';

bool breaksLine(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }
bool isControl(char32_t c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

// A text as one line of an export: each run of line breaks becomes one blank (none at either end), other
// control characters but tab are dropped, and bytes that are not UTF-8 become U+FFFD. A line of a record
// stays one cue and one paragraph whatever its text holds.
std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool broken = false;
  for (std::size_t i = 0, length = 0; i < text.size(); i += length) {
    const char32_t c = platform::storage::decodeUtf8At(text, i, length);
    if (breaksLine(c)) {
      broken = true;
      continue;
    }
    if (isControl(c)) continue;
    if (broken && !out.empty()) out += ' ';
    broken = false;
    out.append(length == 1 && c == 0xFFFD ? std::string_view("\uFFFD") : text.substr(i, length));
  }
  return out;
}

// A SubRip text line, which never reads as a timing line.
std::string srtLine(std::string_view text) {
  std::string out = oneLine(text);
  // "--->" loses one dash at a time until no arrow is left.
  for (auto at = out.find("-->"); at != std::string::npos; at = out.find("-->", at ? at - 1 : 0)) out.erase(at, 1);
  return out;
}

// A Markdown text line that stays plain text inside its block: leading blanks go, and a mark that could
// open a block there (a heading, quote, list, rule, fence, HTML, a setext underline, a link definition or
// a bold speaker head) is escaped.
std::string markdownLine(std::string_view text) {
  std::string out = oneLine(text);
  const auto first = out.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  out.erase(0, first);
  if (std::string_view("#>-+*=_~`<[").find(out[0]) != std::string_view::npos) {
    // The whole run, so that what is left of it cannot pair with a mark later in the line.
    std::string escaped;
    std::size_t i = 0;
    for (; i < out.size() && out[i] == out[0]; ++i) escaped += {'\\', out[0]};
    return escaped + out.substr(i);
  }
  const auto digits = out.find_first_not_of("0123456789");
  const bool ends = digits != std::string::npos && digits + 1 == out.size();
  if (digits != 0 && digits != std::string::npos && (out[digits] == '.' || out[digits] == ')') &&
      (ends || out[digits + 1] == ' ' || out[digits + 1] == '\t'))
    out.insert(digits, 1, '\\');
  return out;
}
}  // namespace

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
  std::string out = "# " + oneLine(s.displayTitle()) + LF + LF;
  out += header(s) + LF + LF;
  std::string notes = notesMarkdown(s.notes);
  if (!notes.empty()) out += notes + "## " + localized("文字记录") + LF + LF;
  auto numbers = voices ? SpeakerLabels::numbers(s.lines) : std::map<std::string, int>{};
  auto names = SpeakerLabels::names(s);
  for (const auto& line : s.lines) {
    out += "**[" + clock(line.t) + "]";
    if (!s.sourceFile) out += " " + oneLine(speakerName(line, numbers, names));
    out += "**  ";
    out += LF;
    out += markdownLine(line.src) + LF;
    if (line.dst && *line.dst != line.src) out += "> " + markdownLine(*line.dst) + LF;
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
    // An empty text line would end the cue.
    if (auto text = srtLine(line.src); !text.empty()) out += text + LF;
    if (line.dst && *line.dst != line.src)
      if (auto text = srtLine(*line.dst); !text.empty()) out += text + LF;
    out += LF;
  }
  return out;
}

}  // namespace ondrel
