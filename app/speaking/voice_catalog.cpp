/*
 * Builds the lists of voices offered for a language and picks a default among them. Two
 * process-wide slots steer it: the current service, which decides what remote() offers, and a
 * voice source that can replace the platform's installed voices. serviceFor() only derives a
 * service from a config; it takes effect once passed to setService(). Language codes are cut to
 * their main part by key(), though system() still tells zh-TW apart. Ids in the voice lists carry
 * a prefix naming their origin, so equal names from different origins stay distinct.
 */
#include "app/speaking/voice_catalog.h"

#include "platform/text/localization.h"

namespace ondrel::VoiceCatalog {

namespace {

using platform::audio::SpeechVoice;
using platform::audio::VoiceGender;
using platform::audio::VoiceQuality;
using platform::text::localized;

Service& serviceSlot() {
  static Service current = Zuzi{};
  return current;
}

VoiceSource& sourceSlot() {
  static VoiceSource source;
  return source;
}

std::vector<SpeechVoice> installedVoices() {
  // An empty source means the platform's own voices, so setting an empty one undoes a replacement.
  if (sourceSlot()) return sourceSlot()();
  return platform::audio::SpeechSynthesizer::shared().voices();
}

struct ZuziRow {
  const char* voice;
  const char* name;
  std::vector<const char*> tags;  // localised, except "Zuzi"
};

VoiceOption zuziOption(const ZuziRow& row) {
  VoiceOption option{std::string("zuzi:") + row.voice, row.name, {}, {VoiceOption::KindCase::zuzi, row.voice}};
  for (const char* tag : row.tags) option.tags.push_back(std::string_view(tag) == "Zuzi" ? tag : localized(tag));
  return option;
}

// A string shorter than the prefix compares unequal: zh is not under zh-CN.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

Service service() { return serviceSlot(); }
void setService(Service service) { serviceSlot() = std::move(service); }

Service serviceFor(const AIConfig& config) {
  // Decided before the voice check, so this provider gets Zuzi whatever hasVoices() says.
  if (config.provider.id == AIProvider::Kind::dora) return Zuzi{};
  if (!config.hasVoices()) return Unavailable{};
  // Stays empty when no voice model is set; remote() then leaves the tag out.
  std::string label;
  const std::string model = config.voiceModel.value_or("");
  if (config.provider.id == AIProvider::Kind::custom) {
    label = model;
  } else if (!model.empty()) {
    label = model.find("gemini") != std::string::npos ? "Gemini" : config.provider.name;
  }
  return Cloud{label, config.voices()};
}

const VoiceOption& cloneOption() {
  static const VoiceOption option{"clone", localized("我自己的声音"), {}, {VoiceOption::KindCase::clone, ""}};
  return option;
}

const std::vector<std::pair<std::string, std::string>>& languages() {
  static const std::vector<std::pair<std::string, std::string>> list{
      {"en", "English"}, {"zh", "中文"},     {"ja", "日本語"},   {"ko", "한국어"},
      {"es", "Español"}, {"fr", "Français"}, {"de", "Deutsch"}, {"pt", "Português"}};
  return list;
}

// zh-TW gives zh, en stays whole as find() returns npos, and an empty code, or one starting with a
// hyphen, counts as en.
std::string key(std::string_view code) {
  const std::string part(code.substr(0, code.find('-')));
  return part.empty() ? "en" : part;
}

// en and zh have rows of their own, five other languages share two voices, and the rest, pt among
// them, give an empty list.
std::vector<VoiceOption> zuzi(std::string_view code) {
  const std::string k = key(code);
  std::vector<ZuziRow> rows;
  if (k == "en") {
    rows = {{"US_Emma", "Emma", {"女", "美式", "自然对话"}},
            {"UK_George", "George", {"男", "英式", "稳重"}},
            {"UK_Charlotte", "Charlotte", {"女", "英式", "平稳"}}};
  } else if (k == "zh") {
    rows = {{"灵小雅", "小雅", {"女", "清亮", "播报"}},
            {"灵小棠", "小棠", {"女", "温和", "沉稳"}},
            {"灵小锋", "小锋", {"男", "温暖", "亲切"}},
            {"灵卓然", "卓然", {"男", "沉着", "清楚"}}};
  } else if (k == "ja" || k == "ko" || k == "de" || k == "fr" || k == "es") {
    rows = {{"US_Emma", "Emma", {"女", "Zuzi"}}, {"UK_George", "George", {"男", "Zuzi"}}};
  }
  std::vector<VoiceOption> out;
  for (const auto& row : rows) out.push_back(zuziOption(row));
  return out;
}

// Cloud voices are offered alike for every code; an unavailable service gives an empty list.
std::vector<VoiceOption> remote(std::string_view code) {
  const Service current = service();
  if (std::holds_alternative<Zuzi>(current)) return zuzi(code);
  std::vector<VoiceOption> out;
  if (const auto* cloud = std::get_if<Cloud>(&current)) {
    for (const auto& voice : cloud->voices) {
      VoiceOption option{"cloud:" + voice.id, voice.id, {}, {VoiceOption::KindCase::cloud, voice.id}};
      if (!voice.gender.empty()) option.tags.push_back(voice.gender);
      if (!cloud->label.empty()) option.tags.push_back(cloud->label);
      out.push_back(std::move(option));
    }
  }
  return out;
}

std::vector<VoiceOption> system(std::string_view code) {
  const std::string k = key(code);
  // zh-TW keeps its region, other Chinese codes such as zh or zh-HK look for zh-CN, and the rest
  // match by language alone, so en-GB also accepts en-US voices.
  const std::string prefix = startsWith(code, "zh-TW") ? "zh-TW" : k == "zh" ? "zh-CN" : k;
  std::vector<SpeechVoice> kept;
  for (auto& voice : installedVoices()) {
    if (startsWith(voice.language, prefix) && !voice.traits.novelty && !voice.traits.personal) {
      kept.push_back(std::move(voice));
    }
  }
  std::vector<VoiceOption> out;
  // At most one voice per gender, female first, so defaultID() prefers a female voice among the
  // installed ones.
  for (const VoiceGender gender : {VoiceGender::female, VoiceGender::male}) {
    const SpeechVoice* best = nullptr;
    for (const auto& voice : kept) {
      // Strictly greater, so of two voices with equal quality the one listed first stays. The
      // pointer holds because kept no longer changes.
      if (voice.gender == gender && (!best || voice.quality > best->quality)) best = &voice;
    }
    if (!best) continue;
    const char* quality = best->quality == VoiceQuality::premium    ? "高品质"
                          : best->quality == VoiceQuality::enhanced ? "增强"
                                                                    : "标准";
    out.push_back({"system:" + best->identifier,
                   best->name,
                   {localized(gender == VoiceGender::female ? "女" : "男"), localized("本机"), localized(quality)},
                   {VoiceOption::KindCase::system, best->identifier}});
  }
  return out;
}

// With a key the first remote voice wins; an empty remote list, as zuzi() gives for pt, falls
// through to the installed voices.
std::optional<std::string> defaultID(std::string_view code, bool hasKey) {
  if (hasKey) {
    const auto voices = remote(code);
    if (!voices.empty()) return voices.front().id;
  }
  const auto local = system(code);
  if (!local.empty()) return local.front().id;
  return std::nullopt;
}

std::string sample(std::string_view code) {
  const std::string k = key(code);
  if (k == "zh") return "谢谢大家。我们来看一下上线时间表，并确定谁负责麦克风测试。";
  if (k == "ja") return "皆さん、ありがとうございます。発売スケジュールを確認しましょう。";
  if (k == "ko") return "감사합니다. 출시 일정을 함께 확인해 보겠습니다.";
  if (k == "es") return "Gracias a todos. Revisemos el calendario de lanzamiento.";
  if (k == "fr") return "Merci à tous. Regardons ensemble le calendrier de lancement.";
  if (k == "de") return "Danke an alle. Schauen wir uns den Zeitplan für den Start an.";
  if (k == "pt") return "Obrigado a todos. Vamos ver o cronograma de lançamento.";
  return "Thanks everyone. Let's look at the launch timeline and decide who owns the microphone tests.";
}

// The five codes that share two voices in zuzi(); en and zh give nullopt like any unlisted code.
std::optional<std::string> zuziLanguage(std::string_view code) {
  const std::string k = key(code);
  if (k == "ja" || k == "ko" || k == "de" || k == "fr" || k == "es") return k;
  return std::nullopt;
}

void setVoiceSourceForTesting(VoiceSource source) { sourceSlot() = std::move(source); }

}  // namespace ondrel::VoiceCatalog
