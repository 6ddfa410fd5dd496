/*
 * Declares the result of an AI connection check as a plain value type that can be copied and
 * compared. Three ordered steps carry the main verdict, and optional fields add what was learnt
 * beside it: proxy state, balance, translation speed and hearing. A check normally moves from
 * classify() to fail(), or straight to pass(), and the const methods then derive verdicts and user
 * text from the stored state. Nothing derived is cached, so fields may be set directly as long as
 * the step order is kept.
 */
#pragma once

#include "app/ai/ai_failure.h"
#include "app/ai/ai_provider.h"
#include "platform/runtime/clock.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace ondrel {

// What the last connection check found out about the configured AI service.
struct AICheck {
    enum class StepID { reach, key, text };
    // Each value also needs an entry in rawValue(Reason), allReasons() and message().
    enum class Reason { unreachable, badAddress, invalidKey, mgmtKey, noCredit, noModel, noJSON, busy, serverError };

    // A tagged value: kind decides which of the other fields mean anything.
    struct State {
        enum class Kind { ok, fail, running, busy, skipped, untested };
        Kind kind = Kind::untested;
        std::optional<double> seconds;  // ok
        // Only a placeholder unless kind is fail, so check kind before reading it.
        Reason reason = Reason::serverError;  // fail
        std::optional<int> code;              // fail

        // The factories fill the fields by position, so reordering the members above would break
        // them.
        static State ok(std::optional<double> s = std::nullopt) { return {Kind::ok, s, Reason::serverError, std::nullopt}; }
        static State fail(Reason r, std::optional<int> c = std::nullopt) { return {Kind::fail, std::nullopt, r, c}; }
        static State running() { return {Kind::running, std::nullopt, Reason::serverError, std::nullopt}; }
        static State busy() { return {Kind::busy, std::nullopt, Reason::serverError, std::nullopt}; }
        static State skipped() { return {Kind::skipped, std::nullopt, Reason::serverError, std::nullopt}; }
        static State untested() { return {Kind::untested, std::nullopt, Reason::serverError, std::nullopt}; }
        bool is(Kind k) const { return kind == k; }
        // Compares only the fields that belong to the kind, so two busy states are equal whatever
        // their other fields hold.
        bool operator==(const State& o) const {
            if (kind != o.kind) return false;
            if (kind == Kind::ok) return seconds == o.seconds;
            if (kind == Kind::fail) return reason == o.reason && code == o.code;
            return true;
        }
    };

    struct Step {
        StepID id;
        State state;
        bool operator==(const Step&) const = default;
    };

    // What was found out about a proxy on this machine. The port counts, in comparison too, only
    // for appRunning.
    struct ProxyHint {
        enum class Kind { appRunning, systemOn, none };
        Kind kind = Kind::none;
        int port = 0;
        static ProxyHint appRunning(int port) { return {Kind::appRunning, port}; }
        static ProxyHint systemOn() { return {Kind::systemOn, 0}; }
        static ProxyHint none() { return {Kind::none, 0}; }
        bool operator==(const ProxyHint& o) const { return kind == o.kind && (kind != Kind::appRunning || port == o.port); }
        std::string text() const;
    };

    // Result of a trial translation: how long it took and whether the model reasons before it
    // answers. slow() reads both.
    struct Speed {
        double seconds = 0;
        bool thinks = false;
        bool operator==(const Speed&) const = default;
    };

    // Result of the audio test, kept apart from the steps so that a failure here leaves passed()
    // unaffected. seconds belongs to ok and code to fail, where an empty code means no HTTP status
    // was available.
    struct Hearing {
        enum class Kind { ok, fail, unreachable, localNetworkDenied };
        Kind kind = Kind::ok;
        double seconds = 0;
        std::optional<int> code;
        static Hearing ok(double s) { return {Kind::ok, s, std::nullopt}; }
        static Hearing fail(std::optional<int> c) { return {Kind::fail, 0, c}; }
        static Hearing unreachable() { return {Kind::unreachable, 0, std::nullopt}; }
        static Hearing localNetworkDenied() { return {Kind::localNetworkDenied, 0, std::nullopt}; }
        bool operator==(const Hearing& o) const {
            if (kind != o.kind) return false;
            if (kind == Kind::ok) return seconds == o.seconds;
            if (kind == Kind::fail) return code == o.code;
            return true;
        }
        std::string text() const;
    };

