#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace ondrel::updates {

// Unpacks a release archive into `destination` (which must not exist yet). Refused, with nothing of it
// trusted: an unreadable or truncated archive, absolute names, ".." or "." components, duplicate names,
// symbolic links that lead outside the destination, other special files, or more than `maxBytes` of
// content. Throws UpdateFailure ("更新包无效").
void unpackArchive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                   std::uint64_t maxBytes = 2ull << 30);

// Checks the unpacked tree's "share/ondrel/Info.json": the running identifier and exactly the announced
// version. Throws UpdateFailure ("下载的不是预期的版本").
void checkUnpackedIdentity(const std::filesystem::path& unpacked, const std::string& identifier,
                           const std::string& version);

}  // namespace ondrel::updates
