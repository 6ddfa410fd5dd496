/*
 * Exercises the application shell from launch to exit over a real coordinator, checking windows,
 * panel, status item, menu and relaunch by what they leave behind. The fixture replaces process
 * exit and process start with recorders, so quitting or restarting only adds an entry to a list.
 * Time moves through advance and posted work runs in runUntilIdle, so a check placed before either
 * one sees the state before the deferred step. Some state belongs to the whole process, such as
 * the exit handler, the activation policy and the shared launchers, and has to be put back before
 * the next test.
 */
#include "app/shell/app_delegate.h"

#include "app/coordinator/app_model_test_fixture.h"
#include "app/records/session_store.h"
#include "app/sidebar/main_toolbar.h"
#include "app/updates/login_item.h"
#include "app/updates/updates.h"
#include "app/onboarding/sample_player.h"
#include "platform/system/notifications.h"
#include "platform/system/process_launcher.h"
#include "platform/system/url_scheme.h"
#include "platform/system/workspace.h"
#include "platform/ui/application.h"
#include "platform/ui/host.h"
#include "testing/support/fake_opener.h"

namespace ondrel::coordinator_test {
namespace {

namespace ui = platform::ui;
using ui::ActivationPolicy;
using ui::TerminateReply;

// The shell over a real coordinator, with the headless window layer and the virtual clock.
class ShellTest : public AppModelTest {
protected:
    // A quit lands in `exits` with its status instead of ending the test process. The autostart
    // entry is placed under the test's own directory, so the login item works on a file there.
    ShellTest() {
        ui::Application::setExitHandler([this](int status) { exits.push_back(status); });
        platform.loginItem = std::make_shared<LoginItem>(platform::system::AutostartEntry(dirs.root() / "autostart.desktop", "/usr/bin/ondrel"));
    }
    ~ShellTest() override {
        // The delegate goes first, while the exit handler and the coordinator it works with are
        // still in place.
        delegate.reset();
        // The handler captures this fixture, and the application keeps it in static state, so
        // leaving it set would leave a dangling pointer for the next test.
        ui::Application::setExitHandler(nullptr);
        // The policy is process-wide too: a window shown here may have made it regular, while the
        // first-launch test expects accessory right after launching.
        ui::Application::setActivationPolicy(ActivationPolicy::accessory);
    }

    // Builds the delegate and runs its launch sequence. A test that needs records or settings in
    // place beforehand calls make() itself, and that coordinator is then kept.
    AppDelegate& launch(bool loginItem = false) {
        if (!model) make();
        AppDelegate::Options options;
        options.launchedAsLoginItem = loginItem;
        // Only text for the relaunch watcher's arguments: the starter below records the command
        // and runs nothing.
        options.executable = "/opt/ondrel/bin/ondrel";
        options.startProcess = [this](const std::vector<std::string>& argv) -> std::optional<std::string> {
            started.push_back(argv);
            return std::nullopt;
        };
        // On a second launch the new delegate would be built before the assignment destroyed the
        // old one, so tests that launch in a loop reset `delegate` at the end of each round.
        delegate = std::make_unique<AppDelegate>(model, std::move(options));
        delegate->applicationDidFinishLaunching();
        return *delegate;
    }
    // A window that was never created counts as not visible, so callers need no null check of
    // their own.
    bool visible(ui::Window* w) const { return w && w->isVisible(); }
    // A meeting that runs, whose live record has `lines` lines.
    void recording(int lines) {
        // Sets the running flag directly instead of going through start(). With `lines` at 0 this
        // leaves a live record without content, which the quit test tells apart from no meeting at
        // all.
        model->running.set(true);
        model->store()->begin();
        // Ids and times follow the index: recording(2) appends l0 at 0.0 and l1 at 1.0.
        for (int i = 0; i < lines; ++i) {
            TranscriptLine line;
            line.id = "l" + std::to_string(i);
            line.t = 1.0 * i;
            line.speaker = "them";
            line.src = "hello";
            model->store()->append(line);
        }
    }

