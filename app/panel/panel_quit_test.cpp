// The panel's quit button, through the application that hosts it.
#include "app/coordinator/app_model_test_fixture.h"
#include "app/panel/ondrel_panel_view.h"
#include "app/records/session_store.h"
#include "app/shell/app_delegate.h"
#include "app/updates/login_item.h"
#include "platform/ui/application.h"
#include "platform/ui/host.h"

namespace ondrel::coordinator_test {
namespace {

namespace ui = platform::ui;

// Hosts a model with an app delegate that has finished launching, and swaps the process exit for a
// list. A test can then tap the panel's real quit button and read the requested exit statuses from
// `exits`.
class PanelQuitTest : public AppModelTest {
protected:
    PanelQuitTest() {
        ui::Application::setExitHandler([this](int status) { exits.push_back(status); });
        platform.loginItem = std::make_shared<LoginItem>(
            platform::system::AutostartEntry(dirs.root() / "autostart.desktop", "/usr/bin/ondrel"));
        make();
        AppDelegate::Options options;
        options.executable = "/opt/ondrel/bin/ondrel";
        options.startProcess = [](const std::vector<std::string>&) -> std::optional<std::string> { return std::nullopt; };
        delegate = std::make_unique<AppDelegate>(model, std::move(options));
        delegate->applicationDidFinishLaunching();
    }
    // The exit handler is static and captures `this`, so it must be cleared before `exits` goes
    // away. The delegate is dropped first, while the handler is still in place.
    ~PanelQuitTest() override {
        delegate.reset();
        ui::Application::setExitHandler(nullptr);
        ui::Application::setActivationPolicy(ui::ActivationPolicy::accessory);
    }
    void tapQuit() {
        AppModel& m = *model;
        OndrelPanelView panel{m, m.settings(), m.ondrel(), *m.relay(), m.interpreter(), m.installer(), *m.store()};
        ui::Host host([panel] { return panel.footer(); }, {356, 40});
        host.get(ui::Query::id("quit")).tap();
    }

    std::unique_ptr<AppDelegate> delegate;
    std::vector<int> exits;
};

TEST_F(PanelQuitTest, QuittingFromThePanelEndsTheMeetingWithEveryLineOnDisk) {
    startLive();
    // The id and start are read while the meeting is live; the id is needed after the quit to look
    // the record up on disk.
    const auto id = *model->store()->liveID.peek();
    const auto started = *model->store()->liveStart();
    for (int i = 0; i < 3; ++i)
        model->interpreter().onLine(Interpreter::Line{"them", "line " + std::to_string(i), "第 " + std::to_string(i) + " 句",
                                                      "en", "zh-CN", started, {}});
    // The lines wait for their debounced save.
    ui->alertResponses.push_back(1);  // "取消"
    // Response 1 was queued before the tap, because the alert takes its answer while the quit is
    // being handled.
    tapQuit();
    ASSERT_EQ(ui->alerts.size(), 1u) << "the quit asks while the meeting has lines";
    EXPECT_EQ(ui->alerts[0].messageText, "正在记录会议");
    EXPECT_TRUE(exits.empty());
    EXPECT_TRUE(model->interpreter().isRunning()) << "a cancelled quit keeps recording";

    ui->alertResponses.push_back(0);  // "退出"
    tapQuit();
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_FALSE(model->interpreter().isRunning());

    // A second store opened on the same root has to read the files, so these checks cannot pass on
    // what the model's own store holds in memory.
    SessionStore disk(model->store()->root());
    const auto record = disk.session(id);
    ASSERT_TRUE(record) << "the record is on disk";
    EXPECT_TRUE(record->endedAt) << "and ended";
    ASSERT_EQ(record->lines.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(record->lines[size_t(i)].src, "line " + std::to_string(i));
}

}  // namespace
}  // namespace ondrel::coordinator_test
