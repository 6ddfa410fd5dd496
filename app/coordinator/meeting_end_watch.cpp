/*
 * Decides at each tick whether a meeting should end now, should end after an announced delay, or
 * should go on. Until something was said there is no announced end, only an immediate one for
 * silence. After that, a left call and a silence compete for the single pending slot, and the call
 * wins. The caller moves lastSpeech and drops a silence countdown when words arrive; tick() does
 * not clear it for that.
 */
#include "app/coordinator/meeting_end_watch.h"

#include <chrono>

namespace ondrel {

namespace {

// A limit is reached when the elapsed time is at least the limit; an elapsed time or limit that is not a
// number never reaches it.
bool reached(MeetingEndWatch::Date from, MeetingEndWatch::Date now, double limit) {
    const double elapsed = std::chrono::duration<double>(now - from).count();
    // Kept as >=, since !(elapsed < limit) would be true for a limit that is not a number.
    return elapsed >= limit;
}

MeetingEndWatch::Date after(MeetingEndWatch::Date now, double seconds) {
    return now + std::chrono::duration_cast<platform::runtime::Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

std::string MeetingEndWatch::Reason::appName() const {
    std::string line;
    for (char c : app) line += (c == '\n' || c == '\r') ? ' ' : c;
    return line;
}

std::string MeetingEndWatch::Reason::text() const {
    switch (kind) {
        case Kind::appLeft: {
            std::string quoted;
            // Line breaks are already spaces here, so only quotes and backslashes need escaping.
            for (char c : appName()) {
                if (c == '"' || c == '\\') quoted += '\\';
                quoted += c;
            }
            return "appLeft(\"" + quoted + "\")";
        }
        case Kind::silence: return "silence";
        case Kind::nobodySpoke: return "nobodySpoke";
    }
    return "silence";
}

MeetingEndWatch::Silence MeetingEndWatch::silenceMode(const std::string& stored) {
    if (stored == "end") return Silence::end;
    if (stored == "off") return Silence::off;
    return Silence::prompt;
}

std::optional<MeetingEndWatch::Reason> MeetingEndWatch::tick(Date now, const Calls& calls, bool said) {
    const bool callOn = config.followApps && !calls.empty();
    const bool silent = config.silence != Silence::off && !callOn && reached(lastSpeech, now, config.silenceAfter);

    if (!said) {
        // Mirrors the current calls, so a call that was over before the first line cannot later
        // count as left.
        inCall = config.followApps ? calls : Calls{};
        pending.reset();
        if (silent) return Reason::nobodySpoke();
        return std::nullopt;
    }

    if (config.followApps) {
        // Entries are added or renamed but not removed; an application that hung up must stay
        // known to be seen as left.
        for (const auto& [id, name] : calls) inCall[id] = name;
        bool left = !inCall.empty();
        for (const auto& entry : inCall)
            if (calls.contains(entry.first)) left = false;
        if (pending && pending->reason.is(Reason::Kind::appLeft) && !left) pending.reset();
        // Replaces a silence countdown but not an earlier app end, which keeps its name and
        // deadline: left at 12 s with a grace of 30 s, it stays at 42 s on later ticks.
        if (left && (!pending || pending->reason.is(Reason::Kind::silence)))
            pending = Pending{Reason::appLeft(inCall.begin()->second), after(now, config.appGrace)};
    } else if (pending && pending->reason.is(Reason::Kind::appLeft)) {
        pending.reset();
    }

    if (!pending && silent) {
        if (config.silence == Silence::end) return Reason::silence();
        pending = Pending{Reason::silence(), after(now, config.countdown)};
    }
    // A call that starts during the countdown, or silence being switched off, withdraws it.
    if ((config.silence == Silence::off || callOn) && pending && pending->reason.is(Reason::Kind::silence))
        pending.reset();

    // Checked last, so an end withdrawn in this tick is not returned, while one announced with a
    // delay of zero is returned at once.
    if (pending && now >= pending->deadline) {
        auto reason = pending->reason;
        pending.reset();
        return reason;
    }
    return std::nullopt;
}

}  // namespace ondrel
