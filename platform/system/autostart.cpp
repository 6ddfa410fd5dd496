/*
 * Writes, reads back and deletes the desktop file that starts a program at login. The file is the
 * only lasting state: registerEntry writes it, enabled parses it anew at each call and compares
 * its program with executable_, and unregisterEntry deletes it. execProgram has to undo the
 * quoting that registerEntry gets from desktopExecArgument, or a freshly written entry would not
 * be recognised.
 */
#include "platform/system/autostart.h"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "platform/storage/files.h"
#include "platform/storage/paths.h"
#include "platform/system/url_scheme.h"

namespace ondrel::platform::system {

namespace fs = std::filesystem;

AutostartEntry::AutostartEntry(fs::path file, fs::path executable)
    : file_(std::move(file)), executable_(std::move(executable)) {}

AutostartEntry AutostartEntry::forRunningExecutable(const std::string& name) {
    return AutostartEntry(storage::configHome() / "autostart" / (name + ".desktop"), storage::executablePath());
}

std::optional<std::string> AutostartEntry::execProgram(const std::string& value) {
    // The string escape of the value first, then the quoting of the argument.
    std::string text;
    for (size_t i = 0; i < value.size(); ++i) {
        // An unknown escape yields the character itself, and a lone backslash at the end stays. So
        // \\$ in the file becomes \$ here, and $ once the quoted argument is read below.
        if (value[i] == '\\' && i + 1 < value.size()) {
            char next = value[++i];
            text += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
        } else {
            text += value[i];
        }
    }
    std::string program;
    size_t i = 0;
    if (!text.empty() && text[0] == '"') {
        for (i = 1; i < text.size() && text[i] != '"'; ++i) {
            if (text[i] == '\\' && i + 1 < text.size()) ++i;
            program += text[i];
        }
        // The end was reached without a closing quote. Whatever follows a closing quote is
        // ignored.
        if (i >= text.size()) return std::nullopt;
        return program;
    }
    while (i < text.size() && text[i] != ' ') program += text[i++];
    if (program.empty()) return std::nullopt;
    return program;
}

bool AutostartEntry::enabled() const {
    std::ifstream in(file_);
    if (!in) return false;
    bool inEntry = false, disabled = false;
    std::optional<std::string> program;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') {
            // Each group header sets this again, so keys of a group such as [Desktop Action x] do
            // not count.
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // Once set, disabled stays set, whatever later lines say; of several Exec lines the last
        // one counts.
        if (key == "Hidden" && value == "true") disabled = true;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") disabled = true;
        if (key == "Exec") program = execProgram(value);
    }
    if (disabled || !program) return false;
    std::error_code ec;
    // equivalent matches the same file under another path, such as a link. It gives false when a
    // path does not exist, and then the text comparison decides.
    return fs::equivalent(*program, executable_, ec) || *program == executable_.string();
}

std::optional<std::string> AutostartEntry::registerEntry() const {
    auto quoted = desktopExecArgument(executable_.string());
    if (!quoted) return std::make_error_code(std::errc::invalid_argument).message();
    std::string entry = "[Desktop Entry]\nType=Application\nName=Ondrel\nExec=" + *quoted + " " + loginArgument +
                        "\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n";
    if (auto error = storage::createFolder(file_.parent_path())) return error->message();
    if (auto error = storage::writeAtomically(file_, entry)) return error->message();
    return std::nullopt;
}

std::optional<std::string> AutostartEntry::unregisterEntry() const {
    std::error_code ec;
    if (fs::remove(file_, ec)) return std::nullopt;
    // remove returns false without an error when there was no file, so the error is made here.
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return ec.message();
}

}  // namespace ondrel::platform::system
