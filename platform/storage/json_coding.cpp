/*
 * Writes nlohmann::json values as text, parses text back, and converts dates to and from ISO 8601
 * strings. Encoding is a recursive walk: Encoder::value picks a writer by type, arrays and objects
 * call back into it, and the writers append to one output string while a shared path tracks the
 * position for error messages. Decoding checks the nesting depth on the raw text before the parser
 * sees it. The date writers share one clamping formatter; the strict and the lenient reader pick
 * out the fields themselves and meet in makeDate, which rejects impossible dates and applies the
 * offset.
 */
#include "platform/storage/json_coding.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "platform/storage/utf8.h"
#include "platform/runtime/time_limits.h"

namespace ondrel::platform::storage {

using nlohmann::json;

namespace {

constexpr double kExactIntegerLimit = 9007199254740992.0;  // 2^53

// Appends to a caller's string and keeps references to it and to the options, so both must outlive
// the encoder. After a failure the string holds a partial document and must be thrown away, as
// encodeJson does.
class Encoder {
public:
    Encoder(const JsonEncodeOptions& options, std::string& out) : options_(options), out_(out) {}

    // Writes one value and, through array() and object(), everything under it; false means
    // encoding has to stop. `path` is one shared buffer that the containers extend for a child and
    // cut back afterwards, so a message can name the place, e.g. /items/0.
    bool value(const json& v, int depth, std::string& path) {
        switch (v.type()) {
            case json::value_t::null: out_ += "null"; return true;
            case json::value_t::boolean: out_ += v.get<bool>() ? "true" : "false"; return true;
            case json::value_t::number_integer: out_ += std::to_string(v.get<std::int64_t>()); return true;
            case json::value_t::number_unsigned: out_ += std::to_string(v.get<std::uint64_t>()); return true;
            case json::value_t::number_float: return number(v.get<double>(), path);
            case json::value_t::string: string(v.get_ref<const std::string&>()); return true;
            case json::value_t::array: return array(v, depth, path);
            case json::value_t::object: return object(v, depth, path);
            case json::value_t::binary:
            case json::value_t::discarded: error_ = "unsupported value at " + (path.empty() ? "/" : path); return false;
        }
        return false;
    }

    const std::string& error() const { return error_; }

private:
    bool number(double d, const std::string& path) {
        if (!std::isfinite(d)) {
            error_ = "non-finite number at " + (path.empty() ? "/" : path);
            return false;
        }
        // Whole values below the limit are exact and fit std::int64_t, so they are written without
        // fraction or exponent: 3.0 becomes 3. 2^53 itself already falls through to to_chars.
        if (d == std::trunc(d) && std::fabs(d) < kExactIntegerLimit) {
            out_ += std::to_string(static_cast<std::int64_t>(d));
            return true;
        }
        char buf[64];
        auto result = std::to_chars(buf, buf + sizeof buf, d);
        out_.append(buf, result.ptr);
        return true;
    }

    void string(std::string_view s) {
        out_ += '"';
        for (size_t i = 0; i < s.size();) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c >= 0x80) {
                size_t n;
                decodeUtf8At(s, i, n);
                // A bad byte becomes U+FFFD and just that byte is skipped, so decoding resumes at
                // the next one and the output stays valid UTF-8.
                if (n == 1) {  // a lead byte that starts no valid sequence
                    out_ += "\xEF\xBF\xBD";
                    ++i;
                } else {
                    out_.append(s.substr(i, n));
                    i += n;
                }
                continue;
            }
            switch (c) {
                case '"': out_ += "\\\""; break;
                case '\\': out_ += "\\\\"; break;
                case '/': out_ += options_.escapeSlashes ? "\\/" : "/"; break;
                case '\b': out_ += "\\b"; break;
                case '\f': out_ += "\\f"; break;
                case '\n': out_ += "\\n"; break;
                case '\r': out_ += "\\r"; break;
                case '\t': out_ += "\\t"; break;
                default:
                    if (c < 0x20) {
                        char buf[8];
                        std::snprintf(buf, sizeof buf, "\\u%04x", c);
                        out_ += buf;
                    } else {
                        out_ += static_cast<char>(c);
                    }
            }
            ++i;
        }
        out_ += '"';
    }

