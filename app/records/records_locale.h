#pragma once

// The interface-language services the record texts use: localised strings, date texts from templates and
// the user's calendar. One place so that every record text asks the same way.

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

namespace ondrel::records_locale {

using Date = std::chrono::sys_time<std::chrono::microseconds>;

// The text for `key` in the interface language; "%@" and "%lld" take `args` in order.
std::string localized(std::string_view key, std::initializer_list<std::string> args = {});

// The date in the user's time zone, laid out by the interface locale from a date-format template.
std::string dateText(Date date, std::string_view skeleton);

bool uiIsChinese();

// The current date from the main loop's clock.
Date now();

// Wall-clock fields in the user's time zone.
struct CivilTime {
  int year, month, day, hour, minute, second;
};
CivilTime civil(Date date);

// Calendar questions in the user's time zone and calendar.
bool isSameDay(Date a, Date b);
bool isYesterday(Date date, Date now);
bool isSameWeek(Date a, Date b);
bool isSameYear(Date a, Date b);

// [start, end) of the day, week or month holding a date, as the questions above see them.
struct Span {
  Date start{}, end{};
  bool contains(Date date) const { return start <= date && date < end; }
};
Span daySpan(Date date);
Span weekSpan(Date date);
Span monthSpan(Date date);

}  // namespace ondrel::records_locale
