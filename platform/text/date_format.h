#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/clock.h"

namespace ondrel::platform::text {

using Date = runtime::Date;

// Time zones are IANA ids ("Asia/Shanghai", "UTC"); an empty id means currentTimeZone(). Locale ids are
// BCP 47 ("zh-Hans", "en-US") or ICU form ("zh_CN").

// The date formatted from a localised template ("MMMd", "yMMMd", "MMMdHHmm", "yMMMdHHmm", "EEE"...): the
// locale's best pattern for the template's fields, as the platform's localised-template formatting does.
// E.g. "MMMd" gives "3月1日" in zh-Hans and "Mar 1" in en.
std::string formatDate(Date date, std::string_view dateTemplate, std::string_view localeId,
                       std::string_view timeZone = {});

// The locale's pattern for a template ("MMMd" in en -> "MMM d").
std::string bestDatePattern(std::string_view dateTemplate, std::string_view localeId);

// The date formatted with a fixed pattern ("M月d日 HH:mm", "yyyyMMdd-HHmmss").
std::string formatDatePattern(Date date, std::string_view pattern, std::string_view localeId,
                              std::string_view timeZone = {});

// The process's time zone: the test override, else $TZ / /etc/localtime as ICU finds it.
std::string currentTimeZone();
void setTimeZoneForTesting(std::optional<std::string> timeZone);

// Wall-clock fields of a date in a time zone (Gregorian calendar).
struct CivilTime {
    int year = 0;
    int month = 0;  // 1-12
    int day = 0;    // 1-31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int weekday = 0;  // 1 = Sunday ... 7 = Saturday
};
CivilTime civilTime(Date date, std::string_view timeZone = {});

// Calendar comparisons in a time zone, as the user's calendar sees them.
bool isSameDay(Date a, Date b, std::string_view timeZone = {});
// `date` lies on the calendar day before `now`'s.
bool isYesterday(Date date, Date now, std::string_view timeZone = {});
// Same week of the year; where a week starts depends on the locale (Monday in zh-CN, Sunday in en-US).
bool isSameWeek(Date a, Date b, std::string_view localeId, std::string_view timeZone = {});
bool isSameYear(Date a, Date b, std::string_view timeZone = {});

// The calendar day, or the week or month (as the locale counts them) holding a date, in a time zone: dates in it
// are on the same day, week or month as that date, so a long list of dates is sorted into them without a
// calendar lookup for each.
struct DateSpan {
    Date start{}, end{};  // [start, end)
    bool contains(Date date) const { return start <= date && date < end; }
};
enum class CalendarUnit { day, week, month };
DateSpan calendarSpan(Date date, CalendarUnit unit, std::string_view localeId, std::string_view timeZone = {});

}  // namespace ondrel::platform::text

namespace ondrel::platform::text {

// How long before (or after) `now` a date is, in the locale's short words ("3分钟前", "3 min. ago"), in the
// largest unit that is not zero (seconds to years); "0 sec." style for the same moment.
std::string relativeDateText(Date date, Date now, std::string_view localeId);

}  // namespace ondrel::platform::text
