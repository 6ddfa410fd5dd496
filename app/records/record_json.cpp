/*
 * Turns JSON values into the text of record files and reads typed fields back from a parsed
 * object. Writing goes through dump, which refuses a bad value before making text of it. Reading
 * builds a Reader on one object; its typed methods go through find, and a missing required field
 * or a wrong type clears ok. From then on find returns null, so a caller can read its fields in a
 * row and test ok once at the end. What comes back after a fault is filler, such as an empty
 * string or 0, not data.
 */
#include "app/records/record_json.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/storage/json_coding.h"

namespace ondrel::records_json {

using nlohmann::json;

namespace {

// Recurses through arrays and objects; integers, strings, booleans and null pass. Without this
// check the library would write NaN and infinities as null and the number would be lost.
bool finiteEverywhere(const json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_array() || v.is_object()) {
    for (const auto& child : v)
      if (!finiteEverywhere(child)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> dump(const json& value) {
  if (!finiteEverywhere(value)) return std::nullopt;
  // Bytes that are not valid UTF-8 become U+FFFD, where the default handler would throw.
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

std::optional<json> parse(std::string_view text) { return platform::storage::decodeJson(text); }

// Keeps a pointer, not a copy: the object must outlive the Reader and the pointers its methods
// return.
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
  // optString leaves ok set for a missing or null field, so the required reader clears it here.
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
      // One wrong element voids the whole list, including the strings gathered before it.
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
    // Above INT64_MAX the cast below would wrap to a negative number.
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) {
      ok = false;
      return std::nullopt;
    }
    return v->get<int64_t>();
  }
  // An integral value written with a fraction ("3.0") still reads as an integer.
  if (v->is_number_float()) {
    double d = v->get<double>();
    // 3.0 gives 3, while 3.5 fails. The bound lies just under 2^63 (about 9.223e18), so the cast
    // cannot overflow.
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
  auto d = platform::storage::parseIso8601Strict(*s, true);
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
