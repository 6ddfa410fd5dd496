#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "app/ai/ai_key.h"
#include "app/audio/cloud_hearing.h"
#include "app/coordinator/app_model_test_fixture.h"
#include "app/live/palette.h"
#include "app/speaking/voice_catalog.h"
#include "app/speaking/voice_reference.h"
#include "app/voicepicker/voice_section.h"
#include "app/aisettings/view/stand_in_service_test.h"
#include "platform/storage/base64.h"
#include "platform/storage/files.h"
#include "platform/ui/host.h"
// Last: it brings Xlib's macros.
#include "testing/support/on_screen.h"

namespace ondrel::coordinator_test {
namespace {

namespace ui = platform::ui;
using platform::audio::SpeechVoice;
using platform::audio::VoiceGender;
using ondrel::testing::RecordedRequest;
using ondrel::testing::ScriptedReply;
using ui::Query;
using json = nlohmann::json;

// Half a second of a 440 Hz tone as the service's 24 kHz 16-bit speech.
std::string toneSpeech() {
    // 12,000 samples at 24 kHz make the half second, with a peak of 0.3 * 32767, about 9,830. Each
    // sample goes in low byte first, so the PCM is 24,000 bytes and its Base64 text 32,000
    // characters.
    std::string pcm;
    for (int i = 0; i < 12000; ++i) {
        const auto v = static_cast<int16_t>(0.3 * 32767 * std::sin(i * 2 * M_PI * 440 / 24000));
        pcm.push_back(static_cast<char>(v & 0xff));
        pcm.push_back(static_cast<char>((v >> 8) & 0xff));
    }
    return platform::storage::base64Encode(pcm);
}

class VoiceSectionTest : public AppModelTest {
protected:
    // One voice per language, so a row's id follows from the language: "en-f" is found as
    // "voice.system:en-f". The source is shared by the whole program, which is why the destructor
    // has to take it out again.
    VoiceSectionTest() {
        VoiceCatalog::setVoiceSourceForTesting([] {
            return std::vector<SpeechVoice>{{"en-f", "Ava", "en-US", VoiceGender::female, {}, {}},
                                            {"ja-f", "Kyoko", "ja-JP", VoiceGender::female, {}, {}},
                                            {"zh-f", "Ting", "zh-CN", VoiceGender::female, {}, {}}};
        });
    }
    ~VoiceSectionTest() override {
        // The host goes first: its builder reads the model, and it must not build the section
        // again once the fixed voices are gone.
        host.reset();
        VoiceCatalog::setVoiceSourceForTesting(nullptr);
    }

    // `key` is the service key the model gets; nullopt shows the section as it is without one.
    // English is always the target language, so the picker starts on "en" in these tests.
    void open(const std::string& provider, std::optional<std::string> key) {
        defaults->setString("aiProvider", provider);
        defaults->setString("speakTo", "en");
        AIKey::cache(provider, std::nullopt);
        make();
        useStandInFor(*model, ai.url("/v1/"), provider, std::move(key));
        // The builder runs again for later renders and dereferences `model` each time, so the
        // model must outlive the host.
        host = std::make_unique<ui::Host>(
            [this] { return ui::View(VoiceSection(*model, model->settings(), model->dora())); }, ui::Size{530, 900});
        host->render();
    }
    // The same tap opens and closes the picker; a test that needs it in a known state has to count
    // its calls.
    void toggle() { host->get(Query::label("选择对方听到的声音")).tap(); }
    bool has(const std::string& text) { return host->find(Query::text(text)).has_value(); }
    // Saves silence as the user's recording: 14.5 seconds become 232,000 samples at 16 kHz. An
    // ASSERT that fails here leaves only this helper, so the test itself goes on, marked as
    // failed.
    void saveReference(double seconds) {
        std::vector<int16_t> samples(static_cast<size_t>(seconds * 16000), 0);
        auto wav = CloudHearing::wav(samples);
        auto file = dirs.tmp() / "ref.wav";
        // The result is true when there was an error, hence ASSERT_FALSE for success; the same
        // holds for save() below.
        ASSERT_FALSE(platform::storage::writePrivateFile(
            file, std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size())));
        ASSERT_FALSE(VoiceReference::save(file, "大家好，我是主持人。"));
    }

