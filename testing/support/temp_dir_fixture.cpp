/*
 * Makes a uniquely named folder, points the three variables at subfolders of it, and undoes both
 * on destruction.
 */
#include "testing/support/temp_dir_fixture.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace ondrel::testing {

namespace {
std::filesystem::path makeRoot() {
    // Under the TMPDIR in force before us, so nested fixtures nest their folders.
    std::string base = "/tmp";
    if (const char* env = std::getenv("TMPDIR"); env && *env) base = env;
    // mkdtemp replaces the X's in place, so the pattern is the finished path afterwards.
    std::string pattern = base + "/ondrel-test-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed under " + base);
    return pattern;
}
}  // namespace

ScopedTempDirs::ScopedTempDirs() : root_(makeRoot()) {
    const std::pair<const char*, std::filesystem::path> vars[] = {
        {"XDG_DATA_HOME", dataHome()}, {"XDG_CONFIG_HOME", configHome()}, {"TMPDIR", tmp()}};
    for (const auto& [name, path] : vars) {
        std::filesystem::create_directories(path);
        const char* old = std::getenv(name);
        // The old value is copied before setenv, which may invalidate the pointer from getenv.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name, path.c_str(), 1);
    }
}

ScopedTempDirs::~ScopedTempDirs() {
    // Restores in the reverse order of setting.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) {
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
            ::unsetenv(it->first.c_str());
        }
    }
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(root_, ec);
}

}  // namespace ondrel::testing
