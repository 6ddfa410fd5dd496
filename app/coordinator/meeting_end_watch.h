#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/runtime/clock.h"

namespace ondrel {

// The automatic end of a meeting as a value: ticked every 2 s with the time, the meeting applications in a
// call and whether the record has a line, it answers the reason to end now, or holds an announced end.
struct MeetingEndWatch {
    using Date = platform::runtime::Date;
    using Calls = std::map<std::string, std::string>;  // bundle identifier -> display name

    enum class Silence { prompt, end, off };

    struct Config {
        bool followApps = true;
        Silence silence = Silence::prompt;
        double silenceAfter = 600;  // seconds
        double countdown = 60;
        double appGrace = 30;
        bool operator==(const Config&) const = default;
    };

    struct Reason {
        enum class Kind { appLeft, silence, nobodySpoke };
        Kind kind = Kind::silence;
        std::string app;  // appLeft only

        static Reason appLeft(std::string name) { return {Kind::appLeft, std::move(name)}; }
        static Reason silence() { return {Kind::silence, {}}; }
        static Reason nobodySpoke() { return {Kind::nobodySpoke, {}}; }
        bool is(Kind k) const { return kind == k; }
        // "appLeft(\"Zoom\")", "silence", "nobodySpoke": how the log names it, on one line.
        std::string text() const;
        // The application's name as one line of text.
        std::string appName() const;
        bool operator==(const Reason&) const = default;
        auto operator<=>(const Reason&) const = default;
    };

    struct Pending {
        Reason reason;
        Date deadline{};
        bool operator==(const Pending&) const = default;
    };

    Config config;
    std::optional<Pending> pending;
    Date lastSpeech{};
    Calls inCall;

    // "end" and "off" exactly; any other text is "prompt".
    static Silence silenceMode(const std::string& stored);

    std::optional<Reason> tick(Date now, const Calls& calls, bool said);

    bool operator==(const MeetingEndWatch&) const = default;
};

}  // namespace ondrel
