/*
 * Converts settings sections to their text names and back by scanning one shared table, so the two
 * directions cannot disagree.
 */
#include "app/coordinator/panes.h"

#include <array>
#include <utility>

namespace ondrel {

namespace {
constexpr std::array<std::pair<SettingsSection, std::string_view>, 8> kSections{{
    {SettingsSection::account, "account"},
    {SettingsSection::interpret, "interpret"},
    {SettingsSection::overlay, "overlay"},
    {SettingsSection::language, "language"},
    {SettingsSection::speak, "speak"},
    {SettingsSection::records, "records"},
    {SettingsSection::ai, "ai"},
    {SettingsSection::diagnostics, "diagnostics"},
}};
}  // namespace

std::string_view name(SettingsSection section) {
    for (const auto& [s, text] : kSections)
        if (s == section) return text;
    // Reached only by a value that has no row in the table.
    return "speak";
}

std::optional<SettingsSection> settingsSection(std::string_view text) {
    for (const auto& [s, name] : kSections)
        if (name == text) return s;
    // Matching is exact and case-sensitive: "ai" is found, "AI" gives nothing.
    return std::nullopt;
}

}  // namespace ondrel
