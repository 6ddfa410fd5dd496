/*
 * Pins down the picker's rules without drawing any view. Snapshots are built by hand from a
 * provider, a key, a key state and a voices switch, then checked against the exact texts expected.
 * Further tests cover the language tabs, the clone notes with their rounding, and the encoded
 * reference. The expected strings are the Chinese source texts, so they hold only while
 * localized() returns those unchanged.
 */
#include <gtest/gtest.h>

#include "app/settings/language.h"
#include "app/voicepicker/voice_picker_state.h"

namespace ondrel {
namespace {

using KK = RivoZuvizo::KeyState::Kind;
using KindCase = VoiceOption::KindCase;

// Three default tags let the detail checks show that the third is dropped.
VoiceOption option(std::string id, KindCase kind, std::vector<std::string> tags = {"女", "温柔", "第三"}) {
    return {id, "Name", std::move(tags), {kind, "v"}};
}

// Leaving voices false keeps the model and base unset, which is how the table gets a service that
// has a good key but no voices.
VoicePickerState state(const AIProvider& provider, std::optional<std::string> key, KK keyState, bool voices) {
    VoicePickerState s;
    s.key = std::move(key);
    s.keyState = RivoZuvizo::KeyState::of(keyState);
    s.config.provider = provider;
    if (voices) {
        s.config.voiceModel = "tts";
        s.config.voiceBase = provider.base;
    }
    return s;
}

TEST(VoicePickerRows, UsabilityDetailAndFootnote) {
    const auto zuzi = option("zuzi:a", KindCase::zuzi), cloud = option("cloud:Kore", KindCase::cloud, {"女"}),
               mac = option("system:x", KindCase::system, {"女"});
    struct Case {
        const char* what;
        VoicePickerState s;
        bool remoteUsable;
        std::string zuziDetail;
        std::string footnote;
        // Compared with missingKey(), the condition under which the section shows its key nudge.
        bool nudge;
    } cases[] = {
        {"Dora, no key", state(AIProvider::dora(), std::nullopt, KK::none, true), false, "需要 key",
         "填入 Dora key 后可用 Zuzi 声音和你自己的声音", true},
        {"Dora, key ok", state(AIProvider::dora(), "k", KK::ok, true), true, "女 · 温柔 · Zuzi", "Dora 不可用时自动换成本机声音",
         false},
        {"Dora, key checking", state(AIProvider::dora(), "k", KK::checking, true), true, "女 · 温柔 · Zuzi",
         "Dora 不可用时自动换成本机声音", false},
        {"Dora, key refused", state(AIProvider::dora(), "k", KK::invalid, true), false, "需要 key",
         "填入 Dora key 后可用 Zuzi 声音和你自己的声音", true},
        {"OpenRouter with voices", state(AIProvider::openrouter(), "k", KK::unreachable, true), true, "女 · 温柔 · Zuzi",
         "OpenRouter 用不了时，自动换本机声音", false},
        {"OpenAI without voices", state(AIProvider::openai(), "k", KK::ok, false), false, "需要 key",
         "这个服务不出声音，用本机声音", false},
    };
    // The same three options run through each case, so the local voice is also checked with a
    // missing and a refused key.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.s.usable(zuzi), c.remoteUsable);
        EXPECT_EQ(c.s.usable(cloud), c.remoteUsable);
        EXPECT_TRUE(c.s.usable(mac)) << "the Mac's own voices always";
        EXPECT_EQ(c.s.detail(zuzi), c.zuziDetail);
        EXPECT_EQ(c.s.detail(mac), "女");
        EXPECT_EQ(c.s.footnote(), c.footnote);
        EXPECT_EQ(c.s.missingKey(), c.nudge);
    }
    EXPECT_EQ(VoicePickerState::speedNote(mac), "最快");
    EXPECT_EQ(VoicePickerState::speedNote(cloud), "慢约 1 秒");
    EXPECT_EQ(VoicePickerState::summary(zuzi), "女 · Zuzi");
    EXPECT_EQ(VoicePickerState::summary(cloud), "女");
    // With no tags the summary must not begin with a separator.
    EXPECT_EQ(VoicePickerState::summary(option("system:y", KindCase::system, {})), "本机");
    EXPECT_EQ(VoicePickerState::summary(VoiceCatalog::cloneOption()), "你的音色");
    EXPECT_EQ(state(AIProvider::openai(), "k", KK::ok, false).nudge(), "填好 AI 服务的 key，声音更自然");
}

TEST(VoicePickerTabs, HeadlineValueAndOptions) {
    auto current = languageTabs("en", "en");
    EXPECT_EQ(current.headline, "每种语言各记一个声音");
    EXPECT_EQ(current.value, "English（当前）");
    ASSERT_EQ(current.options.size(), 8u);
    // The indexes fix the catalogue's order as well: English first, Japanese third.
    EXPECT_EQ(current.options[0], (std::pair<std::string, std::string>{"en", "English（当前）"}));
    EXPECT_EQ(current.options[2], (std::pair<std::string, std::string>{"ja", "日本語"}));
    auto other = languageTabs("ja", "en");
    EXPECT_EQ(other.headline, "对方说日本語时用");
    EXPECT_EQ(other.value, "日本語");
    // Russian has no entry in the catalogue, so the value falls back to targetName and no option
    // receives the current mark.
    auto russian = languageTabs("ru", "ru");
    EXPECT_EQ(russian.value, targetName("ru") + "（当前）");
    for (const auto& [key, title] : russian.options) EXPECT_EQ(title.find("（当前）"), std::string::npos) << key;
    EXPECT_EQ(voiceLanguage("zh"), "zh-CN");
    EXPECT_EQ(voiceLanguage("ja"), "ja");
    // A regional Chinese locale has to reduce to a key the catalogue has a title for.
    EXPECT_EQ(voiceLanguageTitle(VoiceCatalog::key("zh-TW")), "中文");
}

TEST(VoicePickerClone, NoteSecondsAndParagraph) {
    EXPECT_EQ(cloneNote(true, "zh", "zh"), "读得偏慢");
    EXPECT_EQ(cloneNote(false, "zh", "zh"), "最像你");
    EXPECT_EQ(cloneNote(false, "zh", "en"), "会带你的口音");
    EXPECT_EQ(wholeSeconds(14.5), 15);
    EXPECT_EQ(wholeSeconds(12.4), 12);
    // Separates rounding away from zero, which gives 13, from rounding to even, which would give
    // 12.
    EXPECT_EQ(wholeSeconds(12.5), 13);
    EXPECT_EQ(wholeSeconds(0), 0);
    // substr counts bytes, and these characters take three bytes each in UTF-8, so six bytes are
    // two characters.
    EXPECT_EQ(readingParagraph("zh").substr(0, 6), "大家");
    EXPECT_EQ(readingParagraph("ja").substr(0, 6), "皆さ");
    // Korean has no paragraph of its own and gets the English one.
    EXPECT_EQ(readingParagraph("ko"), readingParagraph("en"));
    EXPECT_EQ(readingParagraph("ko").rfind("Hello everyone", 0), 0u);
}

TEST(VoicePickerClone, TheReferenceCarriesTheWholeRecordingAndItsTranscriptVerbatim) {
    // The explicit length of 12 keeps the bytes after the embedded zero; without it the string
    // would stop at "RIFF". Twelve bytes encode to 16 characters with no padding.
    const std::string wav("RIFF\0\x01\xff WAVE", 12);
    auto r = cloneReference(wav, "  嗯，大家好 \n");
    EXPECT_EQ(r.audio, "data:audio/wav;base64,UklGRgAB/yBXQVZF");
    // Leading spaces and the trailing newline must survive, as the transcript is passed on
    // untrimmed.
    EXPECT_EQ(r.text, "  嗯，大家好 \n");
    EXPECT_EQ(VoiceCatalog::zuziLanguage("ja"), "ja");
    EXPECT_EQ(VoiceCatalog::zuziLanguage("ko-KR"), "ko");
    for (const char* none : {"en", "zh", "pt"}) EXPECT_EQ(VoiceCatalog::zuziLanguage(none), std::nullopt) << none;
}

}  // namespace
}  // namespace ondrel
