/*
 * Checks the microphone card and the test result view by rendering them in a test host from chosen
 * installer values. The card tests run once per driver form, and the fixture supplies an installer
 * whose state and test can be set directly. Most of them set values, render and read elements by
 * id; one taps the install button and follows the real installer into its first state. Steps are
 * judged by the colour of their markers, which stepOf translates.
 */
#include "app/onboarding/mic_setup_card.h"

#include <cmath>

#include "app/live/palette.h"
#include "app/onboarding/onboarding_test_support.h"
#include "app/onboarding/test_result_view.h"
#include "platform/ui/host.h"

namespace ondrel {
namespace {

namespace ui = platform::ui;
using namespace std::chrono_literals;
using onboarding_test::Form;
using onboarding_test::InstallerFixture;
using State = VirtualMicInstaller::State;
using Kind = State::Kind;
using ui::Query;
using ui::View;

// How a checklist step shows: done (check mark), active (spinner and its text) or pending (number, detail).
enum class Step { pending, active, done };

// Comparing names instead of enum values makes a failed check print "done" or "active" rather than
// a number.
std::string stepName(Step s) { return s == Step::done ? "done" : s == Step::active ? "active" : "pending"; }

// Reads the step from the fill of its marker: ink means done, the pale accent means active, and
// other fills count as pending. A done marker must also carry the check mark. The title is not
// looked at, so a finished step that is running again still reports done.
Step stepOf(ui::Host& host, int n) {
    auto step = host.get(Query::id("step" + std::to_string(n)));
    auto marker = step.get(Query::id("marker"));
    const auto fill = marker.get(Query::role("shape")).fill();
    if (fill == Palette::ink) {
        EXPECT_EQ(marker.get(Query::role("image")).symbolName(), "checkmark");
        return Step::done;
    }
    if (fill == Palette::accentPale) return Step::active;
    return Step::pending;
}

const TestResult kHeard{true, "", {0.1f, 0.5f}, std::nullopt};
const TestResult kNotHeard{false, "", {0.0f}, std::string("虚拟麦克风未收到声音，请再试一次")};

// One situation: what the installer publishes, whether a driver and a device exist, and what the
// card should show. When ready is true the fields after it are not compared, so those rows leave
// them empty.
struct Row {
    std::string name;
    State state;
    // Driver and device vary separately, because a driver may be installed before the system
    // recognises it, and a device may exist without this driver.
    bool driver;
    bool device;
    std::optional<TestResult> test;
    // Expected: the ready line, or the checklist's tag, steps, what shows below them and the button.
    bool ready;
    std::string tag;
    Step steps[3];
    std::string below;  // "", "result" or "failure"
    std::string button;  // "" when there is none
};

class MicSetupCardTest : public InstallerFixture, public ::testing::WithParamInterface<Form> {
protected:
    // The suite's parameter picks the installer's form, so the card tests below run for both the
    // bundle and the desktop.
    MicSetupCardTest() : InstallerFixture(GetParam()) {}
    std::optional<std::string> name = std::string("Ondrel Microphone");
};

// The rows that are easy to break are the overlaps. Testing after a pass shows three finished
// steps but the busy tag and no button; testing after a failure hides the old result; a failed
// install after a passed test leaves the ready line up, without the failure message.
TEST_P(MicSetupCardTest, TheCardFollowsTheInstallerDiskAndDevice) {
    const State testing{Kind::testing, {}};
    const std::vector<Row> rows{
        {"nothing installed", {}, false, false, std::nullopt, false, "没装", {Step::pending, Step::pending, Step::pending}, "", "一键安装"},
        {"installing", {Kind::installing, {}}, false, false, std::nullopt, false, "进行中", {Step::active, Step::pending, Step::pending}, "", ""},
        {"downloading", {Kind::downloading, {}}, false, false, std::nullopt, false, "进行中", {Step::active, Step::pending, Step::pending}, "", ""},
        {"reloading", {Kind::reloading, {}}, true, false, std::nullopt, false, "进行中", {Step::done, Step::active, Step::pending}, "", ""},
        {"installed, not recognised", {}, true, false, std::nullopt, false, "系统还没认出", {Step::done, Step::pending, Step::pending}, "", "让系统认出它"},
        {"testing", testing, true, true, std::nullopt, false, "进行中", {Step::done, Step::done, Step::active}, "", ""},
        {"testing after a pass", testing, true, true, kHeard, false, "进行中", {Step::done, Step::done, Step::done}, "", ""},
        {"testing after a failure", testing, true, true, kNotHeard, false, "进行中", {Step::done, Step::done, Step::active}, "", ""},
        {"found, never tested", {}, true, true, std::nullopt, false, "还没试音", {Step::done, Step::done, Step::pending}, "", "试音"},
        {"another loopback device", {}, false, true, std::nullopt, false, "还没试音", {Step::done, Step::done, Step::pending}, "", "试音"},
        {"not heard", {}, true, true, kNotHeard, false, "没听到声音", {Step::done, Step::done, Step::pending}, "result", "再试一次"},
        {"heard", {}, true, true, kHeard, true, "", {}, "", ""},
        {"heard, install failed later", State::failed("安装未完成，请再试一次"), true, true, kHeard, true, "", {}, "", ""},
        {"failed, nothing installed", State::failed("安装未完成，请再试一次"), false, false, std::nullopt, false, "没装",
         {Step::pending, Step::pending, Step::pending}, "failure", "一键安装"},
        {"failed, installed", State::failed("系统还没认出它，点“让系统认出它”再试一次"), true, false, std::nullopt, false, "系统还没认出",
         {Step::done, Step::pending, Step::pending}, "failure", "让系统认出它"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Rows without a driver rely on the cleanup at the end of the previous row. Version 2.0
        // stands for an installed driver here; the update note has its own test.
        if (row.driver) installDriver("2.0");
        installer.state.set(row.state);
        installer.test.set(row.test);
        const std::optional<std::string> device = row.device ? name : std::nullopt;
        // The card is copied into the host's closure, but it refers to the fixture's installer, so
        // later changes to the installer reach it.
        MicSetupCard card{installer, device};
        ui::Host host([card] { return View(card); }, {560, 420});
        EXPECT_EQ(bool(host.find(Query::id("ready"))), row.ready);
        if (row.ready) {
            EXPECT_EQ(host.get(Query::id("readyLine")).text(), "Ondrel Microphone · 试音通过，对方听得到");
            EXPECT_TRUE(host.find(Query::text("虚拟麦克风已就绪")));
            // The bars of the passed test stay visible under the ready line.
            EXPECT_TRUE(host.get(Query::id("testResult")).find(Query::id("bars")));
            EXPECT_FALSE(host.find(Query::id("failure")));
        } else {
            EXPECT_EQ(host.get(Query::id("tag")).text(), row.tag);
            EXPECT_EQ(*host.get(Query::id("tag")).foreground(), row.state.isBusy() ? Palette::accentInk : Palette::tertiary);
            for (int i = 0; i < 3; ++i) EXPECT_EQ(stepName(stepOf(host, i + 1)), stepName(row.steps[i])) << "step " << i + 1;
            EXPECT_EQ(bool(host.find(Query::id("testResult"))), row.below == "result");
            EXPECT_EQ(bool(host.find(Query::id("failure"))), row.below == "failure");
            if (row.below == "failure") {
                EXPECT_EQ(host.get(Query::id("failure")).text(), row.state.message);
            }
            auto button = host.find(Query::id("mainButton"));
            // A missing button reads as an empty string, so one comparison covers both its
            // presence and its title.
            EXPECT_EQ(button ? button->text() : "", row.button);
        }
        std::error_code ec;
        // The error_code form does not throw, so a removal error cannot end the test halfway
        // through the table.
        std::filesystem::remove_all(paths.driver(), ec);
        // desktop is null for the bundle form. On the desktop the recorded version has to go too,
        // or the next row would start with a driver.
        if (desktop) desktop->host.version.reset();
    }
}

// With no driver and no device the three steps are pending, which is the state where their details
// show. The texts of steps 1 and 2 depend on the form; step 3 reads the same in both.
TEST_P(MicSetupCardTest, StepDetailsNameWhatTheFormAsks) {
    MicSetupCard card{installer, std::nullopt};
    ui::Host host([card] { return View(card); }, {560, 420});
    const bool onDesktop = GetParam() == Form::desktop;
    EXPECT_EQ(host.get(Query::id("step1")).get(Query::id("detail")).text(), onDesktop ? "只为当前用户添加，不用输密码" : "输一次电脑密码");
    EXPECT_EQ(host.get(Query::id("step2")).get(Query::id("detail")).text(), onDesktop ? "不会打断正在播放的声音" : "声音会短暂中断约 1 秒");
    EXPECT_EQ(host.get(Query::id("step3")).get(Query::id("detail")).text(), "自动播一句，确认对方听得到");
    // Pending steps show their numbers.
    EXPECT_TRUE(host.get(Query::id("step2")).find(Query::text("2")));
}

// Starts from an older driver with a device already found. A failed test keeps the note, because
// updating may still help; a passed one replaces the whole checklist with the ready line.
TEST_P(MicSetupCardTest, AnUpdateIsNotedOnlyUntilTheTestPasses) {
    installDriver("1.0");
    // The rest means nothing unless 1.0 counts as outdated, so the test stops here otherwise.
    ASSERT_TRUE(installer.updateAvailable());
    MicSetupCard card{installer, name};
    ui::Host host([card] { return View(card); }, {560, 420});
    EXPECT_EQ(host.get(Query::id("updateNote")).text(), "有新版 Ondrel Audio，装好后再试音");
    installer.test.set(kNotHeard);
    host.render();
    EXPECT_TRUE(host.find(Query::id("updateNote")));
    installer.test.set(kHeard);
    host.render();
    EXPECT_FALSE(host.find(Query::id("updateNote")));
    EXPECT_TRUE(host.find(Query::id("ready")));
}

TEST_P(MicSetupCardTest, OneClickInstallTurnsStepOneActiveAndHidesTheButton) {
    MicSetupCard card{installer, std::nullopt};
    ui::Host host([card] { return View(card); }, {560, 420});
    ASSERT_EQ(host.get(Query::id("mainButton")).text(), "一键安装");
    host.get(Query::text("一键安装")).tap();
    // The tap just starts the work; pending tasks must run before the state reads installing and
    // the redraw can show it.
    runUntilIdle();
    host.render();
    EXPECT_EQ(installer.state.peek().kind, Kind::installing);
    EXPECT_EQ(host.get(Query::id("tag")).text(), "进行中");
    EXPECT_EQ(stepOf(host, 1), Step::active);
    EXPECT_EQ(host.get(Query::id("step1")).get(Query::id("title")).text(), "正在安装…");
    EXPECT_FALSE(host.find(Query::id("mainButton")));
    // Let the installation run its course before the installer goes.
    advanceUntil([&] { return installer.currentTask().isDone(); }, 60s);
}

// Sets the testing state by hand instead of tapping, so the old passed result stays in place
// during the run. When the state returns to idle, that same result brings the ready line back.
TEST_P(MicSetupCardTest, TheReadyLineRetestsThroughTheChecklist) {
    installDriver("2.0");
    installer.test.set(kHeard);
    MicSetupCard card{installer, name};
    ui::Host host([card] { return View(card); }, {560, 420});
    ASSERT_TRUE(host.find(Query::id("ready")));
    // A test run shows the checklist with step 3 done (the previous test passed) and its active text.
    installer.state.set(State{Kind::testing, {}});
    host.render();
    EXPECT_FALSE(host.find(Query::id("ready")));
    // The check mark and the running text appear together: the marker follows the earlier pass,
    // the title follows the current run.
    EXPECT_EQ(stepOf(host, 3), Step::done);
    EXPECT_EQ(host.get(Query::id("step3")).get(Query::id("title")).text(), "正在试音…");
    EXPECT_FALSE(host.find(Query::id("mainButton")));
    installer.state.set(State{});
    host.render();
    EXPECT_TRUE(host.find(Query::id("ready")));
}

TEST_P(MicSetupCardTest, LongMessagesWrapInsideTheCard) {
    // 600 letters without a space leave no word boundary to wrap at, the hardest case for staying
    // inside a 420-point card.
    const std::string message(600, 'x');
    installer.state.set(State::failed(message));
    MicSetupCard card{installer, std::nullopt};
    ui::Host host([card] { return View(card); }, {420, 640});
    auto failure = host.get(Query::id("failure"));
    EXPECT_GT(failure.lineCount(), 1);
    EXPECT_LE(failure.frame().maxX(), 420.0);
}

// The generator names the runs Desktop and Bundle, so a failure tells which form broke.
INSTANTIATE_TEST_SUITE_P(Forms, MicSetupCardTest, ::testing::Values(Form::bundle, Form::desktop),
                         [](const auto& info) { return info.param == Form::desktop ? "Desktop" : "Bundle"; });

TEST(TestResultViewTest, BarsAndMessages) {
    EXPECT_EQ(TestResultView::barHeight(0), 3);
    struct Case {
        TestResult result;
        std::vector<double> bars;
        std::string message;
        ui::Color box;
        ui::Color ink;
    };
    // A heard result quotes its transcript, or says "一段声音" when the transcript is empty. A result
    // that was not heard shows no bars even if it has levels, and falls back to a standard message
    // when it has none of its own.
    const std::vector<Case> cases{
        {{true, "", {0, 0.1f, 0.2f, 0.4f, 1.0f}, std::nullopt}, {3, 6, 12, 24, 24}, "对方会听到：一段声音", Palette::ground, Palette::ink},
        {{true, "Hi, can you hear me?", {0.5f}, std::nullopt}, {24}, "对方会听到：“Hi, can you hear me?”", Palette::ground, Palette::ink},
        {{false, "", {0.5f, 0.9f}, std::string("虚拟麦克风未收到声音，请再试一次")}, {}, "虚拟麦克风未收到声音，请再试一次", Palette::accentPale,
         Palette::accentInk},
        {{false, "", {}, std::nullopt}, {}, "虚拟麦克风未收到声音，请再试一次", Palette::accentPale, Palette::accentInk},
        {{false, "", {}, std::string("打不开虚拟麦克风，点“让系统认出它”后再试")}, {}, "打不开虚拟麦克风，点“让系统认出它”后再试", Palette::accentPale,
         Palette::accentInk},
    };
    for (const auto& c : cases) {
        ui::Host host(View(TestResultView{c.result}), {560, 60});
        std::vector<double> bars;
        // The number of bars is not known to the view's caller, so the loop counts up until an id
        // is missing; an extra bar then fails the comparison too.
        for (size_t i = 0;; ++i) {
            auto bar = host.find(Query::id("bar" + std::to_string(i)));
            if (!bar) break;
            // Levels are floats, so 0.1f does not scale to exactly 6; rounding to thousandths
            // allows an exact comparison.
            bars.push_back(std::round(bar->frame().height * 1000) / 1000);
            EXPECT_EQ(bar->frame().width, 3);
            EXPECT_EQ(*bar->fill(), Palette::accent);
        }
        EXPECT_EQ(bars, c.bars);
        auto message = host.get(Query::id("message"));
        EXPECT_EQ(message.text(), c.message);
        EXPECT_EQ(*message.foreground(), c.ink);
        EXPECT_EQ(*host.get(Query::id("testResult")).background(), c.box);
    }
    // Forty levels still fit a narrow card.
    TestResult many{true, "", std::vector<float>(40, 0.3f), std::nullopt};
    ui::Host host(View(TestResultView{many}), {560, 60});
    EXPECT_LE(host.get(Query::id("bars")).frame().maxX(), 560.0);
}

}  // namespace
}  // namespace ondrel
