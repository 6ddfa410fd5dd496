/*
 * Keeps one shared slot for the engine in use and falls back to an engine that declines each
 * request when the slot is empty. Callers go through engine(), which reads the slot anew on each
 * call, so setEngine() takes effect from the next call.
 */
#include "platform/translation/on_device.h"

namespace ondrel::platform::translation {

namespace {

class NoEngine final : public Engine {
public:
    bool translates() const override { return false; }
    bool downloads() const override { return false; }
    runtime::Task<Availability> status(std::string, std::string) override { co_return Availability::unsupported; }
    runtime::Task<Outcome> translate(std::string, std::string, std::string) override {
        co_return Outcome{std::nullopt, "no on-device translation on this system"};
    }
    runtime::Task<std::optional<std::string>> prepare(std::string, std::string) override {
        co_return std::string("no on-device translation on this system");
    }
};

std::shared_ptr<Engine>& current() {
    static std::shared_ptr<Engine> engine;
    return engine;
}

}  // namespace

std::shared_ptr<Engine> systemEngine() {
    static const auto none = std::make_shared<NoEngine>();
    return none;
}

// Returns a reference without ownership: setEngine() drops the slot's hold on the previous engine,
// so fetch it again after a replacement.
Engine& engine() {
    auto& e = current();
    return e ? *e : *systemEngine();
}

void setEngine(std::shared_ptr<Engine> replacement) { current() = std::move(replacement); }

}  // namespace ondrel::platform::translation
