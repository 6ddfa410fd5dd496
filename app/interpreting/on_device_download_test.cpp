/*
 * Tests the download coroutine and the view modifier against a simulated engine. The fixture
 * installs that engine globally and backs the binding with its own `wanted` member, so a test can
 * see the pair being cleared, the languages requested and the number of `done` calls.
 */
#include "app/interpreting/on_device_download.h"

#include <gtest/gtest.h>

#include "app/settings/captured_log.h"
#include "platform/translation/simulated_engine.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/temp_dir_fixture.h"

namespace ondrel {
namespace {

using Pair = OnDeviceTranslation::Pair;

class TranslationDownloadTest : public ondrel::testing::MainLoopTest {
protected:
    // `engine` has its initializer at the member, so it already exists when this body runs. The
    // destructor takes it out again so that later tests don't inherit it.
    TranslationDownloadTest() { platform::translation::setEngine(engine); }
    ~TranslationDownloadTest() override { platform::translation::setEngine(nullptr); }

    TranslationDownloadBinding binding() {
        return {[this] { return wanted; }, [this](std::optional<Pair> p) { wanted = std::move(p); }};
    }

    // Must stay ahead of `log`, whose initializer asks it for a path.
    ondrel::testing::ScopedTempDirs dirs;
    CapturedLog log{dirs.tmp() / "debug.log"};
    std::shared_ptr<platform::translation::SimulatedEngine> engine =
        std::make_shared<platform::translation::SimulatedEngine>();
    std::optional<Pair> wanted = Pair{"zh-CN", "en"};
    int done = 0;
};

TEST_F(TranslationDownloadTest, ADownloadAsksForTheEnginesLanguagesThenClearsThePairAndRechecks) {
    // One successful and one failing run. The pair is set again each time because the run before
    // has cleared it.
    for (auto failure : {std::optional<std::string>(), std::optional<std::string>("the user declined")}) {
        wanted = Pair{"zh-CN", "en"};
        engine->prepareFailure = failure;
        ondrel::testing::runTask(downloadTranslationPair(*wanted, binding(), [this] { ++done; }));
        EXPECT_EQ(wanted, std::nullopt);
        EXPECT_EQ(engine->prepared.back(), (platform::translation::SimulatedEngine::LanguagePair{"zh-Hans", "en"}));
    }
    // The counts add up over both runs: two `done` calls and two engine requests, one for each
    // outcome.
    EXPECT_EQ(done, 2) << "a failed download is followed by the same re-check";
    EXPECT_TRUE(log.contains("translation download: the user declined"));
    EXPECT_EQ(engine->prepared.size(), 2u);
}

TEST_F(TranslationDownloadTest, WithoutDownloadsTheContentComesBackAsItWas) {
    // Replaces the engine the fixture installed. `wanted` still holds its initial pair, so there
    // is something to download, yet nothing may start.
    platform::translation::setEngine(nullptr);
    auto content = platform::ui::Text("content");
    auto modified = onDeviceTranslationDownload(content, binding(), [this] { ++done; });
    runUntilIdle();
    // An equal tag shows that no modifier was wrapped around the content.
    EXPECT_EQ(modified.tag(), content.tag());
    EXPECT_EQ(done, 0);
    EXPECT_TRUE(engine->prepared.empty());
}

}  // namespace
}  // namespace ondrel
