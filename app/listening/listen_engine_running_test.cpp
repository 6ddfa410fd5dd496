// A running engine: the simulated audio system's output tap, espeak-ng speech played by another process,
// and cloud hearing through a real cloud stream against the AI stand-in, all on the virtual clock.
#include <nlohmann/json.hpp>

#include "app/listening/cloud_hearing_reply.h"
#include "app/listening/cloud_stream.h"
#include "app/listening/listen_engine.h"
#include "app/listening/listen_engine_fixture_test.h"
#include "app/listening/listening_fixtures_test.h"
#include "platform/audio/sim_audio_system.h"

namespace ondrel {
namespace {

using namespace std::chrono_literals;
using namespace listening_test;
using ondrel::testing::ScriptedReply;
using platform::audio::SimAudioSystem;
using Role = ListenEngine::Role;

// Gives each test a simulated audio system with a USB headset (two output channels, also usable as
// input) and a one-channel desk microphone, set as default output and default input. Engines made
// by a test run against these devices, and time moves only when the test drives the virtual clock.
class RunningEngineTest : public ListenEngineTest {
protected:
    RunningEngineTest() {
        // Installed before any test body runs, so the shared system is already this one when a
        // test makes its engine.
        platform::audio::AudioSystem::setShared(system);
        headset = system->addDevice({"hs", "Headset", 2, 2, 48000, platform::audio::kAudioDeviceTransportTypeUSB});
        mic = system->addDevice({"mic", "Desk Mic", 1, 0, 48000, platform::audio::kAudioDeviceTransportTypeUSB});
        system->setDefaultOutput(headset);
        system->setDefaultInput(mic);
    }
    ~RunningEngineTest() override {
        // The order matters: the pump stops feeding audio first, then the engines stop and are
        // released, then the idle run finishes work they had posted. Only after that is the shared
        // system taken away, so nothing still queued runs without it.
        pumping.cancel();
        for (auto& e : engines) e->stop();
        engines.clear();
        mainLoop.runUntilIdle();
        platform::audio::AudioSystem::setShared(nullptr);
    }
    // The three spoken sentences, played once into the headset by another application.
    void playSpeech() {
        std::vector<float> at48;
        // Each 16-bit sample is divided by 32768 to fall in [-1, 1) and pushed three times, which
        // turns 16000 samples into the 48000 per second the headset runs at.
        for (int16_t s : speech().samples)
            for (int i = 0; i < 3; ++i) at48.push_back(static_cast<float>(s) / 32768.0f);
        system->play(777, headset, std::move(at48));
    }
    // Keeps only the status events and cuts the seven characters of the prefix, so "status 已暂停"
    // comes back as "已暂停". Order and repeats are kept, which lets tests compare the whole history.
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.rfind("status ", 0) == 0) out.push_back(e.substr(7));
        return out;
    }

    std::shared_ptr<SimAudioSystem> system = std::make_shared<SimAudioSystem>(dirs.root() / "audio");
    uint32_t headset = 0, mic = 0;
    runtime::Timer pumping;
};

