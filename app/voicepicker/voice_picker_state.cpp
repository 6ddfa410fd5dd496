/*
 * Turns a snapshot of the AI client into the texts and yes/no answers the voice picker shows. The
 * snapshot is filled once by of(), and its members then answer from those copied values without
 * going back to the client. The free functions below work from their arguments alone, apart from
 * canClone, which asks the client directly. Display texts go through localized(), while tags and
 * language titles are used as they come.
 */
#include "app/voicepicker/voice_picker_state.h"

#include <cmath>

#include "app/settings/language.h"
#include "platform/storage/base64.h"
#include "platform/text/localization.h"

namespace ondrel {

using platform::text::localized;

VoicePickerState VoicePickerState::of(const RivoZuvizo& dora) {
    VoicePickerState s;
    s.key = dora.key();
    s.keyState = dora.keyState.get();
    s.relay = dora.relayAvailable();
    s.config = dora.config();
    return s;
}

// A remote voice needs both a usable key and a configuration with voices. Only a key marked
// invalid is refused, so one still being checked or unreachable counts as usable.
bool VoicePickerState::usable(const VoiceOption& option) const {
    return option.kind.kind == VoiceOption::KindCase::system || (usableKey() && config.hasVoices());
}

namespace {
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " · ") + p;
    return out;
}
}  // namespace

std::string VoicePickerState::detail(const VoiceOption& option) const {
    if (!usable(option)) return localized("需要 key");
    // The min keeps the end iterator inside a shorter tag list; three tags 女, 温柔, 第三 give "女 ·
    // 温柔".
    std::vector<std::string> tags(option.tags.begin(), option.tags.begin() + std::min<size_t>(2, option.tags.size()));
    std::string out = joined(tags);
    if (option.id.rfind("zuzi:", 0) == 0) out += " · Zuzi";
    return out;
}

std::string VoicePickerState::speedNote(const VoiceOption& option) {
    return option.kind.kind == VoiceOption::KindCase::system ? localized("最快") : localized("慢约 1 秒");
}

std::string VoicePickerState::summary(const VoiceOption& option) {
    // Joining through a list avoids a leading separator when the option has no tags: 女 gives "女 ·
    // Zuzi", no tags gives just "Zuzi".
    auto firstAnd = [&](std::string last) {
        std::vector<std::string> parts;
        if (!option.tags.empty()) parts.push_back(option.tags.front());
        parts.push_back(std::move(last));
        return joined(parts);
    };
    switch (option.kind.kind) {
        case VoiceOption::KindCase::zuzi: return firstAnd("Zuzi");
        case VoiceOption::KindCase::cloud: return joined(option.tags);
        case VoiceOption::KindCase::system: return firstAnd(localized("本机"));
        case VoiceOption::KindCase::clone: return localized("你的音色");
    }
    return {};
}

std::string VoicePickerState::footnote() const {
    // Other services are settled first, because the texts further down speak of Dora alone.
    if (provider().id != AIProvider::Kind::dora) {
        if (usableKey() && config.hasVoices()) return localized("%@ 用不了时，自动换本机声音", provider().name);
        return localized("这个服务不出声音，用本机声音");
    }
    if (missingKey()) return localized("填入 Dora key 后可用 Zuzi 声音和你自己的声音");
    return localized("Dora 不可用时自动换成本机声音");
}

std::string VoicePickerState::nudge() const {
    return provider().id == AIProvider::Kind::dora ? localized("填入 Dora key：声音更自然，还能用你自己的声音")
                                                   : localized("填好 AI 服务的 key，声音更自然");
}

std::string voiceLanguage(std::string_view key) { return key == "zh" ? "zh-CN" : std::string(key); }

std::string voiceLanguageTitle(std::string_view key) {
    for (const auto& [k, title] : VoiceCatalog::languages())
        if (k == key) return title;
    return targetName(key);
}

// With tab "ja" and target "en" the value is plain 日本語 and the mark sits on the English option;
// with both "en", value and option carry it.
LanguageTabs languageTabs(std::string_view tabKey, std::string_view targetKey) {
    LanguageTabs tabs;
    const bool current = tabKey == targetKey;
    const std::string mark = localized("（当前）");
    tabs.headline = current ? localized("每种语言各记一个声音") : localized("对方说%@时用", voiceLanguageTitle(tabKey));
    tabs.value = voiceLanguageTitle(tabKey) + (current ? mark : "");
    for (const auto& [k, title] : VoiceCatalog::languages()) tabs.options.emplace_back(k, title + (k == targetKey ? mark : ""));
    return tabs;
}

std::string cloneNote(bool savedIsSlow, std::string_view speakFromKey, std::string_view tabKey) {
    // Slowness outranks the language match, so a slow recording gets this note even in the
    // speaker's own language.
    if (savedIsSlow) return localized("读得偏慢");
    return speakFromKey == tabKey ? localized("最像你") : localized("会带你的口音");
}

// llround has no defined result for NaN or infinity, so those become 0.
long long wholeSeconds(double seconds) { return std::isfinite(seconds) ? std::llround(seconds) : 0; }

std::string readingParagraph(std::string_view speakFromKey) {
    if (speakFromKey == "zh")
        return "大家好，我是这次会议的主持人。今天我们主要讨论新产品的上线计划，包括时间安排、测试范围和市场推广。请大家先看一下屏幕上的议程。";
    if (speakFromKey == "ja")
        return "皆さん、こんにちは。今日の会議では、新製品の発売計画について話し合います。スケジュール、テストの範囲、そしてマーケティングについて順番に確認しましょう。";
    return "Hello everyone, thanks for joining. Today we'll walk through the launch plan for the new product: the "
           "schedule, what we still need to test, and how we'll tell people about it. Let's start with the agenda on "
           "the screen.";
}

RivoZuvizo::Reference cloneReference(std::string_view wav, std::string transcript) {
    return {"data:audio/wav;base64," + platform::storage::base64Encode(wav), std::move(transcript)};
}

// Applies the same three conditions as cloningUsable, but reads them from the client at the time
// of the call instead of from a snapshot.
bool canClone(const RivoZuvizo& dora) {
    return dora.key() && !dora.keyState.get().is(RivoZuvizo::KeyState::Kind::invalid) && dora.config().provider.clones;
}

}  // namespace ondrel
