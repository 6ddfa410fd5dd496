/*
 * Checks date formatting, calendar comparisons, spans and relative texts against fixed instants in
 * 2025 and 2026. Most cases pass a locale and a zone explicitly, so the results do not hang on the
 * machine's settings; the exception sets the process-wide zone override and removes it again.
 * Instants are written in UTC and chosen close to midnights, clock changes, and week, month and
 * year ends, where local and UTC answers part. The expected texts come from ICU's locale data, so
 * they depend on that data as well as on this code.
 */
#include "platform/text/date_format.h"

#include <gtest/gtest.h>

namespace ondrel::platform::text {
namespace {

using namespace std::chrono;

// 2026-03-01 09:30:05 UTC is 17:30 in Shanghai; 2026-11-23 23:04 UTC is already the 24th there.
const Date kMarch = sys_days(2026y / 3 / 1) + 9h + 30min + 5s + 250ms;
const Date kNovember = sys_days(2026y / 11 / 23) + 23h + 4min;

TEST(DateFormatTest, LocalizedTemplates) {
    struct Case {
        const char* dateTemplate;
        const char* locale;
        Date date;
        const char* expected;
    };
    // Shanghai is 8 hours ahead, so kMarch shows as 17:30 on the same day, while kNovember moves
    // from 23:04 on the 23rd to 07:04 on the 24th.
    const Case cases[] = {
        {"MMMd", "zh-Hans", kMarch, "3月1日"},
        {"MMMd", "en", kMarch, "Mar 1"},
        {"yMMMd", "zh-Hans", kMarch, "2026年3月1日"},
        {"yMMMd", "en", kMarch, "Mar 1, 2026"},
        {"MMMdHHmm", "zh-Hans", kMarch, "3月1日 17:30"},
        {"MMMdHHmm", "en", kMarch, "Mar 1, 17:30"},
        {"yMMMdHHmm", "zh-Hans", kMarch, "2026年3月1日 17:30"},
        {"yMMMdHHmm", "en", kMarch, "Mar 1, 2026, 17:30"},
        {"MMMd", "zh-Hans", kNovember, "11月24日"},
        {"yMMMdHHmm", "en", kNovember, "Nov 24, 2026, 07:04"},
        {"MMMM", "en", kMarch, "March"},
        {"yMMMM", "zh-Hans", kMarch, "2026年3月"},
        {"EEE", "en", kMarch, "Sun"},
        {"HHmm", "en-US", kMarch, "17:30"},  // HH asks for 24 hours even where 12 is usual
    };
    for (const Case& c : cases) {
        // Names the template and locale in a failure, since the assertion below is shared by the
        // whole table.
        SCOPED_TRACE(std::string(c.dateTemplate) + " " + c.locale);
        EXPECT_EQ(formatDate(c.date, c.dateTemplate, c.locale, "Asia/Shanghai"), c.expected);
    }
}

TEST(DateFormatTest, TimeZoneDecidesTheDay) {
    EXPECT_EQ(formatDate(kNovember, "MMMd", "en", "UTC"), "Nov 23");
    EXPECT_EQ(formatDate(kNovember, "MMMd", "en", "Asia/Shanghai"), "Nov 24");
    // The override is process-wide, so it has to be cleared below; otherwise later calls with an
    // empty zone would still use Los Angeles.
    setTimeZoneForTesting("America/Los_Angeles");
    EXPECT_EQ(currentTimeZone(), "America/Los_Angeles");
    // Los Angeles is still 8 hours behind UTC on Mar 1, so 09:30 becomes 01:30.
    EXPECT_EQ(formatDate(kMarch, "HHmm", "en"), "01:30");  // empty zone: the current one
    setTimeZoneForTesting(std::nullopt);
    // The host's zone differs between machines, so only its presence can be checked.
    EXPECT_FALSE(currentTimeZone().empty());
}

TEST(DateFormatTest, FixedPatterns) {
    // Both locale ids here use underscores, which icuLocale turns into hyphens before parsing.
    EXPECT_EQ(formatDatePattern(kMarch, "M月d日 HH:mm", "zh_CN", "Asia/Shanghai"), "3月1日 17:30");
    // The 250 ms in kMarch do not show: the pattern stops at seconds, and 05.250 prints as 05.
    EXPECT_EQ(formatDatePattern(kMarch, "yyyyMMdd-HHmmss", "en_US_POSIX", "Asia/Shanghai"), "20260301-173005");
    EXPECT_EQ(bestDatePattern("MMMd", "en"), "MMM d");
}

TEST(CalendarTest, CivilTimeAndDays) {
    // 23:04 UTC plus 8 hours is 07:04 on the next day, so day, hour and weekday would all be wrong
    // if the zone were ignored.
    CivilTime t = civilTime(kNovember, "Asia/Shanghai");
    EXPECT_EQ(t.year, 2026);
    EXPECT_EQ(t.month, 11);
    EXPECT_EQ(t.day, 24);
    EXPECT_EQ(t.hour, 7);
    EXPECT_EQ(t.minute, 4);
    EXPECT_EQ(t.weekday, 3);  // Tuesday

    const Date lateEvening = sys_days(2026y / 3 / 1) + 15h + 59min;  // 23:59 in Shanghai
    // Two minutes after lateEvening: 00:01 on Mar 2 in Shanghai but still Mar 1 in UTC, so the
    // same pair gives opposite answers in the two zones.
    const Date afterMidnight = sys_days(2026y / 3 / 1) + 16h + 1min;
    EXPECT_FALSE(isSameDay(lateEvening, afterMidnight, "Asia/Shanghai"));
    EXPECT_TRUE(isSameDay(lateEvening, afterMidnight, "UTC"));
    EXPECT_TRUE(isYesterday(lateEvening, afterMidnight, "Asia/Shanghai"));
    EXPECT_FALSE(isYesterday(lateEvening, afterMidnight, "UTC"));

    // Across a month end and a 23-hour day (clocks go forward in New York on 2026-03-08).
    EXPECT_TRUE(isYesterday(sys_days(2026y / 2 / 28) + 12h, sys_days(2026y / 3 / 1) + 12h, "UTC"));
    const Date mar7Late = sys_days(2026y / 3 / 8) + 4h + 30min;   // 23:30 on Mar 7, EST
    // Only 23 hours after mar7Late, though the wall clock reads 23:30 both times; the calendar day
    // decides, not the elapsed time.
    const Date mar8Late = sys_days(2026y / 3 / 9) + 3h + 30min;   // 23:30 on Mar 8, EDT
    EXPECT_TRUE(isYesterday(mar7Late, mar8Late, "America/New_York"));
    EXPECT_FALSE(isYesterday(mar8Late, mar8Late, "America/New_York"));

    EXPECT_TRUE(isSameYear(sys_days(2026y / 1 / 1) + 1h, sys_days(2026y / 12 / 31) + 1h, "UTC"));
    // Both instants are in 2025 by UTC, but in Shanghai the first is 01:00 on Jan 1, 2026 and the
    // second 23:00 on Dec 31, 2025.
    EXPECT_FALSE(isSameYear(sys_days(2025y / 12 / 31) + 17h, sys_days(2025y / 12 / 31) + 15h, "Asia/Shanghai"));
}

TEST(CalendarTest, WeekStartFollowsTheLocale) {
    // Sunday is the telling day: it opens the week in en-US and closes the previous one in zh-CN.
    // Noon keeps the dates well away from day boundaries.
    const Date sunday = sys_days(2026y / 3 / 1) + 12h;
    const Date monday = sys_days(2026y / 3 / 2) + 12h;
    const Date saturday = sys_days(2026y / 3 / 7) + 12h;
    struct Case {
        const char* locale;
        Date a, b;
        bool same;
    };
    const Case cases[] = {
        {"en-US", sunday, monday, true},    // weeks start on Sunday
        {"zh-CN", sunday, monday, false},   // weeks start on Monday
        {"zh-CN", monday, saturday, true},
        {"en-US", saturday, sys_days(2026y / 3 / 8) + 12h, false},
        {"en-US", sys_days(2025y / 12 / 31) + 12h, sys_days(2026y / 1 / 2) + 12h, true},  // one week over New Year
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        EXPECT_EQ(isSameWeek(c.a, c.b, c.locale, "UTC"), c.same);
    }
}

// A span holds exactly the dates the comparisons call the same day, week or month.
TEST(CalendarTest, SpansHoldWhatTheComparisonsCallTheSame) {
    struct Case {
        CalendarUnit unit;
        Date at;
        const char* locale;
        const char* zone;
        Date start, end;
    };
    // Bounds are local midnights written in UTC, hence 16:00 on the day before for Shanghai. The
    // New York day starts at 05:00 UTC and ends at 04:00, because the offset shrinks from 5 to 4
    // hours during it.
    const Case cases[] = {
        {CalendarUnit::day, kNovember, "en-US", "Asia/Shanghai", sys_days(2026y / 11 / 23) + 16h, sys_days(2026y / 11 / 24) + 16h},
        // 23 hours: clocks go forward in New York on 2026-03-08
        {CalendarUnit::day, sys_days(2026y / 3 / 8) + 12h, "en-US", "America/New_York", sys_days(2026y / 3 / 8) + 5h, sys_days(2026y / 3 / 9) + 4h},
        {CalendarUnit::week, sys_days(2026y / 3 / 1) + 12h, "en-US", "UTC", sys_days(2026y / 3 / 1), sys_days(2026y / 3 / 8)},
        {CalendarUnit::week, sys_days(2026y / 3 / 1) + 12h, "zh-CN", "UTC", sys_days(2026y / 2 / 23), sys_days(2026y / 3 / 2)},
        {CalendarUnit::week, sys_days(2026y / 1 / 2) + 12h, "en-US", "UTC", sys_days(2025y / 12 / 28), sys_days(2026y / 1 / 4)},
        {CalendarUnit::month, kMarch, "zh-CN", "Asia/Shanghai", sys_days(2026y / 2 / 28) + 16h, sys_days(2026y / 3 / 31) + 16h},
        {CalendarUnit::month, sys_days(2026y / 12 / 31) + 12h, "en-US", "UTC", sys_days(2026y / 12 / 1), sys_days(2027y / 1 / 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + c.zone + " " + std::to_string(int(c.unit)));
        const DateSpan span = calendarSpan(c.at, c.unit, c.locale, c.zone);
        EXPECT_EQ(span.start, c.start);
        EXPECT_EQ(span.end, c.end);
        // The span is half-open: its start belongs to it and its end already belongs to the next
        // one.
        EXPECT_TRUE(span.contains(c.start));
        EXPECT_FALSE(span.contains(c.end));
        if (c.unit == CalendarUnit::day) {
            // One microsecond before the end is floored to the last millisecond of the day, so it
            // must still count as the same day.
            EXPECT_TRUE(isSameDay(c.at, span.end - 1us, c.zone));
            EXPECT_FALSE(isSameDay(c.at, span.end, c.zone));
        }
        // Tested from the start, complementing the day check at the end: the first instant belongs
        // to the week and the microsecond before it does not. Months are checked by their bounds
        // alone, as there is no month comparison to set them against.
        if (c.unit == CalendarUnit::week) {
            EXPECT_TRUE(isSameWeek(c.at, span.start, c.locale, c.zone));
            EXPECT_FALSE(isSameWeek(c.at, span.start - 1us, c.locale, c.zone));
        }
    }
}

}  // namespace
}  // namespace ondrel::platform::text

namespace ondrel::platform::text {
namespace {

TEST(RelativeDateText, LargestUnitThatIsNotZeroInTheLocale) {
    using namespace std::chrono;
    // A fixed instant is enough, since the text depends only on the difference between the two
    // dates, with no zone involved.
    const Date now = Date(sys_days(year(2026) / 3 / 1).time_since_epoch());
    // Several cases sit just below the next whole count to show that counts are cut, not rounded:
    // 3 min 59 s is 239 / 60 = 3 minutes, and 2 days 23 hours stays at 2 days. The last case lies
    // ahead of now and must read as future.
    struct Case {
        Date date;
        const char* locale;
        const char* text;
    } cases[] = {
        {now - seconds(42), "zh-Hans", "42秒前"},
        {now - minutes(3) - seconds(59), "zh-Hans", "3分钟前"},
        {now - hours(5), "zh-Hans", "5小时前"},
        {now - days(2) - hours(23), "zh-Hans", "2天前"},
        {now - days(400), "zh-Hans", "1年前"},
        {now - minutes(3), "en", "3 min. ago"},
        {now + hours(2), "en", "in 2 hr."},
    };
    for (const auto& c : cases) EXPECT_EQ(relativeDateText(c.date, now, c.locale), c.text) << c.text;
}

}  // namespace
}  // namespace ondrel::platform::text
