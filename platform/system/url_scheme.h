#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondrel::platform::system {

// The application's own URL scheme (sign-in callbacks).
inline constexpr const char* kAppURLScheme = "ondrel";

struct SchemeURL {
    std::string scheme;  // lower case
    std::string host;
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;  // percent-decoded, in order
};

// %XX sequences as the bytes they stand for (and '+' as a blank in query texts).
std::string percentDecoded(std::string_view text, bool plusIsSpace = false);

// Splits "scheme://host/path?query#fragment" without judging the scheme.
SchemeURL splitURL(const std::string& url);

// The local path a "file:///path", "file:/path" or "file://localhost/path" URL names, its scheme and host in
// any letter case (percent-decoded, without query or fragment); nothing for another host, which names no
// file here, or for any other URL.
std::optional<std::string> localFilePath(std::string_view url);
// Whether `text` is a file URL with a host part ("file://..."), local or not.
bool isFileURL(std::string_view text);

// Opens a URL, or a file or folder by its path, in the desktop's default handler: xdg-open, started
// without a shell, whose answer a thread of its own waits for. When nothing opened it (no xdg-open, or it
// found no handler or the handler failed), the open-failure handler is told on the main loop.
void openURL(const std::string& url);
// Where a failed opening is told, with what was to be opened; none tells nobody.
void setOpenFailureHandler(std::function<void(const std::string& target)> handler);

// Where opened URLs of the app's scheme go in this process; returns whether the URL was taken.
void setURLHandler(std::function<bool(const std::string&)> handler);
bool deliverURL(const std::string& url);

// One argument of a desktop entry's Exec= line: quoted, with desktop-entry quoting and escaping; nothing
// for a text with control characters, which no entry can carry.
std::optional<std::string> desktopExecArgument(const std::string& argument);

// The desktop entry that registers `executable` as the handler of "x-scheme-handler/ondrel". Exec= holds the
// path as one quoted argument (desktop-entry quoting and escaping); nothing for a path with control
// characters, which no entry can carry.
std::optional<std::string> desktopEntry(const std::string& executable);

inline constexpr const char* kDesktopEntryName = "ondrel-url-handler.desktop";

// Writes the entry for `executable` to <dataHome>/applications (dataHome: $XDG_DATA_HOME or ~/.local/share)
// and, when asked, makes it the default handler through xdg-mime. The error text, or nothing.
std::optional<std::string> registerURLScheme(const std::filesystem::path& executable,
                                             const std::filesystem::path& dataHome, bool setDefault = false);
// The same for the running executable under $XDG_DATA_HOME (or ~/.local/share).
std::optional<std::string> registerURLScheme(bool setDefault = false);

}  // namespace ondrel::platform::system
