#pragma once
// A real coordinator on the simulated audio system and a virtual clock, with the relay, live-service and AI
// stand-ins over loopback, its settings, records and keys in temporary folders.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/ai/ai_key.h"
#include "app/ai/rivo_zuvizo.h"
#include "app/audio/sim_system_fixture_test.h"
#include "app/coordinator/app_model.h"
#include "app/records/session_store.h"
#include "app/relay/relay_client.h"
#include "app/settings/app_settings.h"
#include "platform/net/http_client.h"
#include "platform/net/path_monitor.h"
#include "platform/storage/defaults.h"
#include "platform/system/global_keys.h"
#include "platform/system/keychain.h"
#include "platform/system/microphone_access.h"
#include "platform/system/notifications.h"
#include "platform/ui/window.h"
#include "testing/ai_service/ai_service.h"
#include "testing/gemini_live/gemini_live_stand_in.h"
#include "testing/relay/relay_stand_in.h"
#include "testing/support/scoped_env.h"

namespace ondrel::coordinator_test {

using namespace std::chrono_literals;
using ondrel::testing::GeminiLiveStandIn;
using ondrel::testing::LiveStep;
using ondrel::testing::RelayStandIn;
namespace live = ondrel::testing::live;

class AppModelTest : public audio_test::SimSystemTest {
protected:
    AppModelTest() {
        platform::storage::Defaults::setStandard(defaults);
        AIKey::resetCacheForTesting();
        AIKey::setKeychain(keychain);
        previousUI = platform::ui::Backend::install(ui);
        speakers = output("spk", "Speakers");
        system->setDefaultOutput(speakers);
        mic = input("usb-mic", "USB Mic");
        system->setDefaultInput(mic);
        relayServer.setLivePlan(live.url("/live"), "live-token", "live-token");
        platform.keys = keys;
        platform.path = path;
        platform.notifications = notifications;
        platform.microphone = microphone;
        platform.installerPaths.root = dirs.root() / "system";
        platform.installerPaths.resources = dirs.root() / "resources";
    }
    ~AppModelTest() override {
        if (model) model->stop(std::nullopt);
        // A request or connection check still open would leave its task suspended past the stand-ins and this
        // test's run loop.
        EXPECT_TRUE(waitFor([&] {
            return platform::net::HttpClient::shared().openRequests() == 0 &&
                   !(model && model->dora() && model->dora()->aiCheck.peek().anyRunning());
        }));
        model.reset();
        platform::ui::Backend::install(previousUI);
        AIKey::setKeychain(nullptr);
        AIKey::resetCacheForTesting();
        platform::storage::Defaults::setStandard(nullptr);
    }

    // Creates the model, signed in to the relay unless told otherwise.
    AppModel& make(bool signedIn = true) {
        model = AppModel::create(platform);
        if (signedIn) model->relay()->auth.set(RelayClient::DeviceAuth{"user-1", "secret-1"});
        return *model;
    }

    // The custom AI service at the stand-in, with a key.
    void useAIStandIn(bool withKey = true) {
        defaults->setString("aiProvider", "custom");
        defaults->setString("aiCustomBase", ai.url("/v1/"));
        defaults->setStringMap("aiModels", {{"custom", "local-model"}});
        AIKey::cache("custom", withKey ? std::optional<std::string>("k-custom") : std::nullopt);
    }

    // Dora (which hears audio, clones voices and speaks with its Zuzi voices), with its addresses moved to
    // the stand-in and a key. After make(): the coordinator's configuration hook is replaced.
    void doraAtStandIn() {
        auto config = AIConfig::from(AISettingsValues{});
        config.base = Url::parse(ai.url("/v1/"));
        config.voiceBase = config.base;
        AIKey::cache("dora", std::string("k-dora"));
        model->dora()->config = [config] { return config; };
    }

    bool waitFor(const std::function<bool()>& predicate) { return ondrel::testing::runUntil(predicate); }
    // Like waitFor, but virtual time moves on in small steps while no request is open, for work that waits
    // on timers (playback, back-pressure); a reply is never overtaken by a timer.
    bool driveUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 5000; ++i) {
            if (platform::runtime::RunLoop::main().runUntil(done, std::chrono::milliseconds(2))) return true;
            if (platform::net::HttpClient::shared().openRequests() == 0) advance(100ms);
        }
        return done();
    }
    bool waitForPhase(Interpreter::Phase::Kind kind) {
        return waitFor([&] { return model->interpreter().phase.peek().kind == kind; });
    }
    // A meeting started by the user and live.
    void startLive() {
        model->start(true);
        ASSERT_TRUE(waitForPhase(Interpreter::Phase::Kind::live)) << log.text();
        runUntilIdle();
    }
    std::optional<Session> liveRecord() const { return model->store()->session(model->store()->liveID.peek()); }
    int logCount(const std::string& needle) const {
        auto text = log.text();
        int n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }

    ondrel::testing::ScopedEnv relayBase{"ONDREL_API_BASE_URL", nullptr};
    ondrel::testing::ScopedEnv dataHome{"XDG_DATA_HOME", (dirs.root() / "data").c_str()};
    ondrel::testing::ScopedEnv configHome{"XDG_CONFIG_HOME", (dirs.root() / "config").c_str()};
    RelayStandIn relayServer;
    ondrel::testing::ScopedEnv relayURL{"ONDREL_RELAY_BASE_URL", relayServer.url().c_str()};
    GeminiLiveStandIn live{"live-token"};
    ondrel::testing::AIServiceStandIn ai;
    std::shared_ptr<platform::storage::MemoryDefaults> defaults = std::make_shared<platform::storage::MemoryDefaults>();
    std::shared_ptr<platform::system::SimulatedKeychain> keychain =
        std::make_shared<platform::system::SimulatedKeychain>();
    std::shared_ptr<platform::ui::HeadlessBackend> ui = std::make_shared<platform::ui::HeadlessBackend>();
    std::shared_ptr<platform::ui::Backend> previousUI;
    std::shared_ptr<platform::system::SimulatedGlobalKeys> keys = std::make_shared<platform::system::SimulatedGlobalKeys>();
    std::shared_ptr<platform::net::SimulatedPath> path = std::make_shared<platform::net::SimulatedPath>();
    std::shared_ptr<platform::system::SimulatedNotificationCenter> notifications =
        std::make_shared<platform::system::SimulatedNotificationCenter>();
    std::shared_ptr<platform::system::SimulatedMicrophoneAccess> microphone =
        std::make_shared<platform::system::SimulatedMicrophoneAccess>();
    AppModel::Platform platform;
    uint32_t speakers = 0;
    uint32_t mic = 0;
    std::shared_ptr<AppModel> model;
};

}  // namespace ondrel::coordinator_test
