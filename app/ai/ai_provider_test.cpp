/*
 * Checks the provider table, the address rules and the configuration derived from stored settings,
 * all through direct calls with no network or event loop. The AIProvider tests cover name lookup,
 * fixed table values, spotting nearby hosts and turning a typed address into a base URL. The
 * AIConfig tests build on these: a provider name and the stored fields become models, voices and
 * bases, which then decide how request bodies are shaped. Many tests are tables of input and
 * expected result that print the input on failure, so the failing row can be found.
 */
#include "app/ai/ai_provider.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ondrel {
namespace {

using nlohmann::json;
using Kind = AIProvider::Kind;

// An empty or unknown name gives the dora entry instead of an error, so a stored name such as
// "gemini" still leads to a usable configuration.
TEST(AIProvider, NamedFallsBackToDora) {
    const std::pair<const char*, Kind> cases[] = {
        {"dora", Kind::dora},   {"openrouter", Kind::openrouter}, {"zenmux", Kind::zenmux}, {"openai", Kind::openai},
        {"custom", Kind::custom}, {"", Kind::dora},               {"Dora", Kind::dora},     {"gemini", Kind::dora},
    };
    for (const auto& [text, kind] : cases) EXPECT_EQ(AIProvider::named(text).id, kind) << text;
}

TEST(AIProvider, TableEntriesDifferOnlyWhereTheyShould) {
    EXPECT_EQ(AIProvider::dora().base->path(), "/v1/");
    EXPECT_EQ(AIProvider::openrouter().base->path(), "/api/v1/");
    // Exact comparison of doubles holds only while the table stores this same literal and not a
    // computed value.
    EXPECT_EQ(AIProvider::dora().spacing, 0.6);
    EXPECT_TRUE(AIProvider::dora().clones);
    EXPECT_TRUE(AIProvider::dora().hearsAudio);
    AIProvider zen = AIProvider::zenmux();
    AIProvider router = AIProvider::openrouter();
    EXPECT_EQ(zen.textModels[0].id, "inclusionai/dora-3.0-flash");
    EXPECT_EQ(router.textModels[0].id, "inclusionai/dora-3.1-flash");
    // Two entries share the second text model and the voice list but not the first model, so a
    // change to the shared values must reach both.
    EXPECT_EQ(zen.textModels[1], router.textModels[1]);
    EXPECT_EQ(zen.voices, router.voices);
    EXPECT_EQ(router.voices.front().id, "Kore");
    // The custom entry has no base of its own; it comes from the address the user typed.
    EXPECT_FALSE(AIProvider::custom().base);
    // Adding or removing a provider means changing this count.
    EXPECT_EQ(AIProvider::all().size(), 5u);
}

TEST(AIProvider, IsNearby) {
    const std::pair<const char*, bool> cases[] = {
        {"localhost", true},         {"127.0.0.1", true},      {"[::1]:8080", true},         {"[fd12:3456::1]", true},
        {"http://[FE80::1]:80/", true}, {"10.1.2.3", true},   {"100.64.0.1", true},         {"100.127.255.255", true},
        {"169.254.1.1", true},       {"172.16.0.1", true},     {"172.31.255.255", true},     {"192.168.1.1:8000", true},
        {"studio.local", true},      {"127.0.0.2", false},     {"100.128.0.1", false},       {"172.32.0.1", false},
        {"192.169.0.1", false},      {"10.0.0.256", false},    {"[fe81::1]", false},         {"8.8.8.8", false},
        {"api.example.com", false},  {" 10.0.0.1 ", true},
    };
    for (const auto& [address, nearby] : cases) EXPECT_EQ(AIProvider::isNearby(address), nearby) << address;
}

TEST(AIProvider, HostOfTypedAddress) {
    EXPECT_EQ(AIProvider::host("  192.168.1.5:8080/v1 "), "192.168.1.5");
    EXPECT_EQ(AIProvider::host("https://[::1]:1234/x"), "::1");
    // Text that cannot be read as an address comes back as it is, not empty.
    EXPECT_EQ(AIProvider::host("not a url"), "not a url");
}

// Without a scheme, a nearby host gets http and any other host gets https. An explicit http is
// accepted for a nearby host only, and ftp is refused even there. The result ends in a slash
// whether or not one was typed.
TEST(AIProvider, CustomBaseNormalisation) {
    const std::pair<const char*, const char*> cases[] = {
        {"192.168.1.20:11434/v1", "http://192.168.1.20:11434/v1/"},
        {"api.example.com/v1", "https://api.example.com/v1/"},
        {"http://api.example.com/v1/", nullptr},
        {"ftp://192.168.1.2/", nullptr},
        {"  \n ", nullptr},
        {"https://api.example.com/v1/", "https://api.example.com/v1/"},
        {"http://localhost:8080", "http://localhost:8080/"},
        {"\thttps://x.example\n", "https://x.example/"},
    };
    for (const auto& [typed, expected] : cases) {
        auto u = AIProvider::customBase(typed);
        // A null expectation means the address must be refused.
        if (!expected) {
            EXPECT_FALSE(u) << typed;
        } else {
            // ASSERT leaves the test here, because the next line dereferences the optional.
            ASSERT_TRUE(u) << typed;
            EXPECT_EQ(u->absoluteString(), expected);
        }
    }
}

// The flag matters for the custom row: with it the body gains chat_template_kwargs, without it no
// switch for thinking is sent.
TEST(AIConfig, ShapeWritesEachProvidersEntries) {
    const std::tuple<Kind, bool, const char*> cases[] = {
        {Kind::dora, true, R"({"keep":1,"max_tokens":50,"temperature":0.2,"thinking":{"type":"disabled"}})"},
        {Kind::openrouter, true, R"({"keep":1,"max_tokens":50,"temperature":0.2,"reasoning":{"enabled":false}})"},
        {Kind::zenmux, true, R"({"keep":1,"max_tokens":50,"temperature":0.2,"reasoning":{"enabled":false}})"},
        {Kind::openai, true, R"({"keep":1,"max_tokens":9,"max_completion_tokens":50,"reasoning_effort":"none"})"},  // nothing else touched
        {Kind::custom, true,
         R"({"keep":1,"max_tokens":50,"temperature":0.2,"chat_template_kwargs":{"enable_thinking":false}})"},
        {Kind::custom, false, R"({"keep":1,"max_tokens":50,"temperature":0.2})"},
    };
    for (const auto& [kind, kwargs, expected] : cases) {
        AIConfig c;
        c.provider = AIProvider::of(kind);
        // The starting limit of 9 differs from the 50 passed to shape(), which shows whether
        // max_tokens was replaced (50) or left alone (9, openai). The "keep" entry shows that
        // unrelated fields survive.
        json body = {{"keep", 1}, {"max_tokens", 9}};
        c.shape(body, 50, kwargs);
        EXPECT_EQ(body, json::parse(expected)) << AIProvider::rawValue(kind);
    }
}

// One sign is enough: reasoning text that is not blank, a think tag in the content, or a reasoning
// token count above zero. Three spaces or a count of 0 do not qualify, and replies of the wrong
// shape give false without throwing.
TEST(AIConfig, Thought) {
    const std::pair<const char*, bool> cases[] = {
        {R"({"choices":[{"message":{"content":"hi","reasoning_content":"   "}}],"usage":{"completion_tokens_details":{"reasoning_tokens":0}}})", false},
        {R"({"choices":[{"message":{"content":"<think>x</think>hi"}}]})", true},
        {R"({"choices":[{"message":{"content":"hi","reasoning":"because"}}]})", true},
        {R"({"choices":[{"message":{"content":"hi"}}],"usage":{"completion_tokens_details":{"reasoning_tokens":3}}})", true},
        {R"({"choices":[]})", false},
        {R"([1,2])", false},
    };
    for (const auto& [reply, thinks] : cases) EXPECT_EQ(AIConfig::thought(json::parse(reply)), thinks) << reply;
}

TEST(AIConfig, TextModelsFromCatalog) {
    const std::vector<std::string> recommended{"rec/b", "rec/a"};
    // A catalog that cannot be used leaves the recommended list as the whole answer.
    EXPECT_EQ(AIConfig::textModels("not json", recommended), recommended);
    EXPECT_EQ(AIConfig::textModels(R"({"data":{}})", recommended), recommended);
    // Declared output modalities outrank the id: "b/tts-but-text" stays because it declares text,
    // while "openai/whisper-1" declares nothing and is dropped, unlike "x/plain". The ":batch"
    // variant, the image-only model and the numeric id go too.
    const char* catalog = R"({"data":[
        {"id":"z/text-image","output_modalities":["text","image"]},
        {"id":"y/image-only","output_modalities":["image"]},
        {"id":"openai/whisper-1"},
        {"id":"x/plain"},
        {"id":"x/plain:batch"},
        {"id":"a/arch","architecture":{"output_modalities":["text"]}},
        {"id":"rec/a"},
        {"id":7},
        {"id":"b/tts-but-text","output_modalities":["text"]}
    ]})";
    // Recommended models lead in their given order, even "rec/b", which the catalog lacks. The
    // others follow sorted by id, and "rec/a" is not repeated.
    EXPECT_EQ(AIConfig::textModels(catalog, recommended),
              (std::vector<std::string>{"rec/b", "rec/a", "a/arch", "b/tts-but-text", "x/plain", "z/text-image"}));
}

