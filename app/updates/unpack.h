#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ondrel::updates {

// Unpacks a release archive into `destination` (which must not exist yet). Every entry is created one
// folder at a time below it without following any link, so nothing lands outside it. Refused, with
// nothing of it trusted: an unreadable or truncated archive, absolute names, ".." or "." components,
// duplicate names, an entry whose path passes through a link, a link that leads outside the destination
// when resolved against the unpacked tree, other special files, or more than `maxBytes` of content.
// Throws UpdateFailure ("更新包无效") after removing what it had unpacked.
void unpackArchive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                   std::uint64_t maxBytes = 2ull << 30);

// Checks the unpacked tree's "share/ondrel/Info.json": the running identifier and exactly the announced
// version. Throws UpdateFailure ("下载的不是预期的版本").
void checkUnpackedIdentity(const std::filesystem::path& unpacked, const std::string& identifier,
                           const std::string& version);

// The unpacked release's minimum system version ("LSMinimumSystemVersion" of its Info.json), when it
// is text.
std::optional<std::string> minimumSystemOf(const std::filesystem::path& unpacked);

}  // namespace ondrel::updates