// One engine goes through three phases: the server answers 500, then it answers properly, then the
// engine stops while answers are outstanding. Later expectations build on the statuses, finals and
// log lines of the earlier phases.
TEST_F(RunningEngineTest, HearsTheTapThroughTheCloudRecoversFromFailuresAndStops) {
    ASSERT_EQ(speech().onsets.size(), 3u) << "espeak-ng speech could not be made";
    fixed(english());
    // Atomic because the server's handler reads these while the test body changes or depends on
    // them, whichever thread the handler runs on.
    std::atomic<bool> failing{true};
    std::atomic<int> heard{0};
    server.setHandler([&](const ondrel::testing::RecordedRequest&) -> std::optional<ScriptedReply> {
        if (failing) return ScriptedReply::json(500, R"({"error":"down"})");
        // Counted only after the failure check, so refused requests use up no number and the first
        // good answer is sentence number 1, as the finals below expect.
        const int n = ++heard;
        // The three labelled lines come back out as fields of the final: the original as its text,
        // the translation as its translation, and the language as source code "en".
        const std::string content = "LANG: en\nORIGINAL: sentence number " + std::to_string(n) + "\nTRANSLATION: 第" +
                                    std::to_string(n) + "句";
        return ScriptedReply::json(
            200, nlohmann::json{{"choices", nlohmann::json::array({{{"message", {{"content", content}}}, {"finish_reason", "stop"}}})}}.dump());
    });
    auto e = make();
    // Remembers the log length before the start, so the comparison further down sees this run's
    // lines and nothing logged earlier.
    const std::size_t from = logLines().size();
    e->start();
    EXPECT_TRUE(e->isRunning);
    const auto events0 = events.size();
    e->start();  // a second start changes nothing
    EXPECT_EQ(events.size(), events0);
    mainLoop.runUntilIdle();
    ASSERT_TRUE(e->cloudListening);
    // Moves the simulated audio on every 100 ms of virtual time. The timer is kept in the fixture
    // so that the destructor can cancel it before the engines go.
    pumping = system->runOnClock(100ms, mainLoop.loop());

    playSpeech();
    ASSERT_TRUE(drive([&] { return e->cloudFailures >= 3; }, 400));
    const std::string trouble = CloudHearing::trouble(AIError(AIFailure::http(500)), "Dora");
    // Three failures give three log lines but a single trouble status, so the user is not told the
    // same thing again for each lost sentence.
    EXPECT_EQ(statuses(), (std::vector<std::string>{"正在听", "Dora 在听", trouble}));

    failing = false;
    playSpeech();
    ASSERT_TRUE(drive([&] { return finals.size() >= 3; }, 400));
    // The first successful answer after the trouble brings the hearing status back once; the three
    // finals do not repeat it.
    EXPECT_EQ(statuses(), (std::vector<std::string>{"正在听", "Dora 在听", trouble, "Dora 在听"}));
    EXPECT_EQ(finals[0].text, "sentence number 1");
    EXPECT_EQ(finals[0].translation, "第1句");
    EXPECT_EQ(finals[0].sourceCode, "en");
    EXPECT_LT(finals[0].start, finals[1].start);
    EXPECT_GT(finals[0].end, finals[0].start);

    std::vector<std::string> lines;
    // Only these three prefixes are compared, so other log lines may come and go without breaking
    // the exact list below.
    for (const auto& line : loggedFrom(from))
        if (line.rfind("listen ", 0) == 0 || line.rfind("audio tap started", 0) == 0 || line.rfind("cloud: ", 0) == 0)
            lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"listen start mode=fixed(en-US) target=zh-CN",
                                               "audio tap started, permission granted",
                                               "cloud: on (Dora), replacing nothing, awaiting none",
                                               "cloud: hear failed: http500", "cloud: hear failed: http500",
                                               "cloud: hear failed: http500", "cloud: heard en-US"}));

    // Answers still on their way when the engine stops belong to an older generation: dropped.
    failing = false;
    playSpeech();
    // The engine holds its recognizer by a more general type; the cast is needed to reach
    // backlog(), which tells when audio or answers are still outstanding.
    auto stream = std::dynamic_pointer_cast<CloudStream>(e->recognizer);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(drive([&] { return stream->backlog() > 0; }, 200));
    const std::size_t kept = finals.size();
    e->stop();
    EXPECT_TRUE(e->heardSpeech);
    // The condition is never true, so all 50 steps run. That gives late answers time to arrive,
    // and the number of finals must still not grow.
    drive([] { return false; }, 50);
    EXPECT_EQ(finals.size(), kept);
    EXPECT_EQ(statuses().back(), "已暂停");
    EXPECT_EQ(system->tapCount(), 0u);
}

