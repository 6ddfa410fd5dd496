#pragma once

#include <filesystem>
#include <functional>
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

// The first steps of an installation: the release's files fetched into `workFolder` (created here) and
// checked. The checksum list must carry a valid Ed25519 signature under `publicKey` before any digest in
// it is trusted, and the archive must match its digest. Returns the archive's path. From the download on,
// a failure removes the work folder before it is thrown.
platform::runtime::Task<std::filesystem::path> fetchVerifiedArchive(Update update,
                                                                    platform::net::Url feed,
                                                                    std::string publicKey,
                                                                    std::filesystem::path workFolder,
                                                                    std::function<void(double)> progress);

// What an installation needs of the running application.
struct InstallTarget {
    std::filesystem::path installFolder;  // the running copy (holds bin/ondrel)
    std::string identifier;               // its "CFBundleIdentifier"
    std::string publicKey;                // the release signing key (hex or PEM); `Updates` sets its own
    platform::net::Url feed;              // where the update was announced
    int processId = 0;                    // the process the swap waits for
    std::filesystem::path temporary;      // where the work folder goes
    std::function<void()> quit;           // asks the application to quit
};

// The whole installation: location check, verified download, unpacking, identity and version, then the
// swap script started and the application asked to quit. Every failure is thrown; from the download on
// the work folder is removed first, and the running copy is never touched.
platform::runtime::Task<void> install(Update update, InstallTarget target, std::function<void(double)> progress);

struct SystemVersion {
    std::int64_t major = 0, minor = 0, patch = 0;
};
// Whether a system of `version` satisfies a dotted minimum: its first three numbers, missing ones 0.
bool runs(std::string_view minimum, SystemVersion version);

// "OndrelUpdate-" and a new UUID, inside `temporary`.
std::filesystem::path newWorkFolder(const std::filesystem::path& temporary);

// SHA-256 of a file as 64 lower-case hex digits, read in 1 MiB pieces; throws std::system_error.
std::string sha256OfFile(const std::filesystem::path& file);

}  // namespace ondrel::updates
