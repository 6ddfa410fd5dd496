#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ondrel::platform::system {

// The XDG autostart entry that starts an executable when the user logs in
// (<config home>/autostart/<name>.desktop). It never waits for an approval.
class AutostartEntry {
public:
    // The argument the entry passes, by which a launch knows it was started at login.
    static constexpr const char* loginArgument = "--launched-as-login-item";

    AutostartEntry(std::filesystem::path file, std::filesystem::path executable);
    // <config home>/autostart/<name>.desktop for the running executable.
    static AutostartEntry forRunningExecutable(const std::string& name);

    // The entry exists, is not disabled (Hidden, X-GNOME-Autostart-enabled=false) and starts this
    // executable.
    bool enabled() const;
    // Writes the entry; the system's error text when it cannot.
    std::optional<std::string> registerEntry() const;
    // Removes it; the system's error text when it cannot (a missing entry is an error).
    std::optional<std::string> unregisterEntry() const;

    const std::filesystem::path& file() const { return file_; }

    // The first argument of an Exec= value, unquoted and unescaped; nothing when it is malformed.
    static std::optional<std::string> execProgram(const std::string& value);

private:
    std::filesystem::path file_, executable_;
};

}  // namespace ondrel::platform::system
