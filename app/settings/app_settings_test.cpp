/*
 * Checks how AppSettings loads, migrates, derives and stores its values, using an in-memory store
 * that records which keys were written. A Fixture fills the store, builds the settings over it and
 * lets a test choose the build type and the system languages. Load tests start from an already
 * migrated store, so any recorded write would come from loading itself. Write tests clear the
 * record first and then compare it with the expected key list, order included.
 */
#include "app/settings/app_settings.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "platform/storage/defaults.h"

namespace ondrel {
namespace {

using nlohmann::json;
using platform::storage::MemoryDefaults;
using Langs = std::vector<std::string>;

// Stored values that the load rules must take or reject; every key already migrated.
json migrated(json contents) {
    // With the marker present the constructor writes nothing, and `speakerVoices` is read as
    // stored instead of being forced on.
    contents["speakerVoicesRegular"] = true;
    return contents;
}

// An AppSettings over its own store. The store is declared first because the settings read from it
// while they are built and keep a reference to it.
struct Fixture {
    explicit Fixture(json contents = json::object(), bool development = false, Langs system = {"en-US"})
        : defaults(contents), settings(defaults, development, [system] { return system; }) {}
    MemoryDefaults defaults;
    AppSettings settings;
};

// An empty store with English as the system language. `speakFrom` is the one value here that comes
// from that language; `diagnostics` is off because the fixture is not a development build.
TEST(AppSettings, FreshInstallReadsDefaultsAndStoresOnlyTheMigration) {
    Fixture f;
    const AppSettings& s = f.settings;
    EXPECT_TRUE(s.sourceMode.peek().isAuto());
    EXPECT_EQ(s.target.peek(), "system");
    EXPECT_EQ(s.subtitles.peek(), "both");
    EXPECT_EQ(s.notesLanguage.peek(), "mine");
    EXPECT_FALSE(s.speakEnabled.peek());
    EXPECT_FALSE(s.speakConfirmed.peek());
    EXPECT_EQ(s.speakFrom.peek(), "en-US");
    EXPECT_EQ(s.speakTo.peek(), "room");
    EXPECT_EQ(s.speakOutput.peek(), "");
    EXPECT_TRUE(s.autoSystemMic.peek());
    EXPECT_EQ(s.speakMic.peek(), "");
    EXPECT_EQ(s.savedSystemInput.peek(), "");
    EXPECT_TRUE(s.recordAudio.peek());
    EXPECT_EQ(s.importLanguage.peek(), "auto");
    EXPECT_TRUE(s.importNotes.peek());
    EXPECT_TRUE(s.overlayAuto.peek());
    EXPECT_EQ(s.overlayHideAfter.peek(), 4.0);
    EXPECT_EQ(s.talkKey.peek(), Shortcut(61, 0));
    EXPECT_EQ(s.toggleKey.peek(), Shortcut(1, 6144));
    EXPECT_EQ(s.aiModel.peek(), "Dora-3.1-flash");
    EXPECT_EQ(s.aiProvider.peek(), "dora");
    EXPECT_TRUE(s.aiModels.peek().empty());
    EXPECT_TRUE(s.aiVoiceModels.peek().empty());
    EXPECT_EQ(s.aiCustomBase.peek(), "");
    EXPECT_EQ(s.aiCustomVoiceBase.peek(), "");
    EXPECT_EQ(s.aiCustomVoice.peek(), "");
    EXPECT_EQ(s.aiCustomHearModel.peek(), "");
    EXPECT_EQ(s.aiCustomHearBase.peek(), "");
    EXPECT_FALSE(s.aiCustomRecognize.peek());
    EXPECT_FALSE(s.aiCustomOnly.peek());
    EXPECT_EQ(s.displayMode.peek(), "notes");
    EXPECT_TRUE(s.speakVoices.peek().empty());
    EXPECT_TRUE(s.endWithApp.peek());
    EXPECT_EQ(s.silenceEnd.peek(), "prompt");
    EXPECT_EQ(s.silenceMinutes.peek(), 10.0);
    EXPECT_EQ(s.listenSource.peek(), "system");
    EXPECT_FALSE(s.diagnostics.peek());
    EXPECT_FALSE(s.notesCapturable.peek());
    EXPECT_TRUE(s.speakerVoices.peek());

    // Reading a default does not store it: of all the keys, only the migration's two are written,
    // the value before the marker.
    EXPECT_EQ(f.defaults.writtenKeys(), (Langs{"speakerVoices", "speakerVoicesRegular"}));
    EXPECT_EQ(f.defaults.boolean("speakerVoices"), true);
    EXPECT_EQ(f.defaults.boolean("speakerVoicesRegular"), true);
}

TEST(AppSettings, SpeakerVoicesMigrationRunsOnce) {
    // Not yet migrated: on, whatever was stored, and both keys written.
    Fixture before(json{{"speakerVoices", false}});
    // The stored false is overruled both in memory and in the store.
    EXPECT_TRUE(before.settings.speakerVoices.peek());
    EXPECT_EQ(before.defaults.writtenKeys(), (Langs{"speakerVoices", "speakerVoicesRegular"}));
    // Migrated: the user's choice stays and nothing is written.
    Fixture after(migrated({{"speakerVoices", false}}));
    // With the marker set, the same stored false is respected.
    EXPECT_FALSE(after.settings.speakerVoices.peek());
    EXPECT_TRUE(after.defaults.writtenKeys().empty());
    // Migrated with the flag absent: off.
    Fixture absent(migrated(json::object()));
    // The setting's fallback after the migration is off, unlike the on that a fresh install gets.
    EXPECT_FALSE(absent.settings.speakerVoices.peek());
}

// The build decides only while no usable flag is stored. A stored flag wins in both directions,
// and the text `no` is not a flag, so the last case falls back to the development default.
TEST(AppSettings, DiagnosticsDefaultFollowsTheBuild) {
    EXPECT_TRUE(Fixture(json::object(), true).settings.diagnostics.peek());
    EXPECT_FALSE(Fixture(json::object(), false).settings.diagnostics.peek());
    EXPECT_FALSE(Fixture(json{{"diagnostics", false}}, true).settings.diagnostics.peek());
    EXPECT_TRUE(Fixture(json{{"diagnostics", true}}, false).settings.diagnostics.peek());
    EXPECT_TRUE(Fixture(json{{"diagnostics", "no"}}, true).settings.diagnostics.peek());  // wrong type
}

// One stored value per case, mostly chosen in pairs that show where a rule draws the line: `bar`
// against `BAR`, `ja-JP` against `ja`, or the forgiving `speakEnabled` against the strict
// `recordAudio`.
TEST(AppSettings, LoadRules) {
    using Check = std::function<void(const AppSettings&)>;
    // `what` names the case in a failure message, `stored` is the store's content before loading,
    // and `check` looks at the loaded result.
    struct Case {
        const char* what;
        json stored;
        Check check;
    } cases[] = {
        {"display bar", {{"displayMode", "bar"}}, [](auto& s) { EXPECT_EQ(s.displayMode.peek(), "bar"); }},
        {"display BAR", {{"displayMode", "BAR"}}, [](auto& s) { EXPECT_EQ(s.displayMode.peek(), "notes"); }},
        {"listen room", {{"listenSource", "room"}}, [](auto& s) { EXPECT_EQ(s.listenSource.peek(), "room"); }},
        {"listen both", {{"listenSource", "both"}}, [](auto& s) { EXPECT_TRUE(s.hearsBoth()); }},
        {"listen Room", {{"listenSource", "Room"}}, [](auto& s) { EXPECT_EQ(s.listenSource.peek(), "system"); }},
        {"listen mic", {{"listenSource", "mic"}}, [](auto& s) { EXPECT_FALSE(s.hearsBoth()); }},
        {"source ja-JP", {{"sourceMode", "ja-JP"}},
         [](auto& s) { EXPECT_EQ(s.sourceMode.peek(), SourceMode::fixed(sourceLanguages()[1])); }},
        {"source code", {{"sourceMode", "ja"}}, [](auto& s) { EXPECT_TRUE(s.sourceMode.peek().isAuto()); }},
        {"source number", {{"sourceMode", 3}}, [](auto& s) { EXPECT_TRUE(s.sourceMode.peek().isAuto()); }},
        {"talk abc", {{"talkKey", "abc"}}, [](auto& s) { EXPECT_EQ(s.talkKey.peek(), Shortcut(61, 0)); }},
        {"talk 61", {{"talkKey", "61"}}, [](auto& s) { EXPECT_EQ(s.talkKey.peek(), Shortcut(61, 0)); }},
        {"talk stored", {{"talkKey", "49:256"}}, [](auto& s) { EXPECT_EQ(s.talkKey.peek(), Shortcut(49, 256)); }},
        {"toggle bad", {{"toggleKey", "1"}}, [](auto& s) { EXPECT_EQ(s.toggleKey.peek(), Shortcut(1, 6144)); }},
        {"map with number", {{"aiModels", {{"dora", "x"}, {"openai", 4}}}},
         [](auto& s) { EXPECT_TRUE(s.aiModels.peek().empty()); }},
        {"map of texts", {{"speakVoices", {{"en", "v1"}}}},
         [](auto& s) { EXPECT_EQ(s.speakVoices.peek(), (AppSettings::StringMap{{"en", "v1"}})); }},
        {"map not a map", {{"aiVoiceModels", "x"}}, [](auto& s) { EXPECT_TRUE(s.aiVoiceModels.peek().empty()); }},
        {"confirmed follows enabled", {{"speakEnabled", true}},
         [](auto& s) { EXPECT_TRUE(s.speakConfirmed.peek()); }},
        {"confirmed stored", {{"speakEnabled", true}, {"speakConfirmed", false}},
         [](auto& s) { EXPECT_FALSE(s.speakConfirmed.peek()); }},
        {"forgiving flag reads text", {{"speakEnabled", "YES"}}, [](auto& s) { EXPECT_TRUE(s.speakEnabled.peek()); }},
        {"strict flag rejects text", {{"recordAudio", "NO"}}, [](auto& s) { EXPECT_TRUE(s.recordAudio.peek()); }},
        {"strict flag reads flag", {{"recordAudio", false}}, [](auto& s) { EXPECT_FALSE(s.recordAudio.peek()); }},
        {"number from integer", {{"overlayHideAfter", 8}}, [](auto& s) { EXPECT_EQ(s.overlayHideAfter.peek(), 8.0); }},
        {"number wrong type", {{"silenceMinutes", "5"}}, [](auto& s) { EXPECT_EQ(s.silenceMinutes.peek(), 10.0); }},
        {"text wrong type", {{"subtitles", true}}, [](auto& s) { EXPECT_EQ(s.subtitles.peek(), "both"); }},
        {"text as stored", {{"silenceEnd", "whatever"}}, [](auto& s) { EXPECT_EQ(s.silenceEnd.peek(), "whatever"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new store for each case, so no value carries over to the next.
        Fixture f(migrated(c.stored));
        c.check(f.settings);
        // A rejected value is replaced in memory only; loading does not repair the store.
        EXPECT_TRUE(f.defaults.writtenKeys().empty());
    }
}

// The order of preference is not simply followed: with `en-US` first and Chinese second the result
// is `zh-CN`. Italian gives `en-US`, and an empty list gives `zh-CN`.
TEST(AppSettings, SpeakFromDefaultFollowsSystemLanguages) {
    const std::pair<Langs, const char*> cases[] = {
        {{"en-US", "zh-Hans-CN"}, "zh-CN"},
        {{"ja-JP"}, "ja-JP"},
        {{"it-IT"}, "en-US"},
        {{}, "zh-CN"},
    };
    for (const auto& [system, locale] : cases)
        EXPECT_EQ(Fixture(json::object(), false, system).settings.speakFrom.peek(), locale);
}

// The 39 keys in the order they are loaded and written, as the settings table lists them.
const std::vector<std::string> kSettingKeys = {
    "sourceMode",       "target",           "subtitles",         "notesLanguage",     "speakEnabled",
    "speakConfirmed",   "speakFrom",        "speakTo",           "speakOutput",       "autoSystemMic",
    "speakMic",         "savedSystemInput", "recordAudio",       "importLanguage",    "importNotes",
    "overlayAuto",      "overlayHideAfter", "talkKey",           "toggleKey",         "aiModel",
    "aiProvider",       "aiModels",         "aiVoiceModels",     "aiCustomBase",      "aiCustomVoiceBase",
    "aiCustomVoice",    "aiCustomHearModel", "aiCustomHearBase", "aiCustomRecognize", "aiCustomOnly",
    "displayMode",      "speakVoices",      "endWithApp",        "silenceEnd",        "silenceMinutes",
    "listenSource",     "diagnostics",      "notesCapturable",   "speakerVoices",
};

// Pins the order inside an assignment: subscribers hear of the new value before the store has it.
// Code that reacts to a setting must therefore use the published value and not read the store.
TEST(AppSettings, EveryAssignmentPublishesThenWritesAllKeys) {
    Fixture f;
    // Drops the migration's two writes from the record, which would otherwise precede the expected
    // keys.
    f.defaults.clearWrites();
    // Starts as true so that the test also fails if the subscriber is never called.
    bool storedWhenPublished = true;
    auto sub = f.settings.overlayHideAfter.sink(
        [&](const double&) { storedWhenPublished = f.defaults.contains("overlayHideAfter"); });
    // Setting the value it already has still publishes and saves; there is no shortcut for equal
    // values.
    f.settings.overlayHideAfter.set(f.settings.overlayHideAfter.peek());  // an equal value
    // The fresh store has no `overlayHideAfter` until the first save, so finding it absent shows
    // that publishing came first.
    EXPECT_FALSE(storedWhenPublished);
    // Compares order as well as content. The migration marker is not among the saved keys.
    EXPECT_EQ(f.defaults.writtenKeys(), kSettingKeys);

    f.defaults.clearWrites();
    // A setting of another type, to show that the full save is not special to the first one.
    f.settings.listenSource.set("both");
    EXPECT_EQ(f.defaults.writtenKeys(), kSettingKeys);
}

// Checks the stored form of each kind of value, then loads the same store into a second object.
TEST(AppSettings, StoredFormsAndRoundTrip) {
    Fixture f;
    f.settings.sourceMode.set(SourceMode::fixed(sourceLanguages()[2]));
    f.settings.talkKey.set(Shortcut(49, 256));
    f.settings.aiModels.set({{"custom", "m1"}});
    f.settings.silenceMinutes.set(2.5);
    f.settings.displayMode.set("bar");
    f.settings.speakerVoices.set(false);

    EXPECT_EQ(f.defaults.string("sourceMode"), "zh-CN");
    EXPECT_EQ(f.defaults.string("talkKey"), "49:256");
    // This key was never assigned here; it is stored because each assignment writes the full set.
    EXPECT_EQ(f.defaults.string("toggleKey"), "1:6144");
    EXPECT_EQ(f.defaults.number("silenceMinutes"), 2.5);
    EXPECT_EQ(f.defaults.boolean("diagnostics"), false);
    EXPECT_EQ(f.defaults.stringMap("aiModels"), (AppSettings::StringMap{{"custom", "m1"}}));

    // The build type and system language differ on purpose from the first object's. Left to the
    // defaults, `diagnostics` would be on and `speakFrom` would be `ja-JP`, so the checks below
    // show that stored values win.
    AppSettings again(f.defaults, true, [] { return Langs{"ja-JP"}; });
    EXPECT_EQ(again.sourceMode.peek(), f.settings.sourceMode.peek());
    EXPECT_EQ(again.talkKey.peek(), Shortcut(49, 256));
    EXPECT_EQ(again.aiModels.peek(), f.settings.aiModels.peek());
    EXPECT_EQ(again.silenceMinutes.peek(), 2.5);
    EXPECT_EQ(again.displayMode.peek(), "bar");
    // The first object left the migration marker in the store, so the user's off is not turned on
    // again.
    EXPECT_FALSE(again.speakerVoices.peek());
    EXPECT_FALSE(again.diagnostics.peek());  // stored now, so the build no longer decides
    EXPECT_EQ(again.speakFrom.peek(), "en-US");
}

// Japanese comes first and English second, and the target is still `system`.
TEST(AppSettings, DerivedLanguages) {
    Fixture f(json::object(), false, {"ja-JP", "en-US"});
    AppSettings& s = f.settings;
    EXPECT_EQ(s.myLanguage(), "ja");
    // Japanese speech is not translated into Japanese: the target moves on to English.
    EXPECT_EQ(s.resolvedTarget("ja"), "en");
    // With no heard language known, the first system language is used.
    EXPECT_EQ(s.resolvedTarget(std::nullopt), "ja");

    s.target.set("ja");
    EXPECT_EQ(s.myLanguage(), "ja");
    EXPECT_EQ(s.resolvedTarget("ja"), "ja");  // a fixed target is not adjusted

    // Assignment accepts a locale without a language row and keeps it; only the lookup replaces it
    // with English.
    s.speakFrom.set("it-IT");
    EXPECT_EQ(s.speakFromLang(), (Lang{"English", "en-US", "en"}));
    // A locale that has a row returns that very row.
    s.speakFrom.set("ko-KR");
    EXPECT_EQ(s.speakFromLang(), sourceLanguages()[3]);
}

}  // namespace
}  // namespace ondrel
