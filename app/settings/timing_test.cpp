/*
 * Pins down how the timing records behave when written to JSON and read back, and which figures
 * are derived from a list of translation attempts. Each record goes through toJson, then fromJson,
 * and the result is compared with the original by equality, so a field lost on either side fails
 * the round trip. Decoding gives an empty result for bad input, which the rejection tests rely on.
 * The attempt cases feed plain lists into a trace and check the sums and labels worked out from
 * them.
 */
#include "app/settings/timing.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace ondrel {
namespace {

using nlohmann::json;
using namespace std::chrono;

// A whole minute with no fraction of a second, so the text form is exactly 2026-03-01T09:30:00Z
// and the round trip loses nothing.
platform::runtime::Date someDate() { return platform::runtime::Date(sys_days(2026y / 3 / 1) + 9h + 30min); }

TEST(TranslateTrace, DerivedValues) {
    struct Case {
        std::vector<TranslateAttempt> attempts;
        double failedSeconds;
        std::vector<std::string> fallbacks;
        std::string via;
    } cases[] = {
        {{}, 0, {}, "none"},
        {{{"apple", 0.4, "unavailable"}, {"dora", 1.1, std::nullopt}}, 0.4, {"apple:unavailable"}, "dora"},
        {{{"apple", 0.25, "unavailable"}, {"dora", 2.0, "timeout"}}, 2.25, {"apple:unavailable", "dora:timeout"}, "none"},
        {{{"dora", 0.5, std::nullopt}, {"openai", 0.5, "late"}}, 0.5, {"openai:late"}, "dora"},
    };
    // An attempt counts as failed when its failure is set, wherever it stands in the list. In the
    // third case 0.25 + 2.0 gives 2.25 and no provider is left, so via is "none". In the last case
    // the failure comes after the success, and via is still "dora".
    for (const auto& c : cases) {
        TranslateTrace trace;
        trace.attempts = c.attempts;
        EXPECT_DOUBLE_EQ(trace.failedSeconds(), c.failedSeconds);
        EXPECT_EQ(trace.fallbacks(), c.fallbacks);
        EXPECT_EQ(trace.via(), c.via);
    }
}

TEST(SentenceTiming, OptionalFieldsAreLeftOutAndRoundTrip) {
    SentenceTiming t;
    t.id = SentenceTiming::newID();
    t.at = someDate();
    t.side = "them";
    t.chars = 12;
    t.queue = 0.1;
    t.translate = 0.8;
    t.failed = 0;
    t.via = "live";
    json j = t.toJson();
    // An unset optional must be missing as a key, not written as null.
    EXPECT_FALSE(j.contains("recognize"));
    EXPECT_FALSE(j.contains("voice"));
    EXPECT_FALSE(j.contains("firstAudio"));
    EXPECT_EQ(j["at"], "2026-03-01T09:30:00Z");
    // An empty list is still written, because decoding refuses a record without the fallbacks key.
    EXPECT_EQ(j["fallbacks"], json::array());
    EXPECT_EQ(SentenceTiming::fromJson(j), t);

    // The same record again with the optionals filled in, so both shapes are known to survive the
    // trip.
    t.recognize = 0.3;
    t.voice = 1.5;
    t.firstAudio = 0.9;
    t.fallbacks = {"apple:unavailable"};
    EXPECT_EQ(SentenceTiming::fromJson(t.toJson()), t);
}

TEST(SentenceTiming, DecodingRules) {
    const json good = {{"id", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}, {"at", "2026-03-01T09:30:00Z"},
                       {"side", "me"}, {"chars", 3}, {"queue", 0}, {"translate", 1.5}, {"failed", 0},
                       {"via", "none"}, {"fallbacks", json::array()}};
    // Stops the test here if the base record is refused; otherwise the cases that expect a refusal
    // would pass for the wrong reason.
    ASSERT_TRUE(SentenceTiming::fromJson(good));
    struct Case {
        const char* what;
        const char* key;
        // A json() value is present and holds null, so it sets the key to null instead of removing
        // it.
        std::optional<json> value;  // none removes the key
        bool decodes;
    } cases[] = {
        {"missing required", "side", std::nullopt, false},
        {"missing fallbacks", "fallbacks", std::nullopt, false},
        {"text for a number", "queue", "0", false},
        {"fraction for a count", "chars", 3.5, false},
        {"whole double for a count", "chars", 3.0, true},
        {"number in fallbacks", "fallbacks", json::array({1}), false},
        {"bad date", "at", "yesterday", false},
        {"bad id", "id", "not-a-uuid", false},
        {"lower-case id", "id", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f", true},
        {"null optional", "voice", json(), true},
        {"wrong optional", "voice", "fast", false},
        {"unknown key", "extra", 1, true},
    };
    // Every case starts from a fresh copy of the good record and alters one key, so the outcome
    // can be put down to that key.
    for (const auto& c : cases) {
        json j = good;
        // Assignment replaces a key or adds it; "voice" and "extra" are not in the good record.
        if (c.value) j[c.key] = *c.value;
        else j.erase(c.key);
        EXPECT_EQ(SentenceTiming::fromJson(j).has_value(), c.decodes) << c.what;
    }
    EXPECT_FALSE(SentenceTiming::fromJson(json::array()));
}

TEST(SentenceTiming, NewIDsAreVersionFourAndDistinct) {
    std::string a = SentenceTiming::newID(), b = SentenceTiming::newID();
    EXPECT_NE(a, b);
    // Must hold before the characters at 14 and 19 are read.
    ASSERT_EQ(a.size(), 36u);
    // In the 8-4-4-4-12 layout, index 14 starts the third group and holds the version; index 19
    // starts the fourth and holds the variant, here in upper case.
    EXPECT_EQ(a[14], '4');
    EXPECT_NE(std::string("89AB").find(a[19]), std::string::npos);
}

TEST(AICall, ChatCallHasNoFirstAudioAndRoundTrips) {
    AICall c;
    c.at = someDate();
    c.provider = "dora";
    c.model = "Dora-3.1-flash";
    c.role = "speakers";
    c.priority = "notes";
    c.queue = 0.2;
    c.seconds = 1.25;
    c.outcome = "ok";
    c.promptTokens = 120;
    c.completionTokens = 30;
    json j = c.toJson();
    EXPECT_EQ(j["chars"], 0);
    EXPECT_FALSE(j.contains("firstAudio"));
    // The ten fields set above plus chars, which is written as 0 although it was not set. A new
    // field that is written unconditionally changes this count.
    EXPECT_EQ(j.size(), 11u);
    EXPECT_EQ(AICall::fromJson(j), c);

    c.firstAudio = 0.4;
    EXPECT_EQ(AICall::fromJson(c.toJson()), c);
    // This is the JSON taken before firstAudio was set, so the missing outcome is what makes
    // decoding fail.
    j.erase("outcome");
    EXPECT_FALSE(AICall::fromJson(j));
}

TEST(TranslateAttempt, FailureIsOptional) {
    TranslateAttempt ok{"dora", 1.1, std::nullopt}, failed{"apple", 0.4, "unavailable"};
    EXPECT_FALSE(ok.toJson().contains("failure"));
    EXPECT_EQ(TranslateAttempt::fromJson(ok.toJson()), ok);
    EXPECT_EQ(TranslateAttempt::fromJson(failed.toJson()), failed);
    // A provider alone does not make an attempt.
    EXPECT_FALSE(TranslateAttempt::fromJson(json{{"provider", "x"}}));
}

}  // namespace
}  // namespace ondrel
