/*
 * Pins the exact text that the JSON encoder and the ISO 8601 date functions produce, and what
 * their readers accept or refuse. Encoding cases go through encoded(), which reports a failed
 * encoding as a test failure; decoding cases call the readers directly and check for an empty
 * result. Expected values are mostly whole literals, so a change in blanks, key order, escapes or
 * number form shows up as a failed comparison. The tests share no state and may run in any order.
 */
#include "platform/storage/json_coding.h"

#include "platform/runtime/time_limits.h"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ondrel::platform::storage {
namespace {

using nlohmann::json;
using namespace std::chrono;

// EXPECT_TRUE lets the test go on after a failed encoding, so value_or supplies a text that is not
// JSON and cannot match an expected encoding by chance.
std::string encoded(const json& value, JsonEncodeOptions options = {}) {
    std::string error;
    auto text = encodeJson(value, options, &error);
    EXPECT_TRUE(text) << error;
    return text.value_or("<failed>");
}

TEST(JsonCodingTest, PrettyPrintedSortedGolden) {
    // Keys are given out of order on purpose. Byte order puts "Zed" first, because 'Z' (0x5A) is
    // below 'e' (0x65), and "10" before "3", because '1' is below '3' whatever the numeric values.
    json record = {
        {"title", "会议 3月1日 09:30"},
        {"lines", json::array({json{{"t", 12.0}, {"speaker", "them"}, {"id", "a"}, {"voice", 3}}})},
        {"hasAudio", false},
        {"voiceNames", json{{"3", "Ann"}, {"10", "Bo"}}},
        {"empty", json::object()},
        {"none", json::array()},
        {"Zed", nullptr},
        {"nested", json::array({json::array({1, 2}), json::array()})},
    };
    EXPECT_EQ(encoded(record), R"({
  "Zed" : null,
  "empty" : {},
  "hasAudio" : false,
  "lines" : [
    {
      "id" : "a",
      "speaker" : "them",
      "t" : 12,
      "voice" : 3
    }
  ],
  "nested" : [
    [
      1,
      2
    ],
    []
  ],
  "none" : [],
  "title" : "会议 3月1日 09:30",
  "voiceNames" : {
    "10" : "Bo",
    "3" : "Ann"
  }
})");
    // Dropping the line breaks must not drop the sorting: "id" still comes first although "t" was
    // given first.
    EXPECT_EQ(encoded(record["lines"], {.pretty = false}), R"([{"id":"a","speaker":"them","t":12,"voice":3}])");
}

