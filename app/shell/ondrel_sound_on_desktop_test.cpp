// The real `ondrel` executable on a private desktop and a private sound server (pulseaudio, or PipeWire
// with its Pulse server), with the relay and the live speech service stood in on loopback: the streams it
// leaves on the server once a job ended, and a meeting that outlives the server's restart.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <numbers>
#include <set>
#include <sstream>

#include "platform/audio/pipewire_daemon_fixture.h"
#include "testing/gemini_live/gemini_live_stand_in.h"
#include "testing/relay/relay_stand_in.h"
#include "testing/support/app_on_desktop.h"
#include "testing/support/debug_client.h"

namespace ondrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::audio::testing::SoundServer;
using platform::audio::testing::SoundServerKind;
using testing::LiveStep;

// What the service sends both legs of a meeting: a turn with its texts and 0.2 s of voice every 0.25 s,
// for a minute.
testing::LiveScript talkativeService() {
    std::vector<int16_t> voice(4800);
    for (std::size_t i = 0; i < voice.size(); ++i) voice[i] = int16_t(8000 * std::sin(2 * std::numbers::pi * 440 * double(i) / 24000));
    testing::LiveScript script{LiveStep::awaitSetup(), LiveStep::text(testing::live::setupComplete())};
    for (int i = 0; i < 240; ++i) {
        script.push_back(LiveStep::text(testing::live::inputTranscription("sentence " + std::to_string(i))));
        script.push_back(LiveStep::text(testing::live::outputTranscription("句子 " + std::to_string(i))));
        script.push_back(LiveStep::text(testing::live::modelAudio(voice)));
        script.push_back(LiveStep::text(testing::live::turnComplete()));
        script.push_back(LiveStep::pause(250ms));
    }
    return script;
}

// As talkativeService, but the service reads what each leg sends between its turns.
testing::LiveScript listeningService() {
    auto script = talkativeService();
    for (auto& step : script)
        if (step.kind == LiveStep::Kind::pause) step = LiveStep::listen(step.delay);
    return script;
}

class OndrelSoundOnDesktopTest : public ::testing::TestWithParam<SoundServerKind> {
protected:
    void SetUp() override {
        SKIP_WITHOUT_SOUND_SERVER(daemon);
        ASSERT_TRUE(daemon.ready()) << "no private sound server\n" << daemon.log();
        ASSERT_TRUE(desktop.ready()) << "Xvfb, the session bus or its stand-ins did not start";
        live.setDefault(talkativeService());
        relay.setLivePlan(live.url(), "live-token", "live-token");
        desktop.useAudio("pulse");
        desktop.useRelay(relay.url());
        const fs::path config = desktop.home() / ".config" / "Ondrel";
        fs::create_directories(config);
        std::ofstream(config / "defaults-dev.json") << R"({"onboarded": true})";
        // Signed in to the stand-in as a finished sign-in leaves it.
        const fs::path support = desktop.home() / ".local" / "share" / "Ondrel Dev";
        fs::create_directories(support);
        fs::permissions(support, fs::perms::owner_all);
        std::ofstream(support / "ondrel-auth.json")
            << R"({"userId": "user-1", "deviceSecret": "secret-1", "relayBaseUrl": ")" << relay.url() << R"("})";
        fs::permissions(support / "ondrel-auth.json", fs::perms::owner_read | fs::perms::owner_write);

        app = desktop.start({"--launched-as-login-item"});
        ASSERT_GT(app, 0);
        ASSERT_TRUE(desktop.waitFor([&] { return !desktop.watcher().registered.empty(); })) << "no status item";
        client.emplace(desktop.home() / "run" / "Ondrel" / ("app.ondrel.desktop.debug." + desktop.channel() + ".sock"),
                       "/tmp/ondrel-dev-debug-" + desktop.channel() + ".log");
        ASSERT_TRUE(client->await(0, "debug control ready", 20s));
    }
    void TearDown() override {
        if (HasFailure())
            std::cerr << "ondrel's log:\n" << desktop.log() << "\nits output:\n" << desktop.output() << "\nthe daemon's log:\n"
                      << daemon.log();
    }

    // Sends a debug line and answers the first log line after it that holds `match`, turning the desktop's
    // stand-ins meanwhile.
    std::optional<std::string> ask(const std::string& line, const std::string& match, std::chrono::seconds limit = 20s) {
        const auto from = client->size();
        if (client->send(line)) return std::nullopt;
        std::optional<std::string> found;
        desktop.waitFor(
            [&] {
                for (const auto& l : client->linesFrom(from))
                    if (l.find(match) != std::string::npos) return bool(found = l);
                return false;
            },
            limit);
        return found;
    }

