/*
 * Checks the mapping of engine language names to tags, the building of the voice list from raw
 * engine entries, and rendering through the shared synthesizer. The first two tests take literal
 * input, while those using SpeechSynthesizer::shared() depend on the voices installed on the
 * machine. The identifier form pinned by the second test is what the later ones pass to voice()
 * and render().
 */
#include "platform/audio/speech_synthesizer.h"

#include <gtest/gtest.h>

#include <set>

namespace ondrel::platform::audio {
namespace {

TEST(SpeechSynthesizerLanguage, EspeakNamesBecomeLanguageTags) {
  const std::pair<const char*, const char*> cases[] = {
      {"en-us", "en-US"},      {"en-gb-x-rp", "en-GB-x-rp"}, {"cmn", "zh-CN"},
      {"yue", "zh-HK"},        {"cmn-latn-pinyin", "zh-CN-latn-pinyin"},
      {"fr-fr", "fr-FR"},      {"es-419", "es-419"},         {"ja", "ja"},
      {"sr-latn", "sr-Latn"},  {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(languageTagFromEspeak(in), out) << in;
}

TEST(SpeechSynthesizerVoices, EveryLanguageVoiceGivesAMaleAndAFemaleVoice) {
  // Four entries go in but only two produce voices: the mb/ entry and the one with an empty first
  // field yield nothing, and the others give a pair each, hence four.
  const auto voices = voicesFromEspeak({{"gmw/en-US", "English_(America)", "en-us"},
                                        {"mb/mb-en1", "en-mbrola", "en"},
                                        {"sit/cmn", "Chinese_(Mandarin)", "cmn"},
                                        {"", "nameless", "xx"}});
  ASSERT_EQ(voices.size(), 4u);
  EXPECT_EQ(voices[0], (SpeechVoice{"espeak-ng:gmw/en-US", "English (America)", "en-US", VoiceGender::male,
                                    VoiceQuality::standard, {}}));
  EXPECT_EQ(voices[1], (SpeechVoice{"espeak-ng:gmw/en-US+f3", "English (America) (female)", "en-US",
                                    VoiceGender::female, VoiceQuality::standard, {}}));
  EXPECT_EQ(voices[2].language, "zh-CN");
  // Index 3 is the female half of the second pair, so the pairs must follow the order of the
  // entries.
  EXPECT_EQ(voices[3].identifier, "espeak-ng:sit/cmn+f3");
}

TEST(SpeechSynthesizerReal, InstalledVoicesCoverTheAppLanguagesWithBothGenders) {
  const auto voices = SpeechSynthesizer::shared().voices();
  for (const char* prefix : {"en", "zh-CN", "ja", "ko", "es", "fr", "de", "pt"}) {
    std::set<VoiceGender> genders;
    for (const auto& v : voices) {
      // Searching backwards from position 0 is a starts-with test, so "en" takes in en-US and
      // en-GB alike.
      if (v.language.rfind(prefix, 0) == 0) genders.insert(v.gender);
      EXPECT_FALSE(v.traits.novelty || v.traits.personal);
    }
    EXPECT_EQ(genders, (std::set<VoiceGender>{VoiceGender::female, VoiceGender::male})) << prefix;
  }
  std::set<std::string> ids;
  // insert() reports false for an identifier already in the set, so a duplicate fails here and is
  // named.
  for (const auto& v : voices) EXPECT_TRUE(ids.insert(v.identifier).second) << v.identifier;
  ASSERT_FALSE(voices.empty());
  EXPECT_EQ(SpeechSynthesizer::shared().voice(voices[0].identifier), voices[0]);
  EXPECT_EQ(SpeechSynthesizer::shared().voice("espeak-ng:none"), std::nullopt);
  EXPECT_EQ(SpeechSynthesizer::shared().voiceForLanguage("zh-CN")->language, "zh-CN");
  // Only the language part is compared, so a French voice of another region satisfies the request.
  EXPECT_EQ(SpeechSynthesizer::shared().voiceForLanguage("fr-CA")->language.substr(0, 2), "fr");
  EXPECT_EQ(SpeechSynthesizer::shared().voiceForLanguage("tlh"), std::nullopt);
}

double totalSeconds(const std::vector<PCMBuffer::Ptr>& buffers) {
  double s = 0;
  for (const auto& b : buffers) s += b->duration();
  return s;
}

TEST(SpeechSynthesizerReal, RendersSixteenBitMonoSpeech) {
  auto& synth = SpeechSynthesizer::shared();
  const double rate = synth.sampleRate();
  ASSERT_GT(rate, 0);
  const auto female = synth.render("Thanks everyone.", "espeak-ng:gmw/en-US+f3", "en-US");
  ASSERT_FALSE(female.empty());
  for (const auto& b : female) {
    EXPECT_EQ(b->format(), AudioFormat::int16Mono(rate));
    EXPECT_GT(b->frameLength(), 0u);
  }
  // The bounds are loose because the exact length depends on the voice; they catch speech cut
  // short or running on.
  EXPECT_GT(totalSeconds(female), 0.4);
  EXPECT_LT(totalSeconds(female), 5.0);
  // An identifier that is not installed speaks with the language's voice; Chinese text renders too.
  EXPECT_FALSE(synth.render("谢谢大家", "espeak-ng:missing", "zh-CN").empty());
  EXPECT_TRUE(synth.render("", std::nullopt, "en").empty());
}

}  // namespace
}  // namespace ondrel::platform::audio
