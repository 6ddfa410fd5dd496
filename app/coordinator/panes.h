#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ondrel {

// The settings page shown; its text is the case name.
enum class SettingsSection { account, interpret, overlay, language, speak, records, ai, diagnostics };

std::string_view name(SettingsSection section);
// The section of that name; nothing for any other text.
std::optional<SettingsSection> settingsSection(std::string_view text);

// The pane the main window shows.
enum class MainPane { meetings, settings };

}  // namespace ondrel
