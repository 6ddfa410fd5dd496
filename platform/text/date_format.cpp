/*
 * Turns instants into localized text and answers calendar questions through ICU. A template first
 * becomes the locale's pattern, from a process-wide cache behind a mutex, and then goes to a
 * formatter cached per thread. Calendar questions share a per-thread cache whose lookups move an
 * existing calendar to the new date, so fields must be read out before the next lookup. An empty
 * zone id is replaced by currentTimeZone(), where the test override wins over the detected host
 * zone. ICU errors surface as fallback values such as an empty string or an empty span.
 */
#include "platform/text/date_format.h"

#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include <unicode/calendar.h>
#include <unicode/dtptngen.h>
#include <unicode/gregocal.h>
#include <unicode/reldatefmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include "platform/text/icu_locale.h"

namespace ondrel::platform::text {

namespace {

std::mutex zoneMutex;
std::optional<std::string> zoneOverride;
std::optional<std::string> hostZone;  // detected once, like the platform's cached current zone

// Guards both maps below. It stays held during the ICU calls because getBestPattern is not const
// and threads share the generators.
std::mutex patternMutex;
std::map<std::string, std::unique_ptr<icu::DateTimePatternGenerator>> generators;
std::map<std::pair<std::string, std::string>, icu::UnicodeString> bestPatterns;

std::string utf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

UDate udate(Date date) {
    using namespace std::chrono;
    // ICU counts milliseconds as a double. Flooring, unlike truncation, also rounds down before
    // 1970: -1500 µs becomes -2 ms, not -1 ms, so an instant just short of midnight stays on its
    // own day.
    return static_cast<UDate>(floor<milliseconds>(date).time_since_epoch().count());
}

icu::UnicodeString bestPattern(std::string_view dateTemplate, std::string_view localeId) {
    icu::Locale locale = icuLocale(localeId);
    // Keyed by ICU's name for the parsed locale, so "zh_CN" and "zh-CN" share one generator and
    // one set of patterns.
    std::string localeKey = locale.getName();
    std::lock_guard lock(patternMutex);
    auto key = std::make_pair(localeKey, std::string(dateTemplate));
    if (auto it = bestPatterns.find(key); it != bestPatterns.end()) return it->second;
    auto& generator = generators[localeKey];
    UErrorCode status = U_ZERO_ERROR;
    if (!generator) generator.reset(icu::DateTimePatternGenerator::createInstance(locale, status));
    if (U_FAILURE(status) || !generator) {
        // The lookup above inserted an empty slot; removing it leaves no null generator behind,
        // and a later call tries again. Meanwhile the template itself serves as the pattern, and
        // this fallback is not cached.
        generators.erase(localeKey);
        return unicode(dateTemplate);
    }
    status = U_ZERO_ERROR;
    icu::UnicodeString pattern = generator->getBestPattern(unicode(dateTemplate), status);
    if (U_FAILURE(status)) pattern = unicode(dateTemplate);
    bestPatterns.emplace(key, pattern);
    return pattern;
}

// Formatters are costly to build and not safe to share between threads: each thread keeps its own.
icu::SimpleDateFormat* formatterFor(const icu::UnicodeString& pattern, std::string_view localeId,
                                    const std::string& zone) {
    thread_local std::map<std::string, std::unique_ptr<icu::SimpleDateFormat>> cache;
    // The zone is part of the key because it is fixed in the formatter when built. The separator
    // keeps neighbouring parts from running together into the same key.
    std::string key = utf8(pattern) + '\x1f' + std::string(localeId) + '\x1f' + zone;
    if (auto it = cache.find(key); it != cache.end()) return it->second.get();
    // Bounds the cache by dropping everything at 64 entries. This destroys formatters handed out
    // earlier, so a caller must finish with its pointer before asking again, as format() does.
    if (cache.size() >= 64) cache.clear();
    UErrorCode status = U_ZERO_ERROR;
    auto formatter = std::make_unique<icu::SimpleDateFormat>(pattern, icuLocale(localeId), status);
    if (U_FAILURE(status)) return nullptr;
    // The formatter takes ownership of the zone. For an id it does not know, createTimeZone gives
    // a GMT-like unknown zone rather than null.
    formatter->adoptTimeZone(icu::TimeZone::createTimeZone(unicode(zone)));
    return cache.emplace(key, std::move(formatter)).first->second.get();
}

std::string format(Date date, const icu::UnicodeString& pattern, std::string_view localeId, std::string_view timeZone) {
    std::string zone = timeZone.empty() ? currentTimeZone() : std::string(timeZone);
    icu::SimpleDateFormat* formatter = formatterFor(pattern, localeId, zone);
    if (!formatter) return {};
    icu::UnicodeString out;
    formatter->format(udate(date), out);
    return utf8(out);
}

// Building a calendar reads its locale's week data, which costs far more than the question asked of it:
// each thread keeps one calendar per locale and zone and only sets its time. The calendar answered is
// valid until the next call.
icu::Calendar* calendarAt(Date date, std::string_view localeId, std::string_view timeZone) {
    thread_local std::map<std::string, std::unique_ptr<icu::Calendar>> calendars;
    const std::string zone = timeZone.empty() ? currentTimeZone() : std::string(timeZone);
    std::string key = std::string(localeId) + '\x1f' + zone;
    auto it = calendars.find(key);
    if (it == calendars.end()) {
        if (calendars.size() >= 16) calendars.clear();
        UErrorCode status = U_ZERO_ERROR;
        // Always Gregorian, whatever the locale; the locale supplies the first day of the week and
        // the rule for numbering weeks. The calendar owns the zone passed in.
        std::unique_ptr<icu::Calendar> made(new icu::GregorianCalendar(icu::TimeZone::createTimeZone(unicode(zone)), icuLocale(localeId), status));
        if (U_FAILURE(status)) return nullptr;
        it = calendars.emplace(std::move(key), std::move(made)).first;
    }
    UErrorCode status = U_ZERO_ERROR;
    // Setting the time replaces whatever an earlier caller left behind through add() or set(), so
    // callers may freely modify the calendar they receive.
    it->second->setTime(udate(date), status);
    return U_FAILURE(status) ? nullptr : it->second.get();
}

int field(icu::Calendar& calendar, UCalendarDateFields which) {
    UErrorCode status = U_ZERO_ERROR;
    int value = calendar.get(which, status);
    return U_FAILURE(status) ? 0 : value;
}

}  // namespace

std::string formatDate(Date date, std::string_view dateTemplate, std::string_view localeId, std::string_view timeZone) {
    return format(date, bestPattern(dateTemplate, localeId), localeId, timeZone);
}

std::string bestDatePattern(std::string_view dateTemplate, std::string_view localeId) {
    return utf8(bestPattern(dateTemplate, localeId));
}

std::string formatDatePattern(Date date, std::string_view pattern, std::string_view localeId, std::string_view timeZone) {
    return format(date, unicode(pattern), localeId, timeZone);
}

std::string currentTimeZone() {
    std::lock_guard lock(zoneMutex);
    if (zoneOverride) return *zoneOverride;
    if (!hostZone) {
        std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
        icu::UnicodeString id;
        if (zone) zone->getID(id);
        std::string detected = utf8(id);
        // An undetectable zone becomes UTC, and that answer is kept for the life of the process
        // like a detected one.
        hostZone = detected.empty() || detected == "Etc/Unknown" ? "UTC" : detected;
    }
    return *hostZone;
}

// Takes effect on the next call without clearing caches, since their keys contain the zone name.
// Passing nullopt returns to the host zone.
void setTimeZoneForTesting(std::optional<std::string> timeZone) {
    std::lock_guard lock(zoneMutex);
    zoneOverride = std::move(timeZone);
}

CivilTime civilTime(Date date, std::string_view timeZone) {
    icu::Calendar* calendar = calendarAt(date, "en-US-u-ca-gregory", timeZone);
    if (!calendar) return {};
    CivilTime out;
    // The extended year runs on through zero and negatives instead of restarting with an era.
    out.year = field(*calendar, UCAL_EXTENDED_YEAR);
    // ICU months start at 0, so March arrives as 2 and leaves as 3.
    out.month = field(*calendar, UCAL_MONTH) + 1;
    out.day = field(*calendar, UCAL_DATE);
    out.hour = field(*calendar, UCAL_HOUR_OF_DAY);
    out.minute = field(*calendar, UCAL_MINUTE);
    out.second = field(*calendar, UCAL_SECOND);
    out.weekday = field(*calendar, UCAL_DAY_OF_WEEK);
    return out;
}

bool isSameDay(Date a, Date b, std::string_view timeZone) {
    CivilTime x = civilTime(a, timeZone), y = civilTime(b, timeZone);
    return x.year == y.year && x.month == y.month && x.day == y.day;
}

bool isYesterday(Date date, Date now, std::string_view timeZone) {
    // Copied out first: the lookup for now uses the same locale and zone, and so moves the very
    // calendar these fields came from.
    const CivilTime x = civilTime(date, timeZone);
    icu::Calendar* calendar = calendarAt(now, "en-US-u-ca-gregory", timeZone);
    if (!calendar) return false;
    UErrorCode status = U_ZERO_ERROR;
    // Steps back one calendar day rather than 24 hours, so month ends and days of 23 or 25 hours
    // come out right: Mar 1, 2026 goes to Feb 28.
    calendar->add(UCAL_DATE, -1, status);
    return U_SUCCESS(status) && x.year == field(*calendar, UCAL_EXTENDED_YEAR) &&
           x.month == field(*calendar, UCAL_MONTH) + 1 && x.day == field(*calendar, UCAL_DATE);
}

bool isSameWeek(Date a, Date b, std::string_view localeId, std::string_view timeZone) {
    icu::Calendar* x = calendarAt(a, localeId, timeZone);
    if (!x) return false;
    // Read before the second lookup, which returns the same calendar set to b. The week's own year
    // is compared, not the calendar year: in en-US, Dec 31, 2025 and Jan 2, 2026 both fall in week
    // 1 of 2026.
    const int year = field(*x, UCAL_YEAR_WOY), week = field(*x, UCAL_WEEK_OF_YEAR);
    icu::Calendar* y = calendarAt(b, localeId, timeZone);
    return y && year == field(*y, UCAL_YEAR_WOY) && week == field(*y, UCAL_WEEK_OF_YEAR);
}

bool isSameYear(Date a, Date b, std::string_view timeZone) { return civilTime(a, timeZone).year == civilTime(b, timeZone).year; }

DateSpan calendarSpan(Date date, CalendarUnit unit, std::string_view localeId, std::string_view timeZone) {
    // Weeks and months as the locale's calendar counts them; a day is a day in every calendar.
    icu::Calendar* c = calendarAt(date, unit == CalendarUnit::day ? "en-US-u-ca-gregory" : localeId, timeZone);
    if (!c) return {date, date};
    UErrorCode status = U_ZERO_ERROR;
    // Goes back to the first day of the week; adding 7 keeps the remainder from going negative.
    // For Sunday Mar 1, 2026 (1) with weeks starting on Monday (2), (1 - 2 + 7) % 7 = 6 days back
    // gives Feb 23.
    if (unit == CalendarUnit::week) c->add(UCAL_DATE, -((field(*c, UCAL_DAY_OF_WEEK) - c->getFirstDayOfWeek() + 7) % 7), status);
    if (unit == CalendarUnit::month) c->set(UCAL_DATE, 1);
    for (auto f : {UCAL_HOUR_OF_DAY, UCAL_MINUTE, UCAL_SECOND, UCAL_MILLISECOND}) c->set(f, 0);
    // Milliseconds to the microseconds of Date. The lambda reads the calendar at the moment of the
    // call, so start must be taken before the add below moves it on.
    auto at = [&] { return Date(std::chrono::microseconds(std::llround(c->getTime(status) * 1000))); };
    const Date start = at();
    // Added in calendar units from local midnight, so a day on which clocks go forward spans 23
    // hours. A month is added from day 1, which exists in every month and so needs no clamping.
    c->add(unit == CalendarUnit::day ? UCAL_DATE : unit == CalendarUnit::week ? UCAL_WEEK_OF_YEAR : UCAL_MONTH, 1, status);
    const Date end = at();
    // The status has accumulated since the first step, so one check covers them. On failure, or if
    // the bounds miss the date, the span is empty and contains() is false even for the date
    // itself.
    if (U_FAILURE(status) || !(start <= date && date < end)) return {date, date};
    return {start, end};
}

}  // namespace ondrel::platform::text

