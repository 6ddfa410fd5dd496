/*
 * Answers the language and calendar questions of the record texts by handing them to the
 * platform's text services and the app's own localization helpers. It keeps no state; the clock is
 * the main loop's.
 */
#include "app/records/records_locale.h"

#include "app/settings/localization.h"
#include "platform/runtime/run_loop.h"
#include "platform/text/date_format.h"
#include "platform/text/locale_info.h"
#include "platform/text/localization.h"

namespace ondrel::records_locale {

namespace text = platform::text;

std::string localized(std::string_view key, std::initializer_list<std::string> args) {
  std::vector<text::FormatArg> list;
  for (const auto& a : args) list.emplace_back(a);
  // Without arguments the text is returned uninterpolated, so a placeholder in it would stay as it
  // is.
  if (list.empty()) return text::localized(key);
  return text::interpolate(text::localized(key), std::span<const text::FormatArg>(list));
}

// The `ondrel::` is needed: an unqualified call would find this function again and recurse without
// end.
std::string dateText(Date date, std::string_view skeleton) { return ondrel::dateText(date, skeleton); }

bool uiIsChinese() { return ondrel::uiIsChinese(); }

Date now() { return platform::runtime::RunLoop::main().date(); }

CivilTime civil(Date date) {
  auto c = text::civilTime(date);
  return {c.year, c.month, c.day, c.hour, c.minute, c.second};
}

bool isSameDay(Date a, Date b) { return text::isSameDay(a, b); }
bool isYesterday(Date date, Date now) { return text::isYesterday(date, now); }
bool isSameWeek(Date a, Date b) { return text::isSameWeek(a, b, text::systemLocale()); }
bool isSameYear(Date a, Date b) { return text::isSameYear(a, b); }

namespace {
// Uses the same locale as isSameWeek, so both agree on the day a week starts.
Span span(Date date, text::CalendarUnit unit) {
  const auto s = text::calendarSpan(date, unit, text::systemLocale());
  return {s.start, s.end};
}
}  // namespace

Span daySpan(Date date) { return span(date, text::CalendarUnit::day); }
Span weekSpan(Date date) { return span(date, text::CalendarUnit::week); }
Span monthSpan(Date date) { return span(date, text::CalendarUnit::month); }

}  // namespace ondrel::records_locale