    // Owned by the fixture but created by launch(), so it is null until a test launches.
    std::unique_ptr<AppDelegate> delegate;
    // One status for each quit that went through; a cancelled quit adds nothing.
    std::vector<int> exits;
    // The argument list of each process the delegate asked to start, in order.
    std::vector<std::vector<std::string>> started;
};

TEST_F(ShellTest, AFirstLaunchShowsTheGuideAfterAMomentAndClosingItOpensTheMainWindow) {
    launch();
    EXPECT_EQ(ui::Application::activationPolicy(), ActivationPolicy::accessory);
    // 790 ms stops just short of the 0.8 s delay, and the next 20 ms carry the clock to 810 ms,
    // past it.
    advance(std::chrono::milliseconds(790));
    EXPECT_FALSE(delegate->onboardingWindow()) << "no window for 0.8 s";
    advance(std::chrono::milliseconds(20));
    ASSERT_TRUE(visible(delegate->onboardingWindow()));
    EXPECT_EQ(delegate->onboardingWindow()->frame().size(), (ui::Size{860, 640}));
    EXPECT_FALSE(delegate->onboardingWindow()->options().resizable);
    EXPECT_EQ(delegate->onboardingWindow()->title(), "欢迎使用Ondrel");
    delegate->onboardingWindow()->host().render();
    EXPECT_TRUE(delegate->onboardingWindow()->host().find(ui::Query::id("footer"))) << "the guide itself, not a stand-in";
    EXPECT_EQ(ui::Application::activationPolicy(), ActivationPolicy::regular);
    EXPECT_FALSE(delegate->mainWindow());

    // Closing marks the guide as done and drops the policy to accessory at once, but the main
    // window opens only on a later turn. That is why the log already holds one accessory line
    // before runUntilIdle and the window is looked for after it.
    delegate->onboardingWindow()->close();  // its close button
    EXPECT_EQ(defaults->boolean("onboarded"), true);
    EXPECT_EQ(logCount("activation policy → accessory"), 1);
    runUntilIdle();
    ASSERT_TRUE(visible(delegate->mainWindow()));
    EXPECT_EQ(delegate->mainWindow()->frame().size(), (ui::Size{1220, 740}));
    EXPECT_EQ(delegate->mainWindow()->options().minSize, (ui::Size{820, 520}));
    EXPECT_EQ(ui::Application::activationPolicy(), ActivationPolicy::regular);

    // Both sides are below the minimum, so 400 by 300 becomes 820 by 520.
    delegate->mainWindow()->setFrame({0, 0, 400, 300});
    EXPECT_EQ(delegate->mainWindow()->frame().size(), (ui::Size{820, 520})) << "never below its minimum";
    delegate->mainWindow()->close();
    EXPECT_EQ(logCount("activation policy → accessory"), 2);
    EXPECT_TRUE(exits.empty()) << "closing windows never quits";
}

// A login launch stays windowless while the desktop says nothing of the status icon or says it is
// shown. Only the answer that there is no host opens the main window, since the application would
// otherwise have nothing on the screen to reach it by.
TEST_F(ShellTest, LaterLaunchesOpenTheMainWindowUnlessStartedAtLogin) {
    struct Case {
        bool loginItem;
        std::optional<bool> hosted;  // what the desktop says of the status icon after the launch
        bool window;
    } cases[] = {{false, std::nullopt, true}, {true, std::nullopt, false}, {true, true, false}, {true, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.loginItem << " " << c.hosted.value_or(-1));
        defaults->setBool("onboarded", true);
        launch(c.loginItem);
        if (c.hosted) delegate->statusItemHostChanged(*c.hosted);
        // One second is longer than the guide's 0.8 s delay, so a guide wrongly scheduled for an
        // onboarded user would have appeared by now.
        advance(std::chrono::seconds(1));
        EXPECT_EQ(visible(delegate->mainWindow()), c.window);
        EXPECT_FALSE(delegate->onboardingWindow());
        // The coordinator is kept for the next round; only the delegate and its windows start
        // afresh.
        delegate.reset();
    }
}

TEST_F(ShellTest, FinishingTheGuideWhileTheMainWindowShowsOnlyClosesTheGuide) {
    launch();
    delegate->showMainWindow();
    // Asks for the guide directly instead of waiting out the launch delay, so both windows are
    // open together.
    delegate->showOnboarding();
    auto* main = delegate->mainWindow();
    delegate->showMainWindow();
    EXPECT_EQ(delegate->mainWindow(), main) << "one main window";
    // The guide's closing page ends it.
    model->onboardingStep.set(5);
    // The step was changed just above, so the guide is rendered again before its closing button is
    // looked up.
    delegate->onboardingWindow()->host().render();
    delegate->onboardingWindow()->host().get(ui::Query::text("开始使用")).tap();
    runUntilIdle();
    EXPECT_FALSE(visible(delegate->onboardingWindow()));
    EXPECT_EQ(defaults->boolean("onboarded"), true);
    EXPECT_EQ(ui::Application::activationPolicy(), ActivationPolicy::regular);
    // The main window stays open throughout, so closing the guide gives no reason to fall back to
    // accessory and no policy line is logged.
    EXPECT_EQ(logCount("activation policy →"), 0);
}

TEST_F(ShellTest, ClosingTheGuideEndsItsSampleCall) {
    auto player = std::make_shared<platform::system::RecordingProcessLauncher>();
    // Set before playing, so the sample's player becomes a recorded process whose termination can
    // be checked.
    platform::system::ProcessLauncher::setShared(player);
    launch();
    advance(std::chrono::seconds(1));
    ASSERT_TRUE(visible(delegate->onboardingWindow()));
    model->sample().play();
    ASSERT_TRUE(model->sample().playing.peek()) << "the sample and a player are there";
    ASSERT_EQ(player->processes.size(), 1u);
    delegate->onboardingWindow()->close();
    EXPECT_FALSE(model->sample().playing.peek());
    EXPECT_TRUE(player->processes[0]->terminated);
    // The launcher is shared by the whole process, so the recording one is taken out again at the
    // end.
    platform::system::ProcessLauncher::setShared(nullptr);
}

TEST_F(ShellTest, OneLogLinePerChangeOfTheIconsInputs) {
    launch();
    auto* item = delegate->statusItem();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->title(), " DEV") << "a development build";
    // Launching writes icon lines of its own; the steps count onward from here.
    const int first = logCount("menu bar: badge=");
    // One change to the coordinator, with the tooltip and the log line expected after it. The
    // steps build on one another: the update found in the third stays hidden behind the problem
    // until the fourth clears it.
    struct Step {
        std::function<void()> change;
        std::string tooltip;
        std::string line;
    } steps[] = {
        {[&] { model->running.set(true); }, "", "menu bar: badge=none tooltip=-"},
        {[&] { model->problem.set("AI 服务的设置要改一下"); }, "AI 服务的设置要改一下", "menu bar: badge=problem tooltip=AI 服务的设置要改一下"},
        {[&] { model->updates().update.set(updates::Update{"2.0", *platform::net::Url::parse("https://h/r"), {}, {}, {}, 0}); },
         "AI 服务的设置要改一下", "menu bar: badge=problem tooltip=AI 服务的设置要改一下"},
        {[&] { model->problem.set(std::nullopt); }, "有新版本 2.0", "menu bar: badge=update tooltip=-"},
        {[&] { model->running.set(false); }, "有新版本 2.0", "menu bar: badge=update tooltip=-"},
        {[&] { model->running.set(false); }, "有新版本 2.0", "menu bar: badge=update tooltip=-"},
    };
    int n = first;
    // Each set counts as a change, even one that stores the same value: the last two steps both
    // set running to false and each adds a line. The logged tooltip carries only the problem, so
    // an update shows as "-" there while the item itself names the version.
    for (auto& s : steps) {
        s.change();
        EXPECT_EQ(logCount("menu bar: badge="), ++n) << s.line;
        EXPECT_EQ(item->toolTip(), s.tooltip);
        auto text = log.text();
        // Cuts the text from the last icon line and compares one character beyond the expected
        // length. The newline must follow directly, so a line with anything extra at its end
        // fails.
        EXPECT_EQ(text.substr(text.rfind("menu bar: badge=")).substr(0, s.line.size() + 1), s.line + "\n");
    }
    EXPECT_EQ(item->title(), " DEV") << "the title stays when the icon changes";
}

TEST_F(ShellTest, TheStatusItemTogglesThePanelAfterRefreshingAndAWindowClickClosesIt) {
    launch();
    auto* item = delegate->statusItem();
    // Emptied first, so that a filled list after the click can only come from the refresh made on
    // opening.
    model->outputs.set({});
    item->click();
    EXPECT_TRUE(delegate->popover().isShown());
    EXPECT_FALSE(model->outputs.peek().empty()) << "the outputs are read when the panel opens";
    EXPECT_EQ(delegate->popover().edge(), ui::RectEdge::minY);
    item->click();
    EXPECT_FALSE(delegate->popover().isShown());

    delegate->showMainWindow();
    item->click();
    ASSERT_TRUE(delegate->popover().isShown());
    ui::Event press;
    press.type = ui::Event::Type::leftMouseDown;
    // A point well below the toolbar, so the press does not count as one on the pill.
    press.location = {600, 400};
    delegate->mainWindow()->sendEvent(press);
    EXPECT_FALSE(delegate->popover().isShown());

    model->openPanel();
    EXPECT_TRUE(delegate->popover().isShown());
    model->openPanel();
    EXPECT_TRUE(delegate->popover().isShown()) << "openPanel only opens";
    // Bringing the main window forward closes an open panel as well, without any mouse press.
    delegate->showMainWindow();
    EXPECT_FALSE(delegate->popover().isShown());

    // The flag asks for the context menu, which the headless layer keeps in shownMenu instead of
    // drawing it.
    item->click(true);  // the desktop's context menu
    ASSERT_TRUE(ui->shownMenu);
    EXPECT_TRUE(ui->shownMenu->find("退出 Ondrel")) << "the application menu";
}

// The main window shown and laid out, its toolbar pill centred.
class PillTest : public ShellTest {
protected:
    // Marks the user as onboarded before launching, so the main window opens at once and the guide
    // stays away. The pill is measured only after a render, an idle turn and a second of virtual
    // time, because the alignment moves it after the window shows and an earlier frame would be
    // out of date.
    void SetUp() override {
        defaults->setBool("onboarded", true);
        launch();
        main = delegate->mainWindow();
        ASSERT_TRUE(visible(main));
        main->host().render();
        runUntilIdle();
        advance(std::chrono::seconds(1));
        pill = delegate->mainToolbar().pillItem()->frameInWindow().value_or(ui::Rect{});
        // A pill without a frame yields an empty rectangle, whose zero width stops the setup here
        // instead of letting tests press at the origin.
        ASSERT_GT(pill.width, 0);
    }
    // Sends a full click, down and up, at a point in window coordinates. The idle turn at the end
    // lets work posted by the press finish, so callers can check the panel straight away.
    void press(ui::Point at) {
        ui::Event e;
        e.type = ui::Event::Type::leftMouseDown;
        e.location = at;
        main->sendEvent(e);
        e.type = ui::Event::Type::leftMouseUp;
        main->sendEvent(e);
        runUntilIdle();
    }
    ui::Window* main = nullptr;
    // The pill's box in window coordinates, with y growing downward from the top, as measured once
    // the layout settled.
    ui::Rect pill;
};

TEST_F(PillTest, TheSetupOpensThePanelUnderThePillAndTheStatusItemWithoutIt) {
    model->openSetup();
    ASSERT_TRUE(delegate->popover().isShown());
    const ui::Rect w = main->frame();
    // Window coordinates run down from the top while the screen's run up, so the pill's lower edge
    // becomes the anchor's y. With a window from 0 to 740 and a pill from 10 to 40, the anchor
    // starts at 740 - 40 = 700 and keeps the pill's height of 30.
    EXPECT_EQ(delegate->popover().anchor(), (ui::Rect{w.x + pill.x, w.maxY() - pill.maxY(), pill.width, pill.height}))
        << "the pill's box on the screen";
    EXPECT_EQ(delegate->popover().edge(), ui::RectEdge::minY) << "below it";
    // openSetup toggles, unlike openPanel, which leaves an open panel open.
    model->openSetup();
    EXPECT_FALSE(delegate->popover().isShown()) << "a second time closes it";

    main->close();
    model->openSetup();
    ASSERT_TRUE(delegate->popover().isShown());
    EXPECT_EQ(delegate->popover().anchor(), delegate->statusItem()->buttonFrame()) << "the window is hidden: under the status item";
}

TEST_F(PillTest, ThePillOpensAndClosesThePanelItselfAndAPressElsewhereClosesIt) {
    const ui::Point onPill{pill.midX(), pill.midY()};
    press(onPill);
    ASSERT_TRUE(delegate->popover().isShown()) << "the idle pill opens the setup";
    // Were the click monitor to close the panel on this press, the pill's own action would find it
    // closed and open it again. Ending closed shows that only one of them acted.
    press(onPill);
    EXPECT_FALSE(delegate->popover().isShown()) << "the click monitor leaves the pill's press to the pill, which closes it";
    press(onPill);
    ASSERT_TRUE(delegate->popover().isShown());
    press({pill.midX(), pill.maxY() + 200});
    EXPECT_FALSE(delegate->popover().isShown()) << "a press elsewhere in the window";

    // inPill needs both the right window and a point inside the box. One unit left of the pill is
    // already outside, and the same good point fails once the event names no window.
    ui::Event e;
    e.window = main;
    e.location = onPill;
    EXPECT_TRUE(delegate->inPill(e));
    e.location = {pill.x - 1, pill.midY()};
    EXPECT_FALSE(delegate->inPill(e));
    e.location = onPill;
    e.window = nullptr;
    EXPECT_FALSE(delegate->inPill(e)) << "another window";
}

TEST_F(PillTest, TheOffsetHookAnswersTheToolbarsMeasureAndAlignWaitsForTheNextTurn) {
    EXPECT_LE(std::abs(model->pillOffset()), 0.25) << "centred by the alignment after the window showed";
    main->setFrame({main->frame().x, main->frame().y, 1000, 700});
    runUntilIdle();
    advance(std::chrono::seconds(1));
    EXPECT_LE(std::abs(model->pillOffset()), 0.25) << "again after a resize";

    // Brings the toolbar's layout up to date, so the balance read next is the settled one to
    // compare with later.
    delegate->mainToolbar().pillItem()->toolbar()->layoutIfNeeded();
    const double balance = delegate->mainToolbar().balance();
    // Hiding the sidebar widens the detail column. No idle turn follows, so the pill is caught off
    // centre before the alignment corrects it, and the coordinator's hook must report that same
    // offset.
    model->setSidebarShown(false);
    main->host().render();
    const double off = delegate->mainToolbar().pillOffset();
    EXPECT_GT(std::abs(off), 1) << "the detail column widened, the pill is not yet moved";
    EXPECT_EQ(model->pillOffset(), off);
    // Closing and showing again schedules an alignment. An unchanged balance right after showing
    // proves it has not run yet; the idle turn and the second that follow let it centre the pill.
    main->close();
    delegate->showMainWindow();
    EXPECT_EQ(delegate->mainToolbar().balance(), balance) << "showing the window aligns on the next turn, not at once";
    runUntilIdle();
    advance(std::chrono::seconds(1));
    EXPECT_LE(std::abs(model->pillOffset()), 0.25);
}

TEST_F(ShellTest, TheDebugChannelIsInstalledAtItsStepOfTheLaunch) {
    defaults->setBool("onboarded", true);
    // Built by hand because launch() sets no debug hook.
    AppDelegate::Options options;
    // Both start at the opposite of what is expected, so the test fails if the hook is never
    // called.
    bool windowShown = false, notificationsHooked = true;
    options.installDebugControl = [&](AppDelegate& d) {
        windowShown = visible(d.mainWindow());
        notificationsHooked = bool(model->platformServices().notifications->onClick);
    };
    if (!model) make();
    // Cleared first, so a handler seen inside the hook could only have been set by an earlier step
    // of this launch.
    model->platformServices().notifications->onClick = nullptr;
    delegate = std::make_unique<AppDelegate>(model, std::move(options));
    delegate->applicationDidFinishLaunching();
    EXPECT_TRUE(windowShown) << "after the window of step 7";
    EXPECT_FALSE(notificationsHooked) << "before the notification clicks of step 9";
}

TEST_F(ShellTest, QuittingAsksOnlyWhileARecordedMeetingHasLines) {
    struct Case {
        const char* name;
        int lines;  // -1: no meeting
        bool installing;
        std::optional<int> answer;  // the alert's button, when it asks
        TerminateReply reply;
    } cases[] = {
        {"no meeting", -1, false, std::nullopt, TerminateReply::now},
        {"no line yet", 0, false, std::nullopt, TerminateReply::now},
        {"quit", 1, false, 0, TerminateReply::now},
        {"cancel", 1, false, 1, TerminateReply::cancel},
        {"installing an update", 3, true, std::nullopt, TerminateReply::now},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new coordinator, so no live record or lines carry over from the one
        // before. The previous delegate was already reset at the end of its round.
        model.reset();
        make();
        launch();
        if (c.lines >= 0) recording(c.lines);
        model->updates().installing = c.installing;
        ui->alerts.clear();
        // The response is the index of the button: 0 quits and 1 cancels. Cases that expect no
        // question queue none, and the alert count below must then be zero.
        if (c.answer) ui->alertResponses.push_back(*c.answer);
        EXPECT_EQ(delegate->shouldTerminate(), c.reply);
        ASSERT_EQ(ui->alerts.size(), c.answer ? 1u : 0u);
        if (c.answer) {
            EXPECT_EQ(ui->alerts[0].messageText, "正在记录会议");
            EXPECT_EQ(ui->alerts[0].informativeText, "退出会结束这场记录，已记下的内容会保存。");
            EXPECT_EQ(ui->alerts[0].buttons, (std::vector<std::string>{"退出", "取消"}));
        }
        // Both flags are cleared before the delegate goes, so it is torn down with neither an
        // install nor a meeting under way.
        model->updates().installing = false;
        model->running.set(false);
        delegate.reset();
    }
}

TEST_F(ShellTest, AQuitEndsTheMeetingAndSavesItsRecordThenExitsWithZero) {
    launch();
    recording(2);
    // Copied before quitting, because closing the record empties liveID and the session is looked
    // up by this id afterwards.
    auto id = *model->store()->liveID.peek();
    ui->alertResponses.push_back(0);
    ui::Application::terminate();
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_FALSE(model->store()->liveID.peek()) << "the live record was closed";
    EXPECT_TRUE(model->store()->session(id)->endedAt) << "and saved with its end";
    EXPECT_TRUE(started.empty()) << "no restart was asked for";
}

TEST_F(ShellTest, ACancelledRestartIsOffForGood) {
    launch();
    advance(std::chrono::seconds(1));
    ASSERT_TRUE(visible(delegate->onboardingWindow()));
    recording(1);
    ui->alertResponses.push_back(1);  // "取消"
    model->relaunch();
    EXPECT_TRUE(exits.empty());
    EXPECT_FALSE(model->relaunching) << "a cancelled quit clears the restart";

    // Closing the guide opens the main window as usual, and a later exit starts no new copy.
    delegate->onboardingWindow()->close();
    runUntilIdle();
    EXPECT_TRUE(visible(delegate->mainWindow()));
    // With no meeting running the second quit asks nothing, which matters since no further alert
    // response is queued.
    model->running.set(false);
    ui::Application::terminate();
    EXPECT_EQ(exits, std::vector<int>{0});
    // The earlier restart request must not survive its cancelled quit: this ordinary exit would
    // otherwise start a second copy.
    EXPECT_TRUE(started.empty());
}

TEST_F(ShellTest, ARestartStartsTheWatcherOnlyAsTheProcessEnds) {
    launch();
    advance(std::chrono::seconds(1));
    auto* guide = delegate->onboardingWindow();
    ASSERT_TRUE(visible(guide));
    // No meeting is running, so the quit inside goes through without a question and reaches the
    // recorded exit.
    model->relaunch();
    EXPECT_EQ(exits, std::vector<int>{0});
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], AppDelegate::relaunchWatcher(int(::getpid()), "/opt/ondrel/bin/ondrel"));
    // kill -0 sends no signal and only tells whether the process exists, so the shell looks every
    // 0.2 s until it is gone. The executable travels as the argument after the script, which the
    // shell sees as $0, so its path needs no quoting inside the script text.
    EXPECT_EQ(started[0][2], "while kill -0 " + std::to_string(::getpid()) + " 2>/dev/null; do sleep 0.2; done; exec \"$0\"");
    // Its windows closing on the way out open nothing and leave the guide unfinished.
    guide->close();
    runUntilIdle();
    EXPECT_FALSE(delegate->mainWindow());
    EXPECT_EQ(defaults->boolean("onboarded"), std::nullopt);
}

