/*
 * Derives what a list of records shows: sections by day, week and month, row titles, previews,
 * lengths, language pairs and places. Sectioning runs through walkSections, which both groups and
 * sections feed with start times newest first, so their boundaries agree. Titles and previews
 * share firstMeaningful: a row without a title of its own shows that line, and preview leaves the
 * same line out. Language pairs come from largestGroup, which counts the lines not spoken by the
 * user. Apart from fixed tables and interned strings, the one state kept between calls is a
 * per-thread memo of the last record's opening lines.
 */
#include "app/records/record_list.h"

#include <cmath>
#include <map>

#include "app/records/records_locale.h"
#include "app/records/unicode_text.h"
#include "app/settings/ondrel_languages.h"
#include "platform/text/unicode.h"

namespace ondrel {

using records_locale::localized;
namespace text_ = platform::text;

namespace {

enum class Day { today, yesterday, week, other };

// The order of the tests matters: today, and often yesterday, also lie in the current week, so the
// week is asked last.
Day dayOf(Date date) {
  Date now = records_locale::now();
  if (records_locale::isSameDay(date, now)) return Day::today;
  if (records_locale::isYesterday(date, now)) return Day::yesterday;
  if (records_locale::isSameWeek(date, now)) return Day::week;
  return Day::other;
}

// Tries the code as it stands, then the code it maps to; null when neither has a row, which
// callers must handle.
const OndrelLanguage* tableRow(const std::string& code) {
  if (const auto* row = OndrelLanguages::named(code)) return row;
  if (auto mapped = OndrelLanguages::code(code)) return OndrelLanguages::named(*mapped);
  return nullptr;
}

// Interned once: a line's side and place then compare as numbers.
const InternedString& me() {
  static const InternedString text("me");
  return text;
}
const InternedString& them() {
  static const InternedString text("them");
  return text;
}
const InternedString& room() {
  static const InternedString text("room");
  return text;
}

// The most frequent key; the first of equally frequent ones in key order.
std::optional<std::string> largestGroup(const std::vector<TranscriptLine>& lines, bool normalised) {
  // Lines come in long runs of one language pair: each run is counted once, by its interned codes, and the
  // keys are made per pair only.
  std::map<std::pair<InternedString, InternedString>, int> pairs;
  // Points into `lines` rather than copying; the run's first line stands for its language pair.
  const TranscriptLine* run = nullptr;
  int runLength = 0;
  auto flush = [&] {
    // Adds rather than assigns, since a pair can come back in a later run.
    if (run) pairs[{run->srcLang, run->dstLang}] += runLength;
  };
  for (const auto& l : lines) {
    // Skipped before the run is compared, so the user's lines do not break a run: two en to zh-CN
    // lines with one of the user's between them count as a run of 2.
    if (l.speaker == me()) continue;
    if (run && l.srcLang == run->srcLang && l.dstLang == run->dstLang) {
      ++runLength;
      continue;
    }
    flush();
    run = &l;
    runLength = 1;
  }
  flush();
  // Distinct pairs can share a key once normalised, so they are summed again: en-US|zh-Hans three
  // times and en-GB|zh-CN twice make en|zh-CN 5. Keying by string also gives the order that
  // settles ties.
  std::map<std::string, int> counts;
  for (const auto& [pair, n] : pairs) {
    const auto& [src, dst] = pair;
    std::string key = normalised ? RecordList::lang(src) + "|" + RecordList::lang(dst) : src + "|" + dst;
    counts[key] += n;
  }
  std::optional<std::string> best;
  int bestCount = 0;
  for (const auto& [key, n] : counts)
    if (n > bestCount) {
      best = key;
      bestCount = n;
    }
  return best;
}

// Empty parts are dropped, so a key with a code missing, such as "|zh-CN", yields one part and
// fails the callers' test for two.
std::vector<std::string> splitKey(const std::string& key) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= key.size()) {
    size_t bar = key.find('|', start);
    std::string part = key.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    if (!part.empty()) parts.push_back(part);
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return parts;
}

const std::map<std::string, std::string>& languageNames() {
  static const std::map<std::string, std::string> names = {
      {"en", "英语"}, {"ja", "日语"}, {"zh-CN", "中文"}, {"zh-TW", "繁中"}, {"ko", "韩语"},
      {"es", "西语"}, {"fr", "法语"}, {"de", "德语"},   {"pt", "葡语"}};
  return names;
}

std::string shortOrFullName(const std::string& code, bool short_) {
  auto it = languageNames().find(code);
  if (it == languageNames().end()) return text_::uppercased(code);
  std::string full = localized(it->second);
  if (!short_) return full;
  if (records_locale::uiIsChinese()) return text_::graphemePrefix(full, 1);
  // Two letters would give ZH for both zh-CN and zh-TW.
  if (code == "zh-TW") return "ZH-TW";
  return text_::uppercased(text_::graphemePrefix(code, 2));
}

}  // namespace

