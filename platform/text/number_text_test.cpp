/*
 * Checks decimalText for whole, fractional, very large and infinite doubles, and for floats.
 */
#include "platform/text/number_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace ondrel::platform::text {
namespace {

// Negative zero keeps its sign, as to_chars writes "-0".
TEST(DecimalText, ShortestFormWithAFractionAfterWholeNumbers) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {48000.0, "48000.0"}, {6.0, "6.0"}, {2.5, "2.5"}, {-0.0, "-0.0"}, {0.1, "0.1"},
        {1e21, "1e+21"},      {std::numeric_limits<double>::infinity(), "inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(decimalText(c.value), c.text) << c.value;
}

// The f suffix picks the float overload; widened to double, 0.1f would print as
// "0.10000000149011612".
TEST(DecimalText, FloatsKeepTheirOwnPrecision) {
    EXPECT_EQ(decimalText(0.1f), "0.1");
    EXPECT_EQ(decimalText(0.02f), "0.02");
    EXPECT_EQ(decimalText(3.0f), "3.0");
}

}  // namespace
}  // namespace ondrel::platform::text