TEST_F(ShellTest, FilesAndUrlsOpenedTogetherGoToOneImportAndTheRelay) {
    launch();
    // An import call asks for notification permission once, so the rise of this counter tells how
    // many calls were made.
    const int asked = notifications->authorizationRequests;
    // Another host's file URL names no file here, nor one under the working folder.
    delegate->open({"/tmp/a.m4a", "ondrel://auth/complete?token=t", "file:///tmp/b%20c.mp4", "/tmp/notes.txt", "https://x/",
                    "file://elsewhere/tmp/d.m4a"});
    EXPECT_EQ(notifications->authorizationRequests, asked + 1) << "one import call for both files";
    // Waits for the two media files to become records. The idle turn and second count then catch a
    // third, wrongly accepted item that arrives late.
    ASSERT_TRUE(waitFor([&] { return model->store()->sessions.peek().size() == 2; }));
    runUntilIdle();
    EXPECT_EQ(model->store()->sessions.peek().size(), 2u);
    std::vector<std::string> titles;
    for (const auto& s : model->store()->sessions.peek()) titles.push_back(s.displayTitle());
    // The title comes from the decoded path: b%20c.mp4 must give "b c".
    EXPECT_NE(std::find(titles.begin(), titles.end(), "b c"), titles.end()) << ::testing::PrintToString(titles);
}