    std::unique_ptr<ui::Host> host;
};

TEST_F(VoiceSectionTest, WithoutAKeyTheServiceVoicesAreDimmedAndTheNudgeLeadsToTheAIPage) {
    open("dora", std::nullopt);
    EXPECT_TRUE(has("填入 Dora key：声音更自然，还能用你自己的声音"));
    EXPECT_FALSE(host->find(Query::id("picker")));
    toggle();
    ASSERT_TRUE(model->voicePickerOpen.peek());
    EXPECT_TRUE(has("每种语言各记一个声音"));
    EXPECT_TRUE(has("English（当前）"));
    EXPECT_TRUE(has("填入 Dora key 后可用 Zuzi 声音和你自己的声音"));
    auto rows = host->findAll(Query::containing("需要 key"));
    ASSERT_FALSE(rows.empty());
    for (const auto& o : VoiceCatalog::remote("en")) {
        auto row = host->get(Query::id("voice." + o.id));
        EXPECT_DOUBLE_EQ(row.get(Query::text(o.name)).opacity(), 0.5);
        row.tap();
        // A language without a choice has no entry in the map, so it is read as "" here; at()
        // alone would throw. Tapping a dimmed row must not store its id.
        EXPECT_NE(model->settings().speakVoices.peek().count("en") ? model->settings().speakVoices.peek().at("en") : "",
                  o.id);
    }
    auto mac = host->get(Query::id("voice.system:en-f"));
    EXPECT_DOUBLE_EQ(mac.get(Query::text("Ava")).opacity(), 1);
    mac.tap();
    EXPECT_EQ(model->settings().speakVoices.peek().at("en"), "system:en-f");
    // The tap has changed the setting; the selected mark is looked up in the tree built from it
    // afterwards.
    host->render();
    EXPECT_TRUE(host->get(Query::id("voice.system:en-f")).hasTrait(ui::Trait::isSelected));
    host->get(Query::text("去填写")).tap();
    EXPECT_EQ(model->settingsSection.peek(), SettingsSection::ai);
    EXPECT_FALSE(model->voicePickerOpen.peek()) << "a section change closes the picker";
}

TEST_F(VoiceSectionTest, TabsFollowTheMenuAndResetWithTheChip) {
    open("dora", "sk-dora-0123456789abcdef");
    toggle();
    // Searched inside the picker only, so that a menu elsewhere in the section can't be taken for
    // the language menu.
    auto menu = host->get(Query::id("picker")).findAll(Query::role("menu"));
    ASSERT_FALSE(menu.empty());
    menu.front().tap();
    ASSERT_TRUE(host->chooseMenuItem("日本語"));
    host->render();
    EXPECT_TRUE(has("对方说日本語时用"));
    EXPECT_TRUE(host->find(Query::id("voice.system:ja-f")));
    host->get(Query::id("voice.system:ja-f")).tap();
    EXPECT_EQ(model->settings().speakVoices.peek().at("ja"), "system:ja-f") << "the tab's language";
    // The first tap closes the picker and the second opens it again. It was left on Japanese, so
    // seeing the text of the target language proves that the tab was reset.
    toggle();
    toggle();
    EXPECT_TRUE(has("每种语言各记一个声音")) << "the chip opens on the target language";
}

TEST_F(VoiceSectionTest, RemovingTheCloneClearsEveryLanguageThatUsedIt) {
    open("dora", "sk-dora-0123456789abcdef");
    saveReference(14.5);
    // Two languages use the clone and one doesn't. Removing it must erase the entries for "en" and
    // "ja", not set them to another voice, and leave "zh" alone.
    model->settings().speakVoices.set({{"en", "clone"}, {"ja", "clone"}, {"zh", "system:zh-f"}});
    toggle();
    // 14.5 seconds are shown as 15: the length is rounded, not cut off.
    EXPECT_TRUE(host->find(Query::containing("已录 15 秒 · "))) << host->dump();
    EXPECT_TRUE(host->get(Query::id("cloneRow")).find(Query::label("用我自己的声音")));
    host->get(Query::text("删除")).tap();
    EXPECT_FALSE(VoiceReference::exists());
    EXPECT_EQ(model->settings().speakVoices.peek(), (std::map<std::string, std::string>{{"zh", "system:zh-f"}}));
    EXPECT_TRUE(has("录 15 秒原声，对方听到你的音色，晚约 3 秒"));
    EXPECT_TRUE(has("录制"));
}

TEST_F(VoiceSectionTest, AServiceThatCannotCloneLeadsToDora) {
    open("openai", "sk-openai-0123456789abcdef");
    toggle();
    EXPECT_TRUE(has("只有 Dora 能用你自己的声音"));
    EXPECT_TRUE(has("这个服务不出声音，用本机声音"));
    host->get(Query::text("去换成 Dora")).tap();
    EXPECT_EQ(model->settingsSection.peek(), SettingsSection::ai);
}

TEST_F(VoiceSectionTest, TheChipNamesTheTargetVoice) {
    open("openai", "sk-openai-0123456789abcdef");
    EXPECT_TRUE(has("Ava")) << "the default for English without service voices is the Mac's";
    EXPECT_TRUE(has("女 · 本机"));
    EXPECT_TRUE(host->get(Query::id("chip")).get(Query::label("试听")).isEnabled());
}

// A service voice's preview through the real speaking engine: the stand-in's speech sounds on the default
// output, and the row's play button shows the spinner and stays disabled until the engine is done.
TEST_F(VoiceSectionTest, APreviewSpeaksTheServiceVoiceAndEndsWithIt) {
    std::vector<json> asked;
    // Only speech requests are recorded and answered here. The reply has one piece of audio and
    // then the event that ends the speech.
    ai.setHandler([&asked](const RecordedRequest& r) -> std::optional<ScriptedReply> {
        if (!r.path.ends_with("/audio/speech")) return std::nullopt;
        asked.push_back(json::parse(r.body));
        return ScriptedReply::sse({json{{"type", "speech.audio.delta"}, {"audio", toneSpeech()}}.dump(),
                                   R"({"type":"speech.audio.done"})"});
    });
    // Steps the simulated audio system every 10 ms on the loop, so the preview can play to its end
    // while drive() waits. The timer is held until the test ends.
    platform::runtime::Timer pump = system->runOnClock(10ms, loop());
    open("dora", "sk-dora-0123456789abcdef");
    toggle();
    const auto option = VoiceCatalog::remote("en").at(1);
    ASSERT_TRUE(option.id.starts_with("zuzi:"));
    // Looks the button up anew at each call, since a node found before a render would still
    // describe the old tree.
    auto play = [&] { return host->get(Query::id("voice." + option.id)).get(Query::label("试听")); };
    // Drops what was played before, so the peak measured below belongs to this preview.
    system->clearPlayed();
    play().tap();
    EXPECT_EQ(model->previewing.peek(), option.id);
    host->render();
    EXPECT_FALSE(play().isEnabled());
    EXPECT_TRUE(play().find(Query::id("arc"))) << "the spinner";
    EXPECT_FALSE(host->get(Query::id("chip")).find(Query::id("arc"))) << "only the voice that plays";

    ASSERT_TRUE(drive([&] { return !model->previewing.peek().has_value(); })) << log.text();
    host->render();
    EXPECT_TRUE(play().isEnabled());
    EXPECT_FALSE(play().find(Query::id("arc")));
    ASSERT_EQ(asked.size(), 1u);
    // The service gets the bare voice name: substr(5) takes off the five characters of "zuzi:".
    EXPECT_EQ(asked[0]["voice"], option.id.substr(5));
    EXPECT_EQ(asked[0]["input"], VoiceCatalog::sample("en"));
    EXPECT_FALSE(asked[0].contains("references"));
    float peak = 0;
    // The tone was made with a peak of 0.3, so 0.25 to 0.35 passes; silence would give 0.
    for (float v : system->played(speakers)) peak = std::max(peak, std::abs(v));
    EXPECT_NEAR(peak, 0.3, 0.05) << "the tone on the speakers";
    EXPECT_TRUE(log.contains("voice preview " + option.id + " en took")) << log.text();
}

TEST_F(VoiceSectionTest, EachVoiceIsNamedWholeAtTheWindowsSmallestWidth) {
    // The desktop's voices of one language share a long head.
    VoiceCatalog::setVoiceSourceForTesting([] {
        // Both names begin with the same 16 characters, "English (America", so cut short they
        // would look alike. This list replaces the fixture's before open() renders.
        return std::vector<SpeechVoice>{{"en-nyc", "English (America, New York City)", "en-US", VoiceGender::female, {}, {}},
                                        {"en-us", "English (America)", "en-US", VoiceGender::male, {}, {}}};
    });
    open("dora", "sk-dora-0123456789abcdef");
    model->voicePickerOpen.set(true);
    // The speaking page's column in the main window at its smallest.
    host = std::make_unique<ui::Host>([this] { return ui::View(VoiceSection(*model, model->settings(), model->dora())); },
                                      ui::Size{476, 900});
    host->render();
    for (const char* id : {"en-nyc", "en-us"}) {
        SCOPED_TRACE(id);
        const auto row = host->get(Query::id(std::string("voice.system:") + id));
        const auto name = row.get(Query::containing("English ("));
        // The text as drawn equals the full text only if nothing was cut off to fit the row.
        EXPECT_EQ(name.shownText(), name.text());
    }
}

TEST_F(VoiceSectionTest, ThePickerOnTheScreen) {
    open("dora", "sk-dora-0123456789abcdef");
    model->voicePickerOpen.set(true);
    EXPECT_GT(host->idealSize(530).height, 200);
    ondrel::testing::OnScreen screen(loop());
    // 578 is the section's usual 530 plus 24 of padding on either side.
    screen.open([this] { return ui::View(VoiceSection(*model, model->settings(), model->dora())).padding(24); }, 578,
                "Voice");
    screen.expectShown("voice_picker");
}

}  // namespace
}  // namespace ondrel::coordinator_test
