#pragma once

#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/updates/update_checker.h"
#include "platform/runtime/task.h"

namespace ondrel::updates {

// A failure the installer raises itself; what() is the localised text the user sees.
class UpdateFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Longest "checksums.txt" and signature read; more is refused ("更新包无效").
inline constexpr std::size_t maxChecksumBytes = 1024 * 1024;
inline constexpr std::size_t maxSignatureBytes = 4096;
// Largest archive ever fetched; a feed that states a smaller size bounds the download by that.
inline constexpr std::uint64_t maxArchiveBytes = std::uint64_t(1) << 30;

// The first steps of an installation: the release's files fetched into `workFolder` (created here) and
// checked. The archive is never fetched past the size the feed stated for it, nor past maxArchiveBytes. The checksum list must
// carry a valid Ed25519 signature under `publicKey` before any digest in it is trusted, and the archive
// must match its digest. Returns the archive's path. From the download on, a failure removes the work
// folder before it is thrown.
platform::runtime::Task<std::filesystem::path> fetchVerifiedArchive(Update update,
                                                                    platform::net::Url feed,
                                                                    std::string publicKey,
                                                                    std::filesystem::path workFolder,
                                                                    std::function<void(double)> progress);

struct SystemVersion {
    std::int64_t major = 0, minor = 0, patch = 0;
};
// The running kernel's version.
SystemVersion runningSystem();

// Why the copy in `folder` (the prefix holding bin/ondrel and share/ondrel/Info.json) cannot be replaced
// as a whole, or nothing: no release copy there, a system folder its user may not write (a package's
// /usr), or a folder shared with other programs.
std::optional<std::string> installFolderProblem(const std::filesystem::path& folder);

// What an installation needs of the running application.
struct InstallTarget {
    std::filesystem::path installFolder;  // the running copy (holds bin/ondrel)
    std::string identifier;               // its "CFBundleIdentifier"
    std::string publicKey;                // the release signing key (hex or PEM)
    platform::net::Url feed;              // where the update was announced
    int processId = 0;                    // the process the swap waits for
    std::filesystem::path temporary;      // where the work folder goes
    std::function<void()> quit;           // asks the application to quit
    SystemVersion system;                 // checked against the release's minimum
};

// The file of an installed copy that holds the key its releases are signed with (64 hex digits): made by
// the build that made the copy, never by a setting.
inline constexpr const char* releaseKeyFile = "share/ondrel/release-key.pub";

// The running copy as an installation sees it: its folder (two up from the executable), identifier,
// release key, process, temporary folder and system. The feed and the quit request are the caller's.
InstallTarget runningCopy();

// The whole installation: location check, a release key to check signatures with, verified download,
// unpacking, identity, version and minimum system ("LSMinimumSystemVersion" of the release's Info.json),
// then the swap script started and the application asked to quit. Every failure is thrown; from the
// download on the work folder is removed first, and the running copy is never touched.
platform::runtime::Task<void> install(Update update, InstallTarget target, std::function<void(double)> progress);

// Whether a system of `version` satisfies a dotted minimum: its first three numbers, missing ones 0.
bool runs(std::string_view minimum, SystemVersion version);

// "OndrelUpdate-" and a new UUID, inside `temporary`.
std::filesystem::path newWorkFolder(const std::filesystem::path& temporary);

// SHA-256 of a file as 64 lower-case hex digits, read in 1 MiB pieces; throws std::system_error.
std::string sha256OfFile(const std::filesystem::path& file);

}  // namespace ondrel::updates
