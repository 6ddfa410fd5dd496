#pragma once
// For tests of views on a real coordinator: every provider's requests go to the AI stand-in.

#include <optional>
#include <string>

#include "app/ai/ai_key.h"
#include "app/ai/rivo_zuvizo.h"
#include "app/coordinator/app_model.h"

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

}  // namespace ondrel::coordinator_test
