#pragma once
// For tests of views on a real coordinator: every provider's requests go to the AI stand-in.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "app/ai/ai_key.h"
#include "app/ai/rivo_zuvizo.h"
#include "app/coordinator/app_model.h"
#include "platform/net/http_client.h"
#include "platform/runtime/run_loop.h"

namespace ondrel::coordinator_test {

// Moves the client's built-in providers to `base`, then stores `key` for the provider and applies the
// configuration, so the check it starts stays on this machine. Call it on a model made without a key.
inline void useStandInFor(AppModel& model, const std::string& base, const std::string& provider,
                          std::optional<std::string> key) {
    auto inner = model.dora()->config;
    model.dora()->config = [inner, url = Url::parse(base)] {
        AIConfig c = inner();
        if (c.provider.id == AIProvider::Kind::custom) return c;
        c.base = url;
        if (c.voiceBase) c.voiceBase = url;
        return c;
    };
    AIKey::cache(provider, std::move(key));
    model.applyAIService();
}

// Runs the main loop until `done`, moving virtual time in 10 ms steps (the simulated devices' IO with it),
// but not while a request to a stand-in is open, whose answer comes in real time.
inline bool drive(const std::function<bool()>& done, platform::runtime::Duration limit = std::chrono::seconds(30)) {
    using namespace std::chrono_literals;
    auto& loop = platform::runtime::RunLoop::main();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    platform::runtime::Duration moved{};
    while (!done() && moved < limit && std::chrono::steady_clock::now() < deadline) {
        if (loop.runUntil(done, 1ms)) break;
        if (platform::net::HttpClient::shared().openRequests() > 0) continue;
        loop.advance(10ms);
        moved += 10ms;
    }
    return done();
}

}  // namespace ondrel::coordinator_test
