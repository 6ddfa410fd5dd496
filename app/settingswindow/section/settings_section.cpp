/*
 * Translates between settings sections, their raw values and their titles through a single table.
 * Going from a section indexes the table directly; going from text scans it and gives nothing when
 * no raw value matches.
 */
#include "app/settingswindow/section/settings_section.h"

#include <utility>

#include "platform/text/localization.h"

namespace ondrel {

namespace {
struct Row {
    SettingsSection section;
    std::string_view raw;
    std::string_view title;
};
// Rows must stand in the enum's order, because row() uses the enum value as index: speak is 4 and
// so the fifth row.
constexpr std::array<Row, 8> kSections{{
    {SettingsSection::account, "account", "账号"},
    {SettingsSection::interpret, "interpret", "翻译"},
    {SettingsSection::overlay, "overlay", "显示"},
    {SettingsSection::language, "language", "语言"},
    {SettingsSection::speak, "speak", "同声传译"},
    {SettingsSection::records, "records", "通用"},
    {SettingsSection::ai, "ai", "AI 服务"},
    {SettingsSection::diagnostics, "diagnostics", "诊断"},
}};

const Row& row(SettingsSection section) { return kSections[static_cast<size_t>(section)]; }
}  // namespace

std::string_view rawValue(SettingsSection section) { return row(section).raw; }

std::optional<SettingsSection> settingsSection(std::string_view text) {
    for (const auto& r : kSections)
        if (r.raw == text) return r.section;
    return std::nullopt;
}

std::string title(SettingsSection section) { return platform::text::localized(row(section).title); }

}  // namespace ondrel
