/*
 * Checks the catalogue's voice lists, defaults, sample texts and AI service choice against a fixed
 * set of installed voices. The service and the voice source are shared by the whole program, so
 * the fixture sets both before a test and restores them after it. Expected lists are compared in
 * order, because a default is taken from the front of a list. The last test stands outside the
 * fixture and asks the real synthesiser instead.
 */
#include "app/speaking/voice_catalog.h"

#include <gtest/gtest.h>

namespace ondrel {
namespace {

using platform::audio::SpeechVoice;
using platform::audio::VoiceGender;
using platform::audio::VoiceQuality;
using KindCase = VoiceOption::KindCase;

// Builds one installed voice whose display name is "N-" plus its id, so "en-m" is shown as
// "N-en-m" and a mix-up of id and name makes a comparison fail.
SpeechVoice v(const char* id, const char* lang, VoiceGender g, VoiceQuality q = VoiceQuality::standard,
              platform::audio::VoiceTraits traits = {}) {
  return {id, std::string("N-") + id, lang, g, q, traits};
}

class VoiceCatalogTest : public ::testing::Test {
protected:
  // The source reads the member list at each call, so a test can add a voice halfway through and
  // see it in the next query.
  void SetUp() override {
    VoiceCatalog::setService(VoiceCatalog::Zuzi{});
    VoiceCatalog::setVoiceSourceForTesting([this] { return installed; });
  }
  // The installed source holds a pointer to this fixture and must be gone before the fixture is
  // destroyed. VoiceCatalogReal also relies on the synthesiser being back.
  void TearDown() override {
    VoiceCatalog::setVoiceSourceForTesting(nullptr);
    VoiceCatalog::setService(VoiceCatalog::Zuzi{});
  }
  // Order matters here: two voices of equal quality are separated by their position, as with the
  // two Portuguese male ones. French and Japanese have no entry, which gives the tests a language
  // without any on-device voice.
  std::vector<SpeechVoice> installed = {
      v("en-m", "en-US", VoiceGender::male),
      v("en-f", "en-US", VoiceGender::female),
      v("en-gb-f-better", "en-GB", VoiceGender::female, VoiceQuality::enhanced),
      v("en-f-premium-novelty", "en-US", VoiceGender::female, VoiceQuality::premium, {true, false}),
      v("en-f-personal", "en-US", VoiceGender::female, VoiceQuality::premium, {false, true}),
      v("en-n", "en-US", VoiceGender::unspecified, VoiceQuality::premium),
      v("zh-cn-f", "zh-CN", VoiceGender::female),
      v("zh-cn-m", "zh-CN", VoiceGender::male),
      v("zh-tw-f", "zh-TW", VoiceGender::female),
      v("de-m", "de-DE", VoiceGender::male),
      v("pt-m1", "pt-BR", VoiceGender::male),
      v("pt-m2", "pt-PT", VoiceGender::male),
  };
};

// Reduces options to their ids for the cases where only choice and order count.
std::vector<std::string> ids(const std::vector<VoiceOption>& options) {
  std::vector<std::string> out;
  for (const auto& o : options) out.push_back(o.id);
  return out;
}

TEST_F(VoiceCatalogTest, Keys) {
  // The key is what stands before the first hyphen, so "zh-Hans-CN" gives "zh". When nothing
  // stands there, as in "" and "-x", it is "en".
  const std::pair<const char*, const char*> cases[] = {
      {"zh-Hans-CN", "zh"}, {"pt", "pt"}, {"", "en"}, {"-x", "en"}, {"en-US", "en"}};
  for (const auto& [code, key] : cases) EXPECT_EQ(VoiceCatalog::key(code), key) << code;
}

TEST_F(VoiceCatalogTest, ZuziTables) {
  const auto fr = VoiceCatalog::zuzi("fr-FR");
  ASSERT_EQ(fr.size(), 2u);
  EXPECT_EQ(fr[0], (VoiceOption{"zuzi:US_Emma", "Emma", {"女", "Zuzi"}, {KindCase::zuzi, "US_Emma"}}));
  EXPECT_EQ(fr[1], (VoiceOption{"zuzi:UK_George", "George", {"男", "Zuzi"}, {KindCase::zuzi, "UK_George"}}));
  // English has a third voice, while French gets just the first two of these.
  EXPECT_EQ(ids(VoiceCatalog::zuzi("en")), (std::vector<std::string>{"zuzi:US_Emma", "zuzi:UK_George", "zuzi:UK_Charlotte"}));
  // The Chinese voices carry descriptive tags of their own where the French ones carry "Zuzi".
  EXPECT_EQ(VoiceCatalog::zuzi("zh-CN")[2], (VoiceOption{"zuzi:灵小锋", "小锋", {"男", "温暖", "亲切"}, {KindCase::zuzi, "灵小锋"}}));
  // An empty table is a valid answer, and it is what sends defaultID() on to the on-device voices
  // below.
  EXPECT_TRUE(VoiceCatalog::zuzi("pt-BR").empty());
  EXPECT_TRUE(VoiceCatalog::zuzi("it").empty());
}

TEST_F(VoiceCatalogTest, SystemVoicesBestFemaleThenBestMale) {
  struct Case {
    const char* code;
    std::vector<std::string> ids;
  };
  // Chinese is split by region: "zh-HK" gets the zh-CN pair, while "zh-TW" gets its single female
  // voice and no zh-CN male to fill the gap. A gender without a voice shortens the list, so index
  // 0 may be a male voice, as for "de".
  const Case cases[] = {
      // en-GB's enhanced voice beats the earlier standard one; novelty, personal and ungendered never count.
      {"en-US", {"system:en-gb-f-better", "system:en-m"}},
      {"en-GB", {"system:en-gb-f-better", "system:en-m"}},  // every English voice
      {"zh-HK", {"system:zh-cn-f", "system:zh-cn-m"}},
      {"zh-TW", {"system:zh-tw-f"}},
      {"de", {"system:de-m"}},
      {"pt-BR", {"system:pt-m1"}},  // the language key, so every Portuguese voice; the earlier wins a tie
      {"ja", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(VoiceCatalog::system(c.code)), c.ids) << c.code;
  const auto en = VoiceCatalog::system("en");
  // The tags come in a set order: gender, on-device, quality.
  EXPECT_EQ(en[0], (VoiceOption{"system:en-gb-f-better", "N-en-gb-f-better", {"女", "本机", "增强"},
                                {KindCase::system, "en-gb-f-better"}}));
  EXPECT_EQ(en[1].tags, (std::vector<std::string>{"男", "本机", "标准"}));
  // The new voice is last in the list and from another region, yet its quality puts it ahead of
  // the standard "en-m".
  installed.push_back(v("en-m-premium", "en-AU", VoiceGender::male, VoiceQuality::premium));
  EXPECT_EQ(VoiceCatalog::system("en")[1].tags.back(), "高品质");
}

TEST_F(VoiceCatalogTest, RemoteAndDefaultsFollowTheService) {
  // The default is the first remote voice if there is a key, otherwise the first on-device one.
  // French without a key has neither and gives no value; Portuguese has no remote voice and so
  // falls back to the device even with a key.
  EXPECT_EQ(VoiceCatalog::remote("fr"), VoiceCatalog::zuzi("fr"));
  EXPECT_EQ(VoiceCatalog::defaultID("fr", true), "zuzi:US_Emma");
  EXPECT_EQ(VoiceCatalog::defaultID("fr", false), std::nullopt);
  EXPECT_EQ(VoiceCatalog::defaultID("pt-BR", true), "system:pt-m1");
  EXPECT_EQ(VoiceCatalog::defaultID("en", false), "system:en-gb-f-better");
  EXPECT_EQ(VoiceCatalog::defaultID("ja", true), "zuzi:US_Emma");

  VoiceCatalog::setService(VoiceCatalog::Unavailable{});
  // With no remote voices, having a key makes no difference to the default.
  EXPECT_TRUE(VoiceCatalog::remote("en").empty());
  EXPECT_EQ(VoiceCatalog::defaultID("en", true), "system:en-gb-f-better");

  // A cloud service offers the same voices whatever the language, so "ja", "en" and "zh" all see
  // this kind of list. Gender and label each become a tag unless empty: "Kore" gets two tags,
  // "mine" just the label.
  VoiceCatalog::setService(VoiceCatalog::Cloud{"Gemini", {{"Kore", "女"}, {"mine", ""}}});
  const auto cloud = VoiceCatalog::remote("ja");
  ASSERT_EQ(cloud.size(), 2u);
  EXPECT_EQ(cloud[0], (VoiceOption{"cloud:Kore", "Kore", {"女", "Gemini"}, {KindCase::cloud, "Kore"}}));
  EXPECT_EQ(cloud[1].tags, (std::vector<std::string>{"Gemini"}));
  VoiceCatalog::setService(VoiceCatalog::Cloud{"", {{"mine", ""}}});
  EXPECT_TRUE(VoiceCatalog::remote("en")[0].tags.empty());
  EXPECT_EQ(VoiceCatalog::defaultID("zh", true), "cloud:mine");
}

TEST_F(VoiceCatalogTest, ServiceFromTheAIConfiguration) {
  // A configuration left at its defaults means the Zuzi service.
  AIConfig dora;
  EXPECT_EQ(VoiceCatalog::serviceFor(dora), VoiceCatalog::Service(VoiceCatalog::Zuzi{}));

  AIConfig openrouter;
  openrouter.provider = AIProvider::openrouter();
  // Without a voice base address this provider offers no speech.
  EXPECT_EQ(VoiceCatalog::serviceFor(openrouter), VoiceCatalog::Service(VoiceCatalog::Unavailable{}));
  openrouter.voiceBase = Url::parse("https://voices.example/");
  ASSERT_TRUE(openrouter.voiceBase);
  openrouter.voiceModel = "google/gemini-tts";
  auto cloud = std::get<VoiceCatalog::Cloud>(VoiceCatalog::serviceFor(openrouter));
  EXPECT_EQ(cloud.label, "Gemini");
  EXPECT_EQ(cloud.voices, openrouter.voices());
  openrouter.voiceModel = "Google/Gemini-tts";  // the test is case-sensitive
  EXPECT_EQ(std::get<VoiceCatalog::Cloud>(VoiceCatalog::serviceFor(openrouter)).label, openrouter.provider.name);

  // The copy keeps the voice base, so it is still a cloud service. Its label is now the model's
  // name, not the provider's.
  AIConfig custom = openrouter;
  custom.provider = AIProvider::custom();
  custom.voiceModel = "my-tts";
  EXPECT_EQ(std::get<VoiceCatalog::Cloud>(VoiceCatalog::serviceFor(custom)).label, "my-tts");
}

TEST_F(VoiceCatalogTest, SamplesAndSpeechLanguages) {
  const std::string english =
      "Thanks everyone. Let's look at the launch timeline and decide who owns the microphone tests.";
  EXPECT_EQ(VoiceCatalog::sample("en-US"), english);
  // A language without a sample of its own gets the English one.
  EXPECT_EQ(VoiceCatalog::sample("it"), english);
  EXPECT_EQ(VoiceCatalog::sample("pt-BR"), "Obrigado a todos. Vamos ver o cronograma de lançamento.");
  EXPECT_EQ(VoiceCatalog::sample("zh-TW"), "谢谢大家。我们来看一下上线时间表，并确定谁负责麦克风测试。");
  // A region is dropped before the lookup, so "es-419" gives "es". Chinese, English and Portuguese
  // give no value.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"ja-JP", "ja"}, {"ko", "ko"}, {"de", "de"}, {"fr-CA", "fr"}, {"es-419", "es"},
      {"zh-CN", std::nullopt}, {"en", std::nullopt}, {"pt", std::nullopt}};
  for (const auto& [code, language] : cases) EXPECT_EQ(VoiceCatalog::zuziLanguage(code), language) << code;
  EXPECT_EQ(VoiceCatalog::cloneOption(), (VoiceOption{"clone", "我自己的声音", {}, {KindCase::clone, ""}}));
  EXPECT_EQ(VoiceCatalog::languages().size(), 8u);
  EXPECT_EQ(VoiceCatalog::languages()[3], (std::pair<std::string, std::string>{"ko", "한국어"}));
}

// Needs the espeak-ng voices to be installed, with a female and a male one for each language. The
// female voice is pinned to standard quality and the male one by gender alone; rfind with position
// 0 tests for a prefix.
TEST(VoiceCatalogReal, EveryCatalogueLanguageHasAFemaleAndAMaleSystemVoice) {
  for (const auto& [code, name] : VoiceCatalog::languages()) {
    const auto voices = VoiceCatalog::system(code);
    ASSERT_EQ(voices.size(), 2u) << code;
    EXPECT_EQ(voices[0].tags, (std::vector<std::string>{"女", "本机", "标准"})) << code;
    EXPECT_EQ(voices[1].tags[0], "男") << code;
    EXPECT_EQ(voices[0].id.rfind("system:espeak-ng:", 0), 0u) << voices[0].id;
  }
}

}  // namespace
}  // namespace ondrel
