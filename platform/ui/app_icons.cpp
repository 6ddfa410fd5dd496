/*
 * Turns an application id, or a path to a `.desktop` file, into a decoded icon by searching the
 * desktop data folders. `icon` chains the steps: id to desktop file, file to Icon value, value to
 * PNG path, path to image; the first step that yields nothing ends the chain with nullopt. Both
 * searches walk `dataFolders()` in order, so earlier folders win over later ones. Nothing is
 * cached here: each call reads the environment and the disk again.
 */
#include "platform/ui/app_icons.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/ui/image_loader.h"

namespace ondrel::platform::ui::ApplicationIcons {

namespace fs = std::filesystem;

namespace {
// Names from outside (application ids, Icon values) become one path component, never a walk elsewhere.
bool safeName(const std::string& s) {
    // The leading-dot test rejects ".." as well as hidden names; a NUL would cut the path short
    // once it reaches the system as a C string.
    return !s.empty() && s[0] != '.' && s.find('/') == std::string::npos && s.find('\0') == std::string::npos;
}

bool isFile(const fs::path& p) {
    // The error_code overload does not throw, so a path that is missing or cannot be examined
    // simply counts as no file.
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
}
}  // namespace

std::vector<std::string> dataFolders() {
    std::vector<std::string> out;
    const char* home = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored and treated like an unset one, which falls back to HOME.
    if (home && *home == '/') out.emplace_back(home);
    else if (const char* h = std::getenv("HOME"); h && *h) out.push_back(std::string(h) + "/.local/share");
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
    size_t start = 0;
    // For "/a:/b" (size 5) start goes 0, 3, 6 and the loop ends after both entries. Empty and
    // relative entries are dropped.
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string d = list.substr(start, end - start);
        if (!d.empty() && d[0] == '/') out.push_back(d);
        start = end + 1;
    }
    return out;
}

std::optional<std::string> desktopFile(const std::string& appIdOrPath) {
    if (!appIdOrPath.empty() && appIdOrPath[0] == '/') {
        if (appIdOrPath.size() > 8 && appIdOrPath.ends_with(".desktop") && isFile(appIdOrPath)) return appIdOrPath;
        return std::nullopt;
    }
    if (!safeName(appIdOrPath)) return std::nullopt;
    std::vector<std::string> names{appIdOrPath, lower(appIdOrPath)};
    // Reverse-domain ids often ship as a file named after their last part ("com.vendor.App" -> "app").
    if (auto dot = appIdOrPath.rfind('.'); dot != std::string::npos && dot + 1 < appIdOrPath.size())
        names.push_back(lower(appIdOrPath.substr(dot + 1)));
    // All spellings are tried in one folder before the next, so a short-name match in the user's
    // folder beats an exact match in a system folder.
    for (const auto& folder : dataFolders())
        for (const auto& n : names) {
            fs::path p = fs::path(folder) / "applications" / (n + ".desktop");
            if (isFile(p)) return p.string();
        }
    return std::nullopt;
}

std::optional<std::string> iconKey(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    bool entry = false;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // Each group header sets the flag anew, so Icon lines of any other group are skipped.
            entry = line == "[Desktop Entry]";
            continue;
        }
        if (!entry || line.rfind("Icon", 0) != 0) continue;
        // Spaces around the equals sign are allowed: "Icon = app" leaves "= app" here and gives
        // "app".
        std::string rest = trim(line.substr(4));
        if (rest.empty() || rest[0] != '=') continue;  // "Icon[de]=" and the like
        std::string value = trim(rest.substr(1));
        if (!value.empty()) return value;
    }
    return std::nullopt;
}

std::optional<std::string> iconFile(const std::string& name, int pixels) {
    if (!name.empty() && name[0] == '/') {
        if (name.ends_with(".png") && isFile(name)) return name;
        return std::nullopt;
    }
    // The suffix is appended again below, so "app" and "app.png" find the same file.
    std::string base = name.ends_with(".png") ? name.substr(0, name.size() - 4) : name;
    if (!safeName(base)) return std::nullopt;
    std::optional<std::string> best;
    int bestSize = 0;
    // With 48 pixels wanted, 64 beats both 32 (too small) and 128 (larger than needed); if only 16
    // and 32 exist, 32 wins. On equal sizes the first one found stays.
    auto better = [&](int size) {
        if (!best) return true;
        bool fits = size >= pixels, bestFits = bestSize >= pixels;
        if (fits != bestFits) return fits;
        return fits ? size < bestSize : size > bestSize;
    };
    for (const auto& folder : dataFolders()) {
        fs::path theme = fs::path(folder) / "icons" / "hicolor";
        std::error_code ec;
        // Where the theme folder is missing, the constructor sets ec and yields an empty range
        // instead of throwing.
        for (const auto& dir : fs::directory_iterator(theme, ec)) {
            std::string d = dir.path().filename().string();
            auto x = d.find('x');
            if (x == std::string::npos || x == 0) continue;
            // "48x48" gives 48. Text that is not a number gives 0 and is dropped by the next
            // check.
            int size = std::atoi(d.substr(0, x).c_str());
            if (size <= 0) continue;
            fs::path p = dir.path() / "apps" / (base + ".png");
            if (isFile(p) && better(size)) {
                best = p.string();
                bestSize = size;
            }
        }
        // A hit in this folder ends the search, even if a later folder holds a size nearer to the
        // request.
        if (best) return best;
    }
    // Pixmaps carry no size in their path, so `pixels` plays no part in this fallback.
    for (const auto& folder : dataFolders()) {
        fs::path p = fs::path(folder) / "pixmaps" / (base + ".png");
        if (isFile(p)) return p.string();
    }
    return std::nullopt;
}

std::optional<Image> icon(const std::string& appIdOrPath, int pixels) {
    auto desktop = desktopFile(appIdOrPath);
    if (!desktop) return std::nullopt;
    auto key = iconKey(*desktop);
    if (!key) return std::nullopt;
    auto file = iconFile(*key, pixels);
    if (!file) return std::nullopt;
    return ImageLoader::loadFile(*file);
}

}  // namespace ondrel::platform::ui::ApplicationIcons
