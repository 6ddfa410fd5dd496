#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ondrel::platform::storage {

// The user's home folder: $HOME, else the password database entry.
std::filesystem::path homeFolder();

// $XDG_DATA_HOME, or ~/.local/share when unset or not absolute. The app adds "Ondrel" / "Ondrel Dev".
std::filesystem::path applicationSupport();

// $XDG_CONFIG_HOME, or ~/.config when unset or not absolute.
std::filesystem::path configHome();

// $XDG_CACHE_HOME, or ~/.cache when unset or not absolute.
std::filesystem::path cacheHome();

// $TMPDIR when set and not empty, else /tmp.
std::filesystem::path temporaryFolder();

// $ONDREL_RESOURCES when set and not empty, else <folder of the executable>/../share/ondrel/resources.
std::filesystem::path resourcesFolder();

// `text` with every byte but ASCII letters, digits and those of `kept` percent-encoded (upper-case hex).
std::string percentEncoded(std::string_view text, std::string_view kept);
// A path with every byte outside the unreserved set and "/" percent-encoded, as file URIs and the trash's
// records write it.
std::string percentEncodedPath(const std::filesystem::path& path);

// The running executable (/proc/self/exe resolved).
std::filesystem::path executablePath();

}  // namespace ondrel::platform::storage