TEST_F(ShellTest, AReopenShowsTheMainWindowWhenNothingShowsOrNoStatusIconDoes) {
    defaults->setBool("onboarded", true);
    launch(true);
    // A login launch shows no window, so this reopen is the case where nothing is visible.
    ui::Application::reopen();
    EXPECT_TRUE(visible(delegate->mainWindow()));
    // Opened before the main window closes, so one visible window remains for the next reopen to
    // find.
    delegate->showOnboarding();
    delegate->mainWindow()->close();
    const int activations = ui->activations;
    ui::Application::reopen();
    EXPECT_FALSE(visible(delegate->mainWindow())) << "the guide shows: the application only comes forward";
    EXPECT_GT(ui->activations, activations);
    delegate->statusItemHostChanged(false);
    ui::Application::reopen();
    EXPECT_TRUE(visible(delegate->mainWindow())) << "no status icon: a reopen always shows it";
}

TEST_F(ShellTest, NotificationClicksOpenTheirTargets) {
    launch();
    std::vector<std::vector<std::string>> opened;
    // Catches commands meant for the desktop, so the settings click is counted here and opens
    // nothing real.
    platform::system::Workspace::setStarter([&](const std::vector<std::string>& argv) -> std::optional<std::string> {
        opened.push_back(argv);
        return std::nullopt;
    });
    delegate->notificationClicked({"problem-mic", "", "", {{"problem", "mic"}}});
    EXPECT_EQ(opened.size(), 1u) << "the sound settings";
    EXPECT_FALSE(delegate->mainWindow()) << "and no window";
    delegate->notificationClicked({"import-r1", "", "", {{"session", "r1"}}});
    EXPECT_TRUE(visible(delegate->mainWindow()));
    EXPECT_EQ(model->mainShow.peek(), "r1");
    delegate->mainWindow()->close();
    // A notification whose details name no known target falls back to the main window.
    delegate->notificationClicked({"other", "", "", {}});
    EXPECT_TRUE(visible(delegate->mainWindow()));
    delegate->notificationClicked({"update", "", "", {{"update", "2.0"}}});
    EXPECT_TRUE(delegate->popover().isShown());
    platform::system::Workspace::setStarter(nullptr);
    // Still one: none of the later clicks started anything outside the application.
    EXPECT_EQ(opened.size(), 1u);
}