// reconnectAudio drops the tap at once and restores it later. The stop comes 100 ms in and the
// clock then runs to 300 ms, past the moment the tap was due, so a restart that outlived the stop
// would show up here.
TEST_F(RunningEngineTest, AReconnectIsCancelledByAStopWithinTwoTenths) {
    auto e = make();
    e->start();
    mainLoop.runUntilIdle();
    ASSERT_TRUE(e->audioTap());
    e->reconnectAudio();
    EXPECT_EQ(e->audioTap(), nullptr);
    advance(100ms);
    e->stop();
    advance(200ms);
    EXPECT_EQ(e->audioTap(), nullptr);
    EXPECT_EQ(statuses().back(), "已暂停");
    EXPECT_EQ(system->tapCount(), 0u);

    // Uninterrupted, the source comes back after 0.2 s.
    e->start();
    mainLoop.runUntilIdle();
    e->reconnectAudio();
    // The two steps bracket the delay: at 199 ms the tap is still absent, at 201 ms it is back.
    advance(199ms);
    EXPECT_EQ(e->audioTap(), nullptr);
    advance(2ms);
    EXPECT_TRUE(e->audioTap());
    EXPECT_EQ(statuses().back(), "正在听");
}

TEST_F(RunningEngineTest, WithBothSourcesTheMainEngineTapsTheOutputAndOpensNoMicrophone) {
    settings.listenSource.set("both");
    auto e = make();
    e->start();
    EXPECT_TRUE(e->audioTap());
    EXPECT_FALSE(e->roomMicUID());
    EXPECT_EQ(system->tapCount(), 1u);
}

// Runs the refusal first and the permission second, each with a new engine. Until the answer comes
// the engine counts as running but shows that it is waiting for permission.
TEST_F(RunningEngineTest, TheRoomEngineAsksForTheMicrophoneAndHandlesTheAnswer) {
    for (bool granted : {false, true}) {
        events.clear();
        auto room = make(Role::room);
        std::function<void(bool)> answer;
        room->microphoneAccess = [] { return ListenEngine::MicAccess::notDetermined; };
        // Stores the callback instead of calling it, which holds the engine in the waiting state
        // long enough to check it.
        room->requestMicrophoneAccess = [&](std::function<void(bool)> a) { answer = std::move(a); };
        room->start();
        EXPECT_TRUE(room->isRunning);
        EXPECT_EQ(statuses(), (std::vector<std::string>{"等你允许使用麦克风"}));
        EXPECT_TRUE(logged("room mic: asking for the microphone"));
        ASSERT_TRUE(answer);
        // Changed before the answer is delivered, so the access state and the callback's argument
        // agree when the engine goes on.
        room->microphoneAccess = [granted] {
            return granted ? ListenEngine::MicAccess::authorized : ListenEngine::MicAccess::denied;
        };
        answer(granted);
        mainLoop.runUntilIdle();
        if (granted) {
            EXPECT_TRUE(room->isRunning);
            EXPECT_TRUE(room->audioTap());
            EXPECT_EQ(statuses().back(), "正在听");
            EXPECT_TRUE(logged("room mic started: Desk Mic"));
            advance(15s);
            bool threshold = false;
            // Matches only the beginning of the line, so the threshold may be any value printed as
            // 0.0 followed by further digits.
            for (const auto& line : logLines()) threshold |= line.rfind("room mic speech threshold 0.0", 0) == 0;
            EXPECT_TRUE(threshold);
        } else {
            EXPECT_FALSE(room->isRunning);
            const auto s = statuses();
            // Waiting, paused, then the microphone message. The message has to come last, or the
            // paused status from stopping would hide the reason from the user.
            ASSERT_GE(s.size(), 3u);
            EXPECT_EQ(s[s.size() - 2], "已暂停");
            EXPECT_EQ(s.back().rfind("麦克风无法启动，请在声音设置里检查", 0), 0u) << s.back();
            EXPECT_TRUE(logged("room mic: microphone not allowed"));
        }
        room->stop();
    }
}

// With access already restricted there is no question to ask: start ends at once with the
// microphone message and the engine not running.
TEST_F(RunningEngineTest, ARefusedMicrophoneLeavesTheRoomEngineIdle) {
    auto room = make(Role::room);
    room->microphoneAccess = [] { return ListenEngine::MicAccess::restricted; };
    room->start();
    EXPECT_FALSE(room->isRunning);
    EXPECT_EQ(statuses().back().rfind("麦克风无法启动", 0), 0u);
}

}  // namespace
}  // namespace ondrel