    void newline(int depth) {
        if (!options_.pretty) return;
        out_ += '\n';
        out_.append(static_cast<size_t>(depth) * 2, ' ');
    }

    bool array(const json& v, int depth, std::string& path) {
        if (v.empty()) {
            out_ += "[]";
            return true;
        }
        out_ += '[';
        size_t index = 0;
        for (const auto& element : v) {
            if (index > 0) out_ += ',';
            newline(depth + 1);
            size_t mark = path.size();
            path += "/" + std::to_string(index);
            if (!value(element, depth + 1, path)) return false;
            path.resize(mark);
            ++index;
        }
        newline(depth);
        out_ += ']';
        return true;
    }

    bool object(const json& v, int depth, std::string& path) {
        if (v.empty()) {
            out_ += "{}";
            return true;
        }
        // nlohmann::json keeps object members in a std::map: ascending byte order already.
        out_ += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out_ += ',';
            first = false;
            newline(depth + 1);
            string(it.key());
            out_ += options_.pretty ? " : " : ":";
            size_t mark = path.size();
            path += "/" + it.key();
            if (!value(it.value(), depth + 1, path)) return false;
            path.resize(mark);
        }
        newline(depth);
        out_ += '}';
        return true;
    }

    const JsonEncodeOptions& options_;
    std::string& out_;
    std::string error_;
};

// Reads exactly `count` decimal digits at `from`; a sign, a space or a field running past the end
// fails, and `out` is written just on success. digits("2024-05", 5, 2, mo) gives 5.
bool digits(std::string_view s, size_t from, size_t count, int& out) {
    if (from + count > s.size()) return false;
    int value = 0;
    for (size_t i = from; i < from + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    out = value;
    return true;
}

std::optional<Date> makeDate(int year, int month, int day, int hour, int minute, int second,
                             std::chrono::microseconds fraction, std::chrono::minutes offset) {
    using namespace std::chrono;
    // The ok() check below covers just the calendar part, so the clock fields need their own range
    // test; a leap second of 60 is refused.
    if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                       std::chrono::day(static_cast<unsigned>(day))};
    if (!ymd.ok()) return std::nullopt;
    auto tp = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second);
    // The fields are local time at `offset`, so the offset is subtracted: 12:00 at +02:00 is 10:00
    // UTC.
    return Date(duration_cast<microseconds>(tp.time_since_epoch()) + fraction - offset);
}

}  // namespace

std::optional<std::string> encodeJson(const json& value, const JsonEncodeOptions& options, std::string* error) {
    std::string out;
    Encoder encoder(options, out);
    std::string path;
    if (!encoder.value(value, 0, path)) {
        if (error) *error = encoder.error();
        return std::nullopt;
    }
    return out;
}

