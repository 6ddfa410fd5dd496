/*
 * Runs the settings object over an in-memory key-value store and checks three things: the values
 * it loads, the values it holds after an assignment, and the keys it writes. A fixture seeds the
 * store with JSON before the settings are constructed, so the load rules have already run when a
 * test body begins. Tests then assign through set() or swap() and compare peek() with what the
 * store recorded. The last test mainly covers static language tables that need no store.
 */
#include "app/settings/ondrel_settings.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "platform/storage/defaults.h"

namespace ondrel {
namespace {

using nlohmann::json;
using platform::storage::MemoryDefaults;
using Engine = OndrelSettings::Engine;
using List = std::vector<std::string>;

// The member order matters: members are initialised as declared, and the settings constructor
// takes defaults, so the store has to exist first.
struct OndrelFixture {
    explicit OndrelFixture(json contents = json::object(), bool onDevice = false, List system = {"en-US"})
        : defaults(contents), settings(defaults, onDevice, [system] { return system; }) {}
    MemoryDefaults defaults;
    OndrelSettings settings;
};

// With an empty store, the user's language is the first system language that has a match, and "en"
// when none has. The other side is "en", or "es" when the user's own is already "en". For
// {"yue-HK", "en-GB"} the first entry matches nothing and the second gives "en", so the pair is
// "en" and "es".
TEST(OndrelSettings, DefaultsFollowTheSystemLanguages) {
    struct Case {
        List system;
        const char* mine;
        const char* theirs;
    } cases[] = {
        {{"zh-Hant-TW"}, "zh-Hant", "en"},
        {{"en-US"}, "en", "es"},
        {{"yue-HK", "en-GB"}, "en", "es"},
        {{"yue-HK"}, "en", "es"},
        {{}, "en", "es"},
        {{"pt-PT", "en-US"}, "pt-PT", "en"},
    };
    for (const auto& c : cases) {
        OndrelFixture f(json::object(), false, c.system);
        EXPECT_EQ(f.settings.mine.peek(), c.mine);
        EXPECT_EQ(f.settings.theirs.peek(), c.theirs);
        EXPECT_TRUE(f.settings.recentTheirs.peek().empty());
        EXPECT_EQ(f.settings.engine.peek(), Engine::interpret);
        EXPECT_FALSE(f.settings.remoteVoice.peek());
        EXPECT_FALSE(f.settings.pushToTalk.peek());
        // Computed defaults are not written back, so the store stays empty until something is
        // assigned.
        EXPECT_TRUE(f.defaults.writtenKeys().empty());
    }
}

TEST(OndrelSettings, LoadRules) {
    // Codes must match exactly: "zh-hans" differs in case and a bare "pt" is not accepted, so both
    // sides fall back to the defaults for ja-JP.
    OndrelFixture ignored(json{{"ondrel.mine", "zh-hans"}, {"ondrel.theirs", "pt"}}, false, {"ja-JP"});
    EXPECT_EQ(ignored.settings.mine.peek(), "ja");
    EXPECT_EQ(ignored.settings.theirs.peek(), "en");

    // Two more than the five entries that an assignment keeps. The letters are not language codes
    // either, and loading takes them as they stand.
    List seven = {"a", "b", "c", "d", "e", "f", "g"};
    OndrelFixture stored(json{{"ondrel.mine", "zh-Hans"}, {"ondrel.theirs", "ko"}, {"ondrel.recentTheirs", seven},
                          {"ondrel.remoteVoice", true}, {"ondrel.pushToTalk", 1}, {"ondrel.engine", "onDevice"}});
    EXPECT_EQ(stored.settings.mine.peek(), "zh-Hans");
    EXPECT_EQ(stored.settings.theirs.peek(), "ko");
    EXPECT_EQ(stored.settings.recentTheirs.peek(), seven);  // cut only at the next assignment
    EXPECT_TRUE(stored.settings.remoteVoice.peek());
    EXPECT_FALSE(stored.settings.pushToTalk.peek());        // a number is not a flag
    EXPECT_EQ(stored.settings.engine.peek(), Engine::interpret);  // on-device not allowed

    // The temporary fixture lives until the full expression ends, so the reference returned by
    // peek() is still valid during the comparison.
    EXPECT_EQ(OndrelFixture(json{{"ondrel.engine", "onDevice"}}, true).settings.engine.peek(), Engine::onDevice);
    EXPECT_EQ(OndrelFixture(json{{"ondrel.engine", "ondevice"}}, true).settings.engine.peek(), Engine::interpret);
}

// The lists are compared in order, so the test also pins the sequence of writes: assigning theirs
// writes its own key before the recent list. Two cases, the interpret engine and pushToTalk false,
// assign the value already held and still expect a write, because set() does not compare old and
// new.
TEST(OndrelSettings, EachAssignmentWritesOnlyItsKeys) {
    using Assign = std::function<void(OndrelSettings&)>;
    const std::pair<Assign, List> cases[] = {
        {[](auto& s) { s.mine.set("ja"); }, {"ondrel.mine"}},
        {[](auto& s) { s.theirs.set("ja"); }, {"ondrel.theirs", "ondrel.recentTheirs"}},
        {[](auto& s) { s.recentTheirs.set({"fr"}); }, {"ondrel.recentTheirs"}},
        {[](auto& s) { s.engine.set(Engine::interpret); }, {"ondrel.engine"}},
        {[](auto& s) { s.remoteVoice.set(true); }, {"ondrel.remoteVoice"}},
        {[](auto& s) { s.pushToTalk.set(false); }, {"ondrel.pushToTalk"}},
        {[](auto& s) { s.swap(); }, {"ondrel.mine", "ondrel.theirs", "ondrel.recentTheirs"}},
    };
    for (const auto& [assign, keys] : cases) {
        // A new fixture for each case keeps the keys written by one assignment out of the next
        // comparison.
        OndrelFixture f;
        assign(f.settings);
        EXPECT_EQ(f.defaults.writtenKeys(), keys);
    }
}

// Six stored entries go in. "ja" is taken from second place and put in front, giving ja, en, fr,
// de, es, ko, and the cut to five drops "ko".
TEST(OndrelSettings, TheirsMovesToTheFrontOfRecent) {
    OndrelFixture f(json{{"ondrel.recentTheirs", List{"en", "ja", "fr", "de", "es", "ko"}}});
    f.settings.theirs.set("ja");
    const List expected = {"ja", "en", "fr", "de", "es"};
    EXPECT_EQ(f.settings.recentTheirs.peek(), expected);
    EXPECT_EQ(f.defaults.stringArray("ondrel.recentTheirs"), expected);
    EXPECT_EQ(f.defaults.string("ondrel.theirs"), "ja");

    // The same language again: the list stays, both keys are written again.
    f.defaults.clearWrites();
    f.settings.theirs.set("ja");
    EXPECT_EQ(f.settings.recentTheirs.peek(), expected);
    EXPECT_EQ(f.defaults.writtenKeys(), (List{"ondrel.theirs", "ondrel.recentTheirs"}));
}

// set() tells observers before it runs the store step, so they see the refused onDevice value
// first and then the interpret value that replaces it. Observers of the engine must therefore cope
// with a short-lived value that is not allowed. The store ends up holding "interpret".
TEST(OndrelSettings, OnDeviceEngineIsUndoneWhenNotAllowed) {
    OndrelFixture f;
    std::vector<Engine> seen;
    // sink() does not deliver the current value by default, so the list starts with the first
    // assignment and not with the initial engine.
    auto sub = f.settings.engine.sink([&](const Engine& e) { seen.push_back(e); });
    f.settings.engine.set(Engine::onDevice);
    EXPECT_EQ(f.settings.engine.peek(), Engine::interpret);
    EXPECT_EQ(f.defaults.string("ondrel.engine"), "interpret");
    EXPECT_EQ(f.defaults.writtenKeys(), List{"ondrel.engine"});
    EXPECT_EQ(seen, (std::vector<Engine>{Engine::onDevice, Engine::interpret}));

    OndrelFixture allowed(json::object(), true);
    allowed.settings.engine.set(Engine::onDevice);
    EXPECT_EQ(allowed.settings.engine.peek(), Engine::onDevice);
    EXPECT_EQ(allowed.defaults.string("ondrel.engine"), "onDevice");
    // The list of engines is static and names both, whatever a given instance is allowed to use.
    EXPECT_EQ(OndrelSettings::allEngines(), (std::vector<Engine>{Engine::interpret, Engine::onDevice}));
}

// After the swap the former own language counts as the newest other language, so "zh-Hans" goes in
// front of "en" and "ja". Three entries are below the limit, so nothing is cut.
TEST(OndrelSettings, Swap) {
    OndrelFixture f(
        json{{"ondrel.mine", "zh-Hans"}, {"ondrel.theirs", "en"}, {"ondrel.recentTheirs", List{"en", "ja"}}});
    f.settings.swap();
    EXPECT_EQ(f.settings.mine.peek(), "en");
    EXPECT_EQ(f.settings.theirs.peek(), "zh-Hans");
    EXPECT_EQ(f.settings.recentTheirs.peek(), (List{"zh-Hans", "en", "ja"}));
    EXPECT_EQ(f.defaults.string("ondrel.mine"), "en");
    EXPECT_EQ(f.defaults.string("ondrel.theirs"), "zh-Hans");
}

TEST(OndrelSettings, OnDeviceMappings) {
    // Both Portuguese codes share one target, while the two Chinese scripts map to regional codes.
    // "zh-CN", already in target form, maps to itself, but "zh-HK" has no target.
    const std::pair<const char*, std::optional<std::string>> targets[] = {
        {"pt-PT", "pt"}, {"pt-BR", "pt"}, {"zh-Hans", "zh-CN"}, {"zh-Hant", "zh-TW"},
        {"en", "en"},    {"it", std::nullopt}, {"zh-HK", std::nullopt}, {"zh-CN", "zh-CN"},
    };
    for (auto [code, out] : targets) EXPECT_EQ(OndrelSettings::onDeviceTarget(code), out) << code;

    const std::pair<const char*, std::optional<std::string>> sources[] = {
        {"zh-Hant", "中文"}, {"zh-Hans", "中文"}, {"ja", "日本語"}, {"pt-PT", "Português"},
        {"it", std::nullopt}, {"en", "English"},
    };
    for (auto [code, name] : sources) {
        auto lang = OndrelSettings::onDeviceSource(code);
        EXPECT_EQ(lang ? std::optional<std::string>(lang->name) : std::nullopt, name) << code;
    }

    OndrelFixture f(json{{"ondrel.mine", "zh-Hans"}, {"ondrel.theirs", "ja"}});
    EXPECT_TRUE(f.settings.freeCovers());
    f.settings.theirs.set("it");
    EXPECT_FALSE(f.settings.freeCovers());
    // The other side goes back to a covered language first, so the next false result is due to
    // "hi" alone. Both sides must be covered.
    f.settings.theirs.set("en");
    f.settings.mine.set("hi");
    EXPECT_FALSE(f.settings.freeCovers());

    // Both lists hold the same ten codes in a different order, and the comparison pins that order.
    EXPECT_EQ(OndrelSettings::freeTargets(),
              (List{"zh-Hans", "zh-Hant", "en", "ja", "ko", "es", "fr", "de", "pt-BR", "pt-PT"}));
    EXPECT_EQ(OndrelSettings::freeHeard(),
              (List{"en", "ja", "zh-Hans", "zh-Hant", "ko", "es", "fr", "de", "pt-BR", "pt-PT"}));
}

}  // namespace
}  // namespace ondrel
