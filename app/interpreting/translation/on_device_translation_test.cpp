/*
 * Checks the on-device translation states against a simulated engine, in-memory defaults and a
 * virtual clock. The fixture puts its own engine and defaults in the global slots, and each test
 * scripts the engine's answers and then reads back the state, the questions asked, the stored list
 * or the log. Waiting costs no real time, because the settled check is run by advancing the loop's
 * clock and the seconds are measured on that same clock.
 */
#include "app/interpreting/translation/on_device_translation.h"

#include <gtest/gtest.h>

#include "app/settings/captured_log.h"
#include "platform/storage/defaults.h"
#include "platform/translation/simulated_engine.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel {
namespace {

using namespace std::chrono_literals;
using platform::translation::Availability;
using platform::translation::SimulatedEngine;
using Pair = OnDeviceTranslation::Pair;

// `engine` and `defaults` are shared with the global slots, so a test that changes them through
// the fixture changes what the checked code sees.
class OnDeviceTranslationTest : public ondrel::testing::MainLoopTest {
protected:
    // The members below are already built when this body runs, so both can be installed here.
    OnDeviceTranslationTest() {
        platform::storage::Defaults::setStandard(defaults);
        platform::translation::setEngine(engine);
    }
    // The slots are global; clearing them keeps this test's engine and defaults from reaching the
    // next one.
    ~OnDeviceTranslationTest() override {
        platform::translation::setEngine(nullptr);
        platform::storage::Defaults::setStandard(nullptr);
    }

    OnDeviceTranslation state(std::string source, std::string target) {
        return *ondrel::testing::runTask(OnDeviceTranslation::state(std::move(source), std::move(target)));
    }
    // Runs a settled check on the virtual clock; the seconds it waited come back too.
    std::pair<OnDeviceTranslation, double> settled(Pair pair) {
        // Stays empty until the check has finished, which is the signal the clock is advanced for.
        std::optional<OnDeviceTranslation> result;
        auto start = loop().now();
        auto handle = platform::runtime::spawn([&, pair]() -> platform::runtime::Task<void> {
            result = co_await OnDeviceTranslation::settledState(pair);
        });
        // The longest settled check waits three seconds, so the limit of ten is reached only when
        // a check hangs.
        advanceUntil([&] { return result.has_value(); }, 10s);
        EXPECT_TRUE(handle.isDone());
        // After a hang there is no result to return; `unsupported` fills the gap, and the
        // expectation above has already failed.
        return {result.value_or(OnDeviceTranslation::unsupported),
                std::chrono::duration<double>(loop().now() - start).count()};
    }
    std::vector<std::string> installed() const {
        return defaults->stringArray("free.installedPairs").value_or(std::vector<std::string>{});
    }

