/*
 * Checks the ranking with scripted steps on a loop whose time the tests move by hand. Steps that
 * sleep for set times make the finishing order known, and the tests read the result after
 * advancing past, or just short of, the slowest step.
 */
#include "app/listening/language_detector.h"

#include <gtest/gtest.h>

#include "testing/support/main_loop_fixture.h"

namespace ondrel {
namespace {

namespace runtime = platform::runtime;
using namespace std::chrono_literals;
using LanguageDetector::Candidate;

class LanguageDetectorTest : public ondrel::testing::MainLoopTest {
protected:
    // Ten seconds outlast the steps passed in here, whose longest sleep is 300 ms. An empty
    // optional means rank had not returned by then, which differs from a returned empty list.
    std::optional<std::vector<Candidate>> run(std::vector<Lang> candidates, LanguageDetector::Step step = {}) {
        std::optional<std::vector<Candidate>> out;
        auto task = runtime::spawn([&]() -> runtime::Task<void> {
            out = co_await LanguageDetector::rank({}, candidates, step);
        });
        advance(10s);
        return out;
    }
};

// An empty candidate list takes the early return, while the full list goes through the default
// step, which answers none for each language.
TEST_F(LanguageDetectorTest, TheRunningSystemsStepRanksNothing) {
    ASSERT_TRUE(run({}));
    EXPECT_TRUE(run({})->empty());
    auto ranked = run(sourceLanguages());
    ASSERT_TRUE(ranked);
    EXPECT_TRUE(ranked->empty());
}

// By delay the answers finish as es-ES, ja-JP, de-DE, en-US; by score the two at 0.9 come first,
// then 0.5 and 0.2.
TEST_F(LanguageDetectorTest, AnswersAreSortedByScoreKeepingTheFinishingOrderOfEqualScores) {
    // Locale -> (delay, score); "fr-FR" answers nothing.
    const std::map<std::string, std::pair<std::chrono::milliseconds, double>> script = {
        {"en-US", {300ms, 0.9}}, {"ja-JP", {100ms, 0.5}}, {"de-DE", {200ms, 0.9}}, {"es-ES", {50ms, 0.2}}};
    auto step = [&](std::vector<PCMBufferPtr>, Lang lang) -> runtime::Task<std::optional<Candidate>> {
        auto it = script.find(lang.locale);
        if (it == script.end()) co_return std::nullopt;
        co_await runtime::sleepFor(it->second.first);
        co_return Candidate{lang, 0.8, 4, "text", it->second.second};
    };
    std::vector<Lang> candidates;
    for (const auto& l : sourceLanguages())
        if (l.locale != "zh-CN") candidates.push_back(l);
    auto ranked = run(candidates, step);
    ASSERT_TRUE(ranked);
    std::vector<std::string> locales;
    for (const auto& c : *ranked) locales.push_back(c.lang.locale);
    // de-DE finished before en-US at the same score.
    EXPECT_EQ(locales, (std::vector<std::string>{"de-DE", "en-US", "ja-JP", "es-ES"}));
}

TEST_F(LanguageDetectorTest, ItReturnsOnlyAfterEveryStepFinished) {
    bool slowDone = false;
    auto step = [&](std::vector<PCMBufferPtr>, Lang lang) -> runtime::Task<std::optional<Candidate>> {
        if (lang.locale == "ja-JP") {
            co_await runtime::sleepFor(5s);
            slowDone = true;
        }
        co_return Candidate{lang, 0.8, 4, "", 0.5};
    };
    const std::vector<Lang> two = {sourceLanguages()[0], sourceLanguages()[1]};
    std::optional<std::vector<Candidate>> out;
    auto task = runtime::spawn([&]() -> runtime::Task<void> { out = co_await LanguageDetector::rank({}, two, step); });
    advance(4900ms);
    EXPECT_FALSE(out);
    advance(200ms);
    ASSERT_TRUE(out);
    EXPECT_TRUE(slowDone);
    EXPECT_EQ(out->size(), 2u);
}

}  // namespace
}  // namespace ondrel
