// The text helpers are called from engine threads as well as the main thread.
#include <thread>

#include <gtest/gtest.h>

#include "platform/text/date_format.h"
#include "platform/text/localization.h"
#include "platform/text/regex.h"
#include "platform/text/tokenizer.h"
#include "platform/text/unicode.h"

namespace ondrel::platform::text {
namespace {

// Four threads make the same helper calls at once and compare them with fixed answers. Mismatches
// go into an atomic counter, checked once after the join.
TEST(TextConcurrencyTest, HelpersGiveTheSameAnswersOnEveryThread) {
    using namespace std::chrono;
    // 09:30 UTC is 17:30 in Shanghai, eight hours ahead.
    const Date when = sys_days(2026y / 3 / 1) + 9h + 30min;
    // Set before the threads start and reset after they are joined, so the preference stays fixed
    // while they run.
    setPreferredLanguagesForTesting(std::vector<std::string>{"zh-Hans-CN"});
    const Regex annotation = *Regex::make("[(（\\[【][^)）\\]】]*[)）\\]】]|♪");  // shared by all threads
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // At equal `i`, neighbouring threads ask for different locales, mixing both
                // formats.
                const char* locale = (i + t) % 2 ? "en" : "zh-Hans";
                std::string expected = (i + t) % 2 ? "Mar 1, 17:30" : "3月1日 17:30";
                if (formatDate(when, "MMMdHHmm", locale, "Asia/Shanghai") != expected) ++wrong;
                // "e" with its combining accent, two ideographs and a flag made of two code
                // points: four graphemes.
                if (graphemeCount("e\u0301中文🇨🇳") != 4) ++wrong;
                if (localized("说话人 %lld", i) != "说话人 " + std::to_string(i)) ++wrong;
                if (currentTimeZone().empty()) ++wrong;
                // Both "（笑）" and "♪" match and are removed.
                if (annotation.replaceAll("好（笑）的♪", "") != "好的") ++wrong;
                if (wordTokens("我们今天开会", "zh-Hans").size() != 3) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    setPreferredLanguagesForTesting(std::nullopt);
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace ondrel::platform::text
