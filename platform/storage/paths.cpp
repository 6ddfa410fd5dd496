/*
 * Works out the user's base folders from environment variables, with fixed fallbacks, and finds
 * the program's resources relative to its executable. Variables are read afresh on each call, so a
 * changed environment takes effect at once. It also percent-encodes paths byte by byte.
 */
#include "platform/storage/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace ondrel::platform::storage {

namespace fs = std::filesystem;

namespace {

// An empty variable counts as unset. The pointer belongs to the environment, so callers copy it
// into a path straight away.
const char* nonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// XDG base directories must be absolute; relative values are ignored.
fs::path xdgFolder(const char* variable, const char* fallbackBelowHome) {
    if (const char* value = nonEmptyEnv(variable); value && value[0] == '/') return fs::path(value);
    return homeFolder() / fallbackBelowHome;
}

}  // namespace

fs::path homeFolder() {
    if (const char* home = nonEmptyEnv("HOME")) return fs::path(home);
    std::string buffer(16384, '\0');
    struct passwd entry {};
    struct passwd* result = nullptr;
    // A return of 0 with a null result means the user has no entry. pw_dir points into buffer, so
    // it is copied before buffer goes.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir)
        return fs::path(result->pw_dir);
    return fs::path("/");
}

fs::path applicationSupport() { return xdgFolder("XDG_DATA_HOME", ".local/share"); }

fs::path configHome() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }

fs::path cacheHome() { return xdgFolder("XDG_CACHE_HOME", ".cache"); }

fs::path temporaryFolder() {
    if (const char* tmp = nonEmptyEnv("TMPDIR")) return fs::path(tmp);
    return fs::path("/tmp");
}

std::string percentEncoded(std::string_view text, std::string_view kept) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that bytes from 0x80 up index the table properly: 0xE4 gives "%E4".
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || kept.find(char(c)) != std::string_view::npos) {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string percentEncodedPath(const fs::path& path) { return percentEncoded(path.string(), "-._~/"); }

fs::path executablePath() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe;
}

fs::path resourcesFolder() {
    if (const char* override = nonEmptyEnv("ONDREL_RESOURCES")) return fs::path(override);
    // The ".." is folded by text alone: /usr/bin/ondrel leads to /usr/share/ondrel/resources.
    return (executablePath().parent_path() / ".." / "share" / "ondrel" / "resources").lexically_normal();
}

}  // namespace ondrel::platform::storage
