#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/audio/audio_devices.h"
#include "app/audio/sim_system_fixture_test.h"
#include "app/audio/voice_mic.h"
#include "app/interpreting/interpreter.h"
#include "app/relay/relay_client.h"
#include "platform/net/http_client.h"
#include "testing/gemini_live/gemini_live_stand_in.h"
#include "testing/relay/relay_stand_in.h"

namespace ondrel::interpreting_test {

using namespace std::chrono_literals;
using ondrel::testing::GeminiLiveStandIn;
using ondrel::testing::LiveConnection;
using ondrel::testing::LiveStep;
using ondrel::testing::RelayReply;
using ondrel::testing::RelayStandIn;
namespace live = ondrel::testing::live;
using Phase = Interpreter::Phase;
using Dir = Interpreter::Direction;
using Kind = GeminiLiveLeg::TextKind;

// An interpreter on the simulated audio system, talking to the relay and live-service stand-ins over
// loopback, on a virtual clock.
class InterpreterTest : public audio_test::SimSystemTest {
protected:
    InterpreterTest() {
        speakers = output("spk", "Speakers");
        system->setDefaultOutput(speakers);
        mic = input("usb-mic", "USB Mic");
        system->setDefaultInput(mic);
        // The token is the same one `live` is constructed with, and the plan carries the address
        // the interpreter will connect to.
        relayServer.setLivePlan(live.url("/live"), "live-token", "live-token");
        relay = RelayClient::make(*platform::net::Url::parse(relayServer.url()), &http);
        relay->auth.set(RelayClient::DeviceAuth{"user-1", "secret-1"});
        voiceMic = std::make_shared<VoiceMic>();
        interp = Interpreter::make(relay, voiceMic);
        // These callbacks capture `this` and write to members declared after `interp`, which is
        // why the destructor has to let go of the interpreter itself.
        interp->onLine = [this](const Interpreter::Line& line) { lines.push_back(line); };
        interp->onLineTranslation = [this](const std::string& id, const std::string& text) {
            late.emplace_back(id, text);
        };
        interp->onTiming = [this](const SentenceTiming& t) { timings.push_back(t); };
        interp->onWords = [this] { ++words; };
        // No microphone unless a test wants one.
        interp->micAuthorized = []() -> platform::runtime::Task<bool> { co_return false; };
    }
    // Members are destroyed in reverse order, so `lines`, `late` and `timings` would be gone
    // before `interp`. Stopping and releasing it here keeps them alive for callbacks made
    // meanwhile.
    ~InterpreterTest() override {
        interp->stop();
        interp.reset();
        voiceMic.reset();
    }

    static Interpreter::Options options(bool remoteVoice = false, bool speak = false) {
        return {"zh-CN", "en", remoteVoice, speak};
    }

    bool waitFor(const std::function<bool()>& predicate) { return ondrel::testing::runUntil(predicate); }
    bool waitForPhase(Phase::Kind kind) {
        return waitFor([&] { return interp->phase.peek().kind == kind; });
    }
    void startLive(Interpreter::Options o = options()) {
        interp->start(o);
        // A fatal assertion leaves just this helper, so the calling test's body still runs on
        // after a failure.
        ASSERT_TRUE(waitForPhase(Phase::Kind::live)) << log.text();
    }
    std::size_t sessionRequests() const { return relayServer.requests("/api/desktop/translation-sessions").size(); }
    int logCount(const std::string& needle) const {
        auto text = log.text();
        int n = 0;
        // The search resumes one character after each match, so overlapping matches count: "aa" is
        // found twice in "aaa".
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }

    // Declared ahead of `relay`, which is given a pointer to it, so it is destroyed later. Work
    // handed to the function is posted to the main loop.
    platform::net::HttpClient http{[](std::function<void()> fn) { platform::runtime::RunLoop::main().post(std::move(fn)); },
                                   platform::net::ProxySettings{}};
    uint32_t speakers = 0;
    uint32_t mic = 0;
    RelayStandIn relayServer;
    GeminiLiveStandIn live{"live-token"};
    std::shared_ptr<RelayClient> relay;
    std::shared_ptr<VoiceMic> voiceMic;
    std::shared_ptr<Interpreter> interp;
    std::vector<Interpreter::Line> lines;
    // Translations that arrive through `onLineTranslation`, as pairs of line id and text.
    std::vector<std::pair<std::string, std::string>> late;
    std::vector<SentenceTiming> timings;
    int words = 0;
};

}  // namespace ondrel::interpreting_test