    // The lines of the meeting's record so far.
    int meetingLines() {
        auto state = ask("interpState", "interp: phase=");
        if (!state) return -1;
        return std::stoi(state->substr(state->find(" lines=") + 7));
    }
    // Whether the record reaches `count` lines within `limit`, asked twice a second.
    bool linesReach(int count, std::chrono::seconds limit = 20s) {
        auto next = testing::AppOnDesktop::Clock::now();
        return desktop.waitFor(
            [&] {
                if (testing::AppOnDesktop::Clock::now() < next) return false;
                next += 500ms;
                return meetingLines() >= count;
            },
            limit);
    }

    // Installs the virtual microphone and runs its self-test, which hears its own sound through it.
    void installVirtualMic() {
        auto test = ask("micNext", "virtual mic test: mic=", 60s);
        ASSERT_TRUE(test) << "no self-test";
        EXPECT_NE(test->find("virtual mic test: mic=3 heard=true peak=0."), std::string::npos) << *test;
        EXPECT_NE(test->find(" speech=3 text="), std::string::npos) << *test;
    }

    // A meeting with speaking on and their voice translated, live once both legs answered.
    void startMeeting() {
        ASSERT_TRUE(ask("speakOn", "debug command: speakOn"));
        ASSERT_TRUE(ask("remoteVoice:on", "debug command: remoteVoice:on"));
        ASSERT_TRUE(ask("start:user", "interpreter: live", 30s)) << "the meeting did not go live";
    }

    // The record and playback streams the server holds for the application's clients, as pactl lists them.
    std::vector<std::string> appStreams() {
        std::set<std::string> clients;
        std::istringstream all(daemon.output({"pactl", "list", "clients"}));
        std::string current;
        for (std::string line; std::getline(all, line);) {
            if (line.starts_with("Client #")) current = line.substr(8);
            if (line.find("application.process.id = \"" + std::to_string(app) + "\"") != std::string::npos)
                clients.insert(current);
        }
        std::vector<std::string> out;
        for (std::string kind : {"source-outputs", "sink-inputs"}) {
            std::istringstream list(daemon.output({"pactl", "list", "short", kind}));
            for (std::string line; std::getline(list, line);) {
                std::istringstream fields(line);
                std::string index, device, client;
                if (fields >> index >> device >> client && clients.contains(client)) out.push_back(kind + ": " + line);
            }
        }
        return out;
    }
    // None left once the job's end had a generous moment to reach the server.
    void expectNoStreamsLeft(const std::string& after) {
        std::vector<std::string> left;
        desktop.waitFor([&] { return (left = appStreams()).empty(); }, 10s);
        std::string listed;
        for (const auto& s : left) listed += "\n  " + s;
        EXPECT_TRUE(left.empty()) << "streams left after " << after << ":" << listed;
    }

    // Whether "Ondrel Microphone" carries sound (a sample above a quiet voice's level) within `limit`.
    bool virtualMicCarriesSound(std::chrono::seconds limit) {
        const fs::path file = daemon.folder() / "virtual-mic.raw";
        const pid_t recorder = daemon.run(
            {"parec", "--raw", "--device=ondrel_microphone_input", "--format=s16le", "--channels=1", "--rate=48000"}, file);
        if (recorder <= 0) return false;
        const bool loud = desktop.waitFor(
            [&] {
                std::ifstream in(file, std::ios::binary);
                for (int16_t sample = 0; in.read(reinterpret_cast<char*>(&sample), sizeof sample);)
                    if (std::abs(int(sample)) > 2000) return true;
                return false;
            },
            limit);
        daemon.terminate(recorder);
        return loud;
    }

    // The application's record streams as "<media name> on <source name>", from pactl's lists.
    std::vector<std::string> appRecordings() {
        auto sourceNames = daemon.sourceNames();
        std::vector<std::string> out;
        std::istringstream all(daemon.output({"pactl", "list", "source-outputs"}));
        std::string source, media;
        bool ours = false;
        auto flush = [&] {
            if (ours) out.push_back(media + " on " + sourceNames[source]);
            ours = false;
        };
        for (std::string line; std::getline(all, line);) {
            const auto text = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
            if (text.starts_with("Source Output #")) flush();
            if (text.starts_with("Source: ")) source = text.substr(8);
            if (text.starts_with("media.name = \"")) media = text.substr(14, text.size() - 15);
            if (text == "application.process.id = \"" + std::to_string(app) + "\"") ours = true;
        }
        flush();
        return out;
    }

