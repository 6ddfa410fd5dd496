#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "platform/runtime/clock.h"

namespace ondrel::platform::storage {

using Date = runtime::Date;

struct JsonEncodeOptions {
    // Two-space indent, one member per line, "key" : value. Off: compact, no blanks at all.
    bool pretty = true;
    // Write "/" as "\/" (record files need it).
    bool escapeSlashes = false;
};

// Encodes with every object's keys in ascending byte order. Numbers: integers as they are, doubles in
// their shortest round-trip form, whole doubles below 2^53 without a fraction. Empty arrays and objects
// are written "[]" and "{}". Text is written as UTF-8 with the standard escapes (other control characters
// as \u00XX); invalid UTF-8 becomes U+FFFD. A non-finite number makes the whole encoding fail: the result
// is nothing and `error` (when given) says where.
std::optional<std::string> encodeJson(const nlohmann::json& value, const JsonEncodeOptions& options = {},
                                      std::string* error = nullptr);

// How deep arrays and objects of outside input may nest.
inline constexpr int kMaxJsonDepth = 256;

// Whether no array or object in `text` nests deeper than `limit` (strings are skipped; nothing else is checked).
bool jsonDepthWithin(std::string_view text, int limit);

// Parses one JSON document (no comments, nothing but blanks after it), nested at most kMaxJsonDepth levels.
// Nothing on any fault. Every reader of outside JSON goes through here, or reads as it does within the same
// bound (the records' and the live service's simdjson readers).
std::optional<nlohmann::json> decodeJson(std::string_view text, std::string* error = nullptr);
// The same as a value: a discarded one (is_discarded()) on any fault.
nlohmann::json decodeJsonOrDiscarded(std::string_view text);

// "2026-03-01T09:30:00Z": UTC to the whole second; a fraction is dropped (rounded down, also before 1970).
// Dates outside the years 0000 to 9999 are written as the nearest end of that range.
std::string iso8601(Date date);
// "2026-03-01 09:30:00 +0000": the same date laid out for log lines.
std::string utcTimestamp(Date date);
// Exactly the form iso8601() writes: no fraction, the zone must be "Z", every field in range. With
// `offsets`, an internet date-time's "+hh:mm" or "-hh:mm" zone is taken too.
std::optional<Date> parseIso8601Strict(std::string_view text, bool offsets = false);
// Also accepts a fraction of a second (up to microseconds kept), "z", and an offset "+hh:mm", "+hhmm" or
// "+hh" (or "-"); "T" may be lower case or a blank; seconds may be left out; no zone at all means UTC.
std::optional<Date> parseIso8601Lenient(std::string_view text);

// Member helpers, templated on the JSON type so this header needs only the forward declarations.

// Sets object[key] only when the value is present, so absent optionals are left out rather than null.
template <class Json, class T>
void setOptional(Json& object, std::string_view key, const std::optional<T>& value) {
    if (value) object[std::string(key)] = *value;
}

// A date member as ISO 8601 text (iso8601()).
template <class Json>
void setDate(Json& object, std::string_view key, Date date) {
    object[std::string(key)] = iso8601(date);
}

template <class Json>
void setOptionalDate(Json& object, std::string_view key, const std::optional<Date>& date) {
    if (date) setDate(object, key, *date);
}

// Reads a date member written by setDate: nothing when the member is missing, not text or not strict ISO.
template <class Json>
std::optional<Date> dateMember(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(std::string(key));
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return parseIso8601Strict(it->template get_ref<const std::string&>());
}

}  // namespace ondrel::platform::storage
