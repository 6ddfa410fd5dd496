// The guide from the first screen to "开始使用", as a new user goes through it: the real coordinator on the
// simulated audio system (the built driver installed through the simulated administrator prompt), the relay
// stand-in's browser sign-in, and a meeting application that picks the virtual microphone.
#include <fstream>

#include "app/audio/mic_users.h"
#include "app/audio/system_audio_tap.h"
#include "app/onboarding/guide/onboarding_test_fixture.h"
#include "app/relay/relay_client.h"
#include "app/settings/app_settings.h"
#include "platform/audio/sim_audio_fixture.h"
#include "platform/system/privileged_runner.h"

namespace ondrel {
namespace {

namespace ui = platform::ui;
using namespace std::chrono_literals;
using onboarding_test::GuideTest;
using Status = SystemAudioPermission::Status;
using Kind = VirtualMicInstaller::State::Kind;
using ui::Query;

constexpr int32_t kZoomPid = 4343;

class FirstRunTest : public GuideTest {
protected:
    FirstRunTest() {
        SystemAudioPermission::simulate([this] { return permission; });
        platform::system::PrivilegedRunner::setShared(runner);
        runner->onRun = [this](const platform::system::PrivilegedRequest&) {
            installed = platform::audio::testing::installBuiltDriver(*system);
            restart = platform::runtime::Timer::after(300ms, [this] { system->restartServer(); });
        };
        std::filesystem::create_directories(platform.installerPaths.package());
        std::ofstream(platform.installerPaths.manifest()) << R"({"version": "1.0"})";
        MicUsers::setRunningApplicationsSource([this] {
            std::vector<MicUsers::RunningApplication> apps;
            if (zoom) apps.push_back({"us.zoom.xos", "zoom.us"});
            return apps;
        });
    }
    ~FirstRunTest() override {
        poll.cancel();
        pumping.cancel();
        MicUsers::setRunningApplicationsSource(nullptr);
        platform::system::PrivilegedRunner::setShared(nullptr);
        SystemAudioPermission::simulate(nullptr);
    }
    // Runs real I/O and moves virtual time in 100 ms steps until `done` or `limit` of virtual time.
    bool drive(const std::function<bool()>& done, platform::runtime::Duration limit) {
        const auto until = clock().now() + limit;
        while (clock().now() < until) {
            host->render();
            if (loop().runUntil(done, std::chrono::milliseconds(3))) return true;
            advance(100ms);
        }
        host->render();
        return done();
    }

    std::optional<Status> permission = Status::unknown;
    std::shared_ptr<platform::system::SimulatedPrivilegedRunner> runner =
        std::make_shared<platform::system::SimulatedPrivilegedRunner>();
    bool installed = false;
    uint32_t zoom = 0;
    platform::runtime::Timer restart, poll, pumping;
};

TEST_F(FirstRunTest, AsANewUserWould) {
    make(false);
    model->relay()->openBrowser = [this](const std::string& url) {
        relayServer.browse(url, [this](std::optional<std::string> app) {
            if (app) platform::runtime::RunLoop::main().post([this, u = *app] { model->relay()->handle(u); });
        });
    };
    pumping = system->runOnClock(10ms, loop());
    // The application's 1-second permission and device poll.
    poll = platform::runtime::Timer::every(1s, [this] { model->refreshPermissions(); });
    show();

    // 1: waiting for the permission, then on by itself 0.6 s after it is granted.
    advance(2s);
    host->render();
    EXPECT_EQ(footer(), std::vector<std::string>{"打开后自动继续"});
    permission = Status::granted;
    advance(1s);
    host->render();
    EXPECT_TRUE(host->find(Query::text("已打开")));
    EXPECT_EQ(model->onboardingStep.peek(), 1);
    advance(600ms);
    host->render();
    ASSERT_EQ(model->onboardingStep.peek(), 2);

    // 2: the browser sign-in through the stand-in.
    ASSERT_TRUE(tapText("在浏览器中登录"));
    ASSERT_TRUE(drive([&] { return model->relay()->account.peek().has_value(); }, 10s)) << log.text();
    host->render();
    EXPECT_EQ(host->get(Query::id("heading")).text(), "已登录 Ondrel");
    EXPECT_TRUE(host->find(Query::id("accountCard")));
    ASSERT_TRUE(tapText("继续"));

    // 3: Live only, naming the virtual microphone.
    ASSERT_EQ(model->onboardingStep.peek(), 3);
    EXPECT_TRUE(host->find(Query::text("从 Ondrel Microphone 进到会议里")));
    ASSERT_TRUE(tapText("继续"));

    // 4: speaking set up; one click installs, then the card recognises and tests by itself.
    ASSERT_EQ(model->onboardingStep.peek(), 4);
    ASSERT_TRUE(tapText("要，现在设置"));
    EXPECT_TRUE(host->find(Query::id("speakChecklist")));
    ASSERT_TRUE(tapText("一键安装"));
    EXPECT_TRUE(host->find(Query::text("正在安装…")));
    ASSERT_TRUE(drive([&] { return model->installer().generation.peek() == 1; }, 20s)) << log.text();
    EXPECT_TRUE(installed);
    EXPECT_EQ(model->installer().state.peek().kind, Kind::idle);
    advance(790ms);
    EXPECT_EQ(model->installer().state.peek().kind, Kind::idle);
    advance(20ms);
    host->render();
    EXPECT_EQ(model->installer().state.peek().kind, Kind::testing);
    EXPECT_TRUE(host->find(Query::text("正在试音…")));
    ASSERT_TRUE(drive([&] { return model->installer().state.peek().kind == Kind::idle; }, 20s)) << log.text();
    ASSERT_TRUE(model->installer().passed()) << log.text();
    host->render();
    EXPECT_TRUE(host->find(Query::text("虚拟麦克风已就绪")));
    EXPECT_TRUE(host->find(Query::containing("Ondrel Microphone · 试音通过")));

    // A meeting application takes the virtual microphone: the green line names it.
    auto device = model->virtualMic();
    ASSERT_TRUE(device);
    zoom = system->addProcess({kZoomPid, "us.zoom.xos", true, {system->deviceWithUID(device->uid)}});
    advance(1s);
    host->render();
    EXPECT_TRUE(host->find(Query::text("zoom.us已选虚拟麦克风，对方能听到译文"))) << host->dump();

    // 5: the tips, and "开始使用" finishes.
    ASSERT_TRUE(tapText("完成"));
    ASSERT_EQ(model->onboardingStep.peek(), 5);
    EXPECT_TRUE(host->find(Query::text("按住右 Alt 说话")));
    EXPECT_TRUE(host->find(Query::text("开会时点它")));
    ASSERT_TRUE(tapText("开始使用"));
    EXPECT_EQ(finished, 1);
    system->removeProcess(zoom);
}

}  // namespace
}  // namespace ondrel