    // The peak of each chunk the user-to-remote leg sent the service (the leg translating into the remote
    // side's language), in order.
    std::vector<float> userLegPeaks() {
        for (const auto& c : live.connections()) {
            if (c.ended || !c.setup || c.setup->find(R"("targetLanguageCode":"en")") == std::string::npos) continue;
            std::vector<float> peaks;
            for (const auto& chunk : c.audio) {
                float peak = 0;
                for (int16_t sample : chunk) peak = std::max(peak, std::abs(float(sample)) / 32768);
                peaks.push_back(peak);
            }
            return peaks;
        }
        return {};
    }
    float userLegPeakSince(std::size_t from) {
        const auto peaks = userLegPeaks();
        return from < peaks.size() ? *std::max_element(peaks.begin() + from, peaks.end()) : 0.f;
    }
    std::string peaksSince(std::size_t from) {
        const auto peaks = userLegPeaks();
        std::ostringstream out;
        out.imbue(std::locale::classic());
        out.precision(2);
        for (std::size_t i = from; i < peaks.size(); ++i) out << (i > from ? " " : "") << peaks[i];
        return out.str();
    }
    // Whether the leg heard something loud since chunk `from` and half a second of quiet after it: the whole
    // of what was said reached the service, which a loaded machine's queues can hold for a while.
    bool userLegHeardWhole(std::size_t from) {
        const auto peaks = userLegPeaks();
        std::size_t quiet = 0;
        bool loud = false;
        for (std::size_t i = from; i < peaks.size(); ++i) {
            if (peaks[i] > 0.1f) loud = true, quiet = 0;
            else if (peaks[i] < 0.05f) ++quiet;
        }
        return loud && quiet >= 5;
    }

    std::unique_ptr<SoundServer> server = platform::audio::testing::makeSoundServer(GetParam());
    SoundServer& daemon = *server;
    testing::RelayStandIn relay;
    testing::GeminiLiveStandIn live;
    testing::AppOnDesktop desktop;
    std::optional<testing::DebugClient> client;
    pid_t app = -1;
};

TEST_P(OndrelSoundOnDesktopTest, EveryJobClosesTheStreamsItOpened) {
    installVirtualMic();
    expectNoStreamsLeft("the virtual microphone's install and self-test");

    startMeeting();
    ASSERT_TRUE(linesReach(2)) << "no lines from the service";
    EXPECT_TRUE(desktop.waitFor([&] { return !appStreams().empty(); }, 10s)) << "a live meeting records and plays";
    ASSERT_TRUE(ask("stop", "debug command: stop"));
    expectNoStreamsLeft("a meeting");

    ASSERT_TRUE(ask("talkDown", "speak: mic ")) << "the press opens the microphone";
    EXPECT_TRUE(desktop.waitFor([&] { return !appStreams().empty(); }, 10s));
    // A sentence said into the microphone while the key is held.
    const char* source = std::getenv("ONDREL_SOURCE_DIR");
    const pid_t voice = daemon.playIntoMicrophone(fs::path(source ? source : ".") / "app/speakers/testdata/lj-0.flac");
    EXPECT_EQ(daemon.wait(voice), 0);
    ASSERT_TRUE(ask("talkUp", "speak: press ended"));
    expectNoStreamsLeft("a push-to-talk press");
}

TEST_P(OndrelSoundOnDesktopTest, AMeetingGoesOnWhenTheSoundServerRestarts) {
    installVirtualMic();
    startMeeting();
    ASSERT_TRUE(linesReach(1)) << "no lines from the service";
    ASSERT_TRUE(virtualMicCarriesSound(10s)) << "the meeting's voice reaches the virtual microphone before the restart";

    ASSERT_TRUE(daemon.restart());
    const int before = meetingLines();
    EXPECT_TRUE(linesReach(before + 3)) << "lines stopped at " << before;
    ASSERT_TRUE(desktop.waitFor(
        [&] { return daemon.output({"pactl", "list", "short", "sources"}).find("ondrel_microphone_input") != std::string::npos; },
        20s))
        << "the virtual microphone is made again";
    EXPECT_TRUE(virtualMicCarriesSound(10s)) << "the meeting's voice reaches the virtual microphone again";
    // The reconnection logs each step on its own thread, the streams' line once every unit is open again,
    // which can come after the virtual microphone's stream already carries sound.
    for (const char* step : {"audio: sound server lost", "audio: sound server back", "audio: virtual devices made again",
                             "audio: streams opened again"}) {
        EXPECT_TRUE(desktop.waitFor([&] { return desktop.logCount(step) > 0; }, 20s)) << step;
        EXPECT_EQ(desktop.logCount(step), 1) << step;
    }
    EXPECT_NE(ask("interpState", "interp: phase=").value_or("").find("phase=live"), std::string::npos);
}