// Counts brackets on the raw text without parsing and stops at the first one beyond `limit`: with
// 2, [[1]] passes and [[[ fails. Malformed text may pass here; the parser rejects it afterwards.
bool jsonDepthWithin(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string and brackets inside it stay uncounted.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

std::optional<json> decodeJson(std::string_view text, std::string* error) {
    // Parsing keeps its own stack, but copying, writing and comparing a document recurse once per level.
    if (!jsonDepthWithin(text, kMaxJsonDepth)) {
        if (error) *error = "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        return std::nullopt;
    }
    try {
        return json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
}

// Gives a value in place of an optional: bad input becomes the discarded type, which
// is_discarded() detects and encodeJson refuses.
json decodeJsonOrDiscarded(std::string_view text) {
    auto parsed = decodeJson(text);
    return parsed ? std::move(*parsed) : json(json::value_t::discarded);
}

namespace {

// UTC to the whole second, held to the years 0000 to 9999, laid out as `layout` asks (six int fields).
std::string utcText(Date date, const char* layout) {
    using namespace std::chrono;
    // floor, not a cast, so that times before 1970 go to the earlier second: -0.5 s becomes
    // 23:59:59 on 31 December 1969.
    auto secs = floor<seconds>(std::clamp(date, runtime::earliestDate(), runtime::latestDate()));
    auto dayPoint = floor<days>(secs);
    year_month_day ymd{dayPoint};
    hh_mm_ss<seconds> time{secs - dayPoint};
    char buf[40];
    std::snprintf(buf, sizeof buf, layout, static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
    return buf;
}

}  // namespace

std::string iso8601(Date date) {
    // Four-digit years only, so the readers take back whatever is written.
    return utcText(date, "%04d-%02u-%02uT%02d:%02d:%02dZ");
}

// The strict reader wants a T and the lenient one refuses the space before the offset, so neither
// parses this form back.
std::string utcTimestamp(Date date) { return utcText(date, "%04d-%02u-%02u %02d:%02d:%02d +0000"); }

std::optional<Date> parseIso8601Strict(std::string_view s, bool offsets) {
    int y, mo, d, h, mi, sec;
    if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
        return std::nullopt;
    if (!digits(s, 0, 4, y) || !digits(s, 5, 2, mo) || !digits(s, 8, 2, d) || !digits(s, 11, 2, h) ||
        !digits(s, 14, 2, mi) || !digits(s, 17, 2, sec))
        return std::nullopt;
    std::string_view zone = s.substr(19);
    std::chrono::minutes offset(0);
    if (zone != "Z") {
        int oh, om;
        // Anything but Z needs `offsets` and the exact form +hh:mm or -hh:mm, so a fraction of a
        // second fails here too. -05:30 gives -330 minutes.
        if (!offsets || zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' ||
            !digits(zone, 1, 2, oh) || !digits(zone, 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offset = std::chrono::minutes(oh * 60 + om) * (zone[0] == '-' ? -1 : 1);
    }
    return makeDate(y, mo, d, h, mi, sec, std::chrono::microseconds(0), offset);
}

// Seconds, fraction and zone are optional, and a missing zone means UTC. `i` moves past each part
// in turn, and each part must leave it on the first character it did not use.
std::optional<Date> parseIso8601Lenient(std::string_view s) {
    int y, mo, d, h, mi, sec = 0;
    if (s.size() < 16 || s[4] != '-' || s[7] != '-' || s[13] != ':') return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    if (!digits(s, 0, 4, y) || !digits(s, 5, 2, mo) || !digits(s, 8, 2, d) || !digits(s, 11, 2, h) ||
        !digits(s, 14, 2, mi))
        return std::nullopt;
    size_t i = 16;
    if (i < s.size() && s[i] == ':') {
        if (!digits(s, i + 1, 2, sec)) return std::nullopt;
        i += 3;
    }
    std::chrono::microseconds fraction(0);
    if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
        ++i;
        size_t start = i;
        long long micros = 0;
        int kept = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Digits past the sixth are consumed but dropped, so the value is cut, not rounded,
            // and cannot overflow.
            if (kept < 6) {
                micros = micros * 10 + (s[i] - '0');
                ++kept;
            }
            ++i;
        }
        if (i == start) return std::nullopt;
        // Scales a short fraction to microseconds: .5 has micros 5 and kept 1, and five more steps
        // make 500000.
        for (; kept < 6; ++kept) micros *= 10;
        fraction = std::chrono::microseconds(micros);
    }
    std::chrono::minutes offset(0);
    if (i < s.size()) {
        char zone = s[i];
        if (zone == 'Z' || zone == 'z') {
            ++i;
        } else if (zone == '+' || zone == '-') {
            int oh = 0, om = 0;
            if (!digits(s, i + 1, 2, oh)) return std::nullopt;
            i += 3;
            // Minutes are optional, with or without a colon: +05, +0530 and +05:30 pass, while
            // +05: fails because no digits follow.
            if (i < s.size()) {
                if (s[i] == ':') ++i;
                if (!digits(s, i, 2, om)) return std::nullopt;
                i += 2;
            }
            if (oh > 23 || om > 59) return std::nullopt;
            offset = std::chrono::minutes(oh * 60 + om) * (zone == '-' ? -1 : 1);
        } else {
            return std::nullopt;
        }
    }
    // Leftover characters refuse the whole text, even a space after the zone.
    if (i != s.size()) return std::nullopt;
    return makeDate(y, mo, d, h, mi, sec, fraction, offset);
}

}  // namespace ondrel::platform::storage
