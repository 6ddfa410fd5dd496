#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

// The settings pages, in the navigation's order. The raw value is also the stored form under
// "settingsSection" and the name the debug channel uses.
enum class SettingsSection { account, interpret, overlay, language, speak, records, ai, diagnostics };

inline constexpr std::array<SettingsSection, 8> allSettingsSections{
    SettingsSection::account, SettingsSection::interpret, SettingsSection::overlay, SettingsSection::language,
    SettingsSection::speak,   SettingsSection::records,   SettingsSection::ai,      SettingsSection::diagnostics};

std::string_view rawValue(SettingsSection section);
// The section whose raw value is exactly `text` (case-sensitive); nothing for any other text.
std::optional<SettingsSection> settingsSection(std::string_view text);
// The page's title in the interface language, looked up anew at each use.
std::string title(SettingsSection section);

}  // namespace ondrel