// One settings value is carried through all the steps, so fields set for an earlier provider are
// still there for the later ones. The order of the blocks matters.
TEST(AIConfig, EffectiveConfiguration) {
    AISettingsValues s;
    s.aiModel = "Dora-3.0-flash";
    AIConfig dora = AIConfig::from(s);
    EXPECT_EQ(dora.textModel, "Dora-3.0-flash");
    EXPECT_EQ(dora.voiceModel, "Zuzi-3.0-tts-0.5B");
    EXPECT_TRUE(dora.hasVoices());
    EXPECT_FALSE(dora.transcribes());

    s.aiProvider = "openai";
    AIConfig openai = AIConfig::from(s);
    // aiModel still holds the dora model here; openai ignores it and, with no entry of its own in
    // aiModels, uses its default.
    EXPECT_EQ(openai.textModel, "gpt-5.4-nano");
    EXPECT_FALSE(openai.hasVoices());

    s.aiProvider = "openrouter";
    s.aiModels["openrouter"] = " spaced/model ";
    AIConfig router = AIConfig::from(s);
    EXPECT_EQ(router.textModel, " spaced/model ");  // stored values are used as they are
    EXPECT_EQ(router.voiceModel, "google/gemini-3.8-flash-tts");
    EXPECT_EQ(router.voices().size(), 4u);

    s.aiProvider = "custom";
    s.aiCustomBase = "192.168.1.9:8000/v1";
    s.aiVoiceModels["custom"] = "  voice-model ";
    s.aiCustomHearModel = "hear-model";
    s.aiCustomRecognize = false;
    AIConfig custom = AIConfig::from(s);
    ASSERT_TRUE(custom.base);
    // With no separate voice address, speech goes to the main base.
    EXPECT_EQ(custom.voiceBase, custom.base);
    // The voice model is trimmed, unlike the text model above.
    EXPECT_EQ(custom.voiceModel, "voice-model");
    EXPECT_TRUE(custom.voices().empty());  // no custom voice
    // A hearing model alone is not enough; the recognise switch must be on as well.
    EXPECT_FALSE(custom.transcribes());
    s.aiCustomRecognize = true;
    s.aiCustomVoice = " Alloy ";
    s.aiCustomVoiceBase = "http://public.example/v1";  // plain http to a public host: unusable
    custom = AIConfig::from(s);
    EXPECT_TRUE(custom.transcribes());
    EXPECT_EQ(custom.hearBase, custom.base);
    // An unusable voice address does not fall back to the main base; only an empty one does, as
    // the next step shows.
    EXPECT_FALSE(custom.voiceBase);
    EXPECT_FALSE(custom.hasVoices());
    s.aiCustomVoiceBase = "";
    custom = AIConfig::from(s);
    EXPECT_EQ(custom.voices(), (std::vector<CloudVoice>{{"Alloy", ""}}));
}

}  // namespace
}  // namespace ondrel
