#include "app/records/record_json.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

namespace ondrel::records_json {

using nlohmann::json;

std::string isoDate(Date date) {
  auto secs = std::chrono::floor<std::chrono::seconds>(date);
  std::time_t tt = secs.time_since_epoch().count();
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

namespace {

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool finiteEverywhere(const json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_array() || v.is_object()) {
    for (const auto& child : v)
      if (!finiteEverywhere(child)) return false;
  }
  return true;
}

}  // namespace

std::optional<Date> parseIsoDate(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (s.size() < 20) return std::nullopt;
  if (!digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d) ||
      s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, se))
    return std::nullopt;
  int offsetMinutes = 0;
  std::string_view zone = s.substr(19);
  if (zone == "Z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh, om;
    if (!digits(zone, 1, 2, oh) || !digits(zone, 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    offsetMinutes = (oh * 60 + om) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  auto t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} - minutes{offsetMinutes};
  return time_point_cast<microseconds>(t);
}

std::optional<std::string> dump(const json& value) {
  if (!finiteEverywhere(value)) return std::nullopt;
  std::string text = value.dump(2, ' ', false, json::error_handler_t::replace);
  // Outside strings JSON never holds a slash, so every slash belongs to a string.
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

std::optional<json> parse(std::string_view text) {
  json v = json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

Reader::Reader(const json& object) : object_(&object) { ok = object.is_object(); }

const json* Reader::find(const char* key, bool required) {
  if (!ok) return nullptr;
  auto it = object_->find(key);
  if (it == object_->end() || it->is_null()) {
    if (required) ok = false;
    return nullptr;
  }
  return &*it;
}

std::string Reader::string(const char* key) {
  auto v = optString(key);
  if (!v) ok = false;
  return v.value_or("");
}
double Reader::number(const char* key) {
  auto v = optNumber(key);
  if (!v) ok = false;
  return v.value_or(0);
}
int64_t Reader::integer(const char* key) {
  auto v = optInteger(key);
  if (!v) ok = false;
  return v.value_or(0);
}
bool Reader::boolean(const char* key) {
  auto v = optBoolean(key);
  if (!v) ok = false;
  return v.value_or(false);
}
Date Reader::date(const char* key) {
  auto v = optDate(key);
  if (!v) ok = false;
  return v.value_or(Date{});
}
std::vector<std::string> Reader::strings(const char* key) {
  std::vector<std::string> out;
  const json* a = array(key);
  if (!a) return out;
  for (const auto& e : *a) {
    if (!e.is_string()) {
      ok = false;
      return {};
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}
const json* Reader::array(const char* key) {
  const json* v = find(key, true);
  if (v && !v->is_array()) ok = false;
  return ok ? v : nullptr;
}
const json* Reader::object(const char* key) {
  const json* v = find(key, true);
  if (v && !v->is_object()) ok = false;
  return ok ? v : nullptr;
}

std::optional<std::string> Reader::optString(const char* key) {
  const json* v = find(key, false);
  if (!v) return std::nullopt;
  if (!v->is_string()) {
    ok = false;
    return std::nullopt;
  }
  return v->get<std::string>();
}
std::optional<double> Reader::optNumber(const char* key) {
  const json* v = find(key, false);
  if (!v) return std::nullopt;
  if (!v->is_number()) {
    ok = false;
    return std::nullopt;
  }
  return v->get<double>();
}
std::optional<int64_t> Reader::optInteger(const char* key) {
  const json* v = find(key, false);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) {
      ok = false;
      return std::nullopt;
    }
    return v->get<int64_t>();
  }
  // An integral value written with a fraction ("3.0") still reads as an integer.
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return int64_t(d);
  }
  ok = false;
  return std::nullopt;
}
std::optional<bool> Reader::optBoolean(const char* key) {
  const json* v = find(key, false);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) {
    ok = false;
    return std::nullopt;
  }
  return v->get<bool>();
}
std::optional<Date> Reader::optDate(const char* key) {
  auto s = optString(key);
  if (!s) return std::nullopt;
  auto d = parseIsoDate(*s);
  if (!d) ok = false;
  return d;
}
const json* Reader::optObject(const char* key) {
  const json* v = find(key, false);
  if (v && !v->is_object()) {
    ok = false;
    return nullptr;
  }
  return v;
}
const json* Reader::optArray(const char* key) {
  const json* v = find(key, false);
  if (v && !v->is_array()) {
    ok = false;
    return nullptr;
  }
  return v;
}

}  // namespace ondrel::records_json
