// A whole meeting through the real coordinator: the simulated audio system hosting the virtual driver, a
// meeting application in a call playing espeak-ng speech, the relay, live-service and AI stand-ins over
// loopback, on the virtual clock.
#include <gtest/gtest.h>

#include "app/audio/audio_devices.h"
#include "app/audio/mic_users.h"
#include "app/coordinator/app_model_test_fixture.h"
#include "app/listening/listening_fixtures_test.h"
#include "app/live/overlay_controller.h"
#include "platform/audio/sim_audio_fixture.h"
#include "platform/storage/files.h"

namespace ondrel::coordinator_test {
namespace {

using Phase = Interpreter::Phase;
constexpr int32_t kZoomPid = 4242;

class WholeMeetingTest : public AppModelTest {
protected:
    WholeMeetingTest() {
        driverInstalled = platform::audio::testing::installBuiltDriver(*system);
        system->restartServer();
        defaults->setBool("speakEnabled", true);
        defaults->setString("displayMode", "bar");
        useAIStandIn();
        // My own leg stays quiet: this application may not record the microphone.
        microphone->state = platform::system::MicrophoneAuthorization::denied;
        zoom = system->addProcess({kZoomPid, "us.zoom.xos", true, {mic}});
        MicUsers::setRunningApplicationsSource([this] {
            std::vector<MicUsers::RunningApplication> apps;
            if (inCall) apps.push_back({"us.zoom.xos", "zoom.us"});
            return apps;
        });
    }
    ~WholeMeetingTest() override {
        pumping.cancel();
        MicUsers::setRunningApplicationsSource(nullptr);
    }

    // Real I/O the meeting waits on: under load a loopback answer can take far longer than one step.
    bool awaitingIO() {
        const auto kind = model->interpreter().phase.peek().kind;
        return platform::net::HttpClient::shared().openRequests() > 0 || kind == Phase::Kind::connecting ||
               kind == Phase::Kind::reconnecting;
    }
    // Runs real I/O and moves virtual time in 100 ms steps until `done` or `limit` of virtual time; time stands
    // still while a request or connection is open or audio is still being fed, so the meeting's timers never
    // overtake work on its way.
    bool drive(const std::function<bool()>& done, platform::runtime::Duration limit) {
        const auto until = clock().now() + limit;
        while (clock().now() < until) {
            if (loop().runUntil(done, std::chrono::milliseconds(3))) return true;
            // The feeds' workers keep up with the clock, as they do with real time.
            model->interpreter().tapFeed().drain();
            model->interpreter().micFeed().drain();
            if (awaitingIO()) loop().runUntil([&] { return done() || !awaitingIO(); }, std::chrono::seconds(10));
            if (done()) return true;
            advance(100ms);
        }
        return done();
    }
    std::string defaultInput() const {
        auto device = AudioDevices::defaultInput();
        return device ? device->name : "";
    }