    ondrel::testing::ScopedTempDirs dirs;
    CapturedLog log{dirs.tmp() / "debug.log"};
    std::shared_ptr<platform::storage::MemoryDefaults> defaults = std::make_shared<platform::storage::MemoryDefaults>();
    std::shared_ptr<SimulatedEngine> engine = std::make_shared<SimulatedEngine>();
};

TEST_F(OnDeviceTranslationTest, StatesOfTheEngineAndOfAnOlderSystem) {
    engine->answers[{"zh-Hans", "en"}] = {Availability::installed};
    engine->answers[{"en", "zh-Hant"}] = {Availability::supported};
    EXPECT_EQ(state("zh-CN", "en"), OnDeviceTranslation::ready);
    EXPECT_EQ(state("en", "zh-TW"), OnDeviceTranslation::needsDownload);
    // "zh-HK" has no script mapping and goes to the engine as it is; no answer was scripted for
    // that pair.
    EXPECT_EQ(state("pt", "zh-HK"), OnDeviceTranslation::unsupported);
    EXPECT_EQ(state("ja", "ja"), OnDeviceTranslation::ready);
    std::vector<SimulatedEngine::LanguagePair> asked{{"zh-Hans", "en"}, {"en", "zh-Hant"}, {"pt", "zh-HK"}};
    EXPECT_EQ(engine->asked, asked) << "equal languages never reach the engine";

    // With the engine taken away, only the order of the checks in `state` keeps "en" to "en"
    // ready.
    platform::translation::setEngine(nullptr);  // this system: no engine
    EXPECT_EQ(state("en", "zh-CN"), OnDeviceTranslation::needsNewerMac);
    EXPECT_EQ(state("en", "en"), OnDeviceTranslation::ready);
    EXPECT_EQ(OnDeviceTranslation(OnDeviceTranslation::needsDownload).name(), "needsDownload");
    EXPECT_EQ(OnDeviceTranslation::key({"en", "zh-CN"}), "en\u2192zh-CN");
}

TEST_F(OnDeviceTranslationTest, APairOnceInstalledIsAskedAgainWhileItSaysDownload) {
    struct Case {
        std::vector<Availability> answers;
        OnDeviceTranslation result;
        int rechecks;
    };
    // The first case scripts one answer but expects four questions, so it relies on the engine
    // repeating its last answer. In the second, the first question and first recheck say
    // `supported` and the second recheck says `installed`: two rechecks, two seconds.
    std::vector<Case> cases{
        {{Availability::supported}, OnDeviceTranslation::needsDownload, 3},
        {{Availability::supported, Availability::supported, Availability::installed}, OnDeviceTranslation::ready, 2},
        {{Availability::supported, Availability::unsupported}, OnDeviceTranslation::unsupported, 1},
    };
    for (const auto& c : cases) {
        // A new engine starts with an empty `asked` list, so the count below belongs to this case
        // alone.
        engine = std::make_shared<SimulatedEngine>();
        platform::translation::setEngine(engine);
        // This entry is what makes the check doubt `needsDownload`; without it there would be one
        // question and no wait.
        defaults->setStringArray("free.installedPairs", {"en\u2192zh-CN"});
        engine->answers[{"en", "zh-Hans"}] = c.answers;
        auto [result, waited] = settled({"en", "zh-CN"});
        EXPECT_EQ(result, c.result);
        EXPECT_DOUBLE_EQ(waited, c.rechecks) << "one second before each question";
        // One question before the loop plus one for each recheck.
        EXPECT_EQ(engine->asked.size(), static_cast<std::size_t>(1 + c.rechecks));
        EXPECT_TRUE(log.contains("free translation: en\u2192zh-CN read " + std::string(c.result.name()) + " after " +
                                 std::to_string(c.rechecks) + " more tries"))
            << log.text();
    }
}

TEST_F(OnDeviceTranslationTest, ANeverInstalledPairIsNotAskedAgainAndReadyPairsAreRemembered) {
    engine->answers[{"en", "zh-Hans"}] = {Availability::supported};
    auto [result, waited] = settled({"en", "zh-CN"});
    EXPECT_EQ(result, OnDeviceTranslation::needsDownload);
    EXPECT_EQ(waited, 0);
    EXPECT_EQ(engine->asked.size(), 1u);
    EXPECT_TRUE(installed().empty());

    // Neither of these pairs is checked below; they show that stored entries survive later writes.
    defaults->setStringArray("free.installedPairs", {"ja\u2192en", "zz\u2192en"});
    engine->answers[{"en", "zh-Hans"}] = {Availability::installed};
    engine->answers[{"fr", "en"}] = {Availability::installed};
    EXPECT_EQ(settled({"en", "zh-CN"}).first, OnDeviceTranslation::ready);
    EXPECT_EQ(settled({"fr", "en"}).first, OnDeviceTranslation::ready);
    // The second check of the same pair finds it in the list already and must not add it twice.
    EXPECT_EQ(settled({"fr", "en"}).first, OnDeviceTranslation::ready);
    std::vector<std::string> expected{"en\u2192zh-CN", "fr\u2192en", "ja\u2192en", "zz\u2192en"};
    EXPECT_EQ(installed(), expected) << "sorted, no duplicates, nothing removed";

    // The key now holds a string where a list is expected, so the next ready pair starts a new
    // list.
    defaults->setString("free.installedPairs", "not a list");
    EXPECT_EQ(settled({"fr", "en"}).first, OnDeviceTranslation::ready);
    EXPECT_EQ(installed(), std::vector<std::string>{"fr\u2192en"}) << "an unreadable value counts as empty";
}

}  // namespace
}  // namespace ondrel