// The groups point into `sessions`, which must stay alive and unmoved while they are used.
std::vector<RecordGroup> RecordList::groups(const std::vector<Session>& sessions) {
  std::vector<const Session*> all;
  all.reserve(sessions.size());
  for (const auto& s : sessions) all.push_back(&s);
  return groups(all);
}

namespace {

// Walks starts newest first and gives each its section's title (`title(i, text)`): the day, yesterday and
// week spans once, and a month's title once per month met, so a long list asks the calendar per section,
// not per record.
template <class Start, class Title>
void walkSections(size_t count, Start&& start, Title&& title) {
  if (count == 0) return;
  const Date now = records_locale::now();
  const auto today = records_locale::daySpan(now);
  // One microsecond before today's start lies in yesterday however long that day was; stepping
  // back 24 hours could miss where the clocks change.
  const auto yesterday = records_locale::daySpan(today.start - std::chrono::microseconds(1));
  const auto week = records_locale::weekSpan(now);
  const std::string todayTitle = localized("今天"), yesterdayTitle = localized("昨天"), weekTitle = localized("本周");
  records_locale::Span month;
  std::string monthTitle;
  for (size_t i = 0; i < count; ++i) {
    const Date d = start(i);
    // Defaults to the month's title, so a date inside the month already held matches no branch
    // below and reuses it.
    const std::string* t = &monthTitle;
    if (today.contains(d)) {
      t = &todayTitle;
    } else if (yesterday.contains(d)) {
      t = &yesterdayTitle;
    } else if (week.contains(d)) {
      t = &weekTitle;
    } else if (!month.contains(d)) {
      month = records_locale::monthSpan(d);
      // The year is named when it is not the current one, which keeps the same month of two years
      // in separate sections.
      monthTitle = records_locale::dateText(d, records_locale::isSameYear(d, now) ? "MMMM" : "yMMMM");
    }
    title(i, *t);
  }
}

}  // namespace

std::vector<RecordGroup> RecordList::groups(const std::vector<const Session*>& sessions) {
  std::vector<RecordGroup> out;
  walkSections(
      sessions.size(), [&](size_t i) { return sessions[i]->startedAt; },
      [&](size_t i, const std::string& title) {
        // Only the last group is compared, so starts out of order would open a second group with
        // the same title.
        if (!out.empty() && out.back().title == title) out.back().sessions.push_back(sessions[i]);
        else out.push_back({title, {sessions[i]}});
      });
  return out;
}

std::vector<size_t> RecordList::sections(const std::vector<Date>& starts) {
  std::vector<size_t> out(starts.size());
  std::string previous;
  size_t n = 0;
  walkSections(
      starts.size(), [&](size_t i) { return starts[i]; },
      [&](size_t i, const std::string& title) {
        // The first record opens section 0 without advancing the count: titles today, today,
        // yesterday give 0, 0, 1.
        if (i > 0 && previous != title) ++n;
        if (i == 0 || previous != title) previous = title;
        out[i] = n;
      });
  return out;
}

std::string RecordList::when(const Session& s) {
  switch (dayOf(s.startedAt)) {
    case Day::today:
    case Day::yesterday: return records_locale::dateText(s.startedAt, "HHmm");
    case Day::week: return records_locale::dateText(s.startedAt, "EEE");
    default: return records_locale::dateText(s.startedAt, "MMMd");
  }
}

// Unlike `when`, keeps the time of day for records older than yesterday as well.
std::string RecordList::rowTime(const Session& s) {
  switch (dayOf(s.startedAt)) {
    case Day::today:
    case Day::yesterday: return records_locale::dateText(s.startedAt, "HHmm");
    case Day::week: return records_locale::dateText(s.startedAt, "EEEHHmm");
    default: return records_locale::dateText(s.startedAt, "MMMdHHmm");
  }
}

// The user's lines read as spoken; others' lines read as translated, falling back to the source
// while the translation is missing or empty.
std::string RecordList::text(const TranscriptLine& line) {
  if (line.speaker == "me") return platform::text::trimWhitespaceAndNewlines(line.src);
  if (line.dst && !line.dst->empty()) return platform::text::trimWhitespaceAndNewlines(*line.dst);
  return platform::text::trimWhitespaceAndNewlines(line.src);
}

// Counts letters, not digits or punctuation, in two tallies that are not added together. The first
// takes kana, ideographs and Hangul, which say more per character, hence its lower bar: "我们下周发布"
// passes with 6, "Hello everyone" with 13, and "OK 好的" fails with 2 and 2.
bool RecordList::meaningful(const std::string& t) {
  int cjk = 0, other = 0;
  for (char32_t c : unicode::scalars(t)) {
    if (!unicode::isAlphabetic(c)) continue;
    if ((c >= 0x3040 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF)) ++cjk;
    else ++other;
  }
  return cjk >= 5 || other >= 12;
}