    bool driverInstalled = false;
    std::atomic<bool> inCall{true};
    uint32_t zoom = 0;
    platform::runtime::Timer pumping;
};

TEST_F(WholeMeetingTest, FromTheUsersStartToTheHangUpAndTheRecordOnDisk) {
    ASSERT_TRUE(driverInstalled) << "the driver bundle is built beside the tests";
    ASSERT_EQ(listening_test::speech().onsets.size(), 3u) << "espeak-ng speech could not be made";
    // Both legs get the same script; only the other side's leg hears audio, so only it answers.
    ondrel::testing::LiveScript script{LiveStep::awaitSetup(),
                                       LiveStep::text(live::setupComplete()),
                                       LiveStep::awaitAudio(5),
                                       LiveStep::text(live::inputTranscription("Hello everyone,")),
                                       LiveStep::text(live::outputTranscription("大家好，")),
                                       LiveStep::text(live::inputTranscription(" welcome to the meeting.")),
                                       LiveStep::text(live::outputTranscription("欢迎参加会议。")),
                                       LiveStep::pause(300ms),
                                       LiveStep::text(live::turnComplete())};
    live.enqueue(script);
    live.enqueue(script);
    make();
    ASSERT_TRUE(model->virtualMic()) << "the driver's microphone is listed";
    std::vector<std::string> statuses;
    auto watch = model->status.sink([&](const std::string& s) { statuses.push_back(s); });

    model->start(true);
    const auto id = *model->store()->liveID.peek();
    runUntilIdle();
    EXPECT_EQ(model->status.peek(), "正在连接翻译…");
    ASSERT_TRUE(drive([&] { return model->interpreter().phase.peek().is(Phase::Kind::live); }, 5s)) << log.text();
    runUntilIdle();
    EXPECT_EQ(model->status.peek(), "正在同传");
    EXPECT_EQ(defaultInput(), "Ondrel Microphone") << "the default input follows the virtual microphone";
    EXPECT_TRUE(model->overlay().isShown());

    // The meeting application plays the other side's speech on the speakers.
    std::vector<float> at48;
    for (int16_t s : listening_test::speech().samples)
        for (int i = 0; i < 3; ++i) at48.push_back(static_cast<float>(s) / 32768.0f);
    system->play(kZoomPid, speakers, std::move(at48));
    pumping = system->runOnClock(10ms, loop());

    // Once the stand-in holds five frames its answers are on their way over loopback: time stands still for them.
    ASSERT_TRUE(drive([&] {
        for (const auto& c : live.connections())
            if (c.audio.size() >= 5) return true;
        return false;
    }, 10s)) << log.text();
    ASSERT_TRUE(loop().runUntil([&] { return model->liveTranslation.peek() == "大家好，欢迎参加会议。"; },
                                std::chrono::seconds(10)))
        << log.text();
    EXPECT_EQ(model->liveSource.peek(), "Hello everyone, welcome to the meeting.");
    EXPECT_EQ(model->overlay().view.source.peek(), "Hello everyone, welcome to the meeting.");
    EXPECT_EQ(model->overlay().view.translation.peek(), "大家好，欢迎参加会议。");
    ASSERT_TRUE(live.waitFor([](const std::vector<ondrel::testing::LiveConnection>& c) {
        return std::any_of(c.begin(), c.end(), [](const auto& one) { return one.audio.size() >= 5; });
    })) << "the tap's audio reached the live service";

    ASSERT_TRUE(drive([&] { return liveRecord() && !liveRecord()->lines.empty(); }, 5s)) << log.text();
    const auto line = liveRecord()->lines[0];
    EXPECT_EQ(line.id, "h1-g");
    EXPECT_EQ(line.speaker, "them");
    EXPECT_EQ(line.src, "Hello everyone, welcome to the meeting.");
    EXPECT_EQ(line.dst, "大家好，欢迎参加会议。");
    ASSERT_TRUE(drive([&] { return model->overlay().view.source.peek().empty(); }, 3s)) << "the turn left the bar";
    advance(2s);  // the end watch sees the call with the line in the record

    // The application hangs up.
    inCall = false;
    system->removeProcess(zoom);
    ASSERT_TRUE(drive([&] { return model->ending.peek().has_value(); }, 3s));
    EXPECT_EQ(model->ending.peek()->reason, MeetingEndWatch::Reason::appLeft("zoom.us"));
    EXPECT_TRUE(model->overlay().view.isStatus.peek());
    EXPECT_EQ(model->overlay().view.translation.peek(), "zoom.us 已挂断 · 30 秒后结束");
    const auto before = relayServer.requests("/api/desktop/account").size();
    ASSERT_TRUE(drive([&] { return !model->interpreter().isRunning(); }, 31s));
    const auto stoppedAt = clock().date();
    EXPECT_TRUE(model->autoEnded.peek());
    EXPECT_FALSE(model->overlay().isShown());
    EXPECT_EQ(defaultInput(), "USB Mic") << "the input is restored";

    // On disk: the record with its line and end time, its folder with the other side's recording.
    const auto folder = model->store()->root() / id;
    ASSERT_TRUE(waitFor([&] { return platform::storage::fileExists(folder / "system.m4a"); })) << [&] {
        std::string names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) names += entry.path().filename().string() + " ";
        return names;
    }() << log.text();
    auto saved = platform::storage::readFile(folder / "session.json");
    ASSERT_TRUE(saved);
    auto record = decodeSession(*saved);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->lines.size(), 1u);
    EXPECT_EQ(record->lines[0].id, "h1-g");
    ASSERT_TRUE(record->endedAt);
    EXPECT_LE(*record->endedAt, stoppedAt);
    EXPECT_GE(*record->endedAt, stoppedAt - 30s);

    // The account is refreshed 1.5 s after the stop.
    advance(1400ms);
    EXPECT_EQ(relayServer.requests("/api/desktop/account").size(), before);
    ASSERT_TRUE(drive([&] { return relayServer.requests("/api/desktop/account").size() > before; }, 1s));
    EXPECT_EQ(statuses.front(), "正在连接翻译…");
}

}  // namespace
}  // namespace ondrel::coordinator_test
