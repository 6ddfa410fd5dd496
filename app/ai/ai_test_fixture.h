#pragma once

#include "app/ai/ai_key.h"
#include "app/ai/rivo_zuvizo.h"
#include "app/settings/debug_log.h"
#include "platform/net/http_client.h"
#include "platform/runtime/run_loop.h"
#include "platform/storage/files.h"
#include "platform/system/keychain.h"
#include "testing/ai_service/ai_service.h"
#include "testing/support/main_loop_fixture.h"
#include "testing/support/temp_dir_fixture.h"

#include <gtest/gtest.h>

#include <sstream>

namespace ondrel::testing {

// A client on a virtual-clock main loop, talking to the stand-in over loopback, with its key files and
// log in temporary folders.
class AIClientTest : public ::testing::Test {
protected:
    AIClientTest() {
        AIKey::resetCacheForTesting();
        AIKey::setKeychain(keychain);
        setDebugLogPathOverride((dirs.tmp() / "ondrel-debug.log").string());
        client = RivoZuvizo::create(&http);
        client->jitter = [] { return 0.25; };
        client->onCall = [this](const AICall& call) { calls.push_back(call); };
        client->config = [this] { return config; };
        useProvider(AIProvider::Kind::dora, "k-dora");
    }
    ~AIClientTest() override {
        setDebugLogPathOverride(std::nullopt);
        AIKey::setKeychain(nullptr);
        AIKey::resetCacheForTesting();
    }

    // The provider's table entry with its bases moved to the stand-in.
    void useProvider(AIProvider::Kind kind, std::optional<std::string> key) {
        AISettingsValues s;
        s.aiProvider = std::string(AIProvider::rawValue(kind));
        if (kind == AIProvider::Kind::custom) {
            s.aiCustomBase = server.url("/v1/");
            s.aiModels["custom"] = "local-model";
        }
        config = AIConfig::from(s);
        auto base = Url::parse(server.url("/v1/"));
        config.base = base;
        if (config.voiceBase) config.voiceBase = base;
        if (config.hearBase) config.hearBase = base;
        AIKey::cache(AIProvider::rawValue(kind), key);
    }

    // While set, virtual time does not move at all: for answers that come from a thread outside the loop,
    // which a limit on the virtual clock would otherwise overtake.
    bool timeStands = false;
    // Runs the loop until `done`; virtual time moves only while no request is open (and time does not
    // stand), so a reply is never overtaken by a timer however slow the machine is.
    bool drive(const std::function<bool()>& done, int rounds = 2000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (int i = 0; i < rounds && std::chrono::steady_clock::now() < deadline;) {
            if (mainLoop.loop().runUntil(done, std::chrono::milliseconds(2))) return true;
            if (timeStands || http.openRequests() > 0) continue;
            mainLoop.advance(std::chrono::milliseconds(200));
            ++i;
        }
        return done();
    }

    template <class T>
    std::optional<platform::runtime::detail::Stored<T>> await(platform::runtime::Task<T> task) {
        auto out = std::make_shared<std::optional<platform::runtime::detail::Stored<T>>>();
        auto wrapper = [](platform::runtime::Task<T> inner,
                          std::shared_ptr<std::optional<platform::runtime::detail::Stored<T>>> result)
            -> platform::runtime::Task<void> {
            if constexpr (std::is_void_v<T>) {
                co_await inner;
                result->emplace();
            } else {
                result->emplace(co_await inner);
            }
        };
        auto handle = platform::runtime::spawn(wrapper(std::move(task), out));
        drive([&] { return handle.isDone(); });
        return std::move(*out);
    }

    std::vector<std::string> logLines() const {
        std::vector<std::string> lines;
        auto text = platform::storage::readFile(dirs.tmp() / "ondrel-debug.log");
        if (!text) return lines;
        std::istringstream in(*text);
        std::string line;
        // Drop the time stamp ("YYYY-MM-DD HH:MM:SS +0000 ").
        while (std::getline(in, line)) lines.push_back(line.size() > 26 ? line.substr(26) : line);
        return lines;
    }

    ScopedTempDirs dirs;
    ScopedMainLoop mainLoop;
    AIServiceStandIn server;
    platform::net::HttpClient http{[](std::function<void()> fn) { platform::runtime::RunLoop::main().post(std::move(fn)); },
                                   platform::net::ProxySettings{}};
    std::shared_ptr<platform::system::SimulatedKeychain> keychain = std::make_shared<platform::system::SimulatedKeychain>();
    std::shared_ptr<RivoZuvizo> client;
    AIConfig config;
    std::vector<AICall> calls;
};

}  // namespace ondrel::testing