    // The first three arguments of fail(), as classify() works them out from a request failure.
    struct Classified {
        StepID step;
        Reason reason;
        std::optional<int> code;
        bool operator==(const Classified&) const = default;
    };
    // management marks a key that administers the account and cannot call models.
    struct KeyOwner {
        AIProvider::Kind service;
        bool management;
        bool operator==(const KeyOwner&) const = default;
    };

    // The order carries meaning: pass(), fail() and firstFailed() treat earlier entries as
    // prerequisites of later ones. Keep one entry for each StepID.
    std::vector<Step> steps{{StepID::reach, State::untested()}, {StepID::key, State::untested()}, {StepID::text, State::untested()}};
    // When the check was made; while it is empty, passed() is false.
    std::optional<platform::runtime::Date> at;
    // Printed by summary(); passed() and the user messages do not depend on it.
    bool passive = false;
    // Advice for an unreachable service. pass() clears it, as does fail() with any other reason.
    std::optional<ProxyHint> proxy;
    // Follows the same clearing rule as proxy, and turns the unreachable message into one about
    // the missing permission.
    bool localNetworkDenied = false;
    // May be negative, as balanceFrom() does not clamp; balanceLine() does so for display.
    std::optional<double> balance;
    std::optional<Speed> translate;
    std::optional<Hearing> hear;

    bool operator==(const AICheck&) const = default;

    State operator[](StepID id) const;
    void set(StepID id, State state);

    bool passed() const;
    bool slow() const;
    bool needsLocalNetwork() const;
    // The first step whose state is a failure.
    const Step* firstFailed() const;
    bool anyRunning() const;

    // seconds is stored on upTo alone; earlier steps are marked ok without a time.
    void pass(StepID upTo, std::optional<double> seconds);
    // reached tells whether the service answered, which is what allows the earlier steps to be
    // marked ok.
    void fail(StepID step, Reason reason, std::optional<int> code, bool reached);

    static StepID firstStep(AIProvider::Kind kind);
    static std::optional<Classified> classify(const AIFailure& failure, StepID at);
    static std::optional<KeyOwner> owner(std::string_view key);
    static std::optional<std::set<std::string>> listedModels(std::string_view data);
    // Either pointer may be null when that reply is not available.
    static std::optional<double> balanceFrom(const nlohmann::json* key, const nlohmann::json* credits);

    static std::string_view rawValue(StepID id);
    static std::string_view rawValue(Reason reason);
    static std::optional<StepID> stepID(std::string_view raw);
    static std::optional<Reason> reason(std::string_view raw);
    static const std::vector<Reason>& allReasons();

    static std::string title(StepID step, std::string_view host);
    std::string summary() const;
    std::optional<std::string> message(std::string_view service, std::string_view host, std::string_view model) const;
    std::optional<std::string> slowLine(bool googleOff) const;
    std::optional<std::string> hearLine(std::string_view host, std::string_view model) const;
    std::optional<std::string> proxyLine(std::string_view service, std::string_view host) const;
    std::optional<std::string> balanceLine(std::string_view service) const;

    // The documented key prefixes of the two vendors whose keys are recognised.
    static constexpr std::string_view openRouterKeyPrefix = "sk-or-";
    // Also quoted in the message for a management key, to show the user which kind to paste.
    static constexpr std::string_view zenMuxKeyPrefix = "sk-ai-";
    static constexpr std::string_view zenMuxManagementKeyPrefix = "sk-mg-";
};

}  // namespace ondrel