// The meeting makes the virtual microphone the default input, yet the user's leg records the real one:
// it carries what is said into the room, and none of the application's own speech on the virtual
// microphone. The same once the server restarted and every index changed; its end restores the real
// microphone. Their translated voice stays off: on the speakers it would hold the room microphone's echo
// gate.
TEST_P(OndrelSoundOnDesktopTest, AMeetingsUserLegHearsTheRealMicrophoneNotTheVirtualOne) {
    live.setDefault(listeningService());
    installVirtualMic();
    ASSERT_TRUE(ask("speakOn", "debug command: speakOn"));
    ASSERT_TRUE(ask("start:user", "interpreter: live", 30s)) << "the meeting did not go live";
    ASSERT_TRUE(linesReach(1)) << "no lines from the service";
    EXPECT_EQ(daemon.output({"pactl", "get-default-source"}), "ondrel_microphone_input\n");
    EXPECT_EQ(desktop.logCount("system mic: Test Microphone \u2192 Ondrel Microphone, will restore Test Microphone"), 1);
    const char* source = std::getenv("ONDREL_SOURCE_DIR");
    const auto sentence = (fs::path(source ? source : ".") / "app/speakers/testdata/lj-0.flac").string();
    for (const std::string when : {"before", "after"}) {
        SCOPED_TRACE(when + " the sound server's restart");
        if (when == "after") {
            ASSERT_TRUE(daemon.restart());
            ASSERT_TRUE(desktop.waitFor([&] { return desktop.logCount("audio: streams opened again") > 0; }, 20s));
        }
        // Once the restarted server lists the source of the stream (PipeWire links it a moment after).
        std::string recordings;
        desktop.waitFor(
            [&] {
                recordings.clear();
                for (const auto& r : appRecordings()) recordings += r + "\n";
                return recordings.find("Ondrel capture on test_mic\n") != std::string::npos;
            },
            10s);
        EXPECT_NE(recordings.find("Ondrel capture on test_mic\n"), std::string::npos) << recordings;
        EXPECT_EQ(recordings.find(" on ondrel_microphone_input\n"), std::string::npos) << recordings;

        const auto frames = userLegPeaks().size();
        ASSERT_TRUE(virtualMicCarriesSound(10s)) << "the application speaks into the virtual microphone";
        ASSERT_TRUE(linesReach(meetingLines() + 4)) << "a second more of its speech";
        EXPECT_LT(userLegPeakSince(frames), 0.05f) << "the leg heard the virtual microphone";

        const pid_t voice = daemon.playIntoMicrophone(sentence);
        EXPECT_EQ(daemon.wait(voice), 0);
        EXPECT_TRUE(desktop.waitFor([&] { return userLegHeardWhole(frames); }, 20s))
            << "the leg did not hear the real microphone; its chunks' peaks since: " << peaksSince(frames);
    }
    // The meeting's end gives the real microphone back, where the virtual one is still the default (a
    // restarted PipeWire keeps it; a restarted pulseaudio went back to its configured one).
    const bool stillVirtual = daemon.output({"pactl", "get-default-source"}) == "ondrel_microphone_input\n";
    ASSERT_TRUE(ask("stop", "debug command: stop"));
    EXPECT_TRUE(desktop.waitFor([&] { return daemon.output({"pactl", "get-default-source"}) == "test_mic\n"; }, 10s));
    // The application writes its line once the server has taken the new default.
    if (stillVirtual) desktop.waitFor([&] { return desktop.logCount("system mic: restored Test Microphone") > 0; }, 10s);
    EXPECT_EQ(desktop.logCount("system mic: restored Test Microphone"), stillVirtual ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, OndrelSoundOnDesktopTest,
                         ::testing::Values(SoundServerKind::pulseaudio, SoundServerKind::pipewire),
                         [](const auto& info) { return platform::audio::testing::soundServerName(info.param); });

}  // namespace
}  // namespace ondrel
