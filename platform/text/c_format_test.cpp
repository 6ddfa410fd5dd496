#include "platform/text/c_format.h"

#include <clocale>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "platform/text/localization.h"

namespace ondrel::platform::text {
namespace {

// The process under a comma-decimal locale with German month names, as setlocale(LC_ALL, "") gives a German
// desktop; the locale comes from scripts/setup.
class CommaLocaleTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = std::setlocale(LC_ALL, nullptr);
        ASSERT_TRUE(std::setlocale(LC_ALL, "de_DE.UTF-8")) << "scripts/setup generates de_DE.UTF-8";
    }
    void TearDown() override { std::setlocale(LC_ALL, previous_.c_str()); }
    std::string previous_;
};

TEST_F(CommaLocaleTest, FormatsWriteAPoint) {
    EXPECT_EQ(cFormat("%.1f s", 2.25), "2.2 s");
    EXPECT_EQ(cFormat("%g %g", 12.5, 0.125), "12.5 0.125");
    EXPECT_EQ(cFormat("%s=%.3f (%d)", "p80", 0.2, 7), "p80=0.200 (7)");
    const std::string longText(300, 'x');
    EXPECT_EQ(cFormat("%s %.1f", longText.c_str(), 1.5), longText + " 1.5");
    // The interface's own formatting of numbers in texts.
    EXPECT_EQ(interpolate("%.2f s", {1.5}), "1.50 s");
}

TEST_F(CommaLocaleTest, DecimalsReadThePointAndNothingElse) {
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"7", 7.0},       {"2.5", 2.5},      {"-3", -3.0},    {"+1.5", 1.5},  {"1e3", 1000.0}, {".5", 0.5},
        {"2,5", std::nullopt}, {"", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt},
        {"-inf", std::nullopt}, {"0x10", std::nullopt}, {"1.5s", std::nullopt}, {" 1", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parseDecimal(text), expected) << text;
}

TEST_F(CommaLocaleTest, TheScopeGivesCLibraryCallsTheCLocale) {
    std::tm tm{};
    {
        CLocaleScope c;
        ASSERT_TRUE(::strptime("Wed, 16 Dec 2026 18:00:05", "%a, %d %b %Y %H:%M:%S", &tm));
    }
    EXPECT_EQ(tm.tm_mon, 11);
    // Outside it, the process locale is back.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", 1.5);
    EXPECT_STREQ(buf, "1,5");
}

}  // namespace
}  // namespace ondrel::platform::text
