#include "app/records/records_locale.h"

#include <cstdio>
#include <ctime>

namespace ondrel::records_locale {

namespace {

std::tm local(Date d) {
  std::time_t tt = std::chrono::floor<std::chrono::seconds>(d).time_since_epoch().count();
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

// Days since the epoch of the local calendar date.
long localDayNumber(const std::tm& tm) {
  using namespace std::chrono;
  return sys_days{year{tm.tm_year + 1900} / month{unsigned(tm.tm_mon + 1)} / day{unsigned(tm.tm_mday)}}
      .time_since_epoch()
      .count();
}

}  // namespace

std::string localized(std::string_view key, std::initializer_list<std::string> args) {
  std::string out;
  auto arg = args.begin();
  for (size_t i = 0; i < key.size(); ++i) {
    if (key.compare(i, 2, "%@") == 0 && arg != args.end()) {
      out += *arg++;
      i += 1;
    } else if (key.compare(i, 4, "%lld") == 0 && arg != args.end()) {
      out += *arg++;
      i += 3;
    } else {
      out += key[i];
    }
  }
  return out;
}

std::string dateText(Date date, std::string_view skeleton) {
  std::tm tm = local(date);
  static const char* weekdays[] = {"周日", "周一", "周二", "周三", "周四", "周五", "周六"};
  static const char* months[] = {"一月", "二月", "三月", "四月",  "五月",   "六月",
                                 "七月", "八月", "九月", "十月", "十一月", "十二月"};
  char buf[64];
  int y = tm.tm_year + 1900, mo = tm.tm_mon + 1, d = tm.tm_mday;
  std::string time;
  std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
  time = buf;
  if (skeleton == "HHmm") return time;
  if (skeleton == "EEE") return weekdays[tm.tm_wday];
  if (skeleton == "EEEHHmm") return std::string(weekdays[tm.tm_wday]) + " " + time;
  if (skeleton == "MMMM") return months[tm.tm_mon];
  if (skeleton == "yMMMM") {
    std::snprintf(buf, sizeof buf, "%d年%d月", y, mo);
    return buf;
  }
  if (skeleton == "MMMd" || skeleton == "MMMMd") {
    std::snprintf(buf, sizeof buf, "%d月%d日", mo, d);
    return buf;
  }
  if (skeleton == "yMMMd") {
    std::snprintf(buf, sizeof buf, "%d年%d月%d日", y, mo, d);
    return buf;
  }
  if (skeleton == "MMMdHHmm") {
    std::snprintf(buf, sizeof buf, "%d月%d日 %s", mo, d, time.c_str());
    return buf;
  }
  std::snprintf(buf, sizeof buf, "%d年%d月%d日 %s", y, mo, d, time.c_str());
  return buf;
}

bool uiIsChinese() { return true; }

Date now() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

bool isSameDay(Date a, Date b) { return localDayNumber(local(a)) == localDayNumber(local(b)); }

bool isSameWeek(Date a, Date b) {
  // Weeks begin on Sunday, as in the Gregorian calendar of the Chinese region.
  std::tm ta = local(a), tb = local(b);
  return localDayNumber(ta) - ta.tm_wday == localDayNumber(tb) - tb.tm_wday;
}

bool isSameYear(Date a, Date b) { return local(a).tm_year == local(b).tm_year; }

}  // namespace ondrel::records_locale
