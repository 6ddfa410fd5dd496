/*
 * Checks the debug channel's text helpers against tables of input and expected output: number
 * parsing, the report notations, and the splitting and matching of command arguments. The tables
 * are walked with EXPECT rather than ASSERT, so a failing row does not hide the rows after it. The
 * notation test changes the process-wide numeric locale first and sets it back at its end.
 */
#include "app/debug/debug_format.h"

#include <gtest/gtest.h>

#include <clocale>

namespace ondrel::debugcmd {
namespace {

// A row with {} expects nullopt: text that parses only in part, such as "1.2.3" or "2 " with its
// trailing space, must be refused whole, not cut to its leading number.
TEST(DebugNumbers, DecimalNotationOnly) {
    const struct {
        const char* text;
        std::optional<double> value;
    } cases[] = {
        {"2", 2},     {"-1.5", -1.5}, {"+3", 3},  {".25", 0.25},       {"4.", 4},          {"1e3", 1000},
        {"", {}},     {"nan", {}},    {"inf", {}}, {"-inf", {}},        {"0x10", {}},       {"1,5", {}},
        {" 2", {}},   {"2 ", {}},     {"e3", {}},  {"1e", {}},          {"1e999", {}},      {"--1", {}},
        {".", {}},    {"+", {}},      {"abc", {}}, {"1.2.3", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(number(c.text), c.value) << c.text;

    // Stricter than number(): "3.0" is refused although its value is whole, and twenty digits
    // overflow long long and give nullopt instead of a clamped value.
    const struct {
        const char* text;
        std::optional<long long> value;
    } wholes[] = {{"5", 5}, {"-3", -3}, {"+7", 7}, {"3.0", {}}, {"", {}}, {"-", {}}, {"x", {}}, {"99999999999999999999", {}}};
    for (const auto& c : wholes) EXPECT_EQ(whole(c.text), c.value) << c.text;
}

TEST(DebugNotations, ReportForms) {
    // A locale with a decimal comma must not reach any machine text.
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    // The texts are built here, after the setlocale call, so the helpers run under the changed
    // locale.
    const struct {
        std::string written, expected;
    } cases[] = {
        {decimal(60), "60.0"},
        {decimal(0.25), "0.25"},
        {decimal(-1), "-1.0"},
        {fixed1(12.54), "12.5"},
        {fixed1(-1), "-1.0"},
        {array({}), "[]"},
        {array({"a", "b \"c\""}), "[\"a\", \"b \\\"c\\\"\"]"},
        {list({"1", "2"}), "[1, 2]"},
        {caseText("idle"), "idle"},
        {caseText("moved", {{"to", inQuotes("USB")}}), "moved(to: \"USB\")"},
        {caseText("appLeft", {{"", inQuotes("Zoom")}}), "appLeft(\"Zoom\")"},
        {optionalRect(std::vector<double>{10, 20.5, 300, 40}), "Optional((10.0, 20.5, 300.0, 40.0))"},
        {optionalRect(std::nullopt), "nil"},
        {dateText(platform::runtime::Date(std::chrono::seconds(1781632800))), "2026-06-16 18:00:00 +0000"},
        {flag(true) + flag(false), "truefalse"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
    // The locale belongs to the process; left changed, it would reach the tests that run after
    // this one.
    std::setlocale(LC_NUMERIC, "C");
}

TEST(DebugPieces, SplitsDropEmptyPieces) {
    EXPECT_EQ(items(",a,,b,", ','), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(items("", ','), std::vector<std::string>{});
    EXPECT_EQ(twoPieces("a=b=c", '='), (std::vector<std::string>{"a", "b=c"}));
    EXPECT_EQ(twoPieces("=a", '='), std::vector<std::string>{"a"});
    EXPECT_EQ(twoPieces("a=", '='), std::vector<std::string>{"a"});
    EXPECT_EQ(twoPieces("==", '='), std::vector<std::string>{});
    EXPECT_TRUE(containsIgnoringCase("Ondrel Microphone", "microPHONE"));
    // An empty part matches any name, so a device lookup with an empty argument takes the first
    // device.
    EXPECT_TRUE(containsIgnoringCase("USB Mic", ""));
    EXPECT_FALSE(containsIgnoringCase("USB Mic", "usb mics"));
}

}  // namespace
}  // namespace ondrel::debugcmd