namespace {

// What the text of a line is made of. Texts are immutable and the memo holds copies, so the same
// buffers mean the same text.
struct LineKey {
  InternedString speaker;
  SharedText src;
  std::optional<SharedText> dst;

  // Compares addresses, not bytes. Equal text in another buffer counts as changed, which costs a
  // second reading but cannot give a wrong answer.
  static bool same(const SharedText& a, const SharedText& b) { return a.data() == b.data() && a.size() == b.size(); }
  bool matches(const TranscriptLine& l) const {
    if (!(speaker == l.speaker) || !same(src, l.src) || dst.has_value() != l.dst.has_value()) return false;
    return !dst || same(*dst, *l.dst);
  }
};

// The lines of the record asked about last, up to and with its first meaningful one: the live record is
// asked several times per line it gains, and reading every line's text each time grew with the record.
struct LeadMemo {
  std::string id;
  std::vector<LineKey> checked;
  bool found = false;  // the last one checked is meaningful
};

// Index of the first meaningful line; nothing when there is none.
std::optional<size_t> firstMeaningful(const Session& s) {
  // One memo per thread, so no lock is needed; asking about another record replaces it.
  thread_local LeadMemo memo;
  size_t start = 0;
  if (memo.id == s.id && memo.checked.size() <= s.lines.size()) {
    while (start < memo.checked.size() && memo.checked[start].matches(s.lines[start])) ++start;
    if (start == memo.checked.size() && memo.found) return start - 1;
  } else {
    memo.id = s.id;
  }
  // The lines kept are known not to be meaningful: had the meaningful one, which is last, matched
  // too, the function would have returned above. With three such lines checked and a fourth added,
  // only the fourth is read.
  memo.checked.resize(start);
  memo.found = false;
  for (size_t i = start; i < s.lines.size(); ++i) {
    const auto& l = s.lines[i];
    memo.checked.push_back({l.speaker, l.src, l.dst});
    if (RecordList::meaningful(RecordList::text(l))) {
      memo.found = true;
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace

// Falls back to the first line when none is meaningful, so nothing comes back only for a record
// without lines. preview relies on the same fallback.
std::optional<TranscriptLine> RecordList::lead(const Session& s) {
  if (auto i = firstMeaningful(s)) return s.lines[*i];
  if (s.lines.empty()) return std::nullopt;
  return s.lines.front();
}

bool RecordList::untitled(const Session& s) {
  // `renamed` has three states: false means no title of its own, true means it has one, and unset
  // leaves it to the title's prefix.
  bool noOwnTitle = s.renamed == false || (!s.renamed && unicode::startsWith(s.title, "会议 "));
  bool noNotesTitle = !s.notes || !s.notes->title || s.notes->title->empty();
  return noOwnTitle && noNotesTitle && !s.sourceFile;
}

std::string RecordList::rowTitle(const Session& s) {
  if (!untitled(s)) return listTitle(s);
  if (auto l = lead(s)) return text(*l);
  return localized("会议 %@", {records_locale::dateText(s.startedAt, "HHmm")});
}

// Drops a date the title starts with, in the abbreviated or full month form: where the date reads
// "Mar 5", "Mar 5 Budget" becomes "Budget". A title that is nothing but the date stays whole, so
// the row is not left blank.
std::string RecordList::listTitle(const Session& s) {
  std::string title = s.displayTitle();
  for (const char* tmpl : {"MMMd", "MMMMd"}) {
    std::string prefix = records_locale::dateText(s.startedAt, tmpl);
    if (prefix.empty() || !unicode::startsWith(title, prefix)) continue;
    std::string rest = platform::text::trimWhitespace(std::string_view(title).substr(prefix.size()));
    if (!rest.empty()) return rest;
  }
  return title;
}

// Prefers the first line of the other side, or else takes the first line. The user's lines run the
// opposite way, so source and target swap: en to ja from them and ja to en from the user both put
// en first.
std::string RecordList::untitledName(const Session& s) {
  if (s.lines.empty()) return localized("未命名会议");
  const TranscriptLine* pick = &s.lines.front();
  for (const auto& l : s.lines)
    if (l.speaker == "them") {
      pick = &l;
      break;
    }
  bool them = pick->speaker == "them";
  const std::string& other = them ? pick->srcLang : pick->dstLang;
  const std::string& mine = them ? pick->dstLang : pick->srcLang;
  auto label = [](const std::string& code) {
    const auto* row = tableRow(code);
    return row ? row->label : code;
  };
  return label(other) + " ⇄ " + label(mine);
}

std::optional<std::string> RecordList::preview(const Session& s) {
  if (s.notes && !s.notes->summary.empty()) return s.notes->summary;
  std::optional<size_t> skip;
  if (untitled(s)) {
    skip = firstMeaningful(s);
    // With no meaningful line the row's title is the first line, as in `lead`, so that one is left
    // out.
    if (!skip && !s.lines.empty()) skip = 0;
  }
  std::string out;
  int taken = 0;
  for (size_t i = 0; i < s.lines.size() && taken < 4; ++i) {
    if (skip && *skip == i) continue;
    // Blank lines count towards the four, which bounds the lines read; the skipped title line does
    // not.
    ++taken;
    std::string t = text(s.lines[i]);
    if (t.empty()) continue;
    if (!out.empty()) out += " ";
    out += t;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// A record without an end is measured up to now. Seconds are cut off, not rounded: 7530 s is 125
// minutes, shown as 2 hours 5 minutes, and 59 s falls under one minute.
std::string RecordList::length(const Session& s) {
  Date end = s.endedAt.value_or(records_locale::now());
  double secs = std::chrono::duration<double>(end - s.startedAt).count();
  long long m = (long long)std::trunc(secs / 60);
  if (m < 1) return localized("不到 1 分钟");
  if (m < 60) return localized("%lld 分钟", {std::to_string(m)});
  if (m % 60 == 0) return localized("%lld 小时", {std::to_string(m / 60)});
  return localized("%lld 小时 %lld 分", {std::to_string(m / 60), std::to_string(m % 60)});
}

// Keeps the part before the first separator, so en_US gives en. Chinese keeps its script instead:
// zh-Hant and codes ending in TW or HK give zh-TW, other zh codes zh-CN. An empty code gives an
// empty string.
std::string RecordList::lang(const std::string& code) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : code) {
    if (c == '-' || c == '_') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  std::string base = parts.empty() ? "" : parts.front();
  if (base == "zh") {
    bool traditional = code.find("Hant") != std::string::npos || code.ends_with("TW") || code.ends_with("HK");
    return traditional ? "zh-TW" : "zh-CN";
  }
  return base;
}

// Works on normalised codes, so regional variants count as one language, and en-US to en-GB is no
// pair.
std::optional<std::string> RecordList::pair(const Session& s, bool short_) {
  auto key = largestGroup(s.lines, true);
  if (!key) return std::nullopt;
  auto parts = splitKey(*key);
  if (parts.size() != 2 || parts[0] == parts[1]) return std::nullopt;
  return shortOrFullName(parts[0], short_) + " → " + shortOrFullName(parts[1], short_);
}

// Counts raw codes, since variants may have rows of their own, and so can settle on another pair
// than `pair`: with en-US twice, en-GB twice and ja three times, all to zh-CN, `pair` takes en
// with 4 and this takes ja with 3.
std::optional<std::string> RecordList::flags(const Session& s) {
  auto key = largestGroup(s.lines, false);
  if (!key) return std::nullopt;
  auto parts = splitKey(*key);
  if (parts.size() != 2 || lang(parts[0]) == lang(parts[1])) return std::nullopt;
  const auto* a = tableRow(parts[0]);
  const auto* b = tableRow(parts[1]);
  if (!a || !b) return std::nullopt;
  return a->flag + " → " + b->flag;
}

bool RecordList::heardBoth(const std::vector<TranscriptLine>& lines) {
  // This local hides the function `room`, hence the qualified call below. A via other than "room"
  // counts as online, as in `place`.
  bool room = false, online = false;
  for (const auto& l : lines) {
    if (l.speaker != them()) continue;
    (l.via == ondrel::room() ? room : online) = true;
    if (room && online) return true;
  }
  return false;
}

// Gives the ids of others' lines whose place differs from that of the line just before.
std::set<std::string> RecordList::placeStarts(const std::vector<TranscriptLine>& lines) {
  std::set<std::string> out;
  // The user's lines take a place of their own that no via can equal.
  struct Place {
    bool me;
    std::optional<std::string> via;
    bool operator==(const Place&) const = default;
  };
  std::optional<Place> previous;
  for (const auto& l : lines) {
    Place here = l.speaker == "me" ? Place{true, std::nullopt} : Place{false, l.via};
    if (!here.me && (!previous || here != *previous)) out.insert(l.id);
    // Updated for the user's lines too, so the next line of the others starts a place again even
    // with the same via: room, room, me, room marks the first and the fourth.
    previous = here;
  }
  return out;
}

std::string RecordList::place(const TranscriptLine& line) {
  return line.via == "room" ? localized("现场") : localized("线上");
}

}  // namespace ondrel
