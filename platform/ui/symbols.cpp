/*
 * Turns symbol names into UTF-8 strings using a table read from ui/symbols.json in the resources
 * folder. The first lookup loads the table once, even with several threads asking; after that it
 * is only read. A missing or malformed file leaves it empty, so every name is then unknown.
 */
#include "platform/ui/symbols.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

namespace ondrel::platform::ui::symbols {

namespace fs = std::filesystem;

std::string resourcesFolder() {
    // Taken as given, without checking that the folder exists; an empty variable counts as unset.
    if (const char* env = std::getenv("ONDREL_RESOURCES_DIR"); env && *env) return env;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        // For example, /opt/x/bin/app leads to /opt/x/share/ondrel/resources.
        fs::path beside = exe.parent_path().parent_path() / "share" / "ondrel" / "resources";
        if (fs::exists(beside / "ui" / "symbols.json", ec)) return beside.string();
    }
    if (const char* src = std::getenv("ONDREL_SOURCE_DIR"); src && *src) return (fs::path(src) / "app" / "resources").string();
    return "app/resources";
}

namespace {
// For example, 0xE8B6 takes the last branch and becomes the bytes EE A2 B6.
std::string utf8(unsigned cp) {
    std::string s;
    if (cp < 0x80) s += char(cp);
    else if (cp < 0x800) { s += char(0xC0 | (cp >> 6)); s += char(0x80 | (cp & 0x3F)); }
    else { s += char(0xE0 | (cp >> 12)); s += char(0x80 | ((cp >> 6) & 0x3F)); s += char(0x80 | (cp & 0x3F)); }
    return s;
}

const std::map<std::string, std::string>& table() {
    static std::map<std::string, std::string> t;
    static std::once_flag once;
    std::call_once(once, [] {
        std::ifstream in(fs::path(resourcesFolder()) / "ui" / "symbols.json");
        if (!in) return;
        // With exceptions turned off, a syntax error gives a discarded value.
        auto j = nlohmann::json::parse(in, nullptr, false);
        if (j.is_discarded() || !j.contains("symbols")) return;
        for (auto& [name, code] : j["symbols"].items())
            if (code.is_string()) t[name] = utf8(unsigned(std::stoul(code.get<std::string>(), nullptr, 16)));
    });
    return t;
}
}  // namespace

std::string glyph(const std::string& name) {
    auto& t = table();
    auto it = t.find(name);
    return it == t.end() ? std::string() : it->second;
}

bool known(const std::string& name) { return table().count(name) != 0; }

}  // namespace ondrel::platform::ui::symbols
