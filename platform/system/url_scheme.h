#pragma once

#include <functional>
#include <string>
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

// Splits "scheme://host/path?query#fragment" without judging the scheme.
SchemeURL splitURL(const std::string& url);

// Opens a URL in the desktop's default handler (xdg-open, started without a shell). False when it could
// not be started.
bool openURL(const std::string& url);

// Where opened URLs of the app's scheme go in this process; returns whether the URL was taken.
void setURLHandler(std::function<bool(const std::string&)> handler);
bool deliverURL(const std::string& url);

// The desktop entry that registers `executable` as the handler of "x-scheme-handler/ondrel".
std::string desktopEntry(const std::string& executable);

}  // namespace ondrel::platform::system
