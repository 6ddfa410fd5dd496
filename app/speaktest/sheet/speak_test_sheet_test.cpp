/*
 * Runs the speak test sheet in a UI host over a real model, tapping controls found by text or id
 * and checking phases, screen and pasteboard. The larger fixture prepares simulated audio,
 * scripted AI replies and settings, makes the model and then renders the sheet. Its tests drive
 * the event loop until a phase is reached, while the fixture records phase changes and running
 * stages. The smaller fixture covers a sheet without that setup, and the diagnostics page.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "app/aisettings/view/stand_in_service_test.h"
#include "app/coordinator/app_model_test_fixture.h"
#include "app/diagnostics/page/diagnostics_page.h"
#include "app/live/palette.h"
#include "app/speaking/voice_catalog.h"
#include "app/speaktest/sheet/speak_test_sheet.h"
#include "platform/audio/sim_audio_fixture.h"
#include "platform/ui/host.h"

namespace ondrel::coordinator_test {
namespace {

namespace ui = platform::ui;
using ui::Query;
using ondrel::testing::RecordedRequest;
using ondrel::testing::ScriptedReply;
using Phase = SpeakTester::Phase;

// Adds nothing to the base; it gives these tests a suite of their own, without the driver and
// scripted replies set up below.
class ModelViewsTest : public AppModelTest {};

const std::string kOriginal = "我们下周三把方案定下来，然后再约一次评审。";
const std::string kTranslation = "We will settle the plan next Wednesday and then hold another review.";

// The sheet over the model's own tester, the whole path real: the speaking engine on the simulated audio
// system with the built driver's virtual microphone, espeak-ng voices, the AI stand-in hearing, translating
// and judging.
class SpeakTestSheetRun : public AppModelTest {
protected:
    SpeakTestSheetRun() {
        // Kept in a flag because a fatal assertion cannot be used in a constructor; the tests that
        // need the driver assert it first.
        installed = platform::audio::testing::installBuiltDriver(*system);
        // The restart comes after the installation so that the audio server can load the new
        // driver.
        system->restartServer();
        // The microphone hears a steady 440 Hz tone, worked out from the frame number at 48000
        // frames per second. What it is taken to say comes from the scripted reply.
        system->setInputSignal(mic, [](uint64_t frame, uint32_t) {
            return 0.3f * static_cast<float>(std::sin(frame * 2 * M_PI * 440 / 48000));
        });
        ai.setHandler([this](const RecordedRequest& r) -> std::optional<ScriptedReply> {
            if (!r.path.ends_with("/chat/completions")) return std::nullopt;
            // A judging request is known by this phrase in its prompt; other chat requests get the
            // sentence and its translation. If the prompt's wording changes, the judge would be
            // answered with a translation.
            if (r.body.find("Score from 0 to 100") == std::string::npos)
                return ScriptedReply::chatCompletion("ORIGINAL: " + kOriginal + "\nTRANSLATION: " + kTranslation);
            auto reply = ScriptedReply::chatCompletion(R"({"score": 88, "issue": ""})");
            // Read when the request arrives, so a test can set the delay after construction. The
            // body moves into a delayed chunk and is cleared, so the answer isn't also sent at
            // once.
            if (judgeDelay > 0ms) {
                reply.chunks = {{judgeDelay, reply.body}};
                reply.body.clear();
            }
            return reply;
        });
        // The settings are written before make(), so the model finds them when it is created.
        defaults->setBool("speakEnabled", true);
        defaults->setString("speakFrom", "zh-CN");
        defaults->setString("speakTo", "en");
        defaults->setString("aiProvider", "dora");
        AIKey::cache("dora", std::nullopt);
        make();
        useStandInFor(*model, ai.url("/v1/"), "dora", "sk-dora-0123456789abcdef");
        // The translation in one of this machine's voices, which the stand-in's speech could not stand for.
        const auto voices = VoiceCatalog::system("en");
        // Without an English system voice the model's voice stays as it was, and the first test's
        // check for a "system:" voice reports that.
        if (!voices.empty()) model->setVoice(voices.front().id, "en");
        // Subscribed before a run can start. The sink isn't called for the current value, so the
        // recorded lists begin at preparing and not at idle.
        phases = model->speakTester().phase.sink([this](const Phase& p) { seen.push_back(p); });
        host = std::make_unique<ui::Host>([this] { return ui::View(speakTestSheet(*model, [this] { ++closes; })); },
                                          ui::Size{560, 900});
        host->render();
    }
    ~SpeakTestSheetRun() override {
        // The order matters: the sheet goes first, as its callbacks point into the model. The
        // phase subscription ends next, so the cancel below adds nothing to the list.
        host.reset();
        phases.cancel();
        if (model) model->speakTester().cancel();
    }

    SpeakTester& tester() { return model->speakTester(); }
    // Drives the run, rendering the sheet at every step and noting which stage rows showed as running.
    bool run(const std::function<bool()>& done) {
        return drive([&] {
            host->render();
            // A stage is noted when it differs from the last one noted, so a row that stays
            // running over many renders counts once. A step back would add a smaller number, which
            // the sorted check in the first test catches.
            for (int i = 0; i < 5; ++i)
                if (auto row = host->find(Query::id("stage" + std::to_string(i))); row && row->find(Query::role("progressView")))
                    if (running.empty() || running.back() != i) running.push_back(i);
            return done();
        });
    }
    // Waits for both values, since the phase and the result are published separately and the
    // checks need the result.
    bool finished() { return run([&] { return tester().phase.peek() == Phase::done && tester().result.peek(); }); }
    void expectPassedOnScreen() {
        ASSERT_TRUE(tester().result.peek());
        EXPECT_TRUE(tester().result.peek()->passed()) << tester().result.peek()->report();
        EXPECT_EQ(host->get(Query::id("title")).text(), "对方听得到，也听得懂");
        EXPECT_EQ(*host->get(Query::id("verdict")).fill(), Palette::ok);
        EXPECT_TRUE(host->find(Query::id("heard")));
        EXPECT_TRUE(host->find(Query::text(kOriginal)));
        EXPECT_TRUE(host->find(Query::text(kTranslation)));
        // The number is the score in the scripted judge's reply.
        EXPECT_TRUE(host->find(Query::text("一致 88")));
        EXPECT_TRUE(host->find(Query::id("latency")));
        EXPECT_TRUE(host->find(Query::text("再试一句")));
    }

    // Member initializers run before the constructor's body, so the simulated audio is already
    // tied to the loop's clock when the driver is installed.
    platform::runtime::Timer pump = system->runOnClock(10ms, loop());
    bool installed = false;
    std::chrono::milliseconds judgeDelay{0};
    std::vector<Phase> seen;
    std::vector<int> running;
    platform::runtime::Subscription phases;
    int closes = 0;
    std::unique_ptr<ui::Host> host;
};

TEST_F(SpeakTestSheetRun, TheSampleSentenceFromStartToTheResult) {
    ASSERT_TRUE(installed);
    ASSERT_TRUE(model->voiceID("en").value_or("").starts_with("system:")) << "a voice of this machine";
    host->get(Query::text("用示例句子")).tap();
    host->get(Query::text("开始")).tap();
    ASSERT_TRUE(finished()) << log.text();
    expectPassedOnScreen();
    // The sample sentence needs no speaker, so the run skips ready and talking.
    EXPECT_EQ(seen, (std::vector<Phase>{Phase::preparing, Phase::working, Phase::scoring, Phase::done}));
    // The running mark went down the stage list without going back.
    ASSERT_FALSE(running.empty());
    EXPECT_TRUE(std::is_sorted(running.begin(), running.end())) << ::testing::PrintToString(running);
    EXPECT_EQ(running.front(), 0) << "the sentence first";
    EXPECT_EQ(running.back(), 4) << "the virtual microphone while scoring";

    host->get(Query::text("复制报告")).tap();
    EXPECT_EQ(ui->pasteboardString(), tester().result.peek()->report());
    // The sheet must be rendered again before the changed button label can be found.
    host->render();
    EXPECT_TRUE(host->find(Query::text("已复制")));
    host->get(Query::text("完成")).tap();
    EXPECT_EQ(closes, 1);
}

TEST_F(SpeakTestSheetRun, TheTalkButtonHeldAndLetGoOutsideTheWindow) {
    ASSERT_TRUE(installed);
    // The sample sentence isn't chosen here, so the run stops at ready and waits for the talk
    // button.
    host->get(Query::text("开始")).tap();
    ASSERT_TRUE(run([&] { return tester().phase.peek() == Phase::ready; })) << log.text();
    auto talk = host->get(Query::id("talk")).frame();
    const ui::Point centre{talk.midX(), talk.midY()};
    ASSERT_TRUE(host->mouseDown(centre));
    EXPECT_EQ(tester().phase.peek(), Phase::talking) << "a press without movement begins";
    // Holds the button for 150 steps of 10 ms, 1.5 s of speech, while the pointer drifts 149 to
    // the right and 298 down.
    for (int step = 0; step < 150; ++step) {
        host->mouseDragged({centre.x + step, centre.y + 2 * step});
        advance(10ms);
    }
    host->mouseDragged({-40, -80});
    // The release happens outside the window and must still reach the button, or talking would
    // never end.
    host->mouseUp({-40, -80});
    EXPECT_EQ(tester().phase.peek(), Phase::working);
    ASSERT_TRUE(finished()) << log.text();
    expectPassedOnScreen();
    // Dragging away and on must not begin a second recording.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), Phase::talking), 1);
    EXPECT_EQ(seen, (std::vector<Phase>{Phase::preparing, Phase::ready, Phase::talking, Phase::working,
                                        Phase::scoring, Phase::done}));
    EXPECT_TRUE(tester().result.peek()->micURL) << "the voice was recorded";
}

TEST_F(SpeakTestSheetRun, CancelWhileScoringStopsTheRunAndCloses) {
    ASSERT_TRUE(installed);
    // Holds back the judge's answer for 2 s, which keeps the run in scoring long enough to cancel
    // it.
    judgeDelay = 2000ms;
    host->get(Query::text("用示例句子")).tap();
    host->get(Query::text("开始")).tap();
    ASSERT_TRUE(run([&] { return tester().phase.peek() == Phase::scoring; })) << log.text();
    EXPECT_TRUE(host->find(Query::text("正在重新听写对方收到的声音…")));
    host->get(Query::text("取消")).tap();
    EXPECT_EQ(tester().phase.peek(), Phase::idle);
    EXPECT_EQ(closes, 1);
    // The condition is never met, so this runs for the full 3 s, past the 2 s delay, and gives the
    // late answer time to arrive.
    drive([] { return false; }, 3s);
    EXPECT_EQ(tester().phase.peek(), Phase::idle) << "the judge's late answer publishes nothing";
    EXPECT_EQ(tester().result.peek(), std::nullopt);
}

TEST_F(SpeakTestSheetRun, CopyWithoutAResultCopiesNothing) {
    host->get(Query::text("用示例句子")).tap();
    host->get(Query::text("开始")).tap();
    ASSERT_TRUE(finished()) << log.text();
    // Clears the result by hand while the phase stays done, so the copy button is still on screen
    // with nothing to report.
    tester().result.set(std::nullopt);
    ui->setPasteboardString("old");
    host->render();
    host->get(Query::text("复制报告")).tap();
    // The copy does write: the old text is replaced by an empty string, and the button still says
    // it has copied.
    EXPECT_EQ(ui->pasteboardString(), "");
    host->render();
    EXPECT_TRUE(host->find(Query::text("已复制")));
}

TEST_F(ModelViewsTest, SheetDrivesTheRealTester) {
    AppModel& m = make();
    int closes = 0;
    ui::Host host([&] { return ui::View(speakTestSheet(m, [&] { ++closes; })); }, {560, 900});
    host.render();
    host.get(Query::text("用示例句子")).tap();
    EXPECT_EQ(m.speakTester().mode.peek(), SpeakTester::Mode::sample);
    host.get(Query::text("开始")).tap();
    // Cancelled while it runs: left to run until idle, a run without a virtual microphone can end first.
    ASSERT_TRUE(waitFor([&] { return m.speakTester().phase.peek() != SpeakTester::Phase::idle; }));
    host.render();
    EXPECT_TRUE(host.find(Query::id("stages")));
    host.get(Query::text("取消")).tap();
    EXPECT_EQ(m.speakTester().phase.peek(), SpeakTester::Phase::idle);
    EXPECT_EQ(closes, 1);
    // Lets the cancelled run finish first, so the second tap meets a tester with no work left
    // over.
    platform::runtime::RunLoop::main().runUntilIdle();  // the cancelled run ends
    host.render();
    host.get(Query::text("取消")).tap();  // idle: only closes
    EXPECT_EQ(closes, 2);
}

TEST_F(ModelViewsTest, DiagnosticsPageReadsTheModel) {
    AppModel& m = make();
    ui::Host host([&] { return ui::View(diagnosticsView(m)); }, {640, 900});
    host.render();
    EXPECT_TRUE(host.find(Query::text("开始同传后，这里会显示每句话的耗时")));
    EXPECT_TRUE(host.find(Query::text("未连接")));
    host.get(Query::text("打开日志")).tap();
    // Stops here if no URL was opened, because back() on an empty list is undefined.
    ASSERT_FALSE(ui->openedURLs.empty());
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the rest of the name open.
    EXPECT_EQ(ui->openedURLs.back().rfind("file:///tmp/ondrel-dev-debug", 0), 0u);
}

}  // namespace
}  // namespace ondrel::coordinator_test