TEST_F(ShellTest, ABurstOfOutputDeviceChangesGetsOneReaction) {
    launch();
    // The changes come at 0, 200 and 400 ms, and each restarts the 0.6 s wait. At 600 ms the first
    // would have been due, yet nothing is logged; the reaction comes at 400 + 600 = 1000 ms, which
    // the next advance reaches exactly.
    for (int i = 0; i < 3; ++i) {
        delegate->outputDeviceChanged();
        advance(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(logCount("default output device changed → reconnecting tap"), 0);
    advance(std::chrono::milliseconds(400));
    EXPECT_EQ(logCount("default output device changed → reconnecting tap"), 1);
    // A real change of the default output reaches the listener.
    system->setDefaultOutput(output("usb2", "Headset"));
    advance(std::chrono::seconds(1));
    EXPECT_EQ(logCount("default output device changed → reconnecting tap"), 2);
}

TEST_F(ShellTest, TheLoginArgumentMarksALoginLaunch) {
    EXPECT_TRUE(AppDelegate::launchedAsLoginItem({"ondrel", "--launched-as-login-item"}));
    EXPECT_FALSE(AppDelegate::launchedAsLoginItem({"ondrel"}));
    EXPECT_FALSE(AppDelegate::launchedAsLoginItem({"--launched-as-login-item"})) << "the program's own name does not count";
}

TEST_F(ShellTest, WhatNothingOnTheDesktopOpensIsToldInAMessage) {
    launch();
    const size_t before = ui->alerts.size();
    {
        // Its own scope, so this opener is gone before the one that fails is put in place.
        ondrel::testing::FakeOpener opener(dirs.root() / "opens", 0);
        platform::system::openURL("https://ondrel.app");
        // Waits until the first address has really been handed over, so it has had its turn before
        // the second is opened and the alerts are counted.
        ASSERT_TRUE(ondrel::testing::waitForFile(dirs.root() / "opens" / "opened", [&] { return opener.opened().has_value(); }));
    }
    ondrel::testing::FakeOpener none(dirs.root() / "none", 3);
    // The message shows a plain path: the scheme is dropped and the percent escapes are decoded.
    platform::system::openURL("file:///tmp/%E4%BC%9A%E8%AE%AE/Sessions");
    ASSERT_TRUE(waitFor([&] { return ui->alerts.size() > before; }));
    ASSERT_EQ(ui->alerts.size(), before + 1) << "the address that opened is not told";
    EXPECT_EQ(ui->alerts.back().messageText, "打不开“/tmp/会议/Sessions”");
    EXPECT_EQ(ui->alerts.back().informativeText, "这台电脑上没有能打开它的程序。");
}

TEST_F(ShellTest, TheExportActsOnTheRecordTheMainWindowShows) {
    defaults->setBool("onboarded", true);
    // The record has to exist before the window opens, so the coordinator is made and filled ahead
    // of launch(), which then keeps it.
    make();
    recording(2);
    // Ends the meeting, because a running one would make the export act on the live record
    // whatever the window shows.
    model->running.set(false);
    model->store()->end(std::nullopt, true);
    launch();
    advance(std::chrono::seconds(1));
    ASSERT_TRUE(visible(delegate->mainWindow()));
    delegate->mainWindow()->host().render();
    // Builds the menus anew on each call, so each check gets freshly validated entries. The third
    // level is needed because the export formats sit in a submenu of their own.
    auto exports = [&] {
        std::vector<bool> enabled;
        for (const auto& menu : delegate->menu().menus())
            for (const auto& item : menu.submenu)
                for (const auto& sub : item.submenu)
                    if (sub.identifier == "exportNotes:") enabled.push_back(sub.enabled);
        return enabled;
    };
    EXPECT_EQ(exports(), (std::vector<bool>{true, true, true})) << "Markdown, Word and SRT for the finished record shown";
    model->mainPane.set(MainPane::settings);
    EXPECT_EQ(exports(), (std::vector<bool>{false, false, false})) << "the settings show no record";
    model->mainPane.set(MainPane::meetings);
    delegate->mainWindow()->performClose();
    runUntilIdle();
    EXPECT_EQ(exports(), (std::vector<bool>{false, false, false})) << "a closed window shows none";
}

}  // namespace
}  // namespace ondrel::coordinator_test