namespace ondrel::platform::text {

std::string relativeDateText(Date date, Date now, std::string_view localeId) {
    using namespace std::chrono;
    // Truncates toward zero, so a part of a second is dropped on either side of now.
    const long long seconds = duration_cast<std::chrono::seconds>(date - now).count();
    const long long magnitude = seconds < 0 ? -seconds : seconds;
    struct Unit {
        long long seconds;
        URelativeDateTimeUnit unit;
    };
    // Largest first, because the loop stops at the first unit that fits. Months and years are
    // fixed at 30 and 365 days, not calendar ones: 400 days is 1 year, 360 days is 12 months.
    static constexpr Unit units[] = {{365 * 86400LL, UDAT_REL_UNIT_YEAR}, {30 * 86400LL, UDAT_REL_UNIT_MONTH},
                                     {7 * 86400LL, UDAT_REL_UNIT_WEEK},   {86400LL, UDAT_REL_UNIT_DAY},
                                     {3600LL, UDAT_REL_UNIT_HOUR},        {60LL, UDAT_REL_UNIT_MINUTE}};
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    long long count = magnitude;
    for (const auto& u : units)
        if (magnitude >= u.seconds) {
            unit = u.unit;
            count = magnitude / u.seconds;
            break;
        }
    UErrorCode status = U_ZERO_ERROR;
    icu::RelativeDateTimeFormatter formatter(icuLocale(localeId), nullptr, UDAT_STYLE_SHORT,
                                             UDISPCTX_CAPITALIZATION_NONE, status);
    if (U_FAILURE(status)) return {};
    icu::UnicodeString out;
    // The count was divided as a magnitude, so the sign is put back here: negative reads as past,
    // positive as future. The numeric form keeps a number where other forms might say "yesterday".
    formatter.formatNumeric(static_cast<double>(seconds < 0 ? -count : count), unit, out, status);
    if (U_FAILURE(status)) return {};
    return utf8(out);
}

}  // namespace ondrel::platform::text