TEST(JsonCodingTest, Numbers) {
    struct Case {
        json value;
        const char* expected;
    };
    // The 64-bit extremes must keep every digit, which a detour through double would lose.
    // 9007199254740991 is 2^53 - 1, the last whole double below the bound for plain digits; 1e300
    // is whole too but lies beyond it and keeps its exponent.
    const Case cases[] = {
        {0, "0"},
        {-42, "-42"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {1.0, "1"},
        {-3.0, "-3"},
        {0.1, "0.1"},
        {12.345, "12.345"},
        {1.0 / 3.0, "0.3333333333333333"},
        {1e-7, "1e-07"},
        {123456789012.0, "123456789012"},
        {9007199254740991.0, "9007199254740991"},
        {1e300, "1e+300"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        std::string text = encoded(c.value);
        EXPECT_EQ(text, c.expected);
        // Shortest form still reads back to the same double.
        if (c.value.is_number_float()) {
            // 1.0 is written as "1" and parses as an integer, so both sides are converted to
            // double and only the values are compared.
            EXPECT_EQ(json::parse(text).get<double>(), c.value.get<double>());
        }
    }
}

TEST(JsonCodingTest, StringEscapes) {
    struct Case {
        std::string value;
        bool escapeSlashes;
        const char* expected;
    };
    // The text with the embedded NUL needs its explicit length, since construction from a plain
    // literal would stop at the NUL. 0x7F passes through unescaped, unlike the control characters
    // below 0x20. The last case holds the first two bytes of a three-byte character, and each of
    // the two becomes its own U+FFFD.
    const Case cases[] = {
        {"/Users/a/b.m4a", true, R"("\/Users\/a\/b.m4a")"},
        {"/Users/a/b.m4a", false, R"("/Users/a/b.m4a")"},
        {"say \"hi\"\\", false, R"("say \"hi\"\\")"},
        {"a\nb\tc\rd\b\f", false, R"("a\nb\tc\rd\b\f")"},
        {std::string("\x01\x1f\x7f", 3), false, "\"\\u0001\\u001f\x7f\""},
        {std::string("nul\0x", 5), false, R"("nul\u0000x")"},
        {"中文 é 🎉", false, "\"中文 é 🎉\""},
        {"bad \xff byte", false, "\"bad \xEF\xBF\xBD byte\""},
        {"cut \xE4\xB8", false, "\"cut \xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(encoded(json(c.value), {.escapeSlashes = c.escapeSlashes}), c.expected);
    }
    // Keys are escaped the same way.
    EXPECT_EQ(encoded(json{{"a/b", 1}}, {.pretty = false, .escapeSlashes = true}), R"({"a\/b":1})");
}

TEST(JsonCodingTest, NonFiniteNumbersFailTheWholeEncoding) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        json value;
        const char* where;
    };
    // The place is a slash-separated path with array indexes counted from 0, so the infinity in
    // the second line is "/lines/1/t". A bare number has no members to name and gives "/".
    const Case cases[] = {
        {nan, "/"},
        {-inf, "/"},
        {json{{"lines", json::array({json{{"t", 1.0}}, json{{"t", inf}}})}}, "/lines/1/t"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(encodeJson(c.value, {}, &error));
        // Looks only for the path inside the message, so the wording around it may change.
        EXPECT_NE(error.find(c.where), std::string::npos) << error;
    }
}

TEST(JsonCodingTest, DecodeRoundTripAndFaults) {
    json value = {{"a", json::array({1, 2.5, "x/y", nullptr, true})}, {"b", json{{"c", "中"}}}};
    // "x/y" is written as "x\/y" here and must read back without the backslash.
    EXPECT_EQ(decodeJson(encoded(value, {.escapeSlashes = true})), value);
    // Invalid UTF-8 inside a string is a fault when reading, although the encoder replaces it when
    // writing.
    for (const char* bad : {"", "{", "{\"a\":1} x", "{\"a\":1,}", "// c\n{}", "{\"a\": \"\xff\"}", "[NaN]"}) {
        std::string error;
        EXPECT_FALSE(decodeJson(bad, &error)) << bad;
        EXPECT_FALSE(error.empty());
    }
    EXPECT_EQ(decodeJson("  [1]\n"), json::array({1}));
}

TEST(JsonCodingTest, DecodeRefusesDeepNesting) {
    // Puts all the opening brackets before all the closing ones: nested(2, '[', ']') is "[[]]",
    // two levels deep.
    auto nested = [](int levels, char open, char close) {
        return std::string(size_t(levels), open) + std::string(size_t(levels), close);
    };
    // The limit itself is still allowed; one level more is refused, with a message that names the
    // reason.
    EXPECT_TRUE(decodeJson(nested(kMaxJsonDepth, '[', ']')));
    std::string error;
    EXPECT_FALSE(decodeJson(nested(kMaxJsonDepth + 1, '[', ']'), &error));
    EXPECT_NE(error.find("nested deeper"), std::string::npos);
    std::string objects;
    // Objects must count towards the depth as arrays do. The text is balanced and valid JSON, so
    // depth is the one reason to refuse it.
    for (int i = 0; i < 50000; ++i) objects += "{\"a\":";
    objects += "1" + std::string(50000, '}');
    EXPECT_FALSE(decodeJson(objects));
    EXPECT_TRUE(decodeJsonOrDiscarded(objects).is_discarded());
    // Brackets inside strings, escaped quotes included, do not count.
    EXPECT_EQ(decodeJson("[\"\\\"" + nested(1000, '[', '{') + "\"]"),
              json::array({"\"" + nested(1000, '[', '{')}));
}

TEST(JsonCodingTest, Iso8601HoldsFarDatesToFourDigitYears) {
    const Date far = Date(microseconds(int64_t(1.7e18)));  // the year 55,842
    EXPECT_EQ(iso8601(far), "9999-12-31T23:59:59Z");
    // A clamped date reads back as the runtime's own bound, which ties the writer's range to
    // latestDate() and, below, to earliestDate().
    EXPECT_EQ(parseIso8601Strict(iso8601(far)), runtime::latestDate());
    const Date early = sys_days(year(-40) / 1 / 1);
    EXPECT_EQ(iso8601(early), "0000-01-01T00:00:00Z");
    EXPECT_EQ(parseIso8601Strict(iso8601(early)), runtime::earliestDate());
    // 17:30 at eight hours ahead of UTC is 09:30 UTC; the offset is subtracted.
    EXPECT_EQ(parseIso8601Strict("2026-03-01T17:30:00+08:00", true), sys_days(2026y / 3 / 1) + 9h + 30min);
}

TEST(JsonCodingTest, Iso8601DropsTheFraction) {
    struct Case {
        Date date;
        const char* expected;
    };
    // Half a second before 1970 tells rounding down from rounding towards zero: the first gives
    // 23:59:59 of the day before, the second would give 1970-01-01T00:00:00Z.
    const Case cases[] = {
        {sys_days(2026y / 3 / 1) + 9h + 30min, "2026-03-01T09:30:00Z"},
        {sys_days(2026y / 3 / 1) + 9h + 30min + 59s + microseconds(999999), "2026-03-01T09:30:59Z"},
        {sys_days(2024y / 2 / 29) + 23h + 59min + 59s, "2024-02-29T23:59:59Z"},
        {Date(microseconds(-500000)), "1969-12-31T23:59:59Z"},
        {Date(microseconds(0)), "1970-01-01T00:00:00Z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(iso8601(c.date), c.expected);
        EXPECT_EQ(parseIso8601Strict(c.expected), floor<seconds>(c.date));
    }
}

TEST(JsonCodingTest, StrictDecodeAcceptsOnlyTheWrittenForm) {
    // Apart from the empty text, each entry departs from the written form in a single point, so a
    // parser that skips one check fails on a case of its own. The offset is refused because
    // `offsets` is left at false.
    for (const char* bad : {
             "2026-03-01T09:30:00.500Z",  // fraction
             "2026-03-01T09:30:00+00:00", // offset
             "2026-03-01T09:30:00",       // no zone
             "2026-03-01T09:30:00z",
             "2026-03-01 09:30:00Z",
             "2026-02-30T09:30:00Z",      // no such day
             "2026-13-01T09:30:00Z",
             "2026-03-01T24:00:00Z",
             "2026-03-01T09:60:00Z",
             "2026-03-01T09:30:60Z",
             "26-03-01T09:30:00Z",
             "2026-03-01T09:30:00Z ",
             "",
         }) {
        EXPECT_FALSE(parseIso8601Strict(bad)) << bad;
    }
}

TEST(JsonCodingTest, LenientDecode) {
    Date base = sys_days(2026y / 3 / 1) + 9h + 30min;
    struct Case {
        const char* text;
        std::optional<Date> expected;
    };
    // Digits past the microseconds are cut, not rounded: .123456789 gives 123456. A negative
    // offset is added back, so 04:00 at -05:30 is 09:30 UTC. A point without digits, a one-digit
    // offset and February 29 in a common year are refused.
    const Case cases[] = {
        {"2026-03-01T09:30:00Z", base},
        {"2026-03-01T09:30:00.5Z", base + 500ms},
        {"2026-03-01T09:30:00.123456789Z", base + microseconds(123456)},
        {"2026-03-01t09:30:00z", base},
        {"2026-03-01 09:30:00Z", base},
        {"2026-03-01T17:30:00+08:00", base},
        {"2026-03-01T17:30:00+0800", base},
        {"2026-03-01T17:30:00+08", base},
        {"2026-03-01T04:00:00-05:30", base},
        {"2026-03-01T09:30Z", base},
        {"2026-03-01T09:30:00", base},
        {"2026-03-01T09:30:00.Z", std::nullopt},
        {"2026-03-01T09:30:00+8", std::nullopt},
        {"2026-03-01T09:30:00 UTC", std::nullopt},
        {"2026-02-29T09:30:00Z", std::nullopt},
        {"yesterday", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parseIso8601Lenient(c.text), c.expected) << c.text;
}

TEST(JsonCodingTest, OptionalMembersAreLeftOutNotNull) {
    json object = json::object();
    // The empty optional is spelled with its type because T cannot be deduced from std::nullopt;
    // setOptionalDate has a fixed type and takes std::nullopt directly.
    setOptional(object, "dst", std::optional<std::string>());
    setOptional(object, "voice", std::optional<std::int64_t>(3));
    setOptionalDate(object, "endedAt", std::nullopt);
    setDate(object, "startedAt", sys_days(2026y / 3 / 1) + 9h + 30min + 250ms);
    EXPECT_EQ(encoded(object), R"({
  "startedAt" : "2026-03-01T09:30:00Z",
  "voice" : 3
})");
    EXPECT_EQ(dateMember(object, "startedAt"), sys_days(2026y / 3 / 1) + 9h + 30min);
    EXPECT_FALSE(dateMember(object, "endedAt"));
    // "voice" is present but a number, which must give nothing rather than an exception from the
    // text access.
    EXPECT_FALSE(dateMember(object, "voice"));
    EXPECT_FALSE(dateMember(json{{"d", "2026-03-01T09:30:00.1Z"}}, "d"));
}

}  // namespace
}  // namespace ondrel::platform::storage
